/*
 * Drives the send and receive screens against a fake wallet, name lookup and clipboard. Tests
 * write the payee, amount and balance into Ui and M, set the fake answers in SF(), draw with
 * frame() and read notes and buttons from the drawing log. A click on the send button either
 * reaches the fake send, recorded in SF().sends, or in demo mode just changes the balance. reset()
 * starts a case afresh and returns to normal mode unless given 1, so the view and any special
 * values are set after it.
 */
#include <cmath>

#include "tests/sites/sites_test_util.h"

using namespace st;

namespace {

struct SendTest : ::testing::Test {
    void SetUp() override {
        reset();
        Ui.view = VIEW_SEND;
    }
    // ui_text_set updates the text together with its length in Ui.address_n, so the two cannot
    // disagree as they could after a plain copy.
    void set_payee(const std::string &t) { ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, t.c_str()); }
    void set_amount(const std::string &t) { ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, t.c_str()); }
};

}  // namespace

// Each row gives a payee text, the fake lookup's answer, and the note, colour and number of
// lookups expected after one frame.
TEST_F(SendTest, PayeeTable) {
    // Built from twenty bytes of 0x42, the same bytes the fake lookup returns as owner below, so
    // the shortened address in the expected note matches.
    const std::string owner = sites_addr(0x42);
    char shortened[32];
    // The first six characters, an ellipsis and the last five.
    snprintf(shortened, sizeof shortened, "%.6s…%s", owner.c_str(), owner.c_str() + owner.size() - 5);
    char with_short[96], bad[96];
    snprintf(with_short, sizeof with_short, ui_str(STR_SEND_NAME_RESOLVED), shortened);
    snprintf(bad, sizeof bad, ui_str(STR_SEND_INVALID_TO), "vxo");
    struct Case {
        std::string text;
        int demo;
        int lookup;
        std::string note;
        tk_col col;
        int lookups;
    } cases[] = {
        {sites_addr(0x33), 0, 0, ui_str(STR_SEND_VALID_ADDRESS), COL_OLIVE, 0},
        {"korbs", 0, 1, with_short, COL_OLIVE, 1},
        {"korbs", 0, 2, ui_str(STR_SEND_NAME_NOT_PLAIN), COL_WARN, 1},  // 2: a P2SH owner
        {"korbs", 0, -1, ui_str(STR_CHAIN_DB_FAILED), COL_WARN, 1},    // no answer is no "no such name"
        {"korbs", 0, 0, ui_str(STR_SEND_NO_SUCH_NAME), COL_WARN, 1},
        // The form every screen shows a name in is taken too, and looked up bare.
        {"korbs.vexo", 0, 1, with_short, COL_OLIVE, 1},
        {"korbs.vexo", 0, 0, ui_str(STR_SEND_NO_SUCH_NAME), COL_WARN, 1},
        {"korbs.vexo", 1, 0, ui_str(STR_SEND_DEMO_NAME), COL_OLIVE, 0},
        {"Korbs.vexo", 0, 1, bad, COL_WARN, 0},
        {".vexo", 0, 1, bad, COL_WARN, 0},
        {"korbs.vexo.vexo", 0, 1, bad, COL_WARN, 0},
        {"korbs", 1, 0, ui_str(STR_SEND_DEMO_NAME), COL_OLIVE, 0},
    };
    for (const Case &c : cases) {
        // A fresh start per case also sets the lookup counter back, so c.lookups can be compared
        // as a plain total.
        reset(c.demo);
        Ui.view = VIEW_SEND;
        // 2 is a code of this table alone: it becomes a successful lookup (1) whose owner has type
        // 1. The values -1, 0 and 1 are passed on as they are.
        SF().lookup_result = c.lookup == 2 ? 1 : c.lookup;
        SF().owner_type = c.lookup == 2 ? 1 : 0;
        memset(SF().owner, 0x42, 20);
        set_payee(c.text);
        frame();
        const tk_log_entry *e = text(c.note);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->col, c.col) << c.text;
        // A full address, demo mode and malformed names cause no lookup; "Korbs.vexo", ".vexo" and
        // "korbs.vexo.vexo" fail for the capital, the empty name and the doubled suffix. A
        // well-formed name costs one lookup even when the answer is a failure.
        EXPECT_EQ(SF().lookups, c.lookups) << c.text;
        if (c.lookups) {
            EXPECT_EQ(SF().looked_up, "korbs") << c.text;
        }
        // The payee card's outline is orange only for text that is neither an address nor a name.
        EXPECT_EQ(has_stroke(COL_WARN, 0) == 1, c.note == bad) << c.text;
    }
}

TEST_F(SendTest, TypedNameIsLookedUpOnceAFrame) {
    SF().lookup_result = 1;
    frame();
    const tk_log_entry *ph = text(ui_str(STR_SEND_TO_HINT));
    ASSERT_NE(ph, nullptr);
    // Aims just inside the hint text, which gives the field the focus that typing needs.
    click(ph->r.x + 4, ph->r.y + 4);
    type("shop");
    frame();
    EXPECT_STREQ(Ui.address, "shop");
    // The frames up to here did lookups of their own, so the difference is measured. Five frames
    // must add exactly five: the answer is not kept between frames, nor asked for twice within
    // one.
    const int before = SF().lookups;
    for (int i = 0; i < 5; i++) frame();
    EXPECT_EQ(SF().lookups - before, 5);
}

// One coin is 100000000 units. 0.00999999 is 999999 units, one below the smallest amount accepted,
// 0.01 or 1000000 units. 1000 equals the starting balance, so exactly the fee of 0.001 is missing.
TEST_F(SendTest, AmountChecks) {
    set_payee(sites_addr(0x33));
    struct Case {
        const char *amount;
        int reason;  // -1: none and the send button enabled
    } cases[] = {{"0", STR_SEND_INVALID_AMOUNT},
                 {"abc", STR_SEND_INVALID_AMOUNT},
                 {"0.00999999", STR_SEND_BELOW_DUST},
                 {"0.01", -1},
                 {"1000", STR_SEND_INSUFFICIENT}};
    for (const Case &c : cases) {
        set_amount(c.amount);
        frame();
        const tk_log_entry *b = button(ui_str(STR_SEND_BUTTON));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->enabled, c.reason < 0) << c.amount;
        if (c.reason == STR_SEND_INSUFFICIENT) {
            EXPECT_NE(text("insufficient balance — short 0.001", true), nullptr);  // short by the fee
        } else if (c.reason >= 0) {
            EXPECT_NE(text(ui_str((uint32_t)c.reason)), nullptr) << c.amount;
        }
    }
    // The gate's reason shows and blocks only when everything else passes.
    SF().gate = "wallet busy";
    // The payee is still valid and 1 is a good amount, so the gate is the one thing left that can
    // block the button.
    set_amount("1");
    frame();
    EXPECT_NE(text("wallet busy"), nullptr);
    EXPECT_EQ(button(ui_str(STR_SEND_BUTTON))->enabled, 0);
}

// What remains after amount and fee decides the flag. With 0 or 999999 units left no change is
// made, and from 1000000 units, the smallest amount that can be sent, the flag is 0.
TEST_F(SendTest, NoChangeFlagAndWhatSurvivesASend) {
    const int64_t a = 500000000, fee = 100000;
    struct Case {
        int64_t balance;
        int no_change;
    } cases[] = {{a + fee, 1}, {a + fee + 999999, 1}, {a + fee + 1000000, 0}};
    for (const Case &c : cases) {
        reset();
        Ui.view = VIEW_SEND;
        M.balance = c.balance;
        set_payee(sites_addr(0x33));
        set_amount("5");
        frame();
        const tk_log_entry *b = button(ui_str(STR_SEND_BUTTON));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->enabled, 1);
        click(b->r);
        // The click alone must send, exactly once, without a further frame.
        ASSERT_EQ(SF().sends.size(), 1u) << c.balance;
        EXPECT_EQ(SF().sends[0].amount, a);
        EXPECT_EQ(SF().sends[0].no_change, c.no_change) << c.balance;
        // The send gets the twenty decoded bytes, not the address text; sites_addr(0x33) stands
        // for twenty bytes of 0x33.
        uint8_t want[20];
        memset(want, 0x33, 20);
        EXPECT_EQ(memcmp(SF().sends[0].dest.data(), want, 20), 0);
        EXPECT_STREQ(Ui.amount, "");
        EXPECT_EQ(Ui.amount_n, 0);
        EXPECT_EQ(std::string(Ui.address), sites_addr(0x33));
    }
}

TEST_F(SendTest, DemoSendEditsTheBalanceAndShowsTheNote) {
    reset(1);
    Ui.view = VIEW_SEND;
    M.balance = 1000000000;
    // Demo mode takes a well-formed name without a lookup, so no fake answer is needed.
    set_payee("korbs");
    set_amount("2");
    frame();
    click(button(ui_str(STR_SEND_BUTTON))->r);
    // Two coins and the fee leave 1000000000 - 200000000 - 100000 = 799900000 units.
    EXPECT_EQ(M.balance, 1000000000 - 200000000 - 100000);
    EXPECT_TRUE(SF().sends.empty());
    frame();
    EXPECT_NE(text(ui_str(STR_SEND_SENT)), nullptr);
    EXPECT_EQ(Ui.sent_timer, 239);  // set after the note line of the click frame
}

// Max is the balance less the fee of 100000 units, held at zero. 50000 would give a negative
// amount and writes "0", while 300100000 leaves 300000000 units, written as "3".
TEST_F(SendTest, MaxBelowTheFeeWritesZero) {
    M.balance = 50000;
    frame();
    const tk_log_entry *m = text(ui_str(STR_SEND_MAX));
    ASSERT_NE(m, nullptr);
    click(m->r);
    EXPECT_STREQ(Ui.amount, "0");
    frame();
    EXPECT_NE(text(ui_str(STR_SEND_INVALID_AMOUNT)), nullptr);
    M.balance = 300100000;
    // No frame() runs between the new balance and this click, so the amount has to come from the
    // balance at the time of the click.
    click(text(ui_str(STR_SEND_MAX))->r);
    EXPECT_STREQ(Ui.amount, "3");
}

TEST_F(SendTest, PasteCutsAt79BytesOnACharacterBoundary) {
    // 78 ASCII bytes then a 3-byte character: 81 bytes; 79 would split the character.
    SF().clip = std::string(78, 'a') + "…";
    frame();
    click(text(ui_str(STR_SEND_PASTE))->r);
    // The three bytes of the last character would need 81, so the whole character is dropped
    // instead of leaving one byte of it at position 79.
    EXPECT_EQ(Ui.address_n, 78);
    EXPECT_EQ(std::string(Ui.address), std::string(78, 'a'));
    SF().clip = "";
    click(text(ui_str(STR_SEND_PASTE))->r);
    EXPECT_EQ(Ui.address_n, 78);  // an empty clipboard changes nothing
}

TEST(Receive, QrImageRemadeOnlyWhenTheAddressChanges) {
    reset();
    Ui.view = VIEW_RECEIVE;
    frame();
    // Later checks compare with this value, so images made before this test do not matter.
    const int made = ui_receive_qr_made();
    auto imgs = log_of(TKL_IMAGE);
    ASSERT_EQ(imgs.size(), 1u);
    const winkit_image first = imgs[0].image;
    // 34-byte address: version 3, 29 modules, 6 px each at scale 1, plus the quiet zone.
    EXPECT_FLOAT_EQ(imgs[0].r.w, 29 * 6);
    for (int i = 0; i < 5; i++) frame();
    EXPECT_EQ(ui_receive_qr_made(), made);
    EXPECT_EQ(log_of(TKL_IMAGE)[0].image, first);
    snprintf(M.address, sizeof M.address, "%s", sites_addr(0x22).c_str());
    frame();
    // One new address gives one new image, and the handle must differ too, or the screen would go
    // on showing the code of the old address.
    EXPECT_EQ(ui_receive_qr_made(), made + 1);
    EXPECT_NE(log_of(TKL_IMAGE)[0].image, first);
    // The copy button puts the address on the clipboard.
    click(button(ui_str(STR_RECEIVE_COPY))->r);
    EXPECT_EQ(SF().clip, sites_addr(0x22));
}

TEST(Receive, NoWalletRefusedAndTheKeyLine) {
    reset();
    Ui.view = VIEW_RECEIVE;
    M.wallet_ready = 0;
    // The wallet state is held both in the model and in the fake wallet, and the two are cleared
    // together so that they agree.
    SF().wallet.ready = 0;
    frame();
    EXPECT_NE(text(ui_str(STR_RECEIVE_KEY_LOCKED)), nullptr);
    EXPECT_NE(text(ui_str(STR_WALLET_NONE)), nullptr);
    EXPECT_NE(text(ui_str(STR_WALLET_SEED_LATER)), nullptr);
    EXPECT_EQ(text(ui_str(STR_RECEIVE_ADDRESS)), nullptr);
    // A refusal has its own message in place of the general one, since a wallet may exist that
    // just cannot be read.
    SF().wallet.keychain_refused = 1;
    frame();
    EXPECT_EQ(text(ui_str(STR_WALLET_NONE)), nullptr);
    EXPECT_NE(text("the secret store denied access", true), nullptr);
    EXPECT_EQ(text("macOS", true), nullptr);
    // The key line names the store in use, and never claims encryption the store lacks.
    reset();
    Ui.view = VIEW_RECEIVE;
    // The description of the store is passed through to the key line, so "unencrypted" must reach
    // the screen and no other store may be named.
    SF().key_store = "file store /tmp/x/secrets (unencrypted, readable only by this user)";
    frame();
    const tk_log_entry *k = text("signing key: ", true);
    ASSERT_NE(k, nullptr);
    EXPECT_NE(strstr(k->text, "unencrypted"), nullptr);
    EXPECT_EQ(strstr(k->text, "Keychain"), nullptr);
    // Demo mode has no key line.
    reset(1);
    Ui.view = VIEW_RECEIVE;
    snprintf(M.address, sizeof M.address, "%s", sites_addr(0x11).c_str());
    frame();
    EXPECT_EQ(text("signing key: ", true), nullptr);
    EXPECT_NE(text(ui_str(STR_RECEIVE_NOTE_DEMO)), nullptr);
}
