// The Discover screen: a searchable grid of the .vexo names the directory scanner found,
// each card with the site's icon (or the name's identicon), its description and whether it
// can be visited; a site click opens the browser or, while web access is not ready, the
// consent dialog.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dns/dirscan.h"
#include "model/chain_status.h"
#include "model/model.h"
#include "platform/platform.h"
#include "text/strings.h"
#include "tls/sysinstall.h"
#include "ui/favicon.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

namespace {

// Takes a snapshot of the scanned names each frame, filters it by the search text and lays the
// matches out as cards in a scrolling grid. A cached probe of the system, together with the live
// network status, decides whether a click on a site opens its address or the consent dialog. Icons
// are asked for as cards come into view and kept as textures until discover_icons_reset. Demo mode
// and a scan that has not finished end the screen early with a note.
constexpr tk_col LIME = tk_rgb(182, 227, 92);
constexpr tk_col CARD_FLAT = tk_rgb(29, 31, 24);
constexpr tk_col CARD_HOVER = tk_rgb(39, 42, 32);
constexpr tk_col LAPSED_ORANGE = tk_rgb(205, 140, 80);
constexpr tk_col LAPSED_BROWN = tk_rgb(110, 78, 50);

struct icon_tex {
    char name[40];
    winkit_image img;
};
// Only the first g_icon_n entries are in use. Nothing is evicted, so a pointer from icon_for holds
// until the reset.
icon_tex g_icons[FAVICON_MAX];
int g_icon_n = 0;

integration_probe g_probe{};
int64_t g_probe_at = 0;
// Tells "never probed" from a probe at time 0. Without it, a reset while the model clock is below
// 5 would still pass for a fresh result.
int g_probed = 0;

directory_row g_rows[DIR_MAX_ROWS];

// All three flags are needed: a name with an address but no tlsa flag gets no icon, no dot and no
// click, and is not counted in the footer.
int is_site(const directory_row &r) { return r.lease_known && r.apex_a && r.tlsa; }

// An empty query matches every row; otherwise this is a plain substring test on name or
// description that minds upper and lower case.
int matches(const directory_row &r, const char *q) {
    return !*q || strstr(r.name, q) || strstr(r.desc, q);
}

const icon_tex *icon_for(const char *name) {
    for (int i = 0; i < g_icon_n; i++)
        if (strcmp(g_icons[i].name, name) == 0) return &g_icons[i];
    if (g_icon_n >= FAVICON_MAX) return nullptr;  // full: the name keeps its identicon
    const uint8_t *px = nullptr;
    int w = 0, h = 0;
    // Nothing is stored for an icon that is not ready, so the card shows the identicon and asks
    // again when next drawn.
    if (favicon_query(name, &px, &w, &h) != FAV_READY || !px) return nullptr;
    // The texture comes before the slot is taken: if it fails, g_icon_n stays as it was and no
    // entry without an image is left behind.
    winkit_image img = winkit_image_make(w, h, px, 1, "favicon");
    if (!img) return nullptr;
    icon_tex &t = g_icons[g_icon_n++];
    snprintf(t.name, sizeof t.name, "%.32s", name);  // names are at most 32 bytes
    t.img = img;
    return &t;
}

void dashed_note(tk_ctx *ctx, float x, float top, float w, const char *text) {
    const tk_rect box = {x + 16, top + 16, w - 32, 74};
    dk_rect_dashed(ctx, COL_BORDER, box);
    dk_text_c(ctx, FONT_BODY, COL_DIM, text, box);
}

// The ready flag changes only what a click does, not how the card looks. A row without a known
// lease is drawn flat and marked as lapsed.
void card(tk_ctx *ctx, const directory_row &r, tk_rect c, int ready) {
    const int reg = r.lease_known != 0;
    const int site = is_site(r);
    const int hov = dk_hot(ctx, c);
    if (!reg)
        dk_fill(ctx, CARD_FLAT, c, 10);
    else
        dk_card(ctx, hov ? CARD_HOVER : COL_CARD, COL_BORDER, c, 10);
    const tk_rect ib = {c.x + 12, c.y + 16, 52, 52};
    const icon_tex *t = site ? icon_for(r.name) : nullptr;
    if (t)
        tk_image(ctx, t->img, {ib.x + 4, ib.y + 4, ib.w - 8, ib.h - 8}, tk_rgb(255, 255, 255));
    else
        dk_identicon(ctx, r.name, !reg, ib.x + 3.5f, ib.y + 3.5f, 13, 3);
    const float tx = c.x + 76;
    const float right = c.x + c.w;
    if (site) dk_dot(ctx, LIME, right - 18, c.y + 18, 14);
    if (reg && !r.apex_a) dk_text_r(ctx, FONT_BADGE, COL_DIM, ui_str(STR_DISCOVER_INFO), right - 10, c.y + 10);
    // The name, cut to the card, then ".vexo".
    const float name_room = right - tx - 30;
    dk_clip_push(ctx, {tx, c.y + 8, name_room, 28});
    dk_text(ctx, FONT_MONO_MEDIUM, reg ? COL_BRIGHT : COL_TEXT, r.name, tx, c.y + 12);
    dk_text(ctx, FONT_MONO_MEDIUM, reg ? COL_ACCENT : COL_DIM, ".vexo", tx + dk_w(FONT_MONO_MEDIUM, r.name), c.y + 12);
    dk_clip_pop(ctx);
    const float ly = c.y + 12 + theme_lineh(FONT_MONO_MEDIUM) + 6;
    if (!reg) {
        const char *tag = ui_str(STR_DISCOVER_LAPSED);
        const tk_rect tr = {tx, ly, dk_w_sp(FONT_BADGE, tag, 1) + 14, 16};
        dk_line_rect(ctx, LAPSED_BROWN, tr, 4);
        dk_text_sp(ctx, FONT_BADGE, LAPSED_ORANGE, tag, tx + 7, ly + (16 - theme_lineh(FONT_BADGE)) / 2, 1);
    } else {
        // The text gets two limits: dk_wrap keeps it to the width, and this clip cuts a long
        // description after 36 px so that it stays inside the card.
        dk_clip_push(ctx, {tx, ly, right - tx - 10, 36});
        if (r.desc[0])
            dk_wrap(ctx, FONT_NOTE, COL_TEXT, r.desc, tx, ly, right - tx - 12, 1.25f);
        else if (!r.apex_a)
            dk_wrap(ctx, FONT_NOTE, COL_DIM, ui_str(STR_DISCOVER_NO_SITE), tx, ly, right - tx - 12, 1.25f);
        else
            dk_text(ctx, FONT_NOTE, COL_DIM, ui_str(STR_DISCOVER_NO_DESCRIPTION), tx, ly);
        dk_clip_pop(ctx);
    }
    if (site && hov) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    if (site && dk_click(ctx, c)) {
        if (!ready) {
            ui_dialog_open(DLG_CONSENT);  // the consent variant stays as it is
        } else {
            char url[80];
            snprintf(url, sizeof url, "https://%.32s.vexo/", r.name);
            if (UISYS.open_url) UISYS.open_url(url);
        }
    }
}

}  // namespace

void discover_probe_reset() {
    g_probe_at = 0;
    g_probed = 0;
}

int discover_icon_count() { return g_icon_n; }
// The textures are freed before the count drops to 0, since the count is the only record of which
// slots hold one.
void discover_icons_reset() {
    for (int i = 0; i < g_icon_n; i++) winkit_image_free(g_icons[i].img);
    g_icon_n = 0;
}

// Cards of at least 200 px with 12 px gaps: n columns need 212n - 12 px. A width of 624 gives 636
// / 212 = 3, and 623 gives 2. The lower clamp lets cards get narrower than 200 in a small window.
int discover_columns(float inner_w) { return std::clamp((int)((inner_w + 12) / 212), 2, 4); }

void view_discover(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, y = a.y, w = a.w, h = a.h;
    const tk_rect bar = {x + 16, y + 12, w - 32, 32};
    dk_field(ctx, COL_CONTROL, COL_EDGE, bar, 8);
    dk_text(ctx, FONT_MONO_LARGE, COL_MUTED, "⌕", bar.x + 10, bar.y + (32 - theme_lineh(FONT_MONO_LARGE)) / 2);
    ui_edit(ctx, Ui.discover_search, &Ui.discover_search_n, sizeof Ui.discover_search, ui_str(STR_DISCOVER_SEARCH_HINT),
            FONT_BODY, {bar.x + 30, bar.y + 2, bar.w - 40, 28}, 1);
    // The query is used as a C string below, so the count is held inside the buffer and the text
    // ended there.
    int qn = std::clamp(Ui.discover_search_n, 0, (int)sizeof Ui.discover_search - 1);
    Ui.discover_search[qn] = 0;
    const char *q = Ui.discover_search;
    const tk_rect sa = {x, y + 54, w, h - 54};
    if (M.demo) {
        dashed_note(ctx, x, sa.y, w, ui_str(STR_DISCOVER_DEMO_EMPTY));
        return;
    }
    int64_t built = 0;
    int32_t ms = 0;
    const int n = UISYS.dirscan_snapshot ? UISYS.dirscan_snapshot(g_rows, DIR_MAX_ROWS, &built, &ms) : 0;
    if (built == 0) {
        // Nothing scans while another instance holds the chain db.
        const str_id note = M.chain == CHAIN_DB_IN_USE ? STR_DB_IN_USE_TITLE
                            : M.synced                 ? STR_DISCOVER_SCANNING_NAMES
                                                       : STR_DISCOVER_SCANNING_CHAIN;
        dashed_note(ctx, x, sa.y, w, ui_str(note));
        return;
    }
    ui_net_status net{};
    ui_net_read(&net);
    if (!g_probed || M.now - g_probe_at >= 5) {
        if (UISYS.probe) UISYS.probe(&g_probe);
        g_probe_at = M.now;
        g_probed = 1;
    }
    // The gateway and the keychain entry are needed either way; names then reach the gateway
    // through the proxy or, without it, through the resolver, for which all three of its
    // conditions must hold.
    const int ready = net.gateway_running && g_probe.keychain &&
                      (g_probe.proxy || (net.resolver_running && g_probe.resolver && g_probe.pf));
    if (net.gateway_running) favicon_boot();

    const float W = w - 32;
    const int cols = discover_columns(W);
    const float cw = (W - 12 * (float)(cols - 1)) / (float)cols;
    dk_scroll_begin(ctx, &Ui.discover_sc, sa);
    const float top = sa.y + 4 - Ui.discover_sc.offset;
    int k = 0, sites = 0;
    for (int i = 0; i < n; i++) {
        const directory_row &r = g_rows[i];
        if (is_site(r)) sites++;
        if (!matches(r, q)) continue;
        // k counts the cards shown, not the rows, so filtered names leave no holes. With 3
        // columns, k = 4 lands in the second column of the second line, 96 px down: 84 for the
        // card and 12 for the gap.
        const tk_rect c = {x + 16 + (float)(k % cols) * (cw + 12), top + (float)(k / cols) * 96, cw, 84};
        k++;
        if (c.y + c.h <= sa.y || c.y >= sa.y + sa.h) continue;  // off screen: not drawn, no icon asked
        card(ctx, r, c, ready);
    }
    // Rounds up to whole lines: 4 cards in 3 columns give (4 + 2) / 3 = 2 lines, or 192 px.
    float end = top + (float)((k + cols - 1) / cols) * 96;
    if (k == 0) {
        dk_text_c(ctx, FONT_BODY, COL_DIM, ui_str(q[0] ? STR_DISCOVER_NO_MATCH : STR_DISCOVER_NO_ZONES),
                  {x + 16, top + 10, W, 30});
        end = top + 46;
    }
    char foot[96];
    snprintf(foot, sizeof foot, ui_str(STR_DISCOVER_SITE_COUNT), sites, sites == 1 ? "" : "s", (int)ms);
    dk_text(ctx, FONT_SMALL, COL_DIM, foot, x + 16, end);
    end += theme_lineh(FONT_SMALL) + 22;
    // Both end and the subtracted start carry the scroll offset, so it cancels out and the content
    // height is the same at any scroll position.
    dk_scroll_end(ctx, &Ui.discover_sc, 0, sa, end - (sa.y - Ui.discover_sc.offset));
}
