// The DNS and SSL dialogs: add or edit a record, clear the zone, a certificate for a
// subdomain, delete a certificate. None costs coin; they queue publications on the DNS
// engine and make or delete site certificates.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns/zone.h"
#include "model/model.h"
#include "text/strings.h"
#include "ui/sites.h"
#include "ui/sites_io.h"
#include "ui/theme.h"
#include "ui/ui.h"

// Draws the record, zone and certificate dialogs in immediate mode: a call reads the text and
// flags held in Ui, lays out the card, and acts on a click in the same pass. The name being worked
// on comes from dialog_name or Ui.cert_delete, and results leave through the SIO callbacks, each
// tested for null before it is called. Record changes go to publish first and kick follows once
// they are all handed over. The table is indexed by Ui.rec_type, so its order matters: entry 0 is
// the fallback and the first five entries are the chips shown before the list is expanded.
const dnsm_type DNSM_TYPES[DNSM_COUNT] = {
    {"A", 1},    {"AAAA", 28}, {"CNAME", 5}, {"TXT", 16},        {"MX", 15},
    {"SRV", 33}, {"NS", 2},    {"SSHFP", 44}, {"OPENPGPKEY", 61},
};

// The scan starts at 1 because entry 0 is also the answer for an unknown code, so a caller can't
// tell an unknown code from A. Code 15 gives index 4; code 1 matches nothing in the loop and gives
// 0.
int ui_dnsm_type_from_code(int code) {
    for (int i = 1; i < DNSM_COUNT; i++)
        if (DNSM_TYPES[i].code == code) return i;
    return 0;
}

namespace {

// Separate buffers matter when a save replaces a record: rec_del and rec_pin are filled while
// rec_built still holds the new record, which is read again after the deletion is published.
zone_record rec_built, rec_del, rec_pin;
zone_view zv;

// Builds a TLSA record from a 32-byte pin and returns 1 on success. In TLSA terms 3 1 1 means the
// server's own certificate, its public key, hashed with SHA-256.
int pin_record(const char *label, const uint8_t pin[32], zone_record *out) {
    // Six characters of prefix, 64 hex digits and the terminator fill the 71 bytes exactly. Each
    // snprintf below writes two digits and a terminator that the next one overwrites.
    char text[6 + 65] = "3 1 1 ";
    for (int i = 0; i < 32; i++) snprintf(text + 6 + 2 * i, 3, "%02x", pin[i]);
    return zone_build_rec(label, "TLSA", 3600, text, out) == 0;
}

// Makes an edit buffer a valid C string before strlen, strcmp or strtol sees it. A count that is
// negative or leaves no room for the terminator empties the field: with cap 64, a count of 63 is
// kept and 64 becomes 0.
void end_text(char *buf, int32_t *n, int cap) {
    if (*n < 0 || *n >= cap) *n = 0;
    buf[*n] = 0;
}

// True only when the whole string is an IPv4 or IPv6 address, as inet_pton refuses trailing text.
// Sixteen bytes hold the larger of the two results.
int is_ip(const char *v) {
    unsigned char b[16];
    return inet_pton(AF_INET, v, b) == 1 || inet_pton(AF_INET6, v, b) == 1;
}

// A check box with its text; returns 1 when clicked.
int check_box(tk_ctx *ctx, int ticked, tk_col fill, const char *text, float x, float y) {
    // Nothing is toggled here: the box is drawn from ticked, and the caller flips its own flag
    // when 1 comes back.
    const tk_rect box = {x, y, 15, 15};
    dk_control(ctx, "check box", box, ticked ? 1 : 0);
    if (ticked) {
        dk_fill(ctx, fill, box, 3);
        dk_text_c(ctx, FONT_CAPTION, tk_rgb(25, 26, 22), "✓", box);
    } else {
        dk_line_rect(ctx, COL_DIM, box, 3);
    }
    dk_text(ctx, FONT_NOTE, COL_TEXT, text, x + 23, y);
    // The hot area runs from the box to the end of the text, so a click on the words counts as
    // well. The 23 is the 15-wide box plus an 8 gap, the same offset the text is drawn at.
    const tk_rect hot = {x, y - 2, 23 + dk_w(FONT_NOTE, text), 19};
    if (dk_hot(ctx, hot)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    return dk_click(ctx, hot);
}

// Copies the name the dialog is for; with none, closes the dialog and returns 0.
int dialog_name(char (&name)[64]) {
    const char *nm = ui_sites_dialog_name();
    if (!nm) {
        dlg_close();
        return 0;
    }
    snprintf(name, sizeof name, "%s", nm);
    return 1;
}

// The edited record's deletion: its label and type, TTL 0, no data.
void publish_delete(const char *name) {
    // Clearing the whole record is what leaves the TTL and the data length at zero. Label and type
    // come from the rec_edit fields, the record as it was when editing began, not from what is
    // typed now. The caller still has to kick.
    memset(&rec_del, 0, sizeof rec_del);
    snprintf(rec_del.label, sizeof rec_del.label, "%s", Ui.rec_edit_host);
    rec_del.type = (uint16_t)Ui.rec_edit_type;
    if (SIO.publish) SIO.publish(name, &rec_del);
}

}  // namespace

// Works in a fixed order: normalise the fields, try to build the record, measure the card, draw
// it, then act. Building comes first because its outcome decides the card height, the warning
// colours, the preview and whether the save button is live.
void d_dnsrec(tk_ctx *ctx, tk_rect win) {
    char name[64];
    if (!dialog_name(name)) return;
    end_text(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host);
    end_text(Ui.rec_ttl, &Ui.rec_ttl_n, sizeof Ui.rec_ttl);
    end_text(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value);
    // Must precede the table lookup on the next line; an index outside the table falls back to A.
    if (Ui.rec_type < 0 || Ui.rec_type >= DNSM_COUNT) Ui.rec_type = 0;
    const dnsm_type *type = &DNSM_TYPES[Ui.rec_type];
    const char *host = Ui.rec_host;
    // An empty host and "@" both mean the zone's own name, and both are passed to zone_build_rec
    // as "@".
    const int apex = !host[0] || strcmp(host, "@") == 0;
    const char *label = apex ? "@" : host;
    int host_tld = 0, host_bad = 0;
    if (!apex) {
        size_t hl = strlen(host);
        if (hl && host[hl - 1] == '.') hl--;
        host_tld = hl >= 5 && strncasecmp(host + hl - 5, ".vexo", 5) == 0;
        // A host ending in the zone suffix is refused because the field is relative to the name.
        // host_tld is kept apart from host_bad since it alone adds an explanatory line under the
        // field.
        host_bad = host_tld;
        for (const char *p = host; *p && !host_bad; p++)
            if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.' || *p == '_'))
                host_bad = 1;
    }
    // Text that doesn't start with a positive number gives 0, and 0 blocks saving.
    const long ttl = strtol(Ui.rec_ttl, nullptr, 10) > 0 ? strtol(Ui.rec_ttl, nullptr, 10) : 0;
    // CNAME (5) and NS (2) must hold a host name, so an address is caught here before the builder
    // runs and gets its own message.
    const int ip_value = (type->code == 5 || type->code == 2) && Ui.rec_value[0] && is_ip(Ui.rec_value);
    int built = 0, size = 0;
    if (!host_bad && !ip_value && Ui.rec_value[0] &&
        zone_build_rec(label, type->name, (uint32_t)(ttl ? ttl : 3600), Ui.rec_value, &rec_built) == 0 &&
        rec_built.rdlen > 0) {
        built = 1;
        size = (int)strlen(rec_built.label) + rec_built.rdlen + 12;
    }
    const int can_save = built && ttl != 0 && !M.demo;
    const int value_err = Ui.rec_value[0] && !built;

    // Chip rows.
    const int shown = Ui.rec_all_types ? DNSM_COUNT : 5;
    const float W = 520, inner = W - 36;
    // A dry run of the chip layout, needed because dlg_begin wants the height before a chip is
    // drawn. Its widths, 6 gap and wrap test must stay the same as in the drawing loop below, or
    // the card height will not match the rows.
    int rows = 1;
    {
        float cx = 0;
        for (int i = 0; i <= shown; i++) {
            if (i == shown && Ui.rec_all_types) break;
            const float w =
                (i < shown ? dk_w(FONT_PILL, DNSM_TYPES[i].name) : dk_w(FONT_ROW, ui_str(STR_RECORD_MORE_TYPES))) + 28;
            // With 484 of inner width, a 90-wide chip at 400 would end at 490 and moves to a new
            // row. The cx > 0 test keeps a chip too wide for a row from leaving an empty row
            // before it.
            if (cx > 0 && cx + w > inner) {
                rows++;
                cx = 0;
            }
            cx += w + 6;
        }
    }
    // Two chip rows and a value error give 348 + 64 + 16 = 428. Each optional 16 here pairs with a
    // warning line drawn below under the same flag.
    const float H = 348 + 32.0f * rows + (host_tld ? 16 : 0) + (value_err ? 16 : 0);
    dlg_frame f = dlg_begin(ctx, win, DLG_DNSREC, H, nullptr);
    const float x0 = f.x0, x1 = f.x1, top = f.card.y;
    dk_text(ctx, FONT_TITLE, COL_BRIGHT, ui_str(Ui.rec_editing ? STR_RECORD_EDIT_TITLE : STR_RECORD_ADD_TITLE), x0,
            top + 18);
    char buf[200];
    snprintf(buf, sizeof buf, "%s.vexo", name);
    dk_text(ctx, FONT_ROW, COL_DIM, buf,
            x0 + dk_w(FONT_TITLE, ui_str(Ui.rec_editing ? STR_RECORD_EDIT_TITLE : STR_RECORD_ADD_TITLE)) + 10,
            top + 25);
    const tk_rect xr = {x1 - 18, top + 14, 22, 24};
    const int xh = dk_hot(ctx, xr);
    dk_text(ctx, FONT_MONO_LARGE, xh ? COL_TEXT : COL_DIM, "✕", x1 - 14, top + 18);
    // Returns at once, so the rest of the dialog is neither drawn nor acted on after closing.
    if (dk_click(ctx, xr)) {
        dlg_close();
        return;
    }
    float y = top + 58;
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_TYPE), x0, y, 1.5f);
    y += 20;
    float cx = x0;
    for (int i = 0; i <= shown; i++) {
        // The index one past the last shown type stands for the chip that expands the list; once
        // expanded, the loop ends there instead.
        const int more = i == shown;
        if (more && Ui.rec_all_types) break;
        const char *t = more ? ui_str(STR_RECORD_MORE_TYPES) : DNSM_TYPES[i].name;
        const float w = dk_w(more ? FONT_ROW : FONT_PILL, t) + 28;
        if (cx > x0 && cx + w > x0 + inner) {
            cx = x0;
            y += 32;
        }
        const tk_rect chip = {cx, y, w, 26};
        if (more) {
            dk_rect_dashed(ctx, tk_rgb(70, 74, 56), chip);
            dk_text_c(ctx, FONT_ROW, COL_TEXT, t, chip);
        } else if (i == Ui.rec_type) {
            dk_control(ctx, "choice", chip, 1);
            dk_fill(ctx, COL_ACCENT, chip, 6);
            dk_text_c(ctx, FONT_PILL, tk_rgb(25, 26, 22), t, chip);
        } else {
            dk_control(ctx, "choice", chip, 0);
            dk_card(ctx, DLG_BOX, COL_EDGE, chip, 6);
            dk_text_c(ctx, FONT_PILL, COL_BRIGHT, t, chip);
        }
        if (dk_hot(ctx, chip)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        // The type pointer, the number of chips and rec_built were settled earlier in this call,
        // so a new choice changes validation and layout from the next call on.
        if (dk_click(ctx, chip)) {
            if (more)
                Ui.rec_all_types = 1;
            else
                Ui.rec_type = i;
        }
        cx += w + 6;
    }
    y += 26 + 16;
    const float tw = 110;
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_HOST), x0, y, 1.5f);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_TTL), x1 - tw, y, 1.5f);
    y += 16;
    const tk_rect hb = {x0, y, inner - tw - 10, 32};
    const tk_rect tb = {x1 - tw, y, tw, 32};
    dk_field(ctx, DLG_BOX, host_bad ? COL_WARN : COL_EDGE, hb, 8);
    ui_edit(ctx, Ui.rec_host, &Ui.rec_host_n, 64, ui_str(STR_RECORD_HOST_HINT), FONT_MONO,
            {hb.x + 6, hb.y + 3, hb.w - 12, 26}, 1);
    dk_field(ctx, DLG_BOX, Ui.rec_ttl[0] && ttl == 0 ? COL_WARN : COL_EDGE, tb, 8);
    ui_edit(ctx, Ui.rec_ttl, &Ui.rec_ttl_n, 8, "3600", FONT_MONO, {tb.x + 6, tb.y + 3, tb.w - 12, 26}, 1);
    y += 32 + 4;
    if (host_tld) {
        snprintf(buf, sizeof buf, ui_str(STR_RECORD_HOST_RELATIVE), name);
        dk_text(ctx, FONT_SMALL, COL_WARN, buf, x0, y);
        y += 16;
    }
    y += 4;
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DNS_COL_VALUE), x0, y, 1.5f);
    y += 16;
    const tk_rect vb = {x0, y, inner, 32};
    dk_field(ctx, DLG_BOX, !Ui.rec_value[0] || built ? COL_EDGE : COL_WARN, vb, 8);
    const char *ph = type->code == 1    ? "203.0.113.10"
                     : type->code == 16 ? ui_str(STR_RECORD_TEXT_HINT)
                                        : ui_str(STR_RECORD_VALUE_HINT);
    ui_edit(ctx, Ui.rec_value, &Ui.rec_value_n, 512, ph, FONT_MONO, {vb.x + 6, vb.y + 3, vb.w - 30, 26}, 1);
    y += 32 + 4;
    if (value_err) {
        dk_text_r(ctx, FONT_MONO, COL_WARN, "✕", vb.x + vb.w - 10, vb.y + 10);
        str_id e = STR_RECORD_EXPECTS_HEX;
        // This case comes first because the builder was never tried. Otherwise the record type
        // picks the message, and a type with no case of its own, such as OPENPGPKEY, gets the hex
        // one.
        if (ip_value)
            e = STR_RECORD_VALUE_IS_IP;
        else
            switch (type->code) {
            case 1: e = STR_RECORD_BAD_IPV4; break;
            case 28: e = STR_RECORD_BAD_IPV6; break;
            case 5:
            case 2: e = STR_RECORD_BAD_HOSTNAME; break;
            case 15: e = STR_RECORD_MX_USAGE; break;
            case 16: e = STR_RECORD_TXT_TOO_LONG; break;
            case 33: e = STR_RECORD_SRV_HEX; break;
            case 44: e = STR_RECORD_SSHFP_USAGE; break;
            default: e = STR_RECORD_EXPECTS_HEX; break;
            }
        dk_text(ctx, FONT_SMALL, COL_WARN, ui_str(e), x0, y);
        y += 16;
    }
    y += 4;
    const tk_rect pv = {x0, y, inner, 68};
    dk_card(ctx, DLG_LIST, COL_BORDER, pv, 8);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_RECORD_PREVIEW), x0 + 12, y + 10, 1.5f);
    if (apex)
        snprintf(buf, sizeof buf, "%s.vexo", name);
    else
        snprintf(buf, sizeof buf, "%s.%s.vexo", label, name);
    // Long names and values are drawn unshortened, so the clip keeps them inside the preview card.
    // It must be popped before the footer is drawn.
    dk_clip_push(ctx, pv);
    const tk_col pale = built ? COL_OLIVE : COL_MUTED;
    dk_text(ctx, FONT_ROW, pale, buf, x0 + 12, y + 28);
    float px = x0 + 12 + dk_w(FONT_ROW, buf) + 10;
    dk_text(ctx, FONT_ROW, COL_DIM, type->name, px, y + 28);
    px += dk_w(FONT_ROW, type->name) + 8;
    char val[120] = "—";
    if (built) ui_rdata_str(&rec_built, val, sizeof val);
    char arrow[140];
    snprintf(arrow, sizeof arrow, "→ %s", val);
    dk_text(ctx, FONT_ROW, built ? COL_TEXT : COL_MUTED, arrow, px, y + 28);
    if (built) {
        snprintf(buf, sizeof buf, ui_str(size >= 81 ? STR_RECORD_SIZE_OVER : STR_RECORD_SIZE), size);
        dk_text(ctx, FONT_SMALL, COL_DIM, buf, x0 + 12, y + 47);
    }
    dk_clip_pop(ctx);

    // Footer.
    const float fy = f.card.y + f.card.h - 18 - 38;
    // The click is only recorded while the buttons are drawn and is carried out afterwards, so the
    // whole footer is drawn before the dialog can close.
    int act = 0;  // 1 cancel, 2 confirm, 3 delete
    if (Ui.rec_editing) {
        const float dw = dk_w(FONT_HEADING, ui_str(STR_RECORD_DELETE)) + 34;
        const tk_rect dr = {x0, fy, dw, 38};
        const int h = dk_hot(ctx, dr);
        if (h) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        dk_card(ctx, tk_rgba(217, 119, 87, h ? 46 : 26), DLG_DARKWARN, dr, dk_btn_radius(38));
        dk_text_c(ctx, FONT_HEADING, COL_WARN, ui_str(STR_RECORD_DELETE), dr);
        tk_log_button(ctx, ui_str(STR_RECORD_DELETE), 2, 1, dr);
        if (dk_click(ctx, dr)) act = 3;
    }
    const char *ct = ui_str(Ui.rec_editing ? STR_RECORD_SAVE : STR_RECORD_ADD);
    const float cw = dk_w(FONT_HEADING, ct) + 40;
    const tk_rect cr = {x1 - cw, fy, cw, 38};
    if (!can_save)
        ui_btn_disabled(ctx, FONT_HEADING, ct, cr);
    else if (dk_btn(ctx, FONT_HEADING, ct, 0, cr))
        act = 2;
    const float kw = dk_w(FONT_HEADING, ui_str(STR_DLG_CANCEL)) + 36;
    if (dk_btn_col(ctx, FONT_HEADING, ui_str(STR_DLG_CANCEL), 4, COL_TEXT, {cr.x - 8 - kw, fy, kw, 38})) act = 1;

    if (act == 1) {
        dlg_close();
    } else if (act == 3) {
        // Demo mode has no DNS plane: Delete only closes.
        if (!M.demo) {
            publish_delete(name);
            if (SIO.kick) SIO.kick();
        }
        dlg_close();
    } else if (act == 2 && can_save) {
        // A record is identified by label and type. Changing www from A to AAAA first publishes
        // the deletion of www type 1, then the new type 28; a change of value or TTL alone
        // publishes no deletion.
        if (Ui.rec_editing && (strcmp(rec_built.label, Ui.rec_edit_host) != 0 || rec_built.type != Ui.rec_edit_type))
            publish_delete(name);
        if (SIO.publish) SIO.publish(name, &rec_built);
        // A, CNAME and AAAA records point a name at a server, so a certificate pin for port 443 is
        // added beside them if one can be obtained.
        if (rec_built.type == 1 || rec_built.type == 5 || rec_built.type == 28) {
            char pl[ZONE_LABEL_CAP + 16];
            // An empty label is the zone's own name, and the pin label must then have no trailing
            // dot.
            if (rec_built.label[0])
                snprintf(pl, sizeof pl, "_443._tcp.%s", rec_built.label);
            else
                snprintf(pl, sizeof pl, "_443._tcp");
            // Type 52 is TLSA. An existing pin at this label is left alone; if the zone can't be
            // read, have stays 0 and the probe is still tried.
            int have = 0;
            if (SIO.zone && SIO.zone(name, &zv) > 0)
                for (int i = 0; i < zv.count && !have; i++) have = zv.recs[i].type == 52 && strcmp(zv.recs[i].label, pl) == 0;
            if (!have && SIO.origin_probe) {
                char h[200];
                if (rec_built.label[0])
                    snprintf(h, sizeof h, "%s.%s", rec_built.label, name);
                else
                    snprintf(h, sizeof h, "%s", name);
                uint8_t pin[32];
                // The full host is probed first and the bare name only if that fails; pin then
                // holds the answer of the one that succeeded. If neither answers, the pin is
                // skipped and the record published above stands.
                const int got = SIO.origin_probe(h, pin) == 1 || SIO.origin_probe(name, pin) == 1;
                if (got && pin_record(pl, pin, &rec_pin) && SIO.publish) SIO.publish(name, &rec_pin);
            }
        }
        if (SIO.kick) SIO.kick();
        dlg_close();
    }
}

void d_clear_zone(tk_ctx *ctx, tk_rect win) {
    char name[64];
    if (!dialog_name(name)) return;
    // A null context makes dk_wrap measure without drawing. Width 308 and factor 1.35 must match
    // the drawing call below, or the text and the card height disagree.
    const float th = dk_wrap(nullptr, FONT_BODY, COL_TEXT, ui_str(STR_CLEAR_ZONE_TEXT), 0, 0, 308, 1.35f);
    // Heading, text, gap, buttons and bottom margin. For text 60 high H is 188, and the buttons
    // start at 188 - 18 - 38 = 132, which is 16 below the text.
    const float H = 56 + th + 16 + 38 + 18;
    dlg_frame f = dlg_begin(ctx, win, DLG_CLEAR_ZONE, H, nullptr);
    char title[96];
    snprintf(title, sizeof title, "%s", ui_str(STR_CLEAR_ZONE_TITLE));
    dk_text(ctx, FONT_TITLE, COL_BRIGHT, title, f.x0, f.card.y + 18);
    float nx = f.x0 + dk_w(FONT_TITLE, title) + 8;
    dk_text(ctx, FONT_MONO_LARGE, COL_WARN, name, nx, f.card.y + 23);
    dk_text(ctx, FONT_MONO_LARGE, COL_WARN, "?", nx + dk_w(FONT_MONO_LARGE, name), f.card.y + 23);
    dk_wrap(ctx, FONT_BODY, COL_TEXT, ui_str(STR_CLEAR_ZONE_TEXT), f.x0, f.card.y + 56, 308, 1.35f);
    tk_rect kr, cr;
    dlg_pair_rects(f.x0, f.card.y + H - 18 - 38, f.inner_w, 1.0f, &kr, &cr);
    const int keep = dk_btn_col(ctx, FONT_HEADING, ui_str(STR_CLEAR_ZONE_KEEP), 4, COL_TEXT, kr);
    const int clear = dk_btn(ctx, FONT_HEADING, ui_str(STR_CLEAR_ZONE_CONFIRM), 2, cr);
    if (keep) {
        dlg_close();
    } else if (clear) {
        if (!M.demo && SIO.publish_clear) SIO.publish_clear(name);
        dlg_close();
    }
}

void d_sslsub(tk_ctx *ctx, tk_rect win) {
    char name[64];
    if (!dialog_name(name)) return;
    end_text(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain);
    const char *sub = Ui.subdomain;
    // An empty field is not valid, but bad below is not set for it either, so it shows no warning.
    // Unlike the record dialog, an underscore is refused.
    int valid = sub[0] != 0;
    for (const char *p = sub; *p && valid; p++)
        valid = (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.';
    // Null only for a valid subdomain outside demo mode. The confirm branch tests neither
    // condition again, so it depends on this value passing through dlg_begin to the footer.
    const char *reason = M.demo || !valid ? "" : nullptr;
    dlg_frame f = dlg_begin(ctx, win, DLG_SSLSUB, 280, reason);
    dlg_title(ctx, &f, ui_str(STR_SUBCERT_TITLE), nullptr);
    float y = dk_wrap(ctx, FONT_NOTE, COL_TEXT, ui_str(STR_SUBCERT_NOTE), f.x0, f.y + 6, 394, 1.3f) + 12;
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SUBCERT_LABEL), f.x0, y, 1.5f);
    y += 18;
    const int bad = sub[0] && !valid;
    const tk_rect box = {f.x0, y, f.inner_w, 34};
    dk_field(ctx, DLG_BOX, bad ? COL_WARN : COL_EDGE, box, 8);
    char tail[96];
    snprintf(tail, sizeof tail, ".%s.vexo", name);
    const float tw = dk_w(FONT_MONO, tail);
    // The width of the fixed suffix is taken off the edit area so typed text doesn't run under it.
    ui_edit(ctx, Ui.subdomain, &Ui.subdomain_n, 48, ui_str(STR_SUBCERT_HINT), FONT_MONO,
            {box.x + 6, box.y + 4, box.w - tw - 24, 26}, 1);
    dk_text_r(ctx, FONT_MONO, COL_DIM, tail, box.x + box.w - 10, box.y + 10);
    y += 34 + 6;
    if (bad) dk_text(ctx, FONT_SMALL, COL_WARN, ui_str(STR_SUBCERT_RULES), f.x0, y);
    // Added whether or not the rule text was drawn, because the card height is fixed at 280 and
    // the note must not jump.
    y += 18;
    const tk_rect note = {f.x0, y, f.inner_w, 32};
    dk_card(ctx, tk_rgba(156, 184, 86, 26), tk_rgb(74, 92, 57), note, 8);
    char nt[160];
    snprintf(nt, sizeof nt, ui_str(STR_SUBCERT_PIN_NOTE), valid ? sub : ui_str(STR_SUBCERT_PLACEHOLDER));
    dk_clip_push(ctx, note);
    dk_text(ctx, FONT_NOTE, COL_TEXT, nt, note.x + 12, note.y + 8);
    dk_clip_pop(ctx);
    if (dlg_footer(ctx, &f, nullptr) == 2) {
        char host[128];
        snprintf(host, sizeof host, "%s.%s", sub, name);
        uint8_t pin[32];
        int created = 0;
        // The pin is used only if origin_ensure reports 1. The certificate list is then marked
        // dirty even when the pin record can't be built, and the dialog closes whatever the
        // outcome.
        if (SIO.origin_ensure && SIO.origin_ensure(host, 1, pin, &created) == 1) {
            char label[80];
            snprintf(label, sizeof label, "_443._tcp.%s", sub);
            if (pin_record(label, pin, &rec_pin)) {
                if (SIO.publish) SIO.publish(name, &rec_pin);
                if (SIO.kick) SIO.kick();
            }
            ui_ssl_dirty();
        }
        dlg_close();
    }
}

// Takes its subject from Ui.cert_delete instead of dialog_name; an empty one closes the dialog.
void d_cert_delete(tk_ctx *ctx, tk_rect win) {
    if (!Ui.cert_delete[0]) {
        dlg_close();
        return;
    }
    char cert[64];
    snprintf(cert, sizeof cert, "%s", Ui.cert_delete);
    const float th = dk_wrap(nullptr, FONT_BODY, COL_TEXT, ui_str(STR_DELCERT_TEXT), 0, 0, 364, 1.35f);
    // The 24 is the check box row, with 12 above and 16 below. Text 60 high gives 220, so the
    // buttons start at 164.
    const float H = 52 + th + 12 + 24 + 16 + 38 + 18;
    dlg_frame f = dlg_begin(ctx, win, DLG_CERT_DELETE, H, nullptr);
    dk_text(ctx, FONT_TITLE, COL_WARN, ui_str(STR_DELCERT_TITLE), f.x0, f.card.y + 18);
    char nm[96];
    snprintf(nm, sizeof nm, "%s.vexo", cert);
    dk_text(ctx, FONT_MONO_LARGE, COL_WARN, nm, f.x0 + dk_w(FONT_TITLE, ui_str(STR_DELCERT_TITLE)) + 8, f.card.y + 23);
    float y = dk_wrap(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DELCERT_TEXT), f.x0, f.card.y + 52, 364, 1.35f) + 12;
    // The flag reads inverted: 0 means ticked, so a zeroed state removes the pin by default. The
    // delete branch tests for 0 in the same way.
    if (check_box(ctx, Ui.also_remove_pin == 0, COL_WARN, ui_str(STR_DELCERT_REMOVE_PIN), f.x0, y + 4))
        Ui.also_remove_pin = !Ui.also_remove_pin;
    tk_rect kr, cr;
    dlg_pair_rects(f.x0, f.card.y + H - 18 - 38, f.inner_w, 1.0f, &kr, &cr);
    const int cancel = dk_btn_col(ctx, FONT_HEADING, ui_str(STR_DLG_CANCEL), 4, COL_TEXT, kr);
    const int del = dk_btn(ctx, FONT_HEADING, ui_str(STR_DELCERT_CONFIRM), 2, cr);
    if (cancel) {
        dlg_close();
    } else if (del) {
        if (!M.demo) {
            if (SIO.origin_delete) SIO.origin_delete(cert);
            if (Ui.also_remove_pin == 0 && SIO.unpublish_tlsa) SIO.unpublish_tlsa(cert);
            ui_ssl_dirty();
            if (SIO.kick) SIO.kick();
        }
        dlg_close();
    }
}
