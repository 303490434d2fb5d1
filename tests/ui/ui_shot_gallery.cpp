// The toolkit's own scenes: "gallery" (every piece of the draw kit, the font slots and a QR
// code) and "clipboard" (a round trip through the X11 CLIPBOARD with another program).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/ui_shot.h"
#include "ui/drawkit.h"
#include "ui/qr.h"
#include "ui/theme.h"

namespace {

const char *const ADDRESS = "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN";

winkit_image qr_image(int *side) {
    static winkit_image img = 0;
    static int s = 0;
    if (!img) {
        uint8_t m[QR_MAX_MODULES];
        int n = 0;
        if (!qr_encode(ADDRESS, m, &n)) return 0;
        const int quiet = 4;
        s = n + 2 * quiet;
        std::vector<uint8_t> px((size_t)(s * s * 4), 255);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                if (m[y * n + x]) {
                    uint8_t *p = &px[(size_t)(((y + quiet) * s + x + quiet) * 4)];
                    p[0] = p[1] = p[2] = 0;
                }
        img = winkit_image_make(s, s, px.data(), 0, "qr");
    }
    *side = s;
    return img;
}

void disabled_button(tk_ctx *c, int slot, const char *text, tk_rect r) {
    tk_log_button(c, text, 0, 0, r);
    dk_card(c, COL_BG, COL_HAIRLINE, r, dk_btn_radius(r.h));
    dk_text_c(c, slot, COL_DIM, text, r);
}

int gallery(tk_ctx *c, float w, float h, int frame) {
    dk_fill(c, COL_BG, {0, 0, w, h}, 0);
    dk_text(c, FONT_TITLE, COL_BRIGHT, "Draw kit gallery", 16, 10);
    dk_text_r(c, FONT_CAPTION, COL_DIM, "ui_shot · gallery", w - 16, 18);
    dk_hline(c, COL_HAIRLINE, 0, w, 44);

    // Buttons: every variant idle, hovered and pressed, then disabled and live.
    static const char *const names[6] = {"Claim", "Renew", "Release", "Cancel", "Select", "details"};
    const char *states[3] = {"idle", "hover", "pressed"};
    float y = 56;
    for (int st = 0; st < 3; st++) {
        dk_text(c, FONT_CAPTION, COL_MUTED, states[st], 16, y + 8);
        for (int v = 0; v < 6; v++)
            dk_btn_draw(c, FONT_MONO_MEDIUM, names[v], v, 0, {70 + (float)v * 80, y, 74, 30}, st);
        y += 36;
    }
    dk_text(c, FONT_CAPTION, COL_MUTED, "other", 16, y + 12);
    disabled_button(c, FONT_MONO_MEDIUM, "Disabled", {70, y, 120, 40});
    dk_btn(c, FONT_MONO_LARGE, "Confirm ✓", 0, {198, y, 140, 40});
    dk_btn_col(c, FONT_MONO_MEDIUM, "Custom text", 4, COL_WARN, {346, y, 134, 40});
    y += 52;

    // Badges.
    dk_text(c, FONT_CAPTION, COL_MUTED, "badges", 16, y);
    float bx = 70;
    const char *badges[4] = {"OWNED", "EXPIRING", "LISTED", "RESERVED"};
    for (int k = 0; k < 4; k++) bx += dk_badge(c, k, badges[k], bx, y) + 8;
    dk_dot(c, COL_OLIVE, bx + 10, y + 7, 7);
    dk_rect_dashed(c, COL_BORDER, {bx + 24, y - 2, 110, 19});
    dk_text(c, FONT_CAPTION, COL_DIM, "dashed", bx + 54, y + 1);
    y += 28;
    dk_hline(c, COL_HAIRLINE, 0, w, y);
    y += 10;

    // The 15 font slots.
    const float col2 = 330;
    float sy = y;
    for (int s = 0; s < THEME_SLOTS; s++) {
        char line[96];
        snprintf(line, sizeof line, "%d %s Ꝟ ✓ → ▾ %s", s, FACE[s].face == 0 ? "Display" : FACE[s].face == 1 ? "Mono" : "Bold",
                 s == FONT_TAB || s == FONT_HEADING ? "🚀" : "🔒");
        dk_text(c, s, s <= FONT_NOTE ? COL_BRIGHT : COL_TEXT, line, 16, sy);
        sy += theme_lineh(s) + 3;
    }

    // QR code of an address with its quiet zone.
    int side = 0;
    winkit_image q = qr_image(&side);
    const float mod = 4;
    dk_text(c, FONT_MONO, COL_TEXT, "Receive", col2, y);
    tk_image(c, q, {col2, y + 20, side * mod, side * mod}, tk_rgb(255, 255, 255));
    dk_wrap(c, FONT_SMALL, COL_MUTED, ADDRESS, col2, y + 24 + side * mod, side * mod, 1.3f);

    // Identicons.
    float iy = y + 24 + side * mod + 40;
    const char *ids[5] = {"", "abc", "much-wow", "korbs-list", "shop"};
    for (int i = 0; i < 5; i++) dk_identicon(c, ids[i], i == 4, col2 + (float)i * 40, iy, 9, 2);

    // Edit fields, normal and compact.
    static char field[64] = "much-wow";
    static int field_n = 8;
    static char small[24] = "40.0";
    static int small_n = 4;
    float ey = iy + 44;
    dk_text(c, FONT_CAPTION, COL_MUTED, "edit fields", col2, ey);
    tk_edit(c, "gallery-name", field, &field_n, (int)sizeof field, theme_uf(FONT_MONO_MEDIUM), {col2, ey + 16, 200, 36},
            &TK_EDIT_NORMAL, D.lock);
    dk_card(c, COL_CONTROL, COL_BORDER, {col2, ey + 60, 110, 26}, 6);
    tk_edit(c, "gallery-price", small, &small_n, (int)sizeof small, theme_uf(FONT_MONO), {col2 + 4, ey + 61, 102, 24},
            &TK_EDIT_COMPACT, D.lock);

    // A scroll area with a list inside a card.
    static dk_scroll scroll{120, 0, 0, 0, 0};
    const tk_rect card = {16, sy + 8, 290, h - sy - 8 - 70};
    const tk_rect area = {card.x + 1, card.y + 1, card.w - 2, card.h - 2};  // inside the border
    dk_card(c, COL_CARD, COL_BORDER, card, 8);
    dk_scroll_begin(c, &scroll, area);
    float ly = area.y + 8 - scroll.offset;
    for (int i = 0; i < 20; i++) {
        char row[64];
        snprintf(row, sizeof row, "name-%02d.vexo", i);
        dk_identicon(c, row, 0, area.x + 10, ly + 3, 4, 1);
        dk_text(c, FONT_MONO, COL_BRIGHT, row, area.x + 30, ly + 2);
        dk_text_r(c, FONT_SMALL, COL_MUTED, i % 3 ? "owned" : "listed", area.x + area.w - 18, ly + 2);
        ly += 24;
    }
    dk_scroll_end(c, &scroll, 0, area, 20 * 24 + 16);

    // Scrim over the bottom band, a dialog card on it.
    const tk_rect band = {0, h - 62, w, 62};
    dk_text(c, FONT_MONO_MEDIUM, COL_BRIGHT, "Content under the scrim", 16, band.y + 10);
    dk_btn(c, FONT_MONO_MEDIUM, "Behind", 0, {w - 140, band.y + 14, 120, 30});
    dk_scrim(c, band);
    dk_card(c, COL_CARD, COL_BORDER, {w / 2 - 120, band.y + 8, 240, 46}, 10);
    dk_text_c(c, FONT_BODY, COL_BRIGHT, "A dialog over the scrim", {w / 2 - 120, band.y + 8, 240, 46});
    return frame >= 4 ? SHOT_TAKE : SHOT_CONTINUE;
}
UI_SHOT_SCENE("gallery", gallery);

// Sets the clipboard, waits until another program replaces it, prints both, ends.
int clipboard(tk_ctx *c, float w, float h, int frame) {
    static const char *mine = "vexonet clipboard \xe2\x9c\x93 \xea\x9d\x9e";
    dk_fill(c, COL_BG, {0, 0, w, h}, 0);
    dk_text(c, FONT_MONO_LARGE, COL_BRIGHT, "clipboard round trip", 16, 16);
    if (frame == 1) {
        winkit_clipboard_set(mine);
        printf("CLIP set\n");
        fflush(stdout);
    } else if (frame > 1) {
        const char *now = winkit_clipboard_get();
        if (strcmp(now, mine) != 0 && now[0]) {
            printf("CLIP got %s\n", now);
            fflush(stdout);
            return SHOT_DONE;
        }
        if (frame > 60 * 300) {  // a hang: xclip never took the clipboard over
            printf("CLIP timeout\n");
            return SHOT_DONE;
        }
    }
    return SHOT_CONTINUE;
}
UI_SHOT_SCENE("clipboard", clipboard);

// Window seams: hide, show and visibility; a quit request cancelled once, then granted.
int quit_asks = 0;
int window_quit() {
    quit_asks++;
    printf("QUIT ask %d %s\n", quit_asks, quit_asks == 1 ? "cancelled" : "closes");
    fflush(stdout);
    return quit_asks > 1;
}
int window(tk_ctx *c, float w, float h, int frame) {
    dk_fill(c, COL_BG, {0, 0, w, h}, 0);
    switch (frame) {
    case 2: printf("VISIBLE %d\n", winkit_window_visible()); winkit_show_window(0); break;
    case 6: printf("VISIBLE %d\n", winkit_window_visible()); winkit_show_window(1); break;
    case 10: printf("VISIBLE %d\n", winkit_window_visible()); printf("DPI %.2f\n", winkit_dpi_scale()); break;
    case 12: winkit_request_quit(); break;
    case 14: printf("ALIVE\n"); winkit_request_quit(); break;
    case 200: printf("NOT CLOSED\n"); return SHOT_DONE;
    default: break;
    }
    fflush(stdout);
    return SHOT_CONTINUE;
}
UI_SHOT_SCENE_Q("window", window, window_quit);

// The loop's waiting: a frame that asks for no further frame but on an event gets none
// until another thread wakes the loop, and then exactly one; a frame that asks to be called
// again later is called again without any event.
std::atomic<int> g_woken{0};
int idle_wait(tk_ctx *c, float w, float h, int frame) {
    static int asked = -1;
    dk_fill(c, COL_BG, {0, 0, w, h}, 0);
    if (frame == 10) {
        asked = frame;
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            g_woken.store(1);
            winkit_wake();
        }).detach();
        winkit_next_frame_in(-1);
        return SHOT_CONTINUE;
    }
    if (asked >= 0 && frame == asked + 1) {
        printf("IDLE next frame %s\n", g_woken.load() ? "after the wake" : "without a wake");
        fflush(stdout);
        winkit_next_frame_in(0.05);  // a timed request, no event: called again all the same
        return SHOT_CONTINUE;
    }
    if (asked >= 0 && frame == asked + 2) {
        printf("IDLE timed frame\n");
        fflush(stdout);
        return SHOT_DONE;
    }
    return SHOT_CONTINUE;
}
UI_SHOT_SCENE("idle-wait", idle_wait);

}  // namespace
