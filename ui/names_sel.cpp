// The names selection follows names, not row indexes: the model re-sorts its owned rows on
// a new tip when a name arrives or leaves, and a bit that stayed on its index would then
// select another name for a batch release or transfer.
#include <cstring>

#include "model/model.h"
#include "ui/ui.h"

namespace {

char sel_name[UI_SEL_BYTES * 8][64];  // the name each set bit was set for

int row_count() { return M.name_count < MODEL_MAX_NAMES ? (M.name_count < 0 ? 0 : M.name_count) : MODEL_MAX_NAMES; }

}  // namespace

void ui_sel_set(int i, int on) {
    if (i < 0 || i >= UI_SEL_BYTES * 8) return;
    if (on) {
        Ui.names_sel[i / 8] = (uint8_t)(Ui.names_sel[i / 8] | (1u << (i % 8)));
        const char *n = i < row_count() ? M.names[i].name : "";
        strncpy(sel_name[i], n, sizeof sel_name[i] - 1);
        sel_name[i][sizeof sel_name[i] - 1] = 0;
    } else {
        Ui.names_sel[i / 8] = (uint8_t)(Ui.names_sel[i / 8] & ~(1u << (i % 8)));
    }
}

void ui_sel_follow() {
    const int n = row_count();
    int moved = 0;
    for (int i = 0; i < UI_SEL_BYTES * 8; i++) {
        if (!ui_sel_get(i)) continue;
        if (!sel_name[i][0] && i < n) {  // set directly in the record: it stands for the row it is on now
            ui_sel_set(i, 1);
            continue;
        }
        if (i >= n || strcmp(sel_name[i], M.names[i].name) != 0) moved = 1;
    }
    if (!moved) return;
    static char keep[UI_SEL_BYTES * 8][64];
    int k = 0;
    for (int i = 0; i < UI_SEL_BYTES * 8; i++)
        if (ui_sel_get(i) && sel_name[i][0]) memcpy(keep[k++], sel_name[i], sizeof keep[0]);
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    for (int j = 0; j < k; j++)
        for (int i = 0; i < n; i++)
            if (!ui_sel_get(i) && strcmp(M.names[i].name, keep[j]) == 0) {
                ui_sel_set(i, 1);
                break;
            }
}
