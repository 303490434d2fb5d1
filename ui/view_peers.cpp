// The Peers screen: the serve loop's connection slots, live peers first, and the chain-walk
// card with the crawler's status and its start and stop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "indexer/snapshot.h"
#include "model/model.h"
#include "text/strings.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

namespace {

constexpr tk_col LIME = tk_rgb(182, 227, 92);
constexpr tk_col MESH_BAND = tk_rgba(119, 194, 91, 14);

// Refilled and sorted in place on each draw outside the demo; only the entries below the count
// returned then are valid.
conn_record g_recs[CONN_SNAPSHOT_MAX];

// Sort group: 0 for a finished handshake, 1 for connected but still shaking hands, 2 for not
// connected.
int rank(const conn_record *r) { return r->connected && r->handshaken ? 0 : r->connected ? 1 : 2; }
int up(const conn_record &r) { return r.connected && r.handshaken; }
// Nine is the length of the prefix, so the two must change together. The agent has to be
// NUL-ended, which is why callers pass it through field first.
int mesh_agent(const char *agent) { return strncmp(agent, "/vexonet-", 9) == 0; }

// The record's texts as NUL-ended copies (a snapshot field may fill its whole buffer).
template <size_t N>
void field(char (&out)[N], const char *in, size_t cap) {
    size_t n = strnlen(in, cap);
    if (n >= N) n = N - 1;
    memcpy(out, in, n);
    out[n] = 0;
}

}  // namespace

// The qsort order: by rank, then by peer text. Fixing the order inside a group keeps rows from
// jumping about between draws. The text compares byte by byte, so "10" comes before "9". Records
// equal in both may come out in either order.
int conn_cmp(const void *a, const void *b) {
    const conn_record *x = (const conn_record *)a, *y = (const conn_record *)b;
    const int rx = rank(x), ry = rank(y);
    if (rx != ry) return rx < ry ? -1 : 1;
    char px[81], py[81];
    field(px, x->peer, sizeof x->peer);
    field(py, y->peer, sizeof y->peer);
    return strcmp(px, py);
}

// The agent cut to room units of FONT_ROW: whole characters only, ended with "…" when cut.
void peers_cut_agent(const char *agent, size_t cap, float room, char *out, size_t out_size) {
    if (!out || out_size == 0) return;
    out[0] = 0;
    const size_t len = strnlen(agent, cap);
    char full[132];
    const size_t fl = std::min(len, sizeof full - 1);
    memcpy(full, agent, fl);
    full[fl] = 0;
    // Text that fits is copied whole, and an empty agent stays empty instead of becoming a lone
    // ellipsis.
    if (dk_w(FONT_ROW, full) <= room || fl == 0) {
        snprintf(out, out_size, "%s", full);
        return;
    }
    // Character boundaries, then the longest prefix that fits with the ellipsis.
    size_t best = 0, i = 0;
    char buf[136];
    while (i < fl) {
        uint32_t cp;
        const size_t k = (size_t)tk_utf8_next(full + i, fl - i, &cp);
        // At most 131 bytes of text plus the 4 of the ellipsis with its NUL make 135, which fits
        // buf.
        memcpy(buf, full, i + k);
        memcpy(buf + i + k, "…", sizeof "…");
        // The first prefix too wide ends the search, and best stays at the character boundary
        // before it. If not even one character fits, best is 0 and only the ellipsis is written.
        if (dk_w(FONT_ROW, buf) > room) break;
        i += k;
        best = i;
    }
    // sizeof counts the ellipsis and its NUL, 4 bytes. A prefix that would not fit out beside them
    // is dropped whole, so that no character is split; out must hold at least those 4 bytes.
    if (best + sizeof "…" > out_size) best = 0;
    memcpy(out, full, best);
    memcpy(out + best, "…", sizeof "…");
}

// "%llds", "%lldm", "%lldh" or "%lldd" of an age in seconds (negative counts as 0).
void peers_age(int64_t a, char *out, size_t size) {
    if (a < 0) a = 0;
    if (a < 60)
        snprintf(out, size, "%llds", (long long)a);
    else if (a < 3600)
        snprintf(out, size, "%lldm", (long long)(a / 60));
    else if (a < 86400)
        snprintf(out, size, "%lldh", (long long)(a / 3600));
    else
        snprintf(out, size, "%lldd", (long long)(a / 86400));
}

void view_peers(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, y = a.y, w = a.w, h = a.h;
    ui_screen_header(ctx, ui_str(STR_PEERS_TITLE), x, y, w);
    // The demo ends here, before any hook is called, so it shows neither connections nor the walk
    // card.
    if (M.demo) {
        const tk_rect box = {x + 40, y + 80, w - 80, 62};
        dk_rect_dashed(ctx, COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_DIM, ui_str(STR_PEERS_DEMO_EMPTY), box);
        return;
    }
    int n = UISYS.conns ? UISYS.conns(g_recs, CONN_SNAPSHOT_MAX) : 0;
    // The count is brought into range before the sort and the loops trust it as a length of
    // g_recs.
    n = std::clamp(n, 0, (int)CONN_SNAPSHOT_MAX);
    qsort(g_recs, (size_t)n, sizeof g_recs[0], conn_cmp);
    // Zeroed first, so without a crawl hook the card reads as a walk that has not run.
    crawl_status cs{};
    if (UISYS.crawl) UISYS.crawl(&cs);
    int ups = 0, mesh_up = 0, links = 0;
    for (int i = 0; i < n; i++) {
        char ag[129];
        field(ag, g_recs[i].agent, sizeof g_recs[i].agent);
        // Only a peer with a finished handshake counts as up or can set mesh_up, which later turns
        // off the start button. Mesh links are counted whatever the state of the connection.
        if (up(g_recs[i])) {
            ups++;
            if (mesh_agent(ag)) mesh_up = 1;
        }
        if (g_recs[i].mesh_link) links++;
    }

    const tk_rect sa = {x, y + 56, w, h - 56};
    dk_scroll_begin(ctx, &Ui.peers_sc, sa);
    const float top = sa.y - Ui.peers_sc.offset;
    const float cx = x + 20, cw = w - 40, right = cx + cw;
    // The heading takes 70, each peer 30 and the bottom 8, so three peers give 168. An empty list
    // has one line of 44 instead: 70 + 44 + 8 = 122.
    const float card_h = n ? 30.0f * (float)n + 78 : 122;
    float cy = top + 8;
    dk_card(ctx, COL_CARD, COL_BORDER, {cx, cy, cw, card_h}, 10);
    dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_PEERS_CONNECTIONS), cx + 16, cy + 13);
    char line[280];
    snprintf(line, sizeof line, ui_str(STR_PEERS_COUNT), ups, links);
    dk_text(ctx, FONT_SMALL, COL_DIM, line, cx + 16 + dk_w(FONT_BODY, ui_str(STR_PEERS_CONNECTIONS)) + 10, cy + 16);
    dk_hline(ctx, COL_HAIRLINE, cx, right, cy + 42);
    dk_text_sp(ctx, FONT_BADGE, COL_DIM, ui_str(STR_PEERS_COL_PEER), cx + 30, cy + 50, 1);
    dk_text_sp(ctx, FONT_BADGE, COL_DIM, ui_str(STR_PEERS_COL_AGENT), cx + 258, cy + 50, 1);
    dk_text_r(ctx, FONT_BADGE, COL_DIM, ui_str(STR_PEERS_COL_STATE), right - 14, cy + 50);
    dk_hline(ctx, COL_HAIRLINE, cx, right, cy + 70);
    float ry = cy + 70;
    if (n == 0) dk_text_c(ctx, FONT_SMALL, COL_DIM, ui_str(STR_PEERS_NO_CONNECTIONS), {cx, ry, cw, 44});
    for (int i = 0; i < n; i++, ry += 30) {
        const conn_record &r = g_recs[i];
        char ag[129], peer[81], host[81];
        field(ag, r.agent, sizeof r.agent);
        field(peer, r.peer, sizeof r.peer);
        field(host, r.dial_host, sizeof r.dial_host);
        const int mesh = mesh_agent(ag);
        if (i > 0) dk_hline(ctx, COL_HAIRLINE, cx + 10, right - 10, ry);
        // Rows out of view skip the drawing; ry still moves on because its step is in the loop
        // header.
        if (ry + 30 <= sa.y || ry >= sa.y + sa.h) continue;
        if (mesh) dk_fill(ctx, MESH_BAND, {cx + 1, ry + 1, cw - 2, 28}, 0);
        const char *st;
        char redial[48];
        tk_col sc;
        if (up(r)) {
            st = ui_str(STR_PEERS_UP);
            sc = LIME;
        } else if (r.connected) {
            st = ui_str(STR_PEERS_HANDSHAKING);
            sc = COL_ACCENT;
        } else if (r.redial_in < 1) {
            st = ui_str(STR_PEERS_DIALING);
            sc = COL_ACCENT;
        } else {
            snprintf(redial, sizeof redial, ui_str(STR_PEERS_REDIAL), (long long)r.redial_in);
            st = redial;
            sc = COL_DIM;
        }
        const float ty = ry + (30 - theme_lineh(FONT_ROW)) / 2;
        dk_dot(ctx, sc, cx + 17, ry + 15, 12);
        // A record without a peer text shows the host and port being dialed, with the host cut to
        // 60 bytes.
        if (!peer[0]) snprintf(peer, sizeof peer, "%.60s:%u", host, (unsigned)r.port);
        // The clip ends at cx + 200, 8 short of the direction pill, so a long peer text cannot run
        // into it.
        dk_clip_push(ctx, {cx + 30, ry, 208 - 8 - 30, 30});
        dk_text(ctx, FONT_ROW, r.connected ? COL_BRIGHT : COL_TEXT, peer, cx + 30, ty);
        dk_clip_pop(ctx);
        const char *dir = ui_str(r.outbound ? STR_PEERS_OUTBOUND : STR_PEERS_INBOUND);
        const tk_col dc = r.outbound ? COL_TEXT : COL_ACCENT;
        const tk_rect pill = {cx + 208, ry + 7, dk_w(FONT_BADGE, dir) + 14, 16};
        dk_line_rect(ctx, dc, pill, 8);
        dk_text_c(ctx, FONT_BADGE, dc, dir, pill);
        dk_text_r(ctx, FONT_SMALL, sc, st, right - 14, ry + (30 - theme_lineh(FONT_SMALL)) / 2);
        // bx moves left from the state text past each badge drawn, and the agent gets what remains
        // between its column and bx. More badges therefore mean a shorter agent.
        float bx = right - 14 - dk_w(FONT_SMALL, st) - 12;
        if (r.mesh_link) {
            bx -= dk_badge_w(ui_str(STR_PEERS_MESH));
            dk_badge(ctx, 3, ui_str(STR_PEERS_MESH), bx, ry + 7.5f);
            bx -= 6;
        }
        if (r.mesh_seat) {
            bx -= dk_badge_w(ui_str(STR_PEERS_SEAT));
            dk_badge(ctx, 2, ui_str(STR_PEERS_SEAT), bx, ry + 7.5f);
            bx -= 6;
        }
        const float ax = cx + 258;
        if (ag[0]) {
            char cut[140];
            peers_cut_agent(ag, sizeof ag, bx - 8 - ax, cut, sizeof cut);
            dk_text(ctx, FONT_ROW, mesh ? LIME : COL_TEXT, cut, ax, ty);
        } else if (r.connected) {
            dk_text(ctx, FONT_ROW, COL_DIM, ui_str(STR_PEERS_NO_AGENT), ax, ty);
        }
    }

    // Chain walk.
    cy += card_h + 22;
    dk_card(ctx, COL_CARD, COL_BORDER, {cx, cy, cw, 148}, 10);
    dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_PEERS_CHAIN_WALK), cx + 16, cy + 13);
    // Either source is enough. crawl_busy can report 1 while cs.running is still 0, which the
    // status line below shows as queued.
    const int busy = (UISYS.crawl_busy && UISYS.crawl_busy() == 1) || cs.running;
    const tk_rect b = {right - 96, cy + 8, 82, 26};
    if (busy) {
        dk_dot(ctx, COL_ACCENT, b.x - 14, b.y + 13, 8);
        // dk_btn comes first in the test so that the button is drawn even when there is no stop
        // hook.
        if (dk_btn(ctx, FONT_SMALL, ui_str(STR_PEERS_STOP_WALK), 3, b) && UISYS.crawl_stop) UISYS.crawl_stop();
    } else if (mesh_up) {
        dk_btn_draw(ctx, FONT_SMALL, ui_str(STR_PEERS_START_WALK), 3, COL_DIM, b,
                    DK_BTN_IDLE);  // inert: the mesh is up
    } else if (dk_btn(ctx, FONT_SMALL, ui_str(STR_PEERS_START_WALK), 3, b) && UISYS.crawl_start) {
        UISYS.crawl_start();
    }
    dk_hline(ctx, COL_HAIRLINE, cx, right, cy + 42);
    float ky = cy + 50;
    const float kx = cx + 16, kr = right - 16;
    // status
    if (cs.running) {
        snprintf(line, sizeof line, ui_str(STR_PEERS_WALKING), cs.dials_started, cs.dials_planned);
        ui_kv_row(ctx, ui_str(STR_PEERS_WALK_STATUS), line, COL_DIM, COL_ACCENT, kx, kr, ky);
    } else {
        // The first match wins: a queued walk, then a mesh already up, then whether a pass has
        // ever ended.
        const char *s = (UISYS.crawl_busy && UISYS.crawl_busy() == 1) ? ui_str(STR_PEERS_WALK_QUEUED)
                        : mesh_up                                     ? ui_str(STR_PEERS_NOTHING_TO_HUNT)
                        : cs.last_pass_end != 0                       ? ui_str(STR_PEERS_WALK_IDLE)
                                                                      : ui_str(STR_PEERS_WALK_NOT_RUN);
        ui_kv_row(ctx, ui_str(STR_PEERS_WALK_STATUS), s, COL_DIM, COL_TEXT, kx, kr, ky);
    }
    ky += 22;
    snprintf(line, sizeof line, ui_str(STR_PEERS_PASS_COUNTS), cs.dials_started, cs.answered, cs.overlay_answered);
    ui_kv_row(ctx, ui_str(STR_PEERS_THIS_PASS), line, COL_DIM, cs.overlay_answered >= 1 ? LIME : COL_TEXT, kx, kr, ky);
    ky += 22;
    char probe[81], lagent[129];
    field(probe, cs.last_probe, sizeof cs.last_probe);
    field(lagent, cs.last_agent, sizeof cs.last_agent);
    line[0] = 0;
    // With no probe yet the line stays empty. A probe without an agent shows that there was no
    // answer.
    if (probe[0]) snprintf(line, sizeof line, "%s · %s", probe, lagent[0] ? lagent : ui_str(STR_PEERS_NO_ANSWER));
    ui_kv_row(ctx, ui_str(STR_PEERS_LAST_PROBE), line, COL_DIM, mesh_agent(lagent) ? LIME : COL_TEXT, kx, kr, ky);
    ky += 22;
    // A last_pass_end of 0 stands for no finished pass; without this test the age would be counted
    // from time 0.
    if (cs.last_pass_end == 0) {
        snprintf(line, sizeof line, "—");
    } else {
        char age[32];
        peers_age(M.now - cs.last_pass_end, age, sizeof age);
        snprintf(line, sizeof line, ui_str(STR_PEERS_LAST_PASS_AGO), age, (long long)cs.passes);
    }
    ui_kv_row(ctx, ui_str(STR_PEERS_LAST_PASS), line, COL_DIM, COL_TEXT, kx, kr, ky);
    cy += 148;
    // cy - top already holds the scrolled content from its first margin, and 22 is added below.
    // With no peers that is 8 + 122 + 22 + 148 + 22 = 322.
    dk_scroll_end(ctx, &Ui.peers_sc, 0, sa, cy + 22 - top);
}
