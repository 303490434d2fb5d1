// The SSL page of one owned name: the site certificates on this machine for the name and
// its subdomains, each against the zone's TLSA pin, the create view, and orphan pins.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns/zone.h"
#include "model/model.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/sites.h"
#include "ui/sites_io.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

// Lists the certificates held for one owned name and checks each against the pin in the name's
// zone. Outside demo mode view_ssl rescans the data folder when this cache is dirty, belongs to
// another name or is over 4 s old, and reads the zone on every draw. ui_pin_label and ui_pin_state
// then join the two sides for each card; without a certificate for the name itself the create view
// takes the cards' place. A last pass runs the other way, from zone records through host_of to the
// cached hosts, to find pins with no certificate here.
struct cert_cache {
    cert_entry e[16];
    int n;
    char name[64];
    int64_t at;
    int dirty;
    int scanned;
} g_ssl_view;

// Refilled on each draw outside demo mode. Its count is cleared first, so a missing zone hook
// can't leave the records of the name shown before.
zone_view zv;

// Each step writes two digits and a terminator that the next step overwrites; the last terminator
// lands in out[64], hence the 65 bytes. Byte 10 becomes "0a".
void pin_hex(const uint8_t pin[32], char out[65]) {
    for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", pin[i]);
}

int host_of(const char *label, const char *name, char *out, size_t cap) {
    if (strncmp(label, "_443._tcp", 9) != 0) return 0;
    const char *rest = label + 9;
    int w;
    if (!*rest)
        w = snprintf(out, cap, "%s", name);
    else if (*rest == '.' && rest[1])
        w = snprintf(out, cap, "%s.%s", rest + 1, name);
    else
        return 0;
    // snprintf returns the length it wanted, so w >= cap means the host was cut. That counts as
    // failure, since a cut host could match the wrong entry.
    return w > 0 && (size_t)w < cap;
}

// Moves *x past the pill and a gap of 6, so consecutive calls line up in a row and the caller can
// go on from there.
void pill(tk_ctx *ctx, const char *text, float *x, float y, tk_col c) {
    const float w = dk_w(FONT_ROW, text) + 16;
    dk_line_rect(ctx, c, {*x, y, w, 22}, 11);
    dk_text_c(ctx, FONT_ROW, c, text, {*x, y, w, 22});
    *x += w + 6;
}

}  // namespace

// Only raises the flag; the folder is read by the next view_ssl draw outside demo mode.
void ui_ssl_dirty() { g_ssl_view.dirty = 1; }

// Puts the certificate of the name itself first, then orders the rest by host in byte order.
int ce_cmp(const void *a, const void *b) {
    const cert_entry *x = (const cert_entry *)a, *y = (const cert_entry *)b;
    if (x->apex != y->apex) return x->apex ? -1 : 1;
    return strcmp(x->host, y->host);
}

int ui_pin_label(const char *host, const char *name, char *out, size_t cap) {
    const size_t hl = strlen(host), nl = strlen(name);
    int w;
    if (strcmp(host, name) == 0)
        w = snprintf(out, cap, "_443._tcp");
    else if (hl > nl + 1 && host[hl - nl - 1] == '.' && strcmp(host + hl - nl, name) == 0)
        w = snprintf(out, cap, "_443._tcp.%.*s", (int)(hl - nl - 1), host);
    else
        return 0;
    return w > 0 && (size_t)w < cap;
}

// Returns 2 when the zone holds this very pin, 1 when the label has a TLSA record with other
// content and 0 when it has none. The card picks its colour, mark and button from this number.
int ui_pin_state(const zone_view *z, const char *label, const uint8_t pin[32]) {
    for (int i = 0; i < z->count; i++) {
        const zone_record *r = &z->recs[i];
        if (r->type != 52 || strcmp(r->label, label) != 0) continue;
        // The data must be 35 bytes: 3, 1, 1 (the server's own certificate, its public key,
        // SHA-256) and the 32-byte hash. The length is tested first, so the comparison stays
        // inside the record.
        if (r->rdlen == 35 && r->rdata[0] == 3 && r->rdata[1] == 1 && r->rdata[2] == 1 && memcmp(r->rdata + 3, pin, 32) == 0)
            return 2;
        // The first TLSA record with this label settles the answer; later ones are not looked at.
        return 1;
    }
    return 0;
}

void ui_ssl_scan(const char *name) {
    snprintf(g_ssl_view.name, sizeof g_ssl_view.name, "%s", name);
    // The stamp and flags are set before anything can fail, so a folder that won't open is cached
    // as an empty list and not retried on every frame.
    g_ssl_view.at = M.now;
    g_ssl_view.dirty = 0;
    g_ssl_view.scanned = 1;
    g_ssl_view.n = 0;
    char dir[600];
    if (!SIO.data_dir || !SIO.data_dir(dir, sizeof dir) || !dir[0]) return;
    DIR *d = opendir(dir);
    if (!d) return;
    const size_t nl = strlen(name);
    // Stops at 16, the size of the array, so the write at the end of the loop stays in bounds.
    while (g_ssl_view.n < 16) {
        const dirent *de = readdir(d);
        if (!de) break;
        const char *f = de->d_name;
        const size_t fl = strlen(f);
        if (fl < 17 || strncmp(f, "origin-", 7) != 0 || strcmp(f + fl - 9, ".vexo.crt") != 0) continue;
        const size_t hl = fl - 16;
        if (hl > 63) continue;
        cert_entry e{};
        memcpy(e.host, f + 7, hl);
        e.host[hl] = 0;
        const int apex = strcmp(e.host, name) == 0;
        // The same suffix rule as in ui_pin_label: the name itself or something ending in a dot
        // and the name. Certificates of other names in the folder are passed over.
        if (!apex && !(hl > nl + 1 && e.host[hl - nl - 1] == '.' && strcmp(e.host + hl - nl, name) == 0)) continue;
        // Any answer but 1 leaves the file out of the list. The call also supplies the pin that
        // the cards compare, show and publish.
        if (!SIO.origin_probe || SIO.origin_probe(e.host, e.pin) != 1) continue;
        e.apex = apex;
        e.wildcard = SIO.origin_wildcard ? SIO.origin_wildcard(e.host) == 1 : 0;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", dir, f);
        struct stat st;
        // The creation date is the file's modification time. 0 stands for unknown, and the card
        // then leaves the date out.
        e.created = stat(path, &st) == 0 ? (int64_t)st.st_mtime : 0;
        g_ssl_view.e[g_ssl_view.n++] = e;
    }
    closedir(d);
    // readdir promises no order; sorting keeps the cards in the same places from one scan to the
    // next.
    qsort(g_ssl_view.e, (size_t)g_ssl_view.n, sizeof g_ssl_view.e[0], ce_cmp);
}

// Hands out the cache itself, not a copy: the next scan overwrites the entries, so callers should
// not keep the pointer across draws.
int ui_ssl_entries(const cert_entry **out) {
    *out = g_ssl_view.e;
    return g_ssl_view.n;
}

void view_ssl(tk_ctx *ctx, tk_rect a) {
    const int row = ui_dns_pick_name();
    if (row < 0) {
        const tk_rect box = {a.x + 40, a.y + 60, a.w - 80, 62};
        dk_rect_dashed(ctx, COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_TEXT, ui_str(STR_SSL_NO_NAME), box);
        return;
    }
    char name[64];
    snprintf(name, sizeof name, "%s", M.names[row].name);
    const float top = ui_name_header(ctx, name, ui_str(STR_SSL_TITLE), ui_str(STR_SSL_DNS_LINK), VIEW_DNS, a);
    const tk_rect sa = {a.x, top, a.w, a.y + a.h - top};
    dk_scroll_begin(ctx, &Ui.ssl_sc, sa);
    const float x0 = a.x + 16, x1 = a.x + a.w - 16, cw = x1 - x0;
    float y = top + 12 - Ui.ssl_sc.offset;
    // Taken after the scroll offset is applied, so y - y_start at the end is the content height
    // wherever the page is scrolled.
    const float y_start = y;

    int n = 0;
    zv.count = 0;
    if (!M.demo) {
        if (g_ssl_view.dirty || !g_ssl_view.scanned || strcmp(g_ssl_view.name, name) != 0 || M.now - g_ssl_view.at > 4) ui_ssl_scan(name);
        n = g_ssl_view.n;
        // A failed zone read counts as an empty zone: every card then shows as not pinned and no
        // orphan pins are listed.
        if (SIO.zone && SIO.zone(name, &zv) < 0) zv.count = 0;
    }
    int has_apex = 0;
    // Certificates for subdomains alone don't count: the create view stays until the name itself
    // has one.
    for (int i = 0; i < n; i++) has_apex |= g_ssl_view.e[i].apex;
    char buf[200], hex[65];

    if (!has_apex) {
        const float lw = 0.52f * (cw - 16);
        const tk_rect l = {x0, y, lw, 258};
        dk_fill(ctx, tk_rgb(29, 31, 24), l, 10);
        dk_rect_dashed(ctx, COL_BORDER, l);
        dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_SSL_NO_CERT), l.x + 16, l.y + 18);
        snprintf(buf, sizeof buf, ui_str(STR_SSL_NO_CERT_NOTE), name);
        dk_wrap(ctx, FONT_NOTE, COL_TEXT, buf, l.x + 16, l.y + 46, lw - 32, 1.3f);
        const tk_rect r = {x0 + lw + 16, y, cw - lw - 16, 258};
        dk_card(ctx, COL_CARD, COL_ACCENT, r, 10);
        float ry = r.y + 14;
        dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_SSL_CREATE_TITLE), r.x + 14, ry);
        ry += 26;
        dk_hline(ctx, COL_HAIRLINE, r.x + 1, r.x + r.w - 1, ry);
        ry = dk_wrap(ctx, FONT_NOTE, COL_TEXT, ui_str(STR_SSL_CREATE_NOTE), r.x + 14, ry + 8, r.w - 28, 1.3f) + 6;
        dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SSL_COVERS), r.x + 14, ry, 1.5f);
        ry += 18;
        // A nonzero cover_subs means the subdomains are not covered, the reverse of what its name
        // suggests. The zero state therefore shows the box ticked and asks for a wildcard
        // certificate.
        const int apex_only = Ui.cover_subs != 0;
        float px = r.x + 14;
        snprintf(buf, sizeof buf, "%s.vexo", name);
        pill(ctx, buf, &px, ry, COL_OLIVE);
        if (!apex_only) {
            snprintf(buf, sizeof buf, "*.%s.vexo", name);
            pill(ctx, buf, &px, ry, COL_OLIVE);
        }
        ry += 30;
        const tk_rect box = {r.x + 14, ry, 15, 15};
        snprintf(buf, sizeof buf, ui_str(STR_SSL_COVER_SUBDOMAINS), name);
        const tk_rect hot = {box.x, box.y - 2, 15 + 8 + dk_w(FONT_CAPTION, buf), 19};
        dk_control(ctx, "check box", box, !apex_only);
        if (!apex_only) {
            dk_fill(ctx, COL_ACCENT, box, 3);
            dk_text_c(ctx, FONT_CAPTION, COL_BG, "✓", box);
        } else {
            dk_line_rect(ctx, COL_DIM, box, 3);
        }
        dk_text(ctx, FONT_CAPTION, COL_TEXT, buf, box.x + 23, box.y + 1);
        if (dk_hot(ctx, hot)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        if (dk_click(ctx, hot)) Ui.cover_subs = !Ui.cover_subs;
        ry += 24;
        dk_text(ctx, FONT_NOTE, COL_OLIVE, "↑", r.x + 14, ry);
        dk_wrap(ctx, FONT_CAPTION, COL_OLIVE, ui_str(STR_SSL_CREATE_PIN_NOTE), r.x + 30, ry + 1, r.w - 44, 1.25f);
        const tk_rect cb = {r.x + r.w - 16 - 96, r.y + r.h - 16 - 30, 96, 30};
        if (M.demo) {
            ui_btn_disabled(ctx, FONT_ROW, ui_str(STR_SSL_CREATE), cb);
        } else if (Ui.note_timer > 0) {
            // While a note runs it takes the button's place, so nothing can be created until the
            // timer ends.
            ui_timer_step(&Ui.note_timer);
            ui_btn_disabled(ctx, FONT_CAPTION, Ui.note, cb);
        } else if (dk_btn(ctx, FONT_ROW, ui_str(STR_SSL_CREATE), 1, cb)) {
            uint8_t pin[32];
            int created = 0;
            if (SIO.origin_ensure && SIO.origin_ensure(name, !apex_only, pin, &created) == 1) {
                // The kick follows only a publish that reported success.
                if (SIO.publish_tlsa && SIO.publish_tlsa(name, pin) && SIO.kick) SIO.kick();
                // Set even if publishing failed, because the certificate now exists. The next draw
                // rescans, and the card offers to publish the pin if the zone still lacks it.
                g_ssl_view.dirty = 1;
            } else {
                snprintf(Ui.note, sizeof Ui.note, "%s", ui_str(STR_SSL_GENERATE_FAILED));
                Ui.note_timer = 150;
            }
        }
        y += 270;
    } else {
        dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_SSL_CERTIFICATES), x0, y);
        snprintf(buf, sizeof buf, ui_str(STR_SSL_CERT_COUNT), n);
        dk_text(ctx, FONT_CAPTION, COL_DIM, buf, x0 + dk_w(FONT_BODY, ui_str(STR_SSL_CERTIFICATES)) + 10, y + 3);
        y += 28;
        // The step of 176 is the card height of 164 plus a gap of 12; change the two together.
        for (int i = 0; i < n; i++, y += 176) {
            const cert_entry *e = &g_ssl_view.e[i];
            const tk_rect card = {x0, y, cw, 164};
            dk_card(ctx, COL_CARD, COL_BORDER, card, 10);
            float px = x0 + 14;
            snprintf(buf, sizeof buf, "%s.vexo", e->host);
            pill(ctx, buf, &px, y + 12, COL_OLIVE);
            if (e->wildcard) {
                snprintf(buf, sizeof buf, "*.%s.vexo", e->host);
                pill(ctx, buf, &px, y + 12, COL_OLIVE);
            }
            dk_text_sp(
                ctx, FONT_BADGE, COL_DIM,
                ui_str(e->apex ? (e->wildcard ? STR_SSL_KIND_DEFAULT : STR_SSL_KIND_APEX) : STR_SSL_KIND_SUBDOMAIN),
                px + 4, y + 17, 1.2f);
            const float ew = dk_w(FONT_ROW, ui_str(STR_SSL_EXPORT)) + 22;
            const tk_rect exr = {x1 - 12 - ew, y + 10, ew, 26};
            if (dk_btn(ctx, FONT_ROW, ui_str(STR_SSL_EXPORT), 4, exr) && SIO.reveal && SIO.origin_crt)
                SIO.reveal(SIO.origin_crt(e->host));
            if (!M.demo) {
                const float dw = dk_w(FONT_ROW, ui_str(STR_SSL_DELETE)) + 22;
                if (dk_btn_col(ctx, FONT_ROW, ui_str(STR_SSL_DELETE), 3, COL_WARN, {exr.x - 8 - dw, y + 10, dw, 26}))
                    ui_open_cert_delete(e->host);
            }
            dk_hline(ctx, COL_HAIRLINE, x0 + 1, x1 - 1, y + 44);
            char label[80];
            // A host that yields no label is treated as not pinned.
            const int st = ui_pin_label(e->host, name, label, sizeof label) ? ui_pin_state(&zv, label, e->pin) : 0;
            const tk_rect band = {x0 + 10, y + 50, cw - 20, 38};
            const tk_col tint = st == 2 ? tk_rgba(156, 184, 86, 30) : st == 1 ? tk_rgba(217, 119, 87, 30)
                                                                              : tk_rgba(119, 194, 91, 24);
            const tk_col tc = st == 2 ? COL_OLIVE : st == 1 ? COL_WARN : COL_ACCENT;
            dk_fill(ctx, tint, band, 6);
            dk_text(ctx, FONT_MONO_LARGE, tc, st == 2 ? "✓" : st == 1 ? "✕" : "!", band.x + 10, band.y + 10);
            if (st == 0)
                snprintf(buf, sizeof buf, ui_str(STR_SSL_NOT_PINNED), e->host);
            else
                snprintf(buf, sizeof buf, "%s", ui_str(st == 2 ? STR_SSL_PINNED : STR_SSL_PIN_MISMATCH));
            dk_clip_push(ctx, {band.x, band.y, band.w - 116, band.h});
            dk_text(ctx, FONT_CAPTION, tc, buf, band.x + 30, band.y + 12);
            dk_clip_pop(ctx);
            // Missing and mismatched pins share one action, publishing this certificate's pin;
            // only the caption differs.
            if (st != 2 && !M.demo) {
                const tk_rect pb = {band.x + band.w - 94 - 7, band.y + 7, 94, 24};
                if (dk_btn(ctx, FONT_CAPTION, ui_str(st == 1 ? STR_SSL_REPUBLISH : STR_SSL_PUBLISH_PIN), 0, pb) &&
                    SIO.publish_tlsa && SIO.publish_tlsa(e->host, e->pin) && SIO.kick)
                    SIO.kick();
            }
            dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SSL_KEY_PIN), x0 + 14, y + 98, 1.2f);
            pin_hex(e->pin, hex);
            const float cpw = dk_w(FONT_ROW, ui_str(STR_SSL_COPY)) + 14;
            // In a narrow window the 64 digits are cut off before the button, but Copy still takes
            // the whole string.
            dk_clip_push(ctx, {x0 + 14, y + 112, cw - 28 - cpw - 8, 20});
            dk_text(ctx, FONT_CAPTION, st == 2 ? COL_OLIVE : COL_TEXT, hex, x0 + 14, y + 115);
            dk_clip_pop(ctx);
            if (dk_btn(ctx, FONT_ROW, ui_str(STR_SSL_COPY), 5, {x1 - 12 - cpw, y + 110, cpw, 22}) && SIO.clip_set)
                SIO.clip_set(hex);
            dk_hline(ctx, COL_HAIRLINE, x0 + 1, x1 - 1, y + 136);
            char facts[160], date[40];
            if (e->created) {
                fmt_date_long(date, sizeof date, e->created);
                char cr[64];
                snprintf(cr, sizeof cr, ui_str(STR_SSL_CREATED), date);
                snprintf(facts, sizeof facts, "%s · %s · %s · %s", ui_str(STR_SSL_SELF_SIGNED),
                         ui_str(STR_SSL_ALGORITHM), cr, ui_str(STR_SSL_VALIDITY));
            } else {
                snprintf(facts, sizeof facts, "%s · %s · %s", ui_str(STR_SSL_SELF_SIGNED), ui_str(STR_SSL_ALGORITHM),
                         ui_str(STR_SSL_VALIDITY));
            }
            dk_text(ctx, FONT_CAPTION, COL_DIM, facts, x0 + 14, y + 143);
        }
        const tk_rect sub = {x0, y, cw, 58};
        dk_rect_dashed(ctx, COL_BORDER, sub);
        dk_text(ctx, FONT_ROW, COL_BRIGHT, ui_str(STR_SSL_ADD_SUB_CERT), x0 + 14, y + 10);
        dk_clip_push(ctx, {x0, y, cw - 96, 58});
        dk_wrap(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SSL_SUB_CERT_NOTE), x0 + 14, y + 28, cw - 120, 1.2f);
        dk_clip_pop(ctx);
        if (!M.demo && dk_btn(ctx, FONT_ROW, ui_str(STR_SSL_ADD), 4, {x1 - 14 - 72, y + 14, 72, 30}))
            ui_open_sslsub(row);
        y += 70;
        dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SSL_PIN_STATUS), x0, y, 1.5f);
        float lx = x0 + dk_w_sp(FONT_CAPTION, ui_str(STR_SSL_PIN_STATUS), 1.5f) + 14;
        // Repeats the marks and colours of the card bands by hand, so a change there must be made
        // here too.
        const struct {
            const char *g;
            str_id t;
            tk_col c;
        } leg[3] = {{"✓", STR_SSL_STATUS_PINNED, COL_OLIVE},
                    {"!", STR_SSL_STATUS_NOT_PINNED, COL_ACCENT},
                    {"✕", STR_SSL_STATUS_MISMATCH, COL_WARN}};
        for (const auto &l : leg) {
            dk_text(ctx, FONT_CAPTION, l.c, l.g, lx, y);
            lx += dk_w(FONT_CAPTION, l.g) + 5;
            dk_text(ctx, FONT_CAPTION, COL_TEXT, ui_str(l.t), lx, y);
            lx += dk_w(FONT_CAPTION, ui_str(l.t)) + 14;
        }
        y += 26;
    }

    // Pins that no certificate on this machine backs.
    if (!M.demo && zv.count > 0) {
        for (int i = 0; i < zv.count; i++) {
            const zone_record *r = &zv.recs[i];
            char host[200];
            // Only TLSA records under the port 443 label are considered; other records in the zone
            // are left alone.
            if (r->type != 52 || !host_of(r->label, name, host, sizeof host)) continue;
            int known = 0;
            // Compares with all the cached hosts, so a subdomain certificate hidden by the create
            // view still counts as backing its pin.
            for (int k = 0; k < n && !known; k++) known = strcmp(g_ssl_view.e[k].host, host) == 0;
            if (known) continue;
            const tk_rect band = {x0, y, cw, 40};
            dk_fill(ctx, tk_rgba(217, 119, 87, 30), band, 8);
            dk_text(ctx, FONT_MONO_LARGE, COL_WARN, "!", x0 + 12, y + 11);
            snprintf(buf, sizeof buf, ui_str(STR_SSL_PIN_ONLY), host);
            const float rw = dk_w(FONT_ROW, ui_str(STR_SSL_REMOVE_PIN)) + 22;
            dk_clip_push(ctx, {x0, y, cw - rw - 20, 40});
            dk_text(ctx, FONT_CAPTION, COL_WARN, buf, x0 + 30, y + 13);
            dk_clip_pop(ctx);
            if (dk_btn_col(ctx, FONT_ROW, ui_str(STR_SSL_REMOVE_PIN), 3, COL_WARN, {x1 - 8 - rw, y + 7, rw, 26})) {
                // zv is not edited here, so the band stays until a later zone read no longer lists
                // the record.
                if (SIO.unpublish_tlsa) SIO.unpublish_tlsa(host);
                if (SIO.kick) SIO.kick();
            }
            y += 48;
        }
    }
    if (M.demo) {
        dk_text_c(ctx, FONT_NOTE, COL_DIM, ui_str(STR_SSL_DEMO_EMPTY), {x0, y, cw, 20});
        y += 20;
    }
    y += 8;
    dk_scroll_end(ctx, &Ui.ssl_sc, 0, sa, y - y_start + 12);
}
