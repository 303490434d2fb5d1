// The Receive screen: the wallet's one address as a QR code and as text with a copy button.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "text/strings.h"
#include "ui/qr.h"
#include "ui/sites.h"
#include "ui/sites_io.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "wallet/wallet.h"

namespace {

// Shows the wallet's address as a QR picture and as text, keeping the picture between frames.
// view_receive draws the locked box and returns when no wallet is ready; otherwise it calls
// qr_refresh, which encodes again only when the address differs from the cached one, and stacks
// the rest from a running y. The cached n doubles as the success flag: at 0 the layout leaves the
// square out.
struct qr_state {
    char addr[64];
    int n;
    uint8_t rgba[QR_MAX_MODULES * 4];
    winkit_image img;
    int made;
} g_recv_view;

void qr_refresh(const char *address) {
    // At most 63 characters are compared, as many as addr holds, so a longer address still matches
    // its own cut copy. made is tested first because the zeroed cache would otherwise match an
    // empty address.
    if (g_recv_view.made && strncmp(g_recv_view.addr, address, sizeof g_recv_view.addr - 1) == 0) return;
    snprintf(g_recv_view.addr, sizeof g_recv_view.addr, "%s", address);
    static uint8_t mods[QR_MAX_MODULES];
    int n = 0;
    if (g_recv_view.img) winkit_image_free(g_recv_view.img);
    g_recv_view.img = 0;
    // Counted before encoding, so an address that fails to encode is cached too and is not tried
    // again each frame.
    g_recv_view.made++;
    if (!qr_encode(g_recv_view.addr, mods, &n)) {
        g_recv_view.n = 0;
        return;
    }
    for (int i = 0; i < n * n; i++) {
        uint8_t *p = g_recv_view.rgba + 4 * i;
        const int dark = mods[i] != 0;
        p[0] = dark ? 25 : 233;
        p[1] = dark ? 26 : 239;
        p[2] = dark ? 22 : 216;
        p[3] = 255;
    }
    g_recv_view.n = n;
    g_recv_view.img = winkit_image_make(n, n, g_recv_view.rgba, 0, "qr");  // nearest sampling ("qr-smp")
}

}  // namespace

int ui_receive_qr_made() { return g_recv_view.made; }

void view_receive(tk_ctx *ctx, tk_rect a) {
    const float c = a.x + a.w / 2;
    ui_screen_header(ctx, ui_str(STR_RECEIVE_TITLE), a.x, a.y, a.w);
    wallet_record w{};
    if (SIO.wallet) SIO.wallet(&w);
    if (!M.wallet_ready) {
        const tk_rect box = {c - 210, a.y + 154, 420, 74};
        dk_rect_dashed(ctx, w.keychain_refused ? DLG_DARKWARN : COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_RECEIVE_KEY_LOCKED), {box.x, box.y + 10, box.w, 20});
        if (w.keychain_refused) {
            dk_wrap(ctx, FONT_NOTE, COL_WARN, ui_str(STR_RECEIVE_KEY_DENIED), box.x + 14, box.y + 34, box.w - 28, 1.2f);
        } else {
            dk_text_c(ctx, FONT_NOTE, COL_TEXT, ui_str(STR_WALLET_NONE), {box.x, box.y + 32, box.w, 18});
            dk_text_c(ctx, FONT_NOTE, COL_DIM, ui_str(STR_WALLET_SEED_LATER), {box.x, box.y + 50, box.w, 18});
        }
        return;
    }
    float y = a.y + 64;
    dk_text_c(ctx, FONT_BODY, COL_TEXT, ui_str(M.demo ? STR_RECEIVE_NOTE_DEMO : STR_RECEIVE_NOTE_LIVE),
              {a.x, y, a.w, 18});
    qr_refresh(M.address);
    y += 36;
    if (g_recv_view.n > 0) {
        const float s = tk_scale(ctx) > 0 ? tk_scale(ctx) : 1.0f;
        // A module is a whole number of device pixels, at least 2: at scale 1.25, 7.5 rounds to 8
        // pixels, so m is 6.4 units.
        float mpx = std::round(6 * s);
        if (mpx < 2) mpx = 2;
        const float m = mpx / s;
        // The 8 extra modules are a quiet border of 4 on each side: n = 33 at m = 6 gives a side
        // of 246.
        const float side = (float)(g_recv_view.n + 8) * m;
        const float x0 = std::round((c - side / 2) * s) / s;
        const float y0 = std::round(y * s) / s;
        dk_fill(ctx, tk_rgb(233, 239, 216), {x0, y0, side, side}, 14);
        if (g_recv_view.img) tk_image(ctx, g_recv_view.img, {x0 + 4 * m, y0 + 4 * m, (float)g_recv_view.n * m, (float)g_recv_view.n * m}, tk_rgb(255, 255, 255));
        y = y0 + side + 26;
    } else {
        y += 18;
    }
    dk_text_c(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_RECEIVE_ADDRESS), {a.x, y, a.w, 16});
    y += 22;
    const float cw = std::fmin(a.w - 48, 380);
    // The null context makes this a measuring pass. The drawing call below must keep the same
    // font, width and line factor, or the text won't fit the card.
    const float th = dk_wrap(nullptr, FONT_MONO_MEDIUM, COL_BRIGHT, M.address, 0, 0, cw - 28, 1.2f);
    const tk_rect card = {c - cw / 2, y, cw, th + 22};
    dk_card(ctx, COL_CARD, COL_BORDER, card, 10);
    dk_wrap(ctx, FONT_MONO_MEDIUM, COL_BRIGHT, M.address, card.x + 14, card.y + 11, cw - 28, 1.2f);
    y = card.y + card.h + 12;
    if (dk_btn(ctx, FONT_BODY, ui_str(STR_RECEIVE_COPY), 0, {card.x, y, cw, 38}) && SIO.clip_set)
        SIO.clip_set(M.address);
    y += 38 + 52;
    dk_text_c(ctx, FONT_NOTE, COL_DIM, ui_str(STR_RECEIVE_ONE_WALLET), {a.x, y, a.w, 16});
    if (!M.demo && w.ready) {
        // Where the key really lives: the store in use, which says so when unencrypted.
        char line[240];
        snprintf(line, sizeof line, ui_str(STR_RECEIVE_SIGNING_KEY), SIO.key_store ? SIO.key_store() : "unknown store");
        if (dk_w(FONT_CAPTION, line) <= a.w - 48)
            dk_text_c(ctx, FONT_CAPTION, COL_DIM, line, {a.x, y + 22, a.w, 16});
        else
            dk_wrap(ctx, FONT_CAPTION, COL_DIM, line, a.x + 24, y + 22, a.w - 48, 1.2f);
    }
}
