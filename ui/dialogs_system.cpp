// The wallet and system dialogs: web-access consent (and its repair variant), the backup
// reminder, the recovery phrase, the restore from a phrase and the database-in-use notice.
// Every copy of a recovery phrase these make is zeroed as soon as it is no longer needed.
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "text/strings.h"
#include "tls/sysinstall.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

constexpr tk_col NOTE_BORDER = tk_rgb(74, 92, 57);
constexpr tk_col NOTE_FILL = tk_rgba(156, 184, 86, 26);
constexpr tk_col NOTE_TEXT = tk_rgb(205, 215, 173);

// A dialog's inner edges for its own margin.
void margins(dlg_frame *f, float m) {
    f->x0 = f->card.x + m;
    f->x1 = f->card.x + f->card.w - m;
    f->inner_w = f->card.w - 2 * m;
}

}  // namespace

void settings_probe_reset();
void discover_probe_reset();

void ui_phrase_wipe(tk_ctx *ctx) {
    OPENSSL_cleanse(Ui.phrase, sizeof Ui.phrase);
    Ui.phrase_n = 0;
    tk_edit_wipe(ctx);
}

namespace {
// What the consent dialog says after an "Enable web access" whose helper did not succeed;
// empty while there is nothing to say.
char g_consent_fail[320];
}  // namespace

void ui_consent_fail_clear() { g_consent_fail[0] = 0; }

void ui_web_failure_text(int removing, char *buf, size_t size) {
    if (!buf || size == 0) return;
    sysinstall_failure f{};
    if (UISYS.last_failure) UISYS.last_failure(&f);
    f.line[sizeof f.line - 1] = 0;
    char why[224];
    switch (f.kind) {
    case SYSINSTALL_FAIL_CANCELLED:
    case SYSINSTALL_FAIL_NOT_RUN:
        // pkexec's own line says more (not authorised, no agent to ask, ...)
        snprintf(why, sizeof why, f.line[0] ? "%s: %s" : "%s",
                 ui_str(f.kind == SYSINSTALL_FAIL_CANCELLED ? STR_WEB_CANCELLED : STR_WEB_NOT_RUN), f.line);
        break;
    case SYSINSTALL_FAIL_NO_AUTHORITY:
        // pkexec's own words name a socket; these name what is missing and what to do.
        snprintf(why, sizeof why, "%s", ui_str(STR_WEB_NO_AUTHORITY));
        break;
    case SYSINSTALL_FAIL_NO_AGENT:
        // pkexec asks on behalf of this process: an agent for it can answer.
        snprintf(why, sizeof why, ui_str(STR_WEB_NO_AGENT), (int)getpid());
        break;
    case SYSINSTALL_FAIL_NO_PKEXEC:
        snprintf(why, sizeof why, "%s", ui_str(STR_WEB_NO_PKEXEC));
        break;
    case SYSINSTALL_FAIL_MISSING:
        snprintf(why, sizeof why, "%s", ui_str(STR_HELPER_MISSING));
        break;
    default:
        if (f.line[0]) snprintf(why, sizeof why, "%s", f.line);
        else snprintf(why, sizeof why, ui_str(STR_WEB_HELPER_STATUS), (int)f.status);
    }
    snprintf(buf, size, ui_str(removing ? STR_WEB_NOT_REMOVED : STR_WEB_NOT_ENABLED), why);
}

void ui_consent_skip() {
    g_consent_fail[0] = 0;
    if (UISYS.consent_mark) UISYS.consent_mark();
    if (!M.demo && Ui.consent_variant == 0 && UISYS.web_set) UISYS.web_set(0);
    dlg_close();
}

void d_consent(tk_ctx *ctx, tk_rect win) {
    const int variant = Ui.consent_variant;
    // Without the package's privileged helper there is nothing to enable: the reason line
    // says so and the button stays disabled.
    const char *why =
        !M.demo && UISYS.helper_missing && UISYS.helper_missing() ? ui_str(STR_HELPER_MISSING) : nullptr;
    // An enable whose helper did not succeed: the dialog stays and says what failed, in
    // lines above the footer; the button tries again.
    const float fail_h =
        g_consent_fail[0] ? dk_wrap(nullptr, FONT_SMALL, COL_WARN, g_consent_fail, 0, 0, 470 - 52, 1.25f) + 10 : 0;
    dlg_frame f = dlg_begin(ctx, win, DLG_CONSENT, (why ? 346 : 338) + fail_h, why);
    dlg_title(ctx, &f, ui_str(variant == 0 ? STR_WEBACCESS_TITLE : STR_WEBACCESS_TITLE_REPAIR), nullptr);
    float y = f.y + 14;
    const tk_rect box = {f.x0, y, f.inner_w, 40};
    dk_card(ctx, NOTE_FILL, NOTE_BORDER, box, 10);
    dk_clip_push(ctx, box);
    dk_text(ctx, FONT_MONO, COL_OLIVE, "✓", box.x + 14, box.y + (40 - theme_lineh(FONT_MONO)) / 2);
    dk_text(ctx, FONT_BODY, NOTE_TEXT, ui_str(STR_WEBACCESS_INTRO), box.x + 38,
            box.y + (40 - theme_lineh(FONT_BODY)) / 2);
    dk_clip_pop(ctx);
    y += 40 + 18;
    static const char *const NUM[3] = {"01", "02", "03"};
    for (int i = 0; i < 3; i++) {
        dk_text(ctx, FONT_MONO, COL_ACCENT, NUM[i], f.x0, y + 1);
        dk_text(ctx, FONT_BODY, COL_BRIGHT, ui_str(STR_WEBACCESS_STEP_CERT + 2 * i), f.x0 + 38, y);
        dk_text(ctx, FONT_SMALL, COL_DIM, ui_str(STR_WEBACCESS_STEP_CERT_NOTE + 2 * i), f.x0 + 38,
                y + theme_lineh(FONT_BODY) + 4);
        y += 50;
    }
    // Footer: the skip link at the left, the button at the right.
    const float fy = f.card.y + f.card.h - 24 - 40;
    const char *skip = ui_str(STR_WEBACCESS_SKIP), *skip_sub = ui_str(STR_WEBACCESS_SKIP_NOTE);
    const tk_rect link = {f.x0, fy, std::max(dk_w(FONT_BODY, skip), dk_w(FONT_CAPTION, skip_sub)), 40};
    const int hov = dk_hot(ctx, link);
    if (hov) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    dk_text(ctx, FONT_BODY, hov ? COL_BRIGHT : COL_TEXT, skip, f.x0, fy + 2);
    dk_text(ctx, FONT_CAPTION, COL_DIM, skip_sub, f.x0, fy + 4 + theme_lineh(FONT_BODY));
    const char *en = ui_str(STR_WEBACCESS_ENABLE);
    const float bw = dk_w(FONT_BODY, en) + 44;
    const tk_rect br = {f.x1 - bw, fy + 1, bw, 38};
    int enable = 0;
    if (g_consent_fail[0])
        dk_wrap(ctx, FONT_SMALL, COL_WARN, g_consent_fail, f.x0, fy - fail_h - (why ? 18 : 6), f.inner_w, 1.25f);
    if (why) {
        dk_text(ctx, FONT_SMALL, COL_WARN, why, f.x0, fy - 24);
        ui_btn_disabled(ctx, FONT_BODY, en, br);
    } else {
        enable = dk_btn(ctx, FONT_BODY, en, 0, br);
    }
    if (dk_click(ctx, link)) {
        ui_consent_skip();
        return;
    }
    if (enable) {
        str_id entry = STR_WEBACCESS_INCOMPLETE;
        g_consent_fail[0] = 0;
        if (!M.demo) {
            const int r = UISYS.install ? UISYS.install() : 0;
            settings_probe_reset();
            discover_probe_reset();
            if (r == SYSINSTALL_HELPER_FAILED) {
                // Nothing was changed and no wish is stored: the user reads why and tries
                // again or skips.
                ui_web_failure_text(0, g_consent_fail, sizeof g_consent_fail);
                return;
            }
            entry = r == 1 ? STR_WEBACCESS_ENABLED : STR_WEBACCESS_INCOMPLETE;
        }
        if (UISYS.consent_mark) UISYS.consent_mark();
        if (!M.demo && UISYS.web_set) UISYS.web_set(1);
        snprintf(Ui.note, sizeof Ui.note, "%s", ui_str(entry));
        Ui.note_timer = 240;
        settings_probe_reset();
        discover_probe_reset();
        dlg_close();
    }
}

void d_backup_reminder(tk_ctx *ctx, tk_rect win) {
    if (!UISYS.has_phrase || !UISYS.has_phrase()) {
        dlg_close();
        return;
    }
    dlg_frame f = dlg_begin(ctx, win, DLG_BACKUP_REMINDER, 278, nullptr);
    margins(&f, 22);
    dlg_title(ctx, &f, ui_str(STR_BACKUP_TITLE), nullptr);
    float y = dk_wrap(ctx, FONT_BODY, COL_MUTED, ui_str(STR_BACKUP_TEXT), f.x0, f.y + 10, 426, 1.3f);
    dk_wrap(ctx, FONT_NOTE, COL_WARN, ui_str(STR_BACKUP_HOW), f.x0, y + 8, 426, 1.25f);
    const float by = f.card.y + f.card.h - 22 - 20 - 38;
    tk_rect later, show;
    dlg_pair_rects(f.x0, by, 426, 1.6f, &later, &show);
    const int l = dk_btn_col(ctx, FONT_BODY, ui_str(STR_BACKUP_LATER), 4, COL_MUTED, later);
    const int s = dk_btn(ctx, FONT_BODY, ui_str(STR_BACKUP_SHOW), 0, show);
    dk_text_c(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_BACKUP_LATER_NOTE), {f.x0, by + 38 + 4, 426, 16});
    if (l) {
        dlg_close();
    } else if (s) {
        Ui.dialog = DLG_PHRASE;  // straight on, without closing or refreshing
    }
}

void d_phrase(tk_ctx *ctx, tk_rect win) {
    if (!UISYS.has_phrase || !UISYS.has_phrase()) {
        dlg_close();
        return;
    }
    dlg_frame f = dlg_begin(ctx, win, DLG_PHRASE, 340, nullptr);
    dlg_title(ctx, &f, ui_str(STR_PHRASE_TITLE), nullptr);
    float y = dk_wrap(ctx, FONT_NOTE, COL_MUTED, ui_str(STR_PHRASE_TEXT), f.x0, f.y + 8, 420, 1.3f);
    const tk_rect box = {f.x0, y + 10, 420, 156};
    dk_card(ctx, DLG_BOX, COL_BORDER, box, 8);
    // This frame's copy of the phrase, split in place; zeroed before the routine returns.
    char text[128];
    char cell[48];
    snprintf(text, sizeof text, "%s", UISYS.mnemonic ? UISYS.mnemonic() : "");
    char *words[12];
    int nw = 0;
    for (char *p = text; *p && nw < 12;) {
        while (*p == ' ') *p++ = 0;
        if (!*p) break;
        words[nw++] = p;
        while (*p && *p != ' ') p++;
    }
    for (int i = 0; i < nw; i++) {
        if (*words[i] == 0) continue;
        char *e = words[i];
        while (*e && *e != ' ') e++;
        *e = 0;
    }
    for (int i = 0; i < nw; i++) {
        snprintf(cell, sizeof cell, "%2d.  %s", i + 1, words[i]);
        dk_text(ctx, FONT_MONO, COL_BRIGHT, cell, box.x + 14 + (float)(i % 3) * 140, box.y + 14 + (float)(i / 3) * 39);
    }
    OPENSSL_cleanse(text, sizeof text);
    OPENSSL_cleanse(cell, sizeof cell);
    OPENSSL_cleanse(words, sizeof words);
    const tk_rect b = {f.x0, f.card.y + f.card.h - 20 - 38, 420, 38};
    if (dk_btn(ctx, FONT_BODY, ui_str(STR_PHRASE_DONE), 0, b)) dlg_close();
}

void d_restore(tk_ctx *ctx, tk_rect win) {
    if (Ui.restored) {
        dlg_frame f = dlg_begin_w(ctx, win, DLG_RESTORE, 440, 192, nullptr);
        dk_line_rect(ctx, NOTE_BORDER, f.card, 12);
        margins(&f, 22);
        f.y = f.card.y + 22;
        dlg_title(ctx, &f, ui_str(STR_RESTORED_TITLE), nullptr);
        dk_wrap(ctx, FONT_BODY, COL_TEXT, ui_str(STR_RESTORED_TEXT), f.x0, f.y + 10, 396, 1.3f);
        if (dk_btn(ctx, FONT_BODY, ui_str(STR_RESTORED_DONE), 0, {f.x0, f.card.y + f.card.h - 22 - 38, 396, 38})) {
            Ui.restored = 0;
            dlg_close();
        }
        return;
    }
    const int n = std::clamp(Ui.phrase_n, 0, (int)sizeof Ui.phrase - 1);
    Ui.phrase[n] = 0;
    // The field wraps the phrase over its lines; the words are the same with every break a space.
    char phrase[sizeof Ui.phrase];
    for (int i = 0; i <= n; i++) phrase[i] = Ui.phrase[i] == '\n' ? ' ' : Ui.phrase[i];
    uint8_t ent[16];
    const int valid = n > 0 && bip39_entropy_from_mnemonic(phrase, ent);
    OPENSSL_cleanse(ent, sizeof ent);
    dlg_frame f = dlg_begin(ctx, win, DLG_RESTORE, 304, (M.demo || !valid) ? "" : nullptr);
    dlg_title(ctx, &f, ui_str(STR_RESTORE_TITLE), nullptr);
    float y = dk_wrap(ctx, FONT_NOTE, COL_MUTED, ui_str(STR_RESTORE_TEXT), f.x0, f.y + 8, 440, 1.3f);
    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_RESTORE_LABEL), f.x0, y + 10, 1.5f);
    y += 10 + theme_lineh(FONT_CAPTION) + 6;
    const tk_rect box = {f.x0, y, 440, 66};
    dk_field(ctx, DLG_BOX, valid ? COL_OLIVE : COL_EDGE, box, 8);
    ui_edit_wrapped(ctx, Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, ui_str(STR_RESTORE_HINT), FONT_MONO,
                    {box.x + 8, box.y + 6, box.w - 16, box.h - 12}, 1);
    y += 66 + 8;
    const char *msg;
    tk_col col = valid ? COL_MUTED : COL_DIM;
    if (Ui.restore_msg[0] == '!') {
        msg = Ui.restore_msg + 1;
        col = COL_WARN;
    } else if (Ui.restore_msg[0]) {
        msg = Ui.restore_msg;
    } else {
        msg = ui_str(n == 0 ? STR_RESTORE_EMPTY : valid ? STR_RESTORE_VALID : STR_RESTORE_INVALID);
    }
    dk_wrap(ctx, FONT_NOTE, col, msg, f.x0, y, 440, 1.25f);
    const int r = dlg_footer(ctx, &f, nullptr);
    if (r == 1) {
        ui_phrase_wipe(ctx);  // Cancel: no copy of what was typed stays behind
    } else if (r == 2) {
        const int rc = UISYS.restore ? UISYS.restore(phrase) : 0;
        if (rc == 1) {
            ui_phrase_wipe(ctx);
            Ui.restore_msg[0] = 0;
            Ui.restored = 1;
        } else {
            // A valid phrase refused because the op queue still works for this key says so.
            const str_id why = rc == -OPS_BUSY_QUEUED     ? STR_RESTORE_QUEUED
                               : rc == -OPS_BUSY_INFLIGHT ? STR_RESTORE_INFLIGHT
                               : rc == -OPS_BUSY_PARKED   ? STR_RESTORE_PARKED
                                                          : STR_RESTORE_FAILED;
            snprintf(Ui.restore_msg, sizeof Ui.restore_msg, "!%s", ui_str(why));
        }
    }
    OPENSSL_cleanse(phrase, sizeof phrase);
}

void d_already_open(tk_ctx *ctx, tk_rect win) {
    if (!UISYS.db_locked || !UISYS.db_locked()) {
        dlg_close();
        return;
    }
    dlg_frame f = dlg_begin(ctx, win, DLG_ALREADY_OPEN, 196, nullptr);
    margins(&f, 22);
    const float ty = f.y;
    dlg_title(ctx, &f, ui_str(STR_DB_IN_USE_TITLE), nullptr);
    const float text_y = ty + 34;
    dk_wrap(ctx, FONT_BODY, COL_MUTED, ui_str(STR_DB_IN_USE_TEXT), f.x0, text_y, 386, 1.3f);
    const float by = text_y + 80;
    const int q = dk_btn_col(ctx, FONT_BODY, ui_str(STR_DB_IN_USE_QUIT), 4, COL_WARN, {f.x0, by, 189, 38});
    const int r = dk_btn(ctx, FONT_BODY, ui_str(STR_DB_IN_USE_RETRY), 0, {f.x0 + 197, by, 189, 38});
    if (q) {
        if (UISYS.quit) UISYS.quit(0);
        return;
    }
    if (r && UISYS.db_retry && UISYS.db_retry()) dlg_close();
}
