// The status bar: the right block (sync text, incoming amount and its flash), the left
// message by op state with its colour and dot, the holds ending in one acknowledgement, the
// release notice, and the fitting of a long message.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/ui/utf8_check.h"
#include "tests/uiframe/frame_fakes.h"
#include "model/chain_status.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"

using namespace uif;
using uit::valid_utf8;

namespace {

class StatusBar : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
        M.tip = 1234567;
        M.synced = 1;
    }
    void TearDown() override { reset(); }
};

// The logged text drawn at the left message's place (x 12 or 26, y H − 18), or null.
const tk_log_entry *left_text(float h = 704) {
    for (auto &e : log_all())
        if (e.kind == TKL_TEXT && e.r.y == h - 18 && (e.r.x == 12 || e.r.x == 26)) {
            const tk_log_entry *p = find_text(e.text);
            return p;
        }
    return nullptr;
}
// Colour of the dot at (15, H − 12), 0 when none.
tk_col left_dot(float h = 704) {
    for (auto &e : log_all())
        if (e.kind == TKL_CIRCLE && e.r.x + e.r.w / 2 == 15 && e.r.y + e.r.h / 2 == h - 12 && e.r.w == 6) return e.col;
    return 0;
}

std::string fmt1(str_id entry, const char *a) {
    char b[512];
    snprintf(b, sizeof b, ui_str(entry), a);
    return b;
}

}  // namespace

TEST_F(StatusBar, RightSideSyncText) {
    char tip[32];
    fmt_thousands(tip, sizeof tip, 1234567);
    struct Case {
        int demo, chain, synced;
        int64_t tip;
        std::string text;
        tk_col col, dot;
    } cases[] = {
        {1, CHAIN_UNREACHABLE, 0, 0, ui_str(STR_DEMO_DATA), COL_DIM, COL_DIM},
        {0, CHAIN_UNREACHABLE, 1, 1234567, ui_str(STR_PEER_UNREACHABLE), COL_WARN, COL_WARN},
        {0, CHAIN_SYNCING, 0, 0, ui_str(STR_SYNCING), COL_DIM, COL_ACCENT},
        {0, CHAIN_SYNCED, 1, 1234567, std::string(ui_str(STR_SYNCED)) + " · " + tip, COL_DIM, COL_OLIVE},
        {0, CHAIN_SYNCING, 0, 1234567, std::string(ui_str(STR_SYNCING)) + " · " + tip, COL_DIM, COL_ACCENT},
        {0, CHAIN_DISK_FULL, 0, 1234567, ui_str(STR_DISK_FULL), COL_WARN, COL_WARN},
        {0, CHAIN_DB_DAMAGED, 0, 1234567, ui_str(STR_CHAIN_DB_DAMAGED), COL_WARN, COL_WARN},
        {0, CHAIN_OTHER_CHAIN, 0, 1234567, ui_str(STR_CHAIN_OTHER_CHAIN), COL_WARN, COL_WARN},
        {0, CHAIN_DB_UNOPENABLE, 0, 1234567, ui_str(STR_CHAIN_DB_UNOPENABLE), COL_WARN, COL_WARN},
    };
    for (const Case &c : cases) {
        M.demo = c.demo;
        M.chain = c.chain;
        M.synced = c.synced;
        M.tip = c.tip;
        frame();
        const tk_log_entry *t = nullptr;
        for (int i = 0; i < tk_log_count(ctx()); i++) {
            const tk_log_entry *e = tk_log_at(ctx(), i);
            if (e->kind == TKL_TEXT && e->r.y == 704 - 18 && c.text == e->text) t = e;
        }
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_EQ(t->slot, FONT_SMALL);
        EXPECT_EQ(t->col, c.col) << c.text;
        EXPECT_FLOAT_EQ(t->r.y, 704 - 18);
        EXPECT_NEAR(t->r.x + t->r.w - 2, 560 - 12, 0.01);
        bool dot = false;
        for (auto &e : log_all())
            if (e.kind == TKL_CIRCLE && std::abs(e.r.x + 3 - (t->r.x - 9)) < 0.01 && e.r.y + 3 == 704 - 12)
                dot = e.col == c.dot;
        EXPECT_TRUE(dot) << c.text;
    }
}

TEST_F(StatusBar, LeftMessageByOpState) {
    struct Case {
        const char *what;
        op_status st;
        ui_net_status net;
        std::string update;
        std::string text;
        tk_col col, dot;
    };
    auto st = [](int state) {
        op_status s{};
        s.state = state;
        snprintf(s.label, sizeof s.label, "renew 3 names");
        snprintf(s.txid, sizeof s.txid, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        snprintf(s.msg, sizeof s.msg, "fee too low");
        return s;
    };
    std::vector<Case> cases;
    // A failure's dot is orange like its text (never the green of work in progress).
    cases.push_back({"failed", st(3), {}, "", "✗ renew 3 names — fee too low", COL_WARN, COL_WARN});
    op_status dry = st(2);
    dry.dry_run = 1;
    cases.push_back({"dry run", dry, {}, "", fmt1(STR_STATUS_DRY_RUN, "renew 3 names"), COL_OLIVE, COL_OLIVE});
    op_status echoed = st(2);
    echoed.echo = 1;
    char b[256];
    snprintf(b, sizeof b, ui_str(STR_STATUS_SENT), "renew 3 names", echoed.txid);
    cases.push_back({"sent echoed", echoed, {}, "", b, COL_OLIVE, COL_OLIVE});
    op_status noecho = st(2);
    noecho.echo = -1;
    snprintf(b, sizeof b, ui_str(STR_STATUS_SENT_NO_ECHO), "renew 3 names", noecho.txid);
    cases.push_back({"sent no echo", noecho, {}, "", b, COL_OLIVE, COL_OLIVE});
    // A claim that folded: nothing is left to confirm, and no txid is shown.
    op_status landed = st(2);
    landed.landed = 1;
    snprintf(landed.label, sizeof landed.label, "claim 'journey'");
    landed.txid[0] = 0;
    cases.push_back({"landed", landed, {}, "", fmt1(STR_STATUS_LANDED, "claim 'journey'"), COL_OLIVE, COL_OLIVE});
    EXPECT_NE(std::string(b).find("01234567…"), std::string::npos);
    EXPECT_EQ(std::string(b).find("012345678"), std::string::npos);
    cases.push_back({"building", st(1), {}, "", fmt1(STR_STATUS_SIGNING, "renew 3 names"), COL_TEXT, COL_ACCENT});
    op_status held{};
    held.in_flight = 1;
    held.inflight_count = 2;
    held.queued_count = 3;
    snprintf(held.hold, sizeof held.hold, "waiting for the reserve");
    snprintf(b, sizeof b, ui_str(STR_STATUS_QUEUED_HOLD), 2, 3, "waiting for the reserve");
    cases.push_back({"queued with hold", held, {}, "", b, COL_TEXT, COL_ACCENT});
    op_status queued = held;
    queued.hold[0] = 0;
    snprintf(b, sizeof b, ui_str(STR_STATUS_QUEUED), 2, 3);
    cases.push_back({"queued", queued, {}, "", b, COL_TEXT, COL_ACCENT});
    op_status one{};
    one.in_flight = 1;
    one.inflight_count = 1;
    snprintf(b, sizeof b, ui_str(STR_STATUS_IN_FLIGHT), 1, "");
    cases.push_back({"one in flight", one, {}, "", b, COL_TEXT, COL_ACCENT});
    op_status two = one;
    two.inflight_count = 2;
    snprintf(b, sizeof b, ui_str(STR_STATUS_IN_FLIGHT), 2, "s");
    cases.push_back({"two in flight", two, {}, "", b, COL_TEXT, COL_ACCENT});
    op_status pc{};
    pc.parked_claim = 1;
    pc.parked_settle = 1;
    cases.push_back({"parked claim", pc, {}, "", ui_str(STR_STATUS_COMMIT_CONFIRMING), COL_TEXT, COL_ACCENT});
    op_status ps{};
    ps.parked_settle = 1;
    cases.push_back({"parked settle", ps, {}, "", ui_str(STR_STATUS_RESERVE_CONFIRMING), COL_TEXT, COL_ACCENT});
    // A commit no peer took is not "confirming", whatever else is parked.
    op_status pd = pc;
    pd.parked_claim_due = 1;
    cases.push_back({"parked claim, claim due", pd, {}, "", ui_str(STR_CLAIM_DUE), COL_TEXT, COL_ACCENT});
    op_status pu = pc;
    pu.parked_unsent = 1;
    cases.push_back({"parked claim, commit unsent", pu, {}, "", ui_str(STR_COMMIT_UNSENT), COL_TEXT, COL_ACCENT});
    ui_net_status res_down{1, 3, 0, 15353, 1, 8443};
    cases.push_back({"resolver down", {}, res_down, "0.3.0",
                     fmt1(STR_STATUS_WEB_DEGRADED, ui_str(STR_STATUS_RESOLVER_DOWN)), COL_WARN, COL_WARN});
    ui_net_status gw_down{1, 3, 1, 15353, 0, 0};
    cases.push_back({"proxy down", {}, gw_down, "",
                     fmt1(STR_STATUS_WEB_DEGRADED, ui_str(STR_STATUS_PROXY_DOWN)), COL_WARN, COL_WARN});
    ui_net_status all_up{1, 3, 1, 15353, 1, 8443};
    ui_net_status mesh_off{0, 0, 0, 0, 0, 0};
    snprintf(b, sizeof b, ui_str(STR_STATUS_UPDATE), "VexoNet", "0.3.0");
    cases.push_back({"release", {}, all_up, "0.3.0", b, COL_ACCENT, COL_ACCENT});
    cases.push_back({"release, mesh off", {}, mesh_off, "0.3.0", b, COL_ACCENT, COL_ACCENT});
    cases.push_back({"idle", {}, all_up, "", ui_str(STR_STATUS_IDLE), COL_DIM, 0});
    for (const Case &c : cases) {
        reset();
        M.tip = 10;
        M.synced = 1;
        FF.st = c.st;
        FF.net = c.net;
        FF.update = c.update;
        frame();
        const tk_log_entry *t = find_text(c.text);
        ASSERT_NE(t, nullptr) << c.what << ": " << c.text;
        EXPECT_EQ(t->col, c.col) << c.what;
        EXPECT_EQ(t->slot, FONT_SMALL) << c.what;
        EXPECT_FLOAT_EQ(t->r.x, c.dot ? 26 : 12) << c.what;
        EXPECT_EQ(left_dot(), c.dot) << c.what;
    }
    // Demo mode: no left message at all, and the op queue is not asked.
    reset();
    M.demo = 1;
    FF.st = st(3);
    frame();
    EXPECT_EQ(FF.status_calls, 0);
    EXPECT_EQ(left_text(), nullptr);
    EXPECT_EQ(left_dot(), 0u);
}

TEST_F(StatusBar, FailureHolds600FramesSuccess360ThenOneAck) {
    op_status f{};
    f.state = 3;
    snprintf(f.label, sizeof f.label, "send");
    snprintf(f.msg, sizeof f.msg, "x");
    FF.st = f;
    int shown = 0;
    for (int i = 0; i < 700; i++) {
        frame();
        if (find_text("✗ send — x")) shown++;
        if (FF.ack_calls) break;
    }
    EXPECT_EQ(shown, 600);
    EXPECT_EQ(FF.ack_calls, 1);
    EXPECT_EQ(ui_frame_state()->hold, 0);
    for (int i = 0; i < 5; i++) frame();
    EXPECT_EQ(FF.ack_calls, 1);  // the fake went idle on the ack

    // A success: 360.
    reset();
    op_status s{};
    s.state = 2;
    s.echo = 1;
    snprintf(s.label, sizeof s.label, "send");
    FF.st = s;
    int frames = 0;
    while (!FF.ack_calls && frames < 700) {
        frame();
        frames++;
    }
    EXPECT_EQ(frames, 360);

    // A second failure within the hold keeps the running counter.
    reset();
    FF.st = f;
    for (int i = 0; i < 100; i++) frame();
    EXPECT_EQ(ui_frame_state()->hold, 500);
    snprintf(FF.st.msg, sizeof FF.st.msg, "another");
    frames = 100;
    while (!FF.ack_calls && frames < 800) {
        frame();
        frames++;
    }
    EXPECT_EQ(frames, 600);

    // A sent result that a newer one about the same name replaced (the claim landed while its
    // sending was shown) is read for a hold of its own.
    reset();
    FF.st = s;
    for (int i = 0; i < 300; i++) frame();
    FF.st.landed = 1;
    frames = 0;
    while (!FF.ack_calls && frames < 700) {
        frame();
        frames++;
    }
    EXPECT_EQ(frames, 360);

    // Building clears the counter.
    reset();
    FF.st = f;
    for (int i = 0; i < 10; i++) frame();
    FF.st.state = 1;
    frame();
    EXPECT_EQ(ui_frame_state()->hold, 0);
}

TEST_F(StatusBar, IncomingFlashOnARiseOnly) {
    char amt[48], text[96];
    M.incoming = 0;
    frame();
    EXPECT_EQ(find_text(ui_str(STR_STATUS_INCOMING), true), nullptr);
    M.incoming = 250000000;
    fmt_amount_p(amt, sizeof amt, M.incoming);
    snprintf(text, sizeof text, ui_str(STR_STATUS_INCOMING), amt);
    int flashed = 0;
    for (int i = 0; i < 400; i++) {
        frame();
        const tk_log_entry *t = find_text(text);
        ASSERT_NE(t, nullptr);
        if (t->col == COL_OLIVE)
            flashed++;
        else
            EXPECT_EQ(t->col, COL_MUTED);
    }
    EXPECT_EQ(flashed, 360);
    // Placed 12 left of the right block, the block measured with the real font.
    char tip[32], sync[96];
    fmt_thousands(tip, sizeof tip, M.tip);
    snprintf(sync, sizeof sync, "%s · %s", ui_str(STR_SYNCED), tip);
    const tk_log_entry *t = find_text(text);
    EXPECT_NEAR(t->r.x + t->r.w - 2, 560 - 12 - (dk_w(FONT_SMALL, sync) + 14) - 12, 0.01);
    // The same amount: nothing new. A fall: nothing. A rise from there: flash.
    frame();
    EXPECT_EQ(find_text(text)->col, COL_MUTED);
    M.incoming = 100;
    frame();
    M.incoming = 200;
    frame();
    snprintf(text, sizeof text, ui_str(STR_STATUS_INCOMING), "Ꝟ 0.000002");
    fmt_amount_p(amt, sizeof amt, 200);
    snprintf(text, sizeof text, ui_str(STR_STATUS_INCOMING), amt);
    ASSERT_NE(find_text(text), nullptr);
    EXPECT_EQ(find_text(text)->col, COL_OLIVE);
    // Demo: nothing shown, nothing flashes, the previous amount is forgotten.
    reset();
    M.demo = 1;
    M.incoming = 500;
    frame();
    EXPECT_EQ(find_text(ui_str(STR_STATUS_INCOMING) + 0, false), nullptr);
    for (auto &e : texts()) EXPECT_EQ(std::string(e.text).find("incoming"), std::string::npos);
    EXPECT_EQ(ui_frame_state()->inc_prev, -1);
    EXPECT_EQ(ui_frame_state()->inc_flash, 0);
}

TEST_F(StatusBar, ReleaseNoticeIsTheOnlyClickableMessage) {
    FF.update = "0.3.0";
    frame();
    char b[256];
    snprintf(b, sizeof b, ui_str(STR_STATUS_UPDATE), "VexoNet", "0.3.0");
    const tk_log_entry *t = find_text(b);
    ASSERT_NE(t, nullptr);
    const float right = t->r.x + t->r.w - 2 + 12;
    move(right - 1, 704 - 2);
    frame();
    EXPECT_EQ(tk_cursor(ctx()), WINKIT_CURSOR_POINTING_HAND);
    click(right + 1, 704 - 12);
    EXPECT_TRUE(FF.opened.empty());
    click(right - 1, 704 - 12);
    ASSERT_EQ(FF.opened.size(), 1u);
    EXPECT_EQ(FF.opened[0], FF.release_url);
    // Other messages do nothing on a click.
    FF.update.clear();
    FF.st.state = 1;
    click(40, 704 - 12);
    EXPECT_EQ(FF.opened.size(), 1u);
}

TEST_F(StatusBar, LongMessageInANarrowWindowEndsInAnEllipsisOnACharacterBoundary) {
    op_status f{};
    f.state = 3;
    snprintf(f.label, sizeof f.label, "überweisung");
    // Multi-byte characters everywhere, so that most cuts land inside one.
    snprintf(f.msg, sizeof f.msg, "ééééé ✓✓✓✓ ÄÖÜ ⏳ αβγδεζηθικλμνξ — ①②③ ßßß");
    for (float w : {200.f, 240.f, 260.f, 300.f, 333.f, 400.f}) {
        reset();
        M.tip = 5;
        M.synced = 1;
        FF.st = f;
        frame(w, 704);
        const tk_log_entry *t = nullptr;
        for (auto &e : log_all())
            if (e.kind == TKL_TEXT && e.r.x == 26 && e.r.y == 704 - 18) t = find_text(e.text);
        ASSERT_NE(t, nullptr) << w;
        std::string s = t->text;
        EXPECT_TRUE(valid_utf8(t->text)) << s;
        ASSERT_GE(s.size(), 3u);
        EXPECT_EQ(s.substr(s.size() - 3), "…") << w;
        char tip[32], sync[64];
        fmt_thousands(tip, sizeof tip, 5);
        snprintf(sync, sizeof sync, "%s · %s", ui_str(STR_SYNCED), tip);
        const float room = w - 26 - 12 - (dk_w(FONT_SMALL, sync) + 14 + 24);
        // Fits, unless only the shortest cut was left.
        if (s.size() - 3 > 4) {
            EXPECT_LE(dk_w(FONT_SMALL, t->text), room) << w;
        }
    }
    // A message that fits is left whole.
    reset();
    op_status g{};
    g.state = 3;
    snprintf(g.label, sizeof g.label, "a");
    snprintf(g.msg, sizeof g.msg, "b");
    FF.st = g;
    frame(560, 704);
    EXPECT_NE(find_text("✗ a — b"), nullptr);
}

// A fault of the chain says more than fits in the bar: a click on it opens the status popup
// with what happened, what to do (the damaged file's path) and the run's own line; a second
// click closes it. A state without advice opens nothing.
TEST_F(StatusBar, AFaultOpensThePopupWithWhatToDo) {
    const char *db = "/home/user/.vexonet/vxo.db";
    struct Case {
        int chain;
        str_id word;
        bool path;
    } cases[] = {
        {CHAIN_DB_DAMAGED, STR_CHAIN_DB_DAMAGED, true},
        {CHAIN_DB_UNOPENABLE, STR_CHAIN_DB_UNOPENABLE, true},
        {CHAIN_OTHER_CHAIN, STR_CHAIN_OTHER_CHAIN, false},
        {CHAIN_UNREACHABLE, STR_PEER_UNREACHABLE, false},
        {CHAIN_DISK_FULL, STR_DISK_FULL, true},
    };
    for (const Case &c : cases) {
        reset();
        M.tip = 1234567;
        M.chain = c.chain;
        snprintf(M.db_path, sizeof M.db_path, "%s", db);
        snprintf(M.sync_line, sizeof M.sync_line, "chain db damaged: blocks: database disk image is malformed");
        frame();
        const tk_log_entry *w = find_text(ui_str(c.word));
        ASSERT_NE(w, nullptr) << ui_str(c.word);
        const float cx = w->r.x + w->r.w / 2;
        move(cx, 704 - 12);
        frame();
        EXPECT_EQ(tk_cursor(ctx()), WINKIT_CURSOR_POINTING_HAND);
        click(cx, 704 - 12);
        ASSERT_EQ(Ui.popup, POPUP_STATUS) << ui_str(c.word);
        frame();
        chain_view v;
        chain_view_of(&v);
        // The advice is wrapped over lines: every word of it is drawn, the path among them.
        std::string drawn;
        for (auto &e : texts()) drawn += std::string(e.text) + " ";
        EXPECT_EQ(drawn.find(db) != std::string::npos, c.path) << drawn;
        EXPECT_NE(drawn.find("database disk image is malformed"), std::string::npos) << drawn;
        size_t words = 0, found = 0;
        for (size_t p = 0, q; p < strlen(v.advice); p = q + 1) {
            q = std::string(v.advice).find(' ', p);
            if (q == std::string::npos) q = strlen(v.advice);
            std::string word(v.advice + p, q - p);
            words++;
            if (drawn.find(word) != std::string::npos) found++;
        }
        EXPECT_EQ(found, words) << drawn;
        // Inside the window and above the bar.
        for (auto &e : texts())
            if (std::string(e.text).find(db) != std::string::npos) {
                EXPECT_GE(e.r.x, 8);
                EXPECT_LE(e.r.x + e.r.w, 560 - 8);
                EXPECT_LT(e.r.y, 704 - 24);
            }
        click(cx, 704 - 12);
        EXPECT_EQ(Ui.popup, POPUP_NONE);
        // Under a dialog the word opens nothing: the popup would sit beneath its scrim.
        ui_dialog_open(DLG_BACKUP_REMINDER);
        move(cx, 704 - 12);
        frame();
        EXPECT_NE(tk_cursor(ctx()), WINKIT_CURSOR_POINTING_HAND);
        click(cx, 704 - 12);
        EXPECT_EQ(Ui.popup, POPUP_NONE);
        EXPECT_EQ(Ui.dialog, DLG_BACKUP_REMINDER);
    }
    // Synced: nothing more to say, nothing opens.
    reset();
    M.tip = 5;
    M.synced = 1;
    M.sync_started = 1;
    frame();
    const tk_log_entry *w = find_text(std::string(ui_str(STR_SYNCED)) + " · 5");
    ASSERT_NE(w, nullptr);
    click(w->r.x + w->r.w / 2, 704 - 12);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
}

// A message too long for the bar is cut after a whole word, with no separator left hanging,
// and a click opens the popup where it reads whole.
TEST_F(StatusBar, ACutMessageEndsOnAWordAndReadsWholeInThePopup) {
    op_status f{};
    f.state = 3;
    snprintf(f.label, sizeof f.label, "send");
    snprintf(f.msg, sizeof f.msg, "not sent — the peer refused it or none answered; the launch log has its words");
    FF.st = f;
    const std::string whole = std::string("✗ send — ") + f.msg;
    frame(420, 704);
    const tk_log_entry *t = left_text();
    ASSERT_NE(t, nullptr);
    std::string s = t->text;
    ASSERT_GT(s.size(), 3u);
    ASSERT_EQ(s.substr(s.size() - 3), "…");
    const std::string kept = s.substr(0, s.size() - 3);
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << s;
    EXPECT_EQ(whole[kept.size()], ' ') << "cut inside a word: " << s;
    for (const char *sep : {"—", ";", ",", " "})
        EXPECT_NE(kept.substr(kept.size() - strlen(sep)), sep) << s;
    click(40, 704 - 12, 420, 704);
    ASSERT_EQ(Ui.popup, POPUP_STATUS);
    frame(420, 704);
    std::string drawn;
    for (auto &e : texts()) drawn += std::string(e.text) + " ";
    for (const char *word : {"refused", "answered;", "launch", "words"}) EXPECT_NE(drawn.find(word), std::string::npos) << word;
}

// A claim whose commit is in a block and whose claim reached no peer is not "confirming".
TEST_F(StatusBar, AClaimDueIsNotCommitConfirming) {
    op_status st{};
    st.parked_claim_due = 1;
    FF.st = st;
    frame();
    EXPECT_NE(find_text(ui_str(STR_CLAIM_DUE)), nullptr);
    EXPECT_EQ(find_text(ui_str(STR_STATUS_COMMIT_CONFIRMING)), nullptr);
    // With a commit confirming beside it, the claim that waits is said first.
    FF.st.parked_claim = 1;
    frame();
    EXPECT_NE(find_text(ui_str(STR_CLAIM_DUE)), nullptr);
}

// The texts the bar explains with fit its width on a common window, word by word.
TEST_F(StatusBar, ExplainingTextsFitTheBar) {
    for (str_id e : {STR_COMMIT_UNSENT, STR_CLAIM_DUE, STR_STATUS_COMMIT_CONFIRMING}) {
        reset();
        M.tip = 1234567;
        M.synced = 1;
        op_status st{};
        st.parked_unsent = e == STR_COMMIT_UNSENT;
        st.parked_claim_due = e == STR_CLAIM_DUE;
        st.parked_claim = e == STR_STATUS_COMMIT_CONFIRMING;
        FF.st = st;
        frame(640, 704);
        EXPECT_NE(find_text(ui_str(e)), nullptr) << ui_str(e) << " is cut at 640";
    }
}
