// The wallet and system dialogs at draw-list level, and the wipe of every phrase copy.
#include <unistd.h>

#include "tests/uisystem/sys_util.h"
#include "wallet/ops.h"

using namespace sys;

namespace {

const std::string VALID = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "fonts missing";
        install_fakes();
    }
    void TearDown() override { tk_edit_wipe(ctx()); }
    void draw() { dialog_frame(); }
    void press(const char *text) {
        const tk_log_entry *b = find_button(text);
        ASSERT_NE(b, nullptr) << text;
        click_at(b->r.x + b->r.w / 2, b->r.y + b->r.h / 2, [&] { draw(); });
    }
    void type(const std::string &s) {
        char id[32];
        snprintf(id, sizeof id, "ed%p", (void *)Ui.phrase);
        tk_edit_focus(ctx(), id);
        draw();
        draw();
        size_t i = 0;
        while (i < s.size()) {
            uint32_t cp;
            i += (size_t)tk_utf8_next(s.data() + i, s.size() - i, &cp);
            winkit_event ev{};
            ev.type = WINKIT_EV_CHAR;
            ev.codepoint = cp;
            tk_feed(ctx(), &ev);
        }
        draw();
        draw();
    }
    // 1 when any of the toolkit's copies of the edited text holds a non-zero byte.
    bool edit_state_dirty() {
        for (int k = 0; k < 4; k++) {
            size_t n = 0;
            const uint8_t *p = tk_edit_state_bytes(ctx(), k, &n);
            for (size_t i = 0; p && i < n; i++)
                if (p[i]) return true;
        }
        return false;
    }
    bool phrase_zero() {
        for (char c : Ui.phrase)
            if (c) return false;
        return Ui.phrase_n == 0;
    }
};

}  // namespace

TEST_F(Dialogs, ConsentSkipStoresTheWishOnlyOnFirstRun) {
    for (int variant : {0, 1}) {
        install_fakes();
        ui_open_consent(variant);
        draw();
        EXPECT_NE(find_text(ui_str(variant ? STR_WEBACCESS_TITLE_REPAIR : STR_WEBACCESS_TITLE)), nullptr);
        const tk_log_entry *t = find_text(ui_str(STR_WEBACCESS_SKIP));
        ASSERT_NE(t, nullptr);
        click_at(t->r.x + 5, t->r.y + 5, [&] { draw(); });
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_EQ(F.consent_marks, 1);
        if (variant == 0)
            EXPECT_EQ(F.web_sets, std::vector<int>{0});
        else
            EXPECT_TRUE(F.web_sets.empty());
        EXPECT_EQ(F.installs, 0);
    }
}

// Escape in the system dialogs is their cancel: the consent's "Skip for now" (the wish stored
// only on a first run), the reminder's "Later", the restore's "Cancel" (the phrase wiped);
// the database-in-use notice, whose cancel quits, stays.
TEST_F(Dialogs, EscapeIsTheCancel) {
    auto escape = [&] {
        for (int type : {WINKIT_EV_KEY_DOWN, WINKIT_EV_KEY_UP}) {
            winkit_event ev{};
            ev.type = type;
            ev.key = WINKIT_KEY_ESCAPE;
            tk_feed(ctx(), &ev);
            draw();
        }
    };
    for (int variant : {0, 1}) {
        install_fakes();
        ui_open_consent(variant);
        draw();
        draw();
        escape();
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_EQ(F.consent_marks, 1);
        EXPECT_EQ(F.web_sets, variant == 0 ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(F.installs, 0);
    }
    install_fakes();
    ui_open_backup_reminder();
    draw();
    draw();
    escape();
    EXPECT_EQ(Ui.dialog, 0);
    ui_open_restore();
    draw();
    type(VALID);
    escape();
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(phrase_zero());
    EXPECT_FALSE(edit_state_dirty());
    EXPECT_TRUE(F.restored.empty());
    F.locked = 1;
    ui_open_already_open();
    draw();
    draw();
    escape();
    EXPECT_EQ(Ui.dialog, DLG_ALREADY_OPEN);
    EXPECT_EQ(F.quits, 0);
}

TEST_F(Dialogs, ConsentEnable) {
    struct {
        int demo, install_ok;
        str_id note;
        int installs;
        std::vector<int> sets;
    } cases[] = {{1, 1, STR_WEBACCESS_INCOMPLETE, 0, {}},
                 {0, 1, STR_WEBACCESS_ENABLED, 1, {1}},
                 {0, 0, STR_WEBACCESS_INCOMPLETE, 1, {1}}};
    for (auto &c : cases) {
        install_fakes();
        M.demo = c.demo;
        F.install_ok = c.install_ok;
        ui_open_consent(0);
        draw();
        press(ui_str(STR_WEBACCESS_ENABLE));
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_STREQ(Ui.note, ui_str(c.note));
        EXPECT_EQ(Ui.note_timer, 240);
        EXPECT_EQ(F.installs, c.installs);
        EXPECT_EQ(F.consent_marks, 1);
        EXPECT_EQ(F.web_sets, c.sets);
    }
}

// "Enable web access" whose helper did not succeed: the dialog stays open and says, in the
// warning colour above its footer, what failed (the helper's own line); no wish and no
// answer is stored. Pressed again with a helper that succeeds, it closes as usual; opened
// afresh it has forgotten the failure.
TEST_F(Dialogs, ConsentEnableWithAFailedHelperStaysAndSaysWhy) {
    struct {
        sysinstall_failure f;
        std::string text;
    } cases[] = {
        {{SYSINSTALL_FAIL_CANCELLED, 126, "Error executing command as another user: Request dismissed"},
         "web access not enabled — the administrator authorisation was cancelled: Error executing command as another "
         "user: Request dismissed"},
        {{SYSINSTALL_FAIL_HELPER, 1, "install-helper: cannot write /etc/vexonet/resolver-vexo.conf"},
         "web access not enabled — install-helper: cannot write /etc/vexonet/resolver-vexo.conf"},
        {{SYSINSTALL_FAIL_NO_PKEXEC, -1, ""}, "web access not enabled — pkexec is not installed"},
        {{SYSINSTALL_FAIL_NO_AGENT, 127, "Error executing command as another user: No authentication agent found."},
         "web access not enabled — no polkit authentication agent is running: log in to a desktop session, or run "
         "pkttyagent --process " +
             std::to_string(getpid()) + " in a terminal and retry"},
    };
    for (auto &c : cases) {
        for (int variant : {0, 1}) {
            install_fakes();
            F.install_ok = SYSINSTALL_HELPER_FAILED;
            F.failure = c.f;
            ui_open_consent(variant);
            draw();
            const tk_log_entry *b0 = find_button(ui_str(STR_WEBACCESS_ENABLE));
            ASSERT_NE(b0, nullptr);
            const float card_bottom0 = b0->r.y + b0->r.h;
            press(ui_str(STR_WEBACCESS_ENABLE));
            EXPECT_EQ(F.installs, 1);
            EXPECT_EQ(Ui.dialog, DLG_CONSENT) << c.text;
            EXPECT_EQ(F.consent_marks, 0);
            EXPECT_TRUE(F.web_sets.empty());
            EXPECT_EQ(Ui.note_timer, 0);
            draw();
            std::string shown;
            float last_y = 0;
            for (const tk_log_entry &e : log_all())
                if (e.kind == TKL_TEXT && e.col == COL_WARN) {
                    shown += (shown.empty() ? "" : " ") + std::string(e.text);
                    last_y = e.r.y + e.r.h;
                }
            EXPECT_EQ(shown, c.text);
            // Above the footer, which moved down to make room; the button still works.
            const tk_log_entry *b = find_button(ui_str(STR_WEBACCESS_ENABLE));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->enabled, 1);
            EXPECT_LE(last_y, b->r.y);
            EXPECT_GT(b->r.y + b->r.h, card_bottom0);
            const tk_log_entry *three = find_text(ui_str(STR_WEBACCESS_STEP_PROXY_NOTE));
            ASSERT_NE(three, nullptr);
            EXPECT_GE(find_text(shown.substr(0, 16), true)->r.y, three->r.y + three->r.h);
        }
        // Tried again with a helper that succeeds: closes with the note, wish and answer stored.
        F.install_ok = 1;
        press(ui_str(STR_WEBACCESS_ENABLE));
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_STREQ(Ui.note, ui_str(STR_WEBACCESS_ENABLED));
        EXPECT_EQ(F.web_sets, std::vector<int>{1});
        EXPECT_EQ(F.consent_marks, 1);
    }
    // Failed, then skipped: the answer is stored, no wish to have web access; opened again,
    // the dialog shows no failure.
    install_fakes();
    F.install_ok = SYSINSTALL_HELPER_FAILED;
    F.failure = cases[0].f;
    ui_open_consent(0);
    draw();
    press(ui_str(STR_WEBACCESS_ENABLE));
    draw();
    ASSERT_NE(find_text("web access not enabled", true), nullptr);
    const tk_log_entry *t = find_text(ui_str(STR_WEBACCESS_SKIP));
    ASSERT_NE(t, nullptr);
    click_at(t->r.x + 5, t->r.y + 5, [&] { draw(); });
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(F.web_sets, std::vector<int>{0});
    ui_open_consent(0);
    draw();
    EXPECT_EQ(find_text("web access not enabled", true), nullptr);
}

// Without the package's helper the consent dialog (Discover's way in) names the package in
// its reason line and its button stays disabled; skipping still works. Demo mode installs
// nothing anyway and keeps the plain dialog.
TEST_F(Dialogs, ConsentWithoutTheHelperNamesThePackage) {
    for (int variant : {0, 1}) {
        install_fakes();
        F.helper_missing = 1;
        ui_open_consent(variant);
        draw();
        const tk_log_entry *why = find_text(ui_str(STR_HELPER_MISSING));
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(why->col, COL_WARN);
        const tk_log_entry *b = find_button(ui_str(STR_WEBACCESS_ENABLE));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->enabled, 0);
        press(ui_str(STR_WEBACCESS_ENABLE));
        EXPECT_EQ(Ui.dialog, DLG_CONSENT);
        EXPECT_EQ(F.installs, 0);
        EXPECT_TRUE(F.web_sets.empty());
        const tk_log_entry *t = find_text(ui_str(STR_WEBACCESS_SKIP));
        ASSERT_NE(t, nullptr);
        click_at(t->r.x + 5, t->r.y + 5, [&] { draw(); });
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_EQ(F.consent_marks, 1);
    }
    install_fakes();
    F.helper_missing = 1;
    M.demo = 1;
    ui_open_consent(0);
    draw();
    EXPECT_EQ(find_text(ui_str(STR_HELPER_MISSING)), nullptr);
    EXPECT_EQ(find_button(ui_str(STR_WEBACCESS_ENABLE))->enabled, 1);
}

TEST_F(Dialogs, NoPhraseClosesReminderAndPhraseAtOnce) {
    F.has_phrase = 0;
    for (int id : {DLG_BACKUP_REMINDER, DLG_PHRASE}) {
        ui_dialog_open(id);
        draw();
        EXPECT_EQ(Ui.dialog, 0) << id;
        EXPECT_EQ(count_kind(TKL_BUTTON), 0);
    }
}

TEST_F(Dialogs, ReminderHandsOverToThePhrase) {
    F.mnemonic = VALID;
    ui_open_backup_reminder();
    draw();
    press(ui_str(STR_BACKUP_SHOW));
    EXPECT_EQ(Ui.dialog, DLG_PHRASE);
    draw();
    // Words 1 to 3 in the first row, 10 to 12 in the last.
    const tk_log_entry *w1 = find_text(" 1.  abandon"), *w3 = find_text(" 3.  abandon");
    const tk_log_entry *w10 = find_text("10.  abandon"), *w12 = find_text("12.  about");
    ASSERT_TRUE(w1 && w3 && w10 && w12);
    EXPECT_EQ(w1->r.y, w3->r.y);
    EXPECT_EQ(w10->r.y, w12->r.y);
    EXPECT_FLOAT_EQ(w10->r.y - w1->r.y, 3 * 39);
    EXPECT_FLOAT_EQ(w3->r.x - w1->r.x, 2 * 140);
    press(ui_str(STR_PHRASE_DONE));
    EXPECT_EQ(Ui.dialog, 0);
    ui_open_backup_reminder();
    draw();
    press(ui_str(STR_BACKUP_LATER));
    EXPECT_EQ(Ui.dialog, 0);
}

TEST_F(Dialogs, RestoreValidatesWithBip39) {
    struct {
        std::string phrase;
        str_id entry;
        int enabled;
    } cases[] = {
        {"", STR_RESTORE_EMPTY, 0},
        {VALID, STR_RESTORE_VALID, 1},
        {VALID + " abandon", STR_RESTORE_INVALID, 0},  // 13 words
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
         STR_RESTORE_INVALID, 0},
    };
    for (auto &c : cases) {
        ui_open_restore();
        ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, c.phrase.c_str());
        draw();
        EXPECT_NE(find_text(ui_str(c.entry)), nullptr) << c.phrase;
        const tk_log_entry *b = find_button(ui_str(STR_RESTORE_CONFIRM));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->enabled, c.enabled) << c.phrase;
    }
    // Demo mode never restores.
    M.demo = 1;
    ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, VALID.c_str());
    draw();
    EXPECT_EQ(find_button(ui_str(STR_RESTORE_CONFIRM))->enabled, 0);
}

// The phrase as the field holds it, soft line breaks read as the spaces they stand for.
static std::string phrase_text() {
    std::string p = Ui.phrase;
    for (char &c : p)
        if (c == '\n') c = ' ';
    return p;
}

// The 12 words wrap over the phrase box's lines and stay one phrase: what the wallet is given
// is the words with single spaces.
TEST_F(Dialogs, RestorePhraseWrapsOverLinesAsOnePhrase) {
    ui_open_restore();
    draw();
    type(VALID);
    draw();
    EXPECT_EQ(phrase_text(), VALID);
    EXPECT_NE(std::string(Ui.phrase).find('\n'), std::string::npos);
    EXPECT_NE(find_text(ui_str(STR_RESTORE_VALID)), nullptr);  // valid recovery phrase
    press(ui_str(STR_RESTORE_CONFIRM));
    ASSERT_EQ(F.restored, std::vector<std::string>{VALID});
}

TEST_F(Dialogs, CancelWipesEveryPhraseCopy) {
    ui_open_restore();
    draw();
    type(VALID);
    ASSERT_EQ(phrase_text(), VALID);
    ASSERT_TRUE(edit_state_dirty());
    press(ui_str(STR_DLG_CANCEL));
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(phrase_zero());
    EXPECT_FALSE(edit_state_dirty());
    EXPECT_TRUE(F.restored.empty());
}

TEST_F(Dialogs, SuccessWipesAndShowsTheResultCardNextFrame) {
    ui_open_restore();
    draw();
    type(VALID);
    press(ui_str(STR_RESTORE_CONFIRM));
    ASSERT_EQ(F.restored, std::vector<std::string>{VALID});
    EXPECT_EQ(Ui.dialog, DLG_RESTORE);
    EXPECT_EQ(Ui.restored, 1);
    EXPECT_TRUE(phrase_zero());
    EXPECT_FALSE(edit_state_dirty());
    draw();
    EXPECT_NE(find_text(ui_str(STR_RESTORED_TITLE)), nullptr);
    press(ui_str(STR_RESTORED_DONE));
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(Ui.restored, 0);
}

TEST_F(Dialogs, FailedRestoreKeepsThePhraseAndSaysSo) {
    F.restore_ok = 0;
    ui_open_restore();
    ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, VALID.c_str());
    draw();
    press(ui_str(STR_RESTORE_CONFIRM));
    EXPECT_EQ(Ui.dialog, DLG_RESTORE);
    EXPECT_EQ(phrase_text(), VALID);
    draw();
    const tk_log_entry *t = find_text(ui_str(STR_RESTORE_FAILED));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->col, COL_WARN);
    // Closing by any path wipes it.
    dlg_close();
    EXPECT_TRUE(phrase_zero());
}

// A valid phrase refused while the op queue still works for this key says why, not that the
// phrase is wrong.
TEST_F(Dialogs, RestoreRefusedWhileOpsArePendingSaysWhy) {
    const struct {
        int rc;
        str_id entry;
    } cases[] = {
        {-OPS_BUSY_QUEUED, STR_RESTORE_QUEUED},
        {-OPS_BUSY_INFLIGHT, STR_RESTORE_INFLIGHT},
        {-OPS_BUSY_PARKED, STR_RESTORE_PARKED},
    };
    for (auto &c : cases) {
        F.restore_ok = c.rc;
        ui_open_restore();
        ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, VALID.c_str());
        draw();
        press(ui_str(STR_RESTORE_CONFIRM));
        EXPECT_EQ(Ui.dialog, DLG_RESTORE);
        EXPECT_EQ(Ui.restored, 0);
        draw();
        const tk_log_entry *t = find_text(ui_str(c.entry));
        ASSERT_NE(t, nullptr) << c.rc;
        EXPECT_EQ(t->col, COL_WARN);
        EXPECT_EQ(find_text(ui_str(STR_RESTORE_FAILED)), nullptr) << c.rc;
        dlg_close();
    }
}

TEST_F(Dialogs, AlreadyOpenRetryAndQuit) {
    F.locked = 0;
    ui_open_already_open();
    draw();
    EXPECT_EQ(Ui.dialog, 0);  // not locked: closes at once
    F.locked = 1;
    ui_open_already_open();
    draw();
    EXPECT_NE(find_text(ui_str(STR_DB_IN_USE_TITLE)), nullptr);
    press(ui_str(STR_DB_IN_USE_RETRY));
    EXPECT_EQ(F.retries, 1);
    EXPECT_EQ(Ui.dialog, DLG_ALREADY_OPEN);  // still held: nothing changes
    press(ui_str(STR_DB_IN_USE_QUIT));
    EXPECT_EQ(F.quits, 1);
    F.retry_ok = 1;  // the other instance quit
    press(ui_str(STR_DB_IN_USE_RETRY));
    EXPECT_EQ(Ui.dialog, 0);
}
