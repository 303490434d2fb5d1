// The DNS page of one owned name: its zone as the local store holds it, the record and
// clear-zone dialogs' entries, the zone's storage use and the DNS engine's publish state.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "dns/dnsnet.h"
#include "dns/zone.h"
#include "model/model.h"
#include "text/strings.h"
#include "ui/sites.h"
#include "ui/sites_io.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

// Settles on one owned name, reads its zone through the SIO table and draws the records, the
// storage bar and the publish state. The picked name is kept both as a row index and as text,
// because rows can move between frames; settled_row remembers the index last set here, which shows
// when other code chose a row. Record data is turned into text by ui_rdata_str, for the table as
// well as for the edit dialog. Changes are left to the dialogs this page opens.
int settled_row = -2;  // the row index the pages last settled; another value came from outside

// The range test comes first because callers pass indexes that may be stale or negative. A name
// still being claimed cannot be picked.
int pickable(int i) { return i >= 0 && i < M.name_count && M.names[i].state != MS_CLAIMING; }

// Sets index, marker and name together; the picking below relies on the three agreeing. The row
// must be valid, since it is read unchecked.
void settle(int i) {
    Ui.picked_row = i;
    settled_row = i;
    snprintf(Ui.picked_name, sizeof Ui.picked_name, "%s", M.names[i].name);
}

// Dotted text of a wire-format name; stops at a zero length, a label past the data or a
// full buffer.
void wire_name(const uint8_t *p, size_t len, char *buf, size_t size) {
    size_t o = 0, i = 0;
    if (size) buf[0] = 0;
    while (i < len && size) {
        const size_t l = p[i];
        // Checks the whole label against the data before a byte of it is read.
        if (l == 0 || i + 1 + l > len) break;
        if (o && o + 1 < size) buf[o++] = '.';
        for (size_t k = 0; k < l && o + 1 < size; k++) buf[o++] = (char)p[i + 1 + k];
        // Ending the text after each label leaves a valid string wherever the loop stops.
        buf[o] = 0;
        if (o + 1 >= size) break;
        i += 1 + l;
    }
}

// Appends to the text already in buf, which must therefore be terminated. It stops while two
// digits and the final zero still fit: an empty buffer of 5 takes two bytes as four digits, and
// the rest is dropped without notice.
void hex_into(const uint8_t *p, size_t len, char *buf, size_t size) {
    size_t o = strlen(buf);
    for (size_t i = 0; i < len && o + 2 < size; i++, o += 2) snprintf(buf + o, 3, "%02x", p[i]);
}

zone_view zv;  // the frame's zone

}  // namespace

// Answers a row of M.names, or -1 when none fits. Whenever a row comes back it has been settled,
// so Ui.picked_row and Ui.picked_name agree for the caller.
int ui_dns_pick_name() {
    // While a dialog acts on the picked name the page stays on that name, wherever its row
    // went; when the name is gone the dialog closes and the next frame picks again.
    if (Ui.dialog >= DLG_DNSREC && Ui.dialog <= DLG_SSLSUB && Ui.picked_name[0]) {
        for (int i = 0; i < M.name_count; i++)
            if (strcmp(M.names[i].name, Ui.picked_name) == 0 && pickable(i)) {
                settle(i);
                return i;
            }
        // No fallback to another row here: that would point the open dialog at a different name
        // than the one it was opened for.
        return -1;
    }
    // The name picked before, where it sits now, unless the row index was set from outside
    // (a My Names row) since the last frame.
    if (Ui.picked_row == settled_row && Ui.picked_name[0]) {
        // If the name was settled at row 2 and a new row pushed it to 3, both indexes still say 2,
        // and this search moves them to 3.
        for (int i = 0; i < M.name_count; i++)
            if (strcmp(M.names[i].name, Ui.picked_name) == 0 && pickable(i)) {
                settle(i);
                return i;
            }
    }
    // Reached when the index was set elsewhere, or when the earlier name is gone. With settled_row
    // 2 and picked_row 5 the search above is skipped and row 5 wins, if it can be picked.
    if (pickable(Ui.picked_row)) {
        settle(Ui.picked_row);
        return Ui.picked_row;
    }
    for (int i = 0; i < M.name_count; i++)
        if (pickable(i)) {
            settle(i);
            return i;
        }
    return -1;
}

// Answers null when the picked name has left the table or is being claimed. The pointer leads into
// M.names, so it is good only while that table stays unchanged. Nothing is settled unless no name
// was picked yet.
const char *ui_sites_dialog_name() {
    if (!Ui.picked_name[0]) {
        const int r = ui_dns_pick_name();
        return r < 0 ? nullptr : M.names[r].name;
    }
    for (int i = 0; i < M.name_count; i++)
        if (strcmp(M.names[i].name, Ui.picked_name) == 0) return pickable(i) ? M.names[i].name : nullptr;
    return nullptr;
}

// Type 52 is TLSA. Only the first 9 bytes of the label are compared, so "_443._tcp.www" counts as
// managed too. Such rows show a lock in place of the edit link.
int ui_rec_managed(const zone_record *r) { return r->type == 52 && strncmp(r->label, "_443._tcp", 9) == 0; }

// Each DNS type with a known layout gets its usual text form. Data whose length does not suit its
// type leaves the switch and is shown as hex, so a malformed record still appears. The text is cut
// to the buffer.
void ui_rdata_str(const zone_record *rec, char *buf, size_t size) {
    if (!size) return;
    buf[0] = 0;
    const uint8_t *d = rec->rdata;
    const size_t n = rec->rdlen;
    switch (rec->type) {
    case 1:
        if (n == 4) {
            snprintf(buf, size, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
            return;
        }
        break;
    case 2:
    case 5:
    case 12:
        wire_name(d, n, buf, size);
        return;
    case 15:
        if (n >= 3) {
            char ex[256];
            // The first two bytes are the preference, high byte first: 0x00 0x0A followed by a
            // name gives "10 " and the name. It goes through ex because the number has to come
            // first in buf.
            wire_name(d + 2, n - 2, ex, sizeof ex);
            snprintf(buf, size, "%u %s", (unsigned)(d[0] << 8 | d[1]), ex);
            return;
        }
        break;
    case 16: {
        const uint8_t *t = d;
        size_t l = n;
        // A single string carries its length in front: 3 "abc" is 4 bytes long and 4 == 3 + 1, so
        // the length byte is dropped. Data that does not fit this pattern, such as several strings
        // in a row, is copied as it stands.
        if (n > 0 && n == (size_t)d[0] + 1) {
            t = d + 1;
            l = n - 1;
        }
        if (l > size - 1) l = size - 1;
        memcpy(buf, t, l);
        buf[l] = 0;
        return;
    }
    case 28:
        if (n == 16) {
            if (!inet_ntop(AF_INET6, d, buf, (socklen_t)size)) buf[0] = 0;
            return;
        }
        break;
    case 44:
        if (n >= 2) {
            snprintf(buf, size, "%u %u ", d[0], d[1]);
            hex_into(d + 2, n - 2, buf, size);
            return;
        }
        break;
    case 52:
        if (n >= 3) {
            // The three numbers end in a space and hex_into goes on from there: 3, 1, 1 and the
            // bytes ab cd give "3 1 1 abcd".
            snprintf(buf, size, "%u %u %u ", d[0], d[1], d[2]);
            hex_into(d + 3, n - 3, buf, size);
            return;
        }
        break;
    default:
        break;
    }
    // buf is still empty on every path that gets here, so the hex starts at its beginning. An
    // address record of three bytes 10, 0, 1 shows as "0a0001".
    hex_into(d, n, buf, size);
}

void view_dns(tk_ctx *ctx, tk_rect a) {
    const int row = ui_dns_pick_name();
    if (row < 0) {
        const tk_rect box = {a.x + 40, a.y + 60, a.w - 80, 62};
        dk_rect_dashed(ctx, COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DNS_NO_NAME), box);
        return;
    }
    char name[64];
    snprintf(name, sizeof name, "%s", M.names[row].name);
    const float top = ui_name_header(ctx, name, ui_str(STR_DNS_TITLE), ui_str(STR_DNS_SSL_LINK), VIEW_SSL, a);
    const tk_rect sa = {a.x, top, a.w, a.y + a.h - top};
    dk_scroll_begin(ctx, &Ui.dns_sc, sa);
    const float x0 = a.x + 16, x1 = a.x + a.w - 16;
    float y = top + 12 - Ui.dns_sc.offset;
    // Holds the scroll offset just as y does, so y - y_start at the end is the true content
    // height.
    const float y_start = y;

    int count = 0;
    if (!M.demo && SIO.zone) {
        count = SIO.zone(name, &zv);
        // A negative answer is treated as an empty zone, and the upper bound keeps the loops below
        // within ZONE_MAX_RECS records.
        if (count < 0) count = 0;
        if (count > ZONE_MAX_RECS) count = ZONE_MAX_RECS;
    }
    int managed = 0;
    for (int i = 0; i < count; i++) managed += ui_rec_managed(&zv.recs[i]);

    // The card is painted before its rows, so its height is worked out ahead: 34 per record, 68
    // for heading and margins, 26 for the managed note. Three records with one managed give 102 +
    // 68 + 26 = 196. The empty card's 112 is 68 plus the 44 px message box.
    const float ch = count ? 34.0f * count + 68 + (managed ? 26 : 0) : 112;
    const tk_rect card = {x0, y, x1 - x0, ch};
    dk_card(ctx, COL_CARD, COL_BORDER, card, 10);
    dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_DNS_RECORDS), x0 + 14, y + 12);
    char cnt[32];
    snprintf(cnt, sizeof cnt, ui_str(STR_DNS_RECORD_COUNT), count, count == 1 ? "" : "s");
    dk_text(ctx, FONT_CAPTION, COL_DIM, cnt, x0 + 14 + dk_w(FONT_BODY, ui_str(STR_DNS_RECORDS)) + 10, y + 15);
    const float bw = dk_w(FONT_ROW, ui_str(STR_DNS_ADD_RECORD)) + 26;
    const tk_rect add = {x1 - 12 - bw, y + 8, bw, 27};
    if (M.demo)
        ui_btn_disabled(ctx, FONT_ROW, ui_str(STR_DNS_ADD_RECORD), add);
    else if (dk_btn(ctx, FONT_ROW, ui_str(STR_DNS_ADD_RECORD), 0, add))
        ui_open_dnsrec_add(row);
    const float ttl_x = x1 - 96;
    const float hy = y + 42;
    dk_hline(ctx, COL_HAIRLINE, x0 + 1, x1 - 1, hy - 4);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_TYPE), x0 + 14, hy, 1.5f);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_HOST), x0 + 96, hy, 1.5f);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_VALUE), x0 + 196, hy, 1.5f);
    dk_text_r(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_TTL), ttl_x, hy);
    dk_hline(ctx, COL_HAIRLINE, x0 + 1, x1 - 1, hy + 18);
    float ry = hy + 22;
    if (!count) {
        dk_text_c(ctx, FONT_NOTE, COL_DIM, ui_str(M.demo ? STR_DNS_DEMO_EMPTY : STR_DNS_NO_RECORDS),
                  {x0, ry, x1 - x0, 44});
    }
    const tk_rect clip = dk_clip_top();
    // ry advances in the loop header so that rows skipped as off screen still take up their 34 px.
    for (int i = 0; i < count; i++, ry += 34) {
        if (ry + 34 < clip.y || ry > clip.y + clip.h) continue;  // off screen: nothing to draw
        const zone_record *r = &zv.recs[i];
        const int man = ui_rec_managed(r);
        if (i) dk_hline(ctx, COL_HAIRLINE, x0 + 8, x1 - 8, ry);
        if (man) dk_fill(ctx, tk_rgba(156, 184, 86, 14), {x0 + 1, ry + 1, x1 - x0 - 2, 32}, 0);
        char tn[16];
        const char *type = zone_type_name(r->type, tn, sizeof tn);
        const float pw = dk_w(FONT_BADGE, type) + 14;
        dk_line_rect(ctx, man ? COL_DIM : COL_OLIVE, {x0 + 14, ry + 8, pw, 18}, 4);
        dk_text_c(ctx, FONT_BADGE, man ? COL_DIM : COL_OLIVE, type, {x0 + 14, ry + 8, pw, 18});
        // Host and value cut with "…" to their columns.
        dk_text_fit(ctx, FONT_MONO, man ? COL_TEXT : COL_BRIGHT, r->label[0] ? r->label : "@", x0 + 96, ry + 10, 92);
        char val[200];
        ui_rdata_str(r, val, sizeof val);
        dk_text_fit(ctx, FONT_MONO, man ? COL_DIM : COL_TEXT, val, x0 + 196, ry + 10, ttl_x - 40 - (x0 + 196));
        char ttl[16];
        snprintf(ttl, sizeof ttl, "%u", r->ttl);
        dk_text_r(ctx, FONT_MONO, COL_DIM, ttl, ttl_x, ry + 10);
        if (man) {
            dk_text_r(ctx, FONT_MONO, COL_DIM, "🔒", x1 - 14, ry + 10);
        } else if (!M.demo) {
            const float ew = dk_w(FONT_ROW, ui_str(STR_EDIT));
            const tk_rect er = {x1 - 14 - ew - 4, ry + 6, ew + 8, 22};
            const int h = dk_hot(ctx, er);
            if (h) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
            dk_text_r(ctx, FONT_ROW, h ? COL_BRIGHT : COL_TEXT, ui_str(STR_EDIT), x1 - 14, ry + 10);
            if (dk_click(ctx, er)) {
                char ttl_t[16];
                snprintf(ttl_t, sizeof ttl_t, "%u", r->ttl);
                // The dialog gets its own rendering with room for 512 bytes; val above is limited
                // to 200 and is meant for display.
                char v[512];
                ui_rdata_str(r, v, sizeof v);
                // The stored label and type go along with the shown ones, because "@" is only how
                // an empty label is displayed.
                ui_open_dnsrec_edit(row, ui_dnsm_type_from_code(r->type), r->label[0] ? r->label : "@", ttl_t, v,
                                    r->label, r->type);
            }
        }
    }
    if (managed) {
        const float my = y + ch - 26;
        dk_hline(ctx, COL_HAIRLINE, x0 + 1, x1 - 1, my);
        dk_text(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_MANAGED_BY_SSL), x0 + 14, my + 6);
    }
    y += ch;

    if (!M.demo) {
        y += 14;
        // Without an entry, or with a negative answer, the zone counts as empty; the clear link is
        // then drawn dim and takes no click.
        int64_t bytes = SIO.zone_bytes ? SIO.zone_bytes(name) : 0;
        if (bytes < 1) bytes = 0;
        char use[80];
        snprintf(use, sizeof use, ui_str(STR_DNS_ZONE_STORAGE), (long long)bytes, 8192);
        dk_text(ctx, FONT_ROW, COL_TEXT, use, x0, y);
        const float cw = dk_w(FONT_ROW, ui_str(STR_DNS_CLEAR_ZONE));
        if (bytes == 0) {
            dk_text_r(ctx, FONT_ROW, COL_DIM, ui_str(STR_DNS_CLEAR_ZONE), x1, y);
        } else {
            const tk_rect cr = {x1 - cw - 4, y - 4, cw + 8, 22};
            const int h = dk_hot(ctx, cr);
            if (h) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
            dk_text_r(ctx, FONT_ROW, h ? COL_WARN : COL_TEXT, ui_str(STR_DNS_CLEAR_ZONE), x1, y);
            if (dk_click(ctx, cr)) ui_open_clear_zone(row);
        }
        y += 16 + 6;
        dk_fill(ctx, COL_CONTROL, {x0, y, x1 - x0, 5}, 2);
        // 8192 bytes fill the bar: 4096 gives 0.5. Below about 25 bytes no fill is drawn, above
        // 0.85 (6963 bytes) it turns to the warning colour, and past 1 its width stays at the full
        // bar.
        const float f = (float)bytes / 8192.0f;
        if (f > 0.003f)
            dk_fill(ctx, f <= 0.85f ? COL_OLIVE : COL_WARN, {x0, y, (x1 - x0) * (f < 1 ? f : 1), 5}, 2);
        y += 5 + 12;
        dk_text(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_STORAGE_NOTE), x0, y);
        y += 18;
        dns_engine_status st{};
        if (SIO.dns_status) SIO.dns_status(&st);
        char line[240];
        // Being offline takes precedence: the number of queued records is shown only while the
        // mesh runs. The last publish line below is independent of both.
        if (!st.mesh_running) {
            snprintf(line, sizeof line, ui_str(STR_DNS_ENGINE_OFFLINE), st.status);
            y = dk_wrap(ctx, FONT_SMALL, COL_WARN, line, x0, y, x1 - x0, 1.2f);
        } else if (st.queued > 0) {
            snprintf(line, sizeof line, ui_str(STR_DNS_RECORDS_QUEUED), st.queued, st.queued == 1 ? "" : "s",
                     st.status);
            y = dk_wrap(ctx, FONT_SMALL, COL_WARN, line, x0, y, x1 - x0, 1.2f);
        }
        if (st.last_publish[0]) {
            snprintf(line, sizeof line, ui_str(STR_DNS_LAST_PUBLISH), st.last_publish);
            y = dk_wrap(ctx, FONT_SMALL, st.last_error[0] ? COL_WARN : COL_OLIVE, line, x0, y + 4, x1 - x0, 1.2f);
        }
    }
    y += 12;
    y = dk_wrap(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_PUBLISH_NOTE), x0, y, x1 - x0, 1.3f);
    y += 8;
    dk_scroll_end(ctx, &Ui.dns_sc, 0, sa, y - y_start + 12);
}
