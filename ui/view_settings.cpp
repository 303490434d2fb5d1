// The Settings screen: the system pieces behind web access with the switch and its repair,
// the start-up switches, the recovery-phrase entries, the data folder and the version.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "text/strings.h"
#include "tls/sysinstall.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

namespace {

integration_probe g_probe{};
int64_t g_probe_at = 0;
char g_data_note[224];

// The piece the resolver row stands for on Linux: our module in the hosts line of NSS.
constexpr const char *RESOLVER_LABEL = "nsswitch.conf hosts: vexo";

float section(tk_ctx *ctx, const char *title, float x, float y, float gap) {
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, title, x, y, 1.5f);
    return y + gap;
}

// A 46-high switch row; 1 on a click of the switch.
int switch_row(tk_ctx *ctx, const char *label, const char *desc, int on, float x, float right, float y) {
    dk_text(ctx, FONT_BODY, COL_BRIGHT, label, x, y);
    dk_text(ctx, FONT_SMALL, COL_DIM, desc, x, y + theme_lineh(FONT_BODY) + 4);
    return ui_toggle(ctx, on, {right - 30 - 30, y + 6, 30, 16});
}

// What failed when the web-access switch's helper did not succeed; shown instead of the
// note while the note timer runs.
char g_fail[320];

void note(const char *text) {
    snprintf(Ui.note, sizeof Ui.note, "%s", text);
    Ui.note_timer = 180;
    g_probe_at = 0;
    g_fail[0] = 0;
}

// An install or uninstall whose helper did not succeed: nothing was changed, the wish stays
// as it was, and the failure shows for 10 s.
void note_failure(int removing) {
    note("");
    ui_web_failure_text(removing, g_fail, sizeof g_fail);
    snprintf(Ui.note, sizeof Ui.note, "%s", g_fail);
    // The shared note holds the start of it, cut before a character it could not hold whole.
    const size_t n = strlen(Ui.note);
    size_t k = n;
    while (k > 0 && ((unsigned char)Ui.note[k - 1] & 0xC0) == 0x80) k--;
    if (k > 0 && (unsigned char)Ui.note[k - 1] >= 0xC0) {
        const unsigned char lead = (unsigned char)Ui.note[k - 1];
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (n - (k - 1) < need) Ui.note[k - 1] = 0;
    }
    Ui.note_timer = 600;
}

// Install from the switch or the repair button: the wish is stored once the helper ran.
void install_now() {
    const int r = UISYS.install ? UISYS.install() : 0;
    if (r == SYSINSTALL_HELPER_FAILED) {
        note_failure(0);
        return;
    }
    if (UISYS.web_set) UISYS.web_set(1);
    if (UISYS.consent_mark) UISYS.consent_mark();
    note(ui_str(r == 1 ? STR_SETTINGS_ENABLED : STR_SETTINGS_INSTALL_INCOMPLETE));
}

}  // namespace

void settings_probe_reset() { g_probe_at = 0; }

// The settings probe cache: refreshed when the model's clock is more than 4 s past it.
const integration_probe *settings_probe() {
    if (g_probe_at == 0 || M.now - g_probe_at > 4) {
        if (UISYS.probe) UISYS.probe(&g_probe);
        g_probe_at = M.now ? M.now : 1;
    }
    return &g_probe;
}

int settings_web_works(const integration_probe *p) { return p->keychain && p->resolver && (p->proxy || p->pf); }

const char *settings_data_note() { return g_data_note; }

void view_settings(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, y = a.y, w = a.w, h = a.h;
    ui_screen_header(ctx, ui_str(STR_SETTINGS_TITLE), x, y, w);
    const tk_rect sa = {x, y + 56, w, h - 56};
    dk_scroll_begin(ctx, &Ui.settings_sc, sa);
    const float x0 = x + 20, right = x + w - 20;
    const float top = sa.y - Ui.settings_sc.offset;
    float cy = top + 16;
    if (!M.demo) {
        // BROWSER ACCESS
        const integration_probe *p = settings_probe();
        cy = section(ctx, ui_str(STR_SETTINGS_BROWSER_ACCESS), x0, cy, 20);
        struct {
            const char *label;
            int on;
            const char *yes, *no;
        } rows[4] = {
            {ui_str(STR_SETTINGS_CERTIFICATE), p->keychain, ui_str(STR_SETTINGS_TRUSTED),
             ui_str(STR_SETTINGS_NOT_INSTALLED)},
            {RESOLVER_LABEL, p->resolver, ui_str(STR_SETTINGS_PRESENT), ui_str(STR_SETTINGS_MISSING)},
            {ui_str(STR_SETTINGS_PAC), p->proxy, ui_str(STR_SETTINGS_CONFIGURED), ui_str(STR_SETTINGS_NOT_CONFIGURED)},
            {ui_str(STR_SETTINGS_PORT_REDIRECT), p->pf, ui_str(STR_SETTINGS_CONFIGURED),
             ui_str(STR_SETTINGS_NOT_CONFIGURED)},
        };
        for (auto &r : rows) {
            ui_kv_row(ctx, r.label, r.on ? r.yes : r.no, COL_DIM, r.on ? COL_TEXT : COL_DIM, x0, right, cy);
            cy += 22;
        }
        cy += 30 - 22;
        // The switch shows what is there: on while web access is wanted and a piece of it is
        // in place (the probe); wanted with nothing in place, or pieces without the wish,
        // read off.
        const int wanted = UISYS.web_wanted && UISYS.web_wanted() == 1;
        const int on = wanted && (p->keychain || p->resolver || p->pf || p->proxy);
        // Without the package's privileged helper nothing can be installed; the line under
        // the switch says so, and switching on stores no wish.
        const int no_helper = UISYS.helper_missing && UISYS.helper_missing();
        if (switch_row(ctx, ui_str(STR_SETTINGS_WEB_ACCESS), ui_str(STR_SETTINGS_WEB_ACCESS_NOTE), on, x0, right + 20,
                       cy)) {
            if (on) {
                const int r = UISYS.uninstall ? UISYS.uninstall() : 0;
                if (r == SYSINSTALL_HELPER_FAILED) {
                    note_failure(1);  // the pieces and the wish stay
                } else {
                    if (UISYS.web_set) UISYS.web_set(0);
                    note(ui_str(r == 1 ? STR_SETTINGS_REMOVED : STR_SETTINGS_UNINSTALL_INCOMPLETE));
                }
            } else if (no_helper) {
                Ui.note_timer = 0;
            } else {
                install_now();
            }
        }
        cy += 46;
        if (Ui.note_timer > 0) {
            // (the note is the failure's start unless another screen wrote a note since)
            if (g_fail[0] && Ui.note[0] && strncmp(g_fail, Ui.note, strlen(Ui.note)) == 0) {
                cy = dk_wrap(ctx, FONT_SMALL, COL_WARN, g_fail, x0, cy, right - x0, 1.25f) + 6;
            } else {
                Ui.note[sizeof Ui.note - 1] = 0;
                dk_text(ctx, FONT_SMALL, COL_DIM, Ui.note, x0, cy);
                cy += 22;
            }
            ui_timer_step(&Ui.note_timer);
            if (Ui.note_timer == 0) g_fail[0] = 0;
        } else if (no_helper && !settings_web_works(p)) {
            dk_text(ctx, FONT_SMALL, COL_WARN, ui_str(STR_HELPER_MISSING), x0, cy);
            cy += 22;
        } else if (on && !settings_web_works(p)) {
            if (dk_btn(ctx, FONT_BODY, ui_str(STR_SETTINGS_REPAIR), 0, {x0, cy, 190, 30})) install_now();
            cy += 38;
        }
        // STARTUP
        cy = section(ctx, ui_str(STR_SETTINGS_STARTUP), x0, cy + 16, 20);
        const int login = UISYS.loginitem_state ? UISYS.loginitem_state() : 0;
        if (switch_row(ctx, ui_str(STR_SETTINGS_LAUNCH_AT_LOGIN), ui_str(STR_SETTINGS_LAUNCH_AT_LOGIN_NOTE), login == 1,
                       x0, right + 20, cy) &&
            UISYS.loginitem_set)
            UISYS.loginitem_set(login == 1 ? 0 : 1);
        cy += 46;
        const int bg = UISYS.bgstart_state ? UISYS.bgstart_state() : 0;
        // Without a tray nothing could show a hidden window, so it shows anyway: the row says
        // so, and the choice stays for a desktop with a tray.
        const int no_tray = UISYS.tray_absent ? UISYS.tray_absent() : 0;
        if (switch_row(ctx, ui_str(STR_SETTINGS_START_HIDDEN),
                       ui_str(no_tray ? STR_SETTINGS_START_HIDDEN_NO_TRAY : STR_SETTINGS_START_HIDDEN_NOTE), bg == 1, x0,
                       right + 20, cy) &&
            UISYS.bgstart_set)
            UISYS.bgstart_set(bg == 1 ? 0 : 1);
        cy += 46;
        // RECOVERY PHRASE
        if (M.wallet_ready) {
            cy = section(ctx, ui_str(STR_SETTINGS_RECOVERY), x0, cy + 16, 20);
            dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_SETTINGS_BACKUP), x0, cy);
            dk_text(ctx, FONT_SMALL, COL_DIM, ui_str(STR_SETTINGS_BACKUP_NOTE), x0, cy + theme_lineh(FONT_BODY) + 4);
            cy += 28 + 12;
            if (dk_btn(ctx, FONT_BODY, ui_str(STR_SETTINGS_REVEAL_PHRASE), 3, {x0, cy, 200, 30})) ui_open_phrase();
            if (dk_btn(ctx, FONT_BODY, ui_str(STR_SETTINGS_RESTORE), 3, {x0 + 210, cy, 150, 30})) ui_open_restore();
            cy += 30;
        }
        // DATA FOLDER
        cy = section(ctx, ui_str(STR_SETTINGS_DATA_FOLDER), x0, cy + 16, 18);
        char dir[600] = "";
        if (UISYS.data_dir) UISYS.data_dir(dir, sizeof dir);
        cy = dk_wrap(ctx, FONT_ROW, COL_TEXT, dir, x0, cy, right - x0 - 40, 1.3f);
        cy += 8;
        if (dk_btn(ctx, FONT_BODY, ui_str(STR_SETTINGS_OPEN_FOLDER), 3, {x0, cy, 150, 30}) && UISYS.reveal)
            UISYS.reveal(dir);
        if (dk_btn(ctx, FONT_BODY, ui_str(STR_SETTINGS_CHANGE_LOCATION), 3, {x0 + 160, cy, 190, 30}) &&
            UISYS.choose_dir) {
            char picked[600] = "";
            if (UISYS.choose_dir(picked, sizeof picked) && picked[0]) {
                if (UISYS.config_set) UISYS.config_set("data_dir", picked);
                snprintf(g_data_note, sizeof g_data_note, ui_str(STR_SETTINGS_LOCATION_SET), picked);
            }
        }
        cy += 30;
        if (g_data_note[0]) cy = dk_wrap(ctx, FONT_SMALL, COL_ACCENT, g_data_note, x0, cy + 8, right - x0 - 40, 1.3f);
    }
    // ABOUT
    cy = section(ctx, ui_str(STR_SETTINGS_ABOUT), x0, cy + 16, 20);
    ui_kv_row(ctx, ui_str(STR_SETTINGS_VERSION), UISYS.build_version ? UISYS.build_version() : "", COL_DIM, COL_TEXT,
              x0, right, cy);
    cy += 22;
    char ver[32] = "";
    if (UISYS.update_available && UISYS.update_available(ver, sizeof ver) && ver[0]) {
        char line[96];
        snprintf(line, sizeof line, ui_str(STR_SETTINGS_UPDATE), ver);
        const tk_rect hot = {x0, cy, dk_w(FONT_ROW, line), theme_lineh(FONT_ROW) + 4};
        const int hov = dk_hot(ctx, hot);
        if (hov) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        dk_text(ctx, FONT_ROW, hov ? COL_BRIGHT : COL_ACCENT, line, x0, cy);
        if (dk_click(ctx, hot) && UISYS.open_url && UISYS.release_url) UISYS.open_url(UISYS.release_url());
        cy += 22;
    }
    dk_scroll_end(ctx, &Ui.settings_sc, 0, sa, cy + 16 - top);
}
