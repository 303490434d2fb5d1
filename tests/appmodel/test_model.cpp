#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/base58.h"
#include "model/chain_status.h"
#include "model/model.h"
#include "model_fakes.h"

namespace {

// The trace is read once per process: switch it on before any model call.
const bool kTraceOn = [] { return setenv("OPS_TRACE", "1", 1) == 0; }();

const int64_t kNow = 1800000000;

// Fresh fakes and a fresh live model.
struct ModelTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(kTraceOn);
        model_fakes_install();
        F.status.tip = 100;
        F.status.peer_height = 100;
        F.status.runs = 1;
        model_init(0, kNow);
    }
};

std::string buyer_text_of(const uint8_t h[20], uint8_t version) {
    char addr[64];
    EXPECT_EQ(idx_b58check_encode(version, h, 20, addr, sizeof addr), 1);
    std::string a = addr;
    return a.substr(0, 6) + "\xE2\x80\xA6" + a.substr(a.size() - 5);
}

int row_of(const char *name) {
    for (int i = 0; i < M.name_count; i++)
        if (!strcmp(M.names[i].name, name)) return i;
    return -1;
}

}  // namespace

TEST_F(ModelTest, InitCopiesTheWalletOrLeavesItOut) {
    EXPECT_EQ(M.wallet_ready, 1);
    EXPECT_STREQ(M.address, F.address.c_str());
    EXPECT_EQ(M.now, kNow);
    F.wallet_ready = false;
    F.mine = {fake_row("x", 0)};
    F.incoming = 5;
    model_init(0, kNow);
    EXPECT_EQ(M.wallet_ready, 0);
    EXPECT_STREQ(M.address, "");
    model_tick(kNow + 1);
    EXPECT_EQ(M.name_count, 0);
    EXPECT_EQ(M.incoming, 0);
    EXPECT_EQ(M.balance, 0);
    EXPECT_EQ(F.poll_calls, 1);
}

// The chain's st codes map onto the model's states, reserved and offered swapping places;
// each state fills only its own fields.
TEST_F(ModelTest, StateRemapFillsEachStatesFields) {
    name_summary r0 = fake_row("n-owned", 0, 1000), r1 = fake_row("n-listed", 1, 1001),
                r2 = fake_row("n-offered", 2, 1002), r3 = fake_row("n-reserved", 3, 1003);
    for (name_summary *r : {&r0, &r1, &r2, &r3}) {
        r->price = 7000 + r->st;
        r->offer_expiry = 8000 + r->st;
        r->reserve_expiry = 9000 + r->st;
        memset(r->buyer, 0x22, 20);
    }
    F.mine = {r0, r1, r2, r3};
    model_tick(kNow);
    ASSERT_EQ(M.name_count, 4);
    struct Want {
        int state;
        int64_t list_price, list_end, offer_price, expiry;
        bool buyer;
    } want[4] = {
        {MS_OWNED, 0, 0, 0, 0, false},
        {MS_LISTED, 7001, 8001, 0, 0, false},
        {MS_OFFERED, 0, 0, 7002, 8002, true},
        {MS_RESERVED, 0, 0, 0, 9003, false},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(M.names[i].name);
        const ModelName &m = M.names[i];
        EXPECT_EQ(m.state, want[i].state);
        EXPECT_EQ(m.lease_expiry, 1000 + i);
        EXPECT_EQ(m.value, 50000);
        EXPECT_EQ(m.list_price, want[i].list_price);
        EXPECT_EQ(m.list_end, want[i].list_end);
        EXPECT_EQ(m.offer_price, want[i].offer_price);
        EXPECT_EQ(m.expiry, want[i].expiry);
        EXPECT_EQ(std::string(m.buyer_short), want[i].buyer ? buyer_text_of(r2.buyer, F.version) : "");
    }
    EXPECT_EQ(M.names_capped, 0);
}

TEST(ModelBuyerText, ShortensFromFourteenCharacters) {
    char out[24];
    model_buyer_text("abcdefghijklm", out);  // 13: whole
    EXPECT_STREQ(out, "abcdefghijklm");
    model_buyer_text("abcdefghijklmn", out);  // 14: first six, ellipsis, last five
    EXPECT_STREQ(out, "abcdef\xE2\x80\xA6jklmn");
    model_buyer_text("PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL", out);
    EXPECT_STREQ(out, "PuCysJ\xE2\x80\xA6Y1hFL");
    model_buyer_text("", out);
    EXPECT_STREQ(out, "");
}

TEST_F(ModelTest, NamesCapAndCappedFlag) {
    struct Case {
        int owned, cap, rows, capped;
    } cases[] = {{500, 408, 408, 1}, {408, 408, 408, 1}, {407, 408, 407, 0},
                 {500, 100, 100, 1}, {0, 408, 0, 0},     {500, 0, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owned << " owned, cap " << c.cap);
        F.mine.clear();
        for (int i = 0; i < c.owned; i++) F.mine.push_back(fake_row(("name-" + std::to_string(1000 + i)).c_str(), 0));
        F.names_cap = c.cap;
        F.status.tip++;
        model_tick(kNow);
        EXPECT_EQ(M.name_count, c.rows);
        EXPECT_EQ(M.names_capped, c.capped);
    }
}

// A parked claim shows as a claim-pending row the same tick, and goes once the name is
// among the owned names.
TEST_F(ModelTest, ClaimPendingRowsFollowTheOpQueue) {
    F.mine = {fake_row("alpha", 0)};
    model_tick(kNow);
    ASSERT_EQ(M.name_count, 1);
    F.claiming = {"newbie", "alpha", "newbie", "second"};
    F.pending["alpha"] = 1;
    model_tick(kNow + 1);  // same tip
    ASSERT_EQ(M.name_count, 3);
    EXPECT_STREQ(M.names[0].name, "alpha");
    EXPECT_EQ(M.names[0].pending, 1);
    EXPECT_STREQ(M.names[1].name, "newbie");
    EXPECT_EQ(M.names[1].state, MS_CLAIMING);
    EXPECT_EQ(M.names[1].pending, 6);
    EXPECT_STREQ(M.names[2].name, "second");
    EXPECT_EQ(M.names[2].state, MS_CLAIMING);
    model_refresh_pending();  // claim rows keep 6
    EXPECT_EQ(M.names[1].pending, 6);

    // The claim confirms: the name is owned on the next tip while the queue still lists it.
    F.mine = {fake_row("alpha", 0), fake_row("newbie", 0)};
    F.claiming = {"newbie", "second"};
    F.status.tip++;
    model_tick(kNow + 2);
    ASSERT_EQ(M.name_count, 3);
    EXPECT_EQ(M.names[row_of("newbie")].state, MS_OWNED);
    EXPECT_EQ(M.names[row_of("second")].state, MS_CLAIMING);
    F.claiming.clear();
    model_tick(kNow + 3);
    EXPECT_EQ(M.name_count, 2);
    EXPECT_EQ(row_of("second"), -1);

    // A full table has no room for a claim row.
    F.mine.clear();
    for (int i = 0; i < 408; i++) F.mine.push_back(fake_row(("n" + std::to_string(i)).c_str(), 0));
    F.claiming = {"late"};
    F.status.tip++;
    model_tick(kNow + 4);
    EXPECT_EQ(M.name_count, 408);
    EXPECT_EQ(row_of("late"), -1);
}

TEST_F(ModelTest, PendingKindsOfNamesListingsAndOffers) {
    F.mine = {fake_row("a", 0), fake_row("b", 1)};
    F.listings = {fake_row("b", 1), fake_row("c", 3)};
    name_summary off = fake_row("d", 2);
    F.market = {off};
    model_tick(kNow);
    EXPECT_EQ(M.names[0].pending, 0);
    F.pending = {{"a", 1}, {"b", 2}, {"c", 7}, {"d", 7}};
    model_refresh_pending();
    EXPECT_EQ(M.names[0].pending, 1);
    EXPECT_EQ(M.names[1].pending, 2);
    EXPECT_EQ(M.listings[0].pending, 2);
    EXPECT_EQ(M.listings[1].pending, 7);
    ASSERT_EQ(M.offer_count, 1);
    EXPECT_EQ(M.offers[0].pending, 7);
    F.pending.clear();
    model_tick(kNow + 1);  // the tick refreshes them too
    EXPECT_EQ(M.names[0].pending, 0);
    EXPECT_EQ(M.offers[0].pending, 0);
}

TEST_F(ModelTest, ListingsAndOffersFromTheMarket) {
    name_summary mine = fake_row("own", 1), res_me = fake_row("resme", 3), res_other = fake_row("resother", 3);
    memcpy(mine.owner, F.hash, 20);
    mine.price = 500;
    mine.offer_expiry = kNow + 60;
    memcpy(res_me.buyer, F.hash, 20);
    res_me.reserve_expiry = kNow + 70;
    memset(res_other.buyer, 0x33, 20);
    res_other.reserve_expiry = kNow + 80;
    F.listings = {mine, res_me, res_other};
    for (int i = 0; i < 6; i++) {
        name_summary r = fake_row(("offer" + std::to_string(i)).c_str(), i == 1 ? 3 : 2);
        r.price = 100 + i;
        r.offer_expiry = kNow + i;
        F.market.push_back(r);
    }
    model_tick(kNow);
    ASSERT_EQ(M.listing_count, 3);
    EXPECT_EQ(M.listings[0].own, 1);
    EXPECT_EQ(M.listings[0].price, 500);
    EXPECT_EQ(M.listings[0].window_end, kNow + 60);
    EXPECT_EQ(M.listings[0].reserved_mine + M.listings[0].reserved_other, 0);
    EXPECT_EQ(M.listings[1].reserved_mine, 1);
    EXPECT_EQ(M.listings[1].reserved_other, 0);
    EXPECT_EQ(M.listings[1].reserve_expiry, kNow + 70);
    EXPECT_EQ(M.listings[2].reserved_mine, 0);
    EXPECT_EQ(M.listings[2].reserved_other, 1);
    EXPECT_EQ(M.listings[2].own, 0);
    ASSERT_EQ(M.offer_count, 4);  // st 2 only, at most four
    EXPECT_STREQ(M.offers[0].name, "offer0");
    EXPECT_STREQ(M.offers[1].name, "offer2");
    EXPECT_EQ(M.offers[1].price, 102);
    EXPECT_EQ(M.offers[1].expiry, kNow + 2);
    EXPECT_STREQ(M.offers[3].name, "offer4");
}

// What queued ops will cost is spoken for (the spendable balance), not spent: the model
// keeps it apart so that nothing shows it gone before it left.
TEST_F(ModelTest, WhatIsNotSentYetIsKeptApart) {
    F.balance = 1000;
    F.delta = -300;  // 100 in flight, 200 queued
    F.unsent = 200;
    model_tick(kNow);
    EXPECT_EQ(M.balance, 700);
    EXPECT_EQ(M.unsent, 200);
    EXPECT_EQ(M.balance + M.unsent, 900) << "held: less only what was sent";
    F.unsent = 0;
    F.delta = -300;  // all of it sent now
    model_tick(kNow + 1);
    EXPECT_EQ(M.unsent, 0);
    EXPECT_EQ(M.balance, 700);
}

TEST_F(ModelTest, NamesReloadOnlyOnANewTipBalanceEveryTick) {
    F.mine = {fake_row("a", 0)};
    F.balance = 1000;
    F.delta = -300;
    F.incoming = 42;
    model_tick(kNow);
    EXPECT_EQ(F.my_names_calls, 1);
    EXPECT_EQ(F.listings_calls, 1);
    EXPECT_EQ(M.balance, 700);
    EXPECT_EQ(M.incoming, 42);
    EXPECT_EQ(F.poll_tip, 100);
    EXPECT_EQ(F.poll_now, kNow);
    F.mine.push_back(fake_row("b", 0));
    F.balance = 2000;
    model_tick(kNow + 1);
    EXPECT_EQ(F.my_names_calls, 1);
    EXPECT_EQ(M.name_count, 1);
    EXPECT_EQ(M.balance, 1700);
    F.status.tip = 101;
    model_tick(kNow + 2);
    EXPECT_EQ(F.my_names_calls, 2);
    EXPECT_EQ(F.listings_calls, 2);
    EXPECT_EQ(M.name_count, 2);
    EXPECT_EQ(M.tip, 101);
    EXPECT_EQ(M.now, kNow + 2);
}

// A block folded between the poll and the balance read: its transaction is spent in the
// chain and still in flight. The poll retires it first and the balance is read again, so the
// chip never counts it twice.
TEST_F(ModelTest, ABlockDuringTheBalanceReadIsCountedOnce) {
    F.balance = 1000;
    F.delta = -300;  // a transaction in flight
    F.on_poll = [](int64_t tip) {
        if (tip >= 101) F.delta = 0;  // the poll retires it at its block
    };
    model_tick(kNow);
    EXPECT_EQ(M.balance, 700);
    F.on_balance = [] {
        F.status.tip = 101;
        F.status.peer_height = 101;
        F.balance = 700;
    };
    const int polls = F.poll_calls;
    model_tick(kNow + 1);
    EXPECT_EQ(M.balance, 700);
    EXPECT_EQ(M.tip, 101);
    EXPECT_EQ(F.poll_tip, 101);
    EXPECT_EQ(F.poll_calls, polls + 2);
    model_tick(kNow + 2);
    EXPECT_EQ(M.balance, 700);
    EXPECT_EQ(F.poll_calls, polls + 3);
}

// A claim row knows where its claim stands: what of it went out, taken from the op queue.
TEST_F(ModelTest, AClaimRowKnowsWhatOfItWentOut) {
    F.claiming = {"late", "sent", "due"};
    F.phase = {{"late", CLAIM_PHASE_COMMIT_UNSENT}, {"sent", CLAIM_PHASE_CLAIM_SENT}, {"due", CLAIM_PHASE_CLAIM_DUE}};
    model_tick(kNow);
    ASSERT_EQ(M.name_count, 3);
    EXPECT_EQ(M.names[row_of("late")].claim_phase, CLAIM_PHASE_COMMIT_UNSENT);
    EXPECT_EQ(M.names[row_of("sent")].claim_phase, CLAIM_PHASE_CLAIM_SENT);
    EXPECT_EQ(M.names[row_of("due")].claim_phase, CLAIM_PHASE_CLAIM_DUE);
    F.phase["late"] = CLAIM_PHASE_COMMIT_SENT;
    model_tick(kNow + 1);
    EXPECT_EQ(M.names[row_of("late")].claim_phase, CLAIM_PHASE_COMMIT_SENT);
}

// A chain db that cannot be read (-1) is not an empty one: what the window showed stays, and
// the reads are tried again each tick until they work.
TEST_F(ModelTest, UnreadableChainKeepsWhatIsShownAndTriesAgain) {
    F.mine = {fake_row("a", 0)};
    F.listings = {fake_row("b", 1)};
    F.market = {fake_row("c", 2)};
    F.balance = 1000;
    model_tick(kNow);
    ASSERT_EQ(M.name_count, 1);
    ASSERT_EQ(M.listing_count, 1);
    ASSERT_EQ(M.offer_count, 1);
    F.unreadable = true;
    F.mine.push_back(fake_row("d", 0));
    F.status.tip = 101;
    for (int t = 1; t <= 2; t++) {
        model_tick(kNow + t);
        EXPECT_EQ(F.my_names_calls, 1 + t) << "tick " << t;
        EXPECT_EQ(M.name_count, 1);
        EXPECT_EQ(M.listing_count, 1);
        EXPECT_EQ(M.offer_count, 1);
        EXPECT_EQ(M.balance, 1000);
    }
    F.unreadable = false;
    model_tick(kNow + 3);
    EXPECT_EQ(M.name_count, 2);
    model_tick(kNow + 4);
    EXPECT_EQ(F.my_names_calls, 4);  // read once more, then not until the next tip
}

// A restore puts another key in place: the next tick shows its address, balance and names,
// at the same tip, and nothing of the replaced key stays on screen.
TEST_F(ModelTest, ARestoredWalletShowsOnTheNextTick) {
    F.mine = {fake_row("old-name", 0)};
    F.balance = 1000;
    model_tick(kNow);
    ASSERT_STREQ(M.address, F.address.c_str());
    ASSERT_EQ(M.name_count, 1);
    F.address = "PRestoredAddrYYYYYYYYYYYYYYYYYYYYY";
    memset(F.hash, 0x22, 20);
    F.mine = {fake_row("new-name", 0), fake_row("other", 0)};
    F.balance = 5000;
    vt::StderrCapture cap;
    model_tick(kNow + 1);
    EXPECT_STREQ(M.address, "PRestoredAddrYYYYYYYYYYYYYYYYYYYYY");
    EXPECT_EQ(M.wallet_ready, 1);
    EXPECT_EQ(M.balance, 5000);
    ASSERT_EQ(M.name_count, 2);
    EXPECT_STREQ(M.names[0].name, "new-name");
    EXPECT_NE(cap.text().find("model: wallet now PRestoredAddrYYYYYYYYYYYYYYYYYYYYY"), std::string::npos);
    // Unchanged afterwards: no reload line, names only on a new tip.
    int calls = F.my_names_calls;
    model_tick(kNow + 2);
    EXPECT_EQ(F.my_names_calls, calls);
    EXPECT_EQ(cap.text().find("model: wallet now", cap.text().find("model: wallet now") + 1), std::string::npos);
    // A wallet that goes away leaves no address behind.
    F.wallet_ready = false;
    model_tick(kNow + 3);
    EXPECT_EQ(M.wallet_ready, 0);
    EXPECT_STREQ(M.address, "");
    EXPECT_EQ(M.name_count, 0);
}

TEST_F(ModelTest, FeeTheQueueCharges) {
    struct Case {
        int demo;
        int64_t estimate, fee;
    } cases[] = {{0, 50000, 100000}, {0, 100000, 100000}, {0, 100001, 100001},
                 {0, 250000, 250000}, {0, 0, 100000},     {1, 250000, 100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "demo " << c.demo << " estimate " << c.estimate);
        model_init(c.demo, kNow);
        F.status.fee = c.estimate;
        model_tick(kNow);
        if (c.demo) M.fee = c.estimate;
        EXPECT_EQ(model_fee_k(), c.fee);
    }
}

// Syncing, synced and the fault a run ended with, from the engine status, and one "sync:"
// line per change. Without a height told by a peer the chain is never called current; a
// fault stands while the next run is under way and goes when a run ends well; a failed run
// is never called synced.
TEST_F(ModelTest, SyncSummaryAndItsLineOncePerChange) {
    vt::StderrCapture cap;
    struct Step {
        int64_t tip, peer;
        int told;
        int in_progress, last_result, runs;
        int ended;  // -1: no run ended yet, else the sync_outcome of the last one
        int syncing, synced, chain;
        const char *line;  // null: no new line
    } steps[] = {
        {0, 0, 0, 1, -1, 0, -1, 1, 0, CHAIN_SYNCING, "sync: behind (height 0, peer 0)\n"},
        {0, 0, 0, 0, 0, 1, SYNC_HELD_GREETING, 0, 0, CHAIN_SYNCING, nullptr},  // ended without a peer's word
        {100, 150, 1, 1, 0, 1, SYNC_CAUGHT_UP, 1, 0, CHAIN_SYNCING, nullptr},
        {120, 150, 1, 1, 0, 2, SYNC_CAUGHT_UP, 1, 0, CHAIN_SYNCING, nullptr},
        {150, 150, 1, 0, 0, 3, SYNC_CAUGHT_UP, 0, 1, CHAIN_SYNCED, "sync: at tip (height 150, peer 150)\n"},
        {150, 0, 1, 0, 0, 3, SYNC_CAUGHT_UP, 0, 1, CHAIN_SYNCED, nullptr},  // a peer told height 0
        {150, 0, 0, 0, 0, 3, SYNC_CURRENT, 0, 0, CHAIN_SYNCING, "sync: behind (height 150, peer 0)\n"},
        {150, 0, 0, 0, 1, 4, SYNC_NO_PEER, 0, 0, CHAIN_UNREACHABLE, "sync: peer unreachable (height 150, peer 0)\n"},
        {150, 0, 0, 1, 1, 4, SYNC_NO_PEER, 1, 0, CHAIN_UNREACHABLE, nullptr},  // retrying: still said
        {150, 160, 1, 0, 0, 5, SYNC_CAUGHT_UP, 1, 0, CHAIN_SYNCING, "sync: behind (height 150, peer 160)\n"},
        {160, 160, 1, 0, 1, 6, SYNC_DB_DAMAGED, 0, 0, CHAIN_DB_DAMAGED, "sync: chain db damaged (height 160, peer 160)\n"},
        {160, 170, 1, 0, 1, 7, SYNC_DISK_FULL, 1, 0, CHAIN_DISK_FULL, "sync: disk full (height 160, peer 170)\n"},
        {160, 170, 1, 1, 1, 7, SYNC_DISK_FULL, 1, 0, CHAIN_DISK_FULL, nullptr},
        {160, 160, 1, 0, 1, 8, SYNC_NO_PEER, 0, 0, CHAIN_OTHER_CHAIN, "sync: peer on another chain (height 160, peer 160)\n"},
        {160, 160, 1, 0, 0, 9, SYNC_CAUGHT_UP, 0, 1, CHAIN_SYNCED, "sync: at tip (height 160, peer 160)\n"},
    };
    std::string seen = cap.text();
    for (const auto &s : steps) {
        SCOPED_TRACE(::testing::Message() << "tip " << s.tip << " peer " << s.peer << " runs " << s.runs);
        F.status.tip = s.tip;
        F.status.peer_height = s.peer;
        F.status.peer_told = s.told;
        F.status.in_progress = s.in_progress;
        F.status.last_result = s.last_result;
        F.status.runs = s.runs;
        F.status.outcome = s.ended >= 0 ? (sync_outcome)s.ended : SYNC_CAUGHT_UP;
        F.status.other_chain = s.chain == CHAIN_OTHER_CHAIN ? 2 : 0;
        F.status.started = 1;
        model_tick(kNow);
        EXPECT_EQ(M.syncing, s.syncing);
        EXPECT_EQ(M.synced, s.synced);
        EXPECT_EQ(M.chain, s.chain);
        EXPECT_EQ(M.sync_started, 1);
        std::string now = cap.text();
        std::string added = now.substr(seen.size());
        seen = now;
        // Only the sync lines count here (the trace may print too).
        std::string sync_lines;
        for (size_t p = 0; (p = added.find("sync: ", p)) != std::string::npos;) {
            size_t e = added.find('\n', p);
            sync_lines += added.substr(p, e - p + 1);
            p = e;
        }
        EXPECT_EQ(sync_lines, s.line ? s.line : "");
    }
}

// Every way a run ends maps to one chain state, and every fault has its word, the tray's
// row and advice; the advice of a fault of the file names the chain db. The bar, the popups
// and the tray all read this one view.
TEST_F(ModelTest, EveryRunEndingHasOneStatusWithWordsForAFault) {
    struct Case {
        sync_outcome o;
        int other_chain;
        chain_state state;
        const char *word, *tray;
        int names_path;
    } cases[] = {
        {SYNC_CAUGHT_UP, 0, CHAIN_SYNCED, nullptr, nullptr, 0},
        {SYNC_STOPPED, 0, CHAIN_SYNCED, nullptr, nullptr, 0},
        {SYNC_CURRENT, 0, CHAIN_SYNCED, nullptr, nullptr, 0},
        {SYNC_HELD, 0, CHAIN_SYNCED, nullptr, nullptr, 0},
        {SYNC_HELD_GREETING, 0, CHAIN_SYNCED, nullptr, nullptr, 0},
        {SYNC_NO_PEER, 0, CHAIN_UNREACHABLE, "peer unreachable", "Chain: peer unreachable", 0},
        {SYNC_NO_PEER, 1, CHAIN_OTHER_CHAIN, "peer on another chain", "Chain: peer on another chain", 0},
        {SYNC_NO_PEER_KNOWN, 0, CHAIN_NO_PEER_KNOWN, "no peer known", "Chain: no peer known", 2},
        {SYNC_DB_UNOPENABLE, 0, CHAIN_DB_UNOPENABLE, "chain db won't open", "Chain: chain db won't open", 1},
        {SYNC_DB_READONLY, 0, CHAIN_DB_READONLY, "chain db read-only", "Chain: chain db read-only", 1},
        {SYNC_DB_FAILED, 0, CHAIN_DB_FAILED, "chain db error", "Chain: chain db error", 1},
        {SYNC_DB_DAMAGED, 0, CHAIN_DB_DAMAGED, "chain db damaged", "Chain: chain db damaged", 1},
        {SYNC_DISK_FULL, 0, CHAIN_DISK_FULL, "disk full", "Chain: disk full", 1},
        {SYNC_PEER_ABANDONED, 0, CHAIN_PEER_BAD, "peer sent a bad block", "Chain: peer sent a bad block", 0},
        {SYNC_PEER_LOST, 0, CHAIN_PEER_LOST, "peer hung up", "Chain: peer hung up", 0},
        {SYNC_PEER_CANNOT_SERVE, 0, CHAIN_CANNOT_SERVE, "peer lacks blocks it announced",
         "Chain: peer lacks blocks it announced", 0},
        {SYNC_ROLLBACK_FAILED, 0, CHAIN_ROLLBACK_FAILED, "rollback failed", "Chain: rollback failed", 1},
        {SYNC_USAGE, 0, CHAIN_SYNC_BROKEN, "sync cannot run", "Chain: sync cannot run", 0},
        {SYNC_UNKNOWN_COIN, 0, CHAIN_SYNC_BROKEN, "sync cannot run", "Chain: sync cannot run", 0},
    };
    const char *db = "/home/u/.vexonet/vxo.db";
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "outcome " << c.o << " other " << c.other_chain);
        EXPECT_EQ(chain_state_of(c.o, c.other_chain), c.state);
        F.status = eng_status{};
        F.status.started = 1;
        F.status.tip = 1234;
        F.status.peer_height = 1234;
        F.status.peer_told = 1;
        F.status.runs = 3;
        F.status.last_result = sync_status(c.o);
        F.status.outcome = c.o;
        F.status.other_chain = c.other_chain;
        snprintf(F.status.line, sizeof F.status.line, "the run's own line");
        snprintf(F.status.db_path, sizeof F.status.db_path, "%s", db);
        snprintf(F.status.coin, sizeof F.status.coin, "regtest");
        model_tick(kNow);
        EXPECT_EQ(M.chain, c.state);
        chain_view v;
        chain_view_of(&v);
        if (!c.word) {
            EXPECT_EQ(v.tone, CHAIN_TONE_GOOD);
            EXPECT_STREQ(v.word, "synced · 1,234");
            EXPECT_STREQ(v.tray, "Chain: synced · block 1,234");
            EXPECT_STREQ(v.advice, "");
            EXPECT_STREQ(v.line, "");
            EXPECT_EQ(M.synced, 1);
            continue;
        }
        EXPECT_EQ(v.tone, CHAIN_TONE_FAULT);
        EXPECT_EQ(M.synced, 0) << "a failed run is never called synced";
        EXPECT_STREQ(v.word, c.word);
        EXPECT_STREQ(v.tray, c.tray);
        EXPECT_LT(strlen(v.tray), 64u);
        EXPECT_GT(strlen(v.advice), 40u);
        EXPECT_EQ(std::string(v.advice).find(db) != std::string::npos, c.names_path >= 1) << v.advice;
        // No peer known: the advice says how to name one, in a command line that starts VexoNet.
        if (c.names_path == 2) {
            EXPECT_NE(std::string(v.advice).find(std::string("vexonet ") + db + " host:port regtest"), std::string::npos)
                << v.advice;
        }
        EXPECT_STREQ(v.line, "last run: the run's own line");
        // A peer that lacks what it announced may have sent blocks before: nothing says
        // that none were taken, nor calls the missing blocks old.
        if (c.state == CHAIN_CANNOT_SERVE) {
            EXPECT_EQ(std::string(v.advice).find("nothing was taken"), std::string::npos) << v.advice;
            EXPECT_EQ(std::string(v.word).find("old"), std::string::npos) << v.word;
        }
    }
    // Before the thread starts (no run has ended), and in demo mode.
    F.status = eng_status{};
    F.status.last_result = -1;
    model_tick(kNow);
    chain_view v;
    chain_view_of(&v);
    EXPECT_EQ(M.chain, CHAIN_STARTING);
    EXPECT_STREQ(v.tray, "Chain: starting…");
    EXPECT_STREQ(v.word, "syncing…");
    // Another instance holds the chain db: no engine runs here, so nothing says syncing or
    // synced, whatever the file last held; once the engines start the heights speak again.
    for (int64_t tip : {0, 1234}) {
        SCOPED_TRACE(tip);
        F.status = eng_status{};
        F.status.last_result = -1;
        F.status.tip = tip;
        M.db_in_use = 1;
        model_tick(kNow);
        chain_view_of(&v);
        EXPECT_EQ(M.chain, CHAIN_DB_IN_USE);
        EXPECT_EQ(M.synced, 0);
        EXPECT_EQ(M.syncing, 0);
        EXPECT_STREQ(v.word, "wallet database is in use");
        EXPECT_STREQ(v.tray, "Chain: wallet database is in use");
        EXPECT_EQ(v.tone, CHAIN_TONE_FAULT);
        EXPECT_STREQ(v.advice, "");
        M.db_in_use = 0;
        model_tick(kNow);
        EXPECT_EQ(M.chain, CHAIN_STARTING);
    }
    model_init(1, kNow);
    chain_view_of(&v);
    EXPECT_STREQ(v.word, "demo data");
    EXPECT_EQ(v.tone, CHAIN_TONE_QUIET);
}

// The "no peer known" advice gives a command to paste: a shell takes the chain db's path as
// one word, whatever it holds (spaces, quotes, $, a leading ~), and the coin after it.
TEST_F(ModelTest, TheNoPeerKnownCommandPastesIntoAShellWhole) {
    for (const char *db : {"/home/u/.vexonet/vxo.db", "/home/u/My Files/vxo.db", "/tmp/it's $HOME `id`.db",
                           "~/x.db", "/a/b\\c;d&e|f*.db"}) {
        SCOPED_TRACE(db);
        F.status = eng_status{};
        F.status.started = 1;
        F.status.runs = 1;
        F.status.last_result = sync_status(SYNC_NO_PEER_KNOWN);
        F.status.outcome = SYNC_NO_PEER_KNOWN;
        snprintf(F.status.db_path, sizeof F.status.db_path, "%s", db);
        snprintf(F.status.coin, sizeof F.status.coin, "regtest");
        model_tick(kNow);
        chain_view v;
        chain_view_of(&v);
        const std::string advice = v.advice;
        const size_t at = advice.find("vexonet ");
        ASSERT_NE(at, std::string::npos) << advice;
        // The shell runs the command with vexonet standing for a printer of its arguments.
        const std::string script = "vexonet() { for a in \"$@\"; do printf '[%s]' \"$a\"; done; }; " + advice.substr(at);
        vt::RunResult r = vt::run_cmd({"/bin/sh", "-c", script}, 10);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[" + std::string(db) + "][host:port][regtest]") << advice;
    }
}

// The engine status after two runs, the last ended so, a peer having told its height.
static eng_status run_status(sync_outcome ended, int in_progress, int64_t tip, int64_t peer, int64_t line) {
    eng_status s{};
    s.started = 1;
    s.runs = 2;
    s.last_result = sync_status(ended);
    s.outcome = ended;
    s.in_progress = in_progress;
    s.tip = tip;
    s.peer_height = peer;
    s.line_height = line;
    s.peer_told = 1;
    return s;
}

// What a run in progress shows over how the last one ended, and what a peer says its own
// peers show it: a fault with the peers goes once a run connects to one (a peer that lacked
// our blocks: once blocks come), a fault of the disk does not; a peer that is itself behind
// the line keeps "synced" off until the line's height is reached.
TEST_F(ModelTest, ARunThatConnectsAndBlocksAPeerShowedSayWhereTheChainIs) {
    struct Case {
        sync_outcome ended;
        int in_progress, progress;
        int64_t tip, peer, line;
        int chain;
        const char *word;
    } cases[] = {
        {SYNC_NO_PEER, 1, 0, 17, 0, 0, CHAIN_UNREACHABLE, "peer unreachable"},
        {SYNC_NO_PEER, 1, SYNC_RUN_CONNECTED, 17, 200, 0, CHAIN_SYNCING, "syncing… · 17"},
        {SYNC_NO_PEER, 0, SYNC_RUN_BLOCKS, 60, 200, 0, CHAIN_UNREACHABLE, "peer unreachable"},  // it ended so
        {SYNC_NO_PEER_KNOWN, 1, SYNC_RUN_CONNECTED, 0, 5, 0, CHAIN_SYNCING, "syncing…"},
        {SYNC_PEER_CANNOT_SERVE, 1, SYNC_RUN_CONNECTED, 17, 300, 0, CHAIN_CANNOT_SERVE, "peer lacks blocks it announced"},
        {SYNC_PEER_CANNOT_SERVE, 1, SYNC_RUN_BLOCKS, 18, 300, 0, CHAIN_SYNCING, "syncing… · 18"},
        {SYNC_DISK_FULL, 1, SYNC_RUN_BLOCKS, 18, 300, 0, CHAIN_DISK_FULL, "disk full"},
        {SYNC_CURRENT, 0, 0, 216, 200, 240, CHAIN_SYNCING, "syncing… · 216"},
        {SYNC_HELD, 0, 0, 216, 0, 240, CHAIN_SYNCING, "syncing… · 216"},
        {SYNC_CURRENT, 0, 0, 240, 200, 240, CHAIN_SYNCED, "synced · 240"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "ended " << c.ended << " progress " << c.progress << " tip " << c.tip);
        F.status = run_status(c.ended, c.in_progress, c.tip, c.peer, c.line);
        F.status.run_progress = c.progress;
        model_tick(kNow);
        EXPECT_EQ(M.chain, c.chain);
        chain_view v;
        chain_view_of(&v);
        EXPECT_STREQ(v.word, c.word);
    }
}

// The only peers keep our chain but have no block yet: the bar says so, not "synced · 0";
// once a peer has a block (or says the line beyond it has) the heights speak again.
TEST_F(ModelTest, APeerWithNothingYetIsSaidSo) {
    struct Case {
        int64_t tip, peer, line;
        int empty, in_progress;
        int chain;
        const char *word, *tray;
        chain_tone tone;
    } cases[] = {
        {0, 0, 0, 1, 0, CHAIN_PEER_EMPTY, "peer has no blocks yet", "Chain: peer has no blocks yet", CHAIN_TONE_BUSY},
        {0, 0, 0, 1, 1, CHAIN_PEER_EMPTY, "peer has no blocks yet", "Chain: peer has no blocks yet", CHAIN_TONE_BUSY},
        {0, 0, 0, 0, 0, CHAIN_SYNCED, "synced · 0", "Chain: synced · block 0", CHAIN_TONE_GOOD},
        {0, 4, 0, 0, 1, CHAIN_SYNCING, "syncing…", "Chain: syncing… · block 0", CHAIN_TONE_BUSY},
        {0, 0, 9, 1, 0, CHAIN_SYNCING, "syncing…", "Chain: syncing… · block 0", CHAIN_TONE_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "peer " << c.peer << " line " << c.line << " empty " << c.empty);
        F.status = run_status(SYNC_CAUGHT_UP, c.in_progress, c.tip, c.peer, c.line);
        F.status.peers_empty = c.empty;
        model_tick(kNow);
        EXPECT_EQ(M.chain, c.chain);
        EXPECT_EQ(M.synced, c.chain == CHAIN_SYNCED);
        chain_view v;
        chain_view_of(&v);
        EXPECT_STREQ(v.word, c.word);
        EXPECT_STREQ(v.tray, c.tray);
        EXPECT_EQ(v.tone, c.tone);
    }
}

TEST_F(ModelTest, PendTraceLinesOnChangeOnly) {
    vt::StderrCapture cap;
    F.mine = {fake_row("alpha", 0)};
    F.listings = {fake_row("alpha", 1)};
    for (int i = 0; i < 70; i++) F.mine.push_back(fake_row(("zz" + std::to_string(100 + i)).c_str(), 0));
    model_tick(kNow);  // every name seen for the first time: silent
    EXPECT_EQ(cap.text().find("[pend]"), std::string::npos);
    F.pending["alpha"] = 2;
    F.buckets["alpha"] = 0x04;
    F.pending["zz169"] = 5;  // the 65th name and beyond are not remembered
    model_refresh_pending();
    std::string t = cap.text();
    EXPECT_NE(t.find("[pend] name alpha            0->2 buckets=0x04\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("[pend] list alpha"), std::string::npos);  // the listing row saw 2 already
    EXPECT_EQ(t.find("zz169"), std::string::npos);
    model_refresh_pending();
    EXPECT_EQ(cap.text(), t);  // no change, no line
    F.pending["alpha"] = 0;
    F.buckets["alpha"] = 0;
    model_refresh_pending();
    EXPECT_NE(cap.text().find("[pend] name alpha            2->0 buckets=0x00\n"), std::string::npos);
}

TEST(ModelDemo, FixturesAsTheScreensShowThem) {
    const int64_t now = 1790000000;
    F = ModelFakes{};
    model_init(1, now);
    EXPECT_EQ(M.demo, 1);
    EXPECT_EQ(M.wallet_ready, 1);
    EXPECT_EQ(M.balance, 1240100000);
    EXPECT_EQ(M.incoming, 0);
    EXPECT_STREQ(M.address, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL");
    // Kept as given, although the address fails Base58Check and 13 x rate is not the year rate.
    uint8_t ver, payload[64];
    size_t len;
    EXPECT_EQ(idx_b58check_decode(M.address, &ver, payload, sizeof payload, &len), 0);

    ASSERT_EQ(M.name_count, 5);
    EXPECT_EQ(M.names_capped, 0);
    EXPECT_STREQ(M.names[0].name, "korbs-list");
    EXPECT_EQ(M.names[0].state, MS_OWNED);
    // Dated from the demo's start, never in the past: 273 and 12 whole days left.
    EXPECT_EQ(M.names[0].lease_expiry, now + DEMO_KORBS_LEASE);
    EXPECT_EQ((M.names[0].lease_expiry - now) / 86400, 273);
    EXPECT_STREQ(M.names[1].name, "doge-p2p");
    EXPECT_EQ(M.names[1].state, MS_OWNED);
    EXPECT_EQ(M.names[1].lease_expiry, now + DEMO_DOGE_LEASE);
    EXPECT_EQ((M.names[1].lease_expiry - now) / 86400, 12);
    EXPECT_STREQ(M.names[2].name, "wow");
    EXPECT_EQ(M.names[2].state, MS_LISTED);
    EXPECT_EQ(M.names[2].list_price, 4000000000);
    EXPECT_EQ(M.names[2].list_end, now + 432000);
    EXPECT_EQ(M.names[2].lease_expiry, now + 11059200);
    EXPECT_STREQ(M.names[3].name, "rare-vexo");
    EXPECT_EQ(M.names[3].state, MS_RESERVED);
    EXPECT_EQ(M.names[3].expiry, now + 14820);
    EXPECT_EQ(M.names[3].lease_expiry, now + 17539200);
    EXPECT_STREQ(M.names[4].name, "moon");
    EXPECT_EQ(M.names[4].state, MS_OFFERED);
    EXPECT_STREQ(M.names[4].buyer_short, "Pk9wZa\xE2\x80\xA6" "4mQrT");
    EXPECT_EQ(M.names[4].offer_price, 12000000000);
    EXPECT_EQ(M.names[4].expiry, now + 6480);
    EXPECT_EQ(M.names[4].lease_expiry, now + 25920000);
    for (int i = 0; i < 5; i++) EXPECT_GT(M.names[i].value, 0);

    struct L {
        const char *name;
        int64_t price, end;
        int other, own;
        int64_t reserve;
    } want[] = {{"vexo", 120000000000, now + 187200, 0, 0, 0},
                {"gm", 42000000000, now + 21600, 0, 0, 0},
                {"based", 30000000000, now + 86400, 1, 0, now + 2400},
                {"wagmi", 7500000000, now + 432000, 0, 0, 0},
                {"wow", 4000000000, now + 432000, 0, 1, 0}};
    ASSERT_EQ(M.listing_count, 5);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(M.listings[i].name, want[i].name);
        EXPECT_EQ(M.listings[i].price, want[i].price);
        EXPECT_EQ(M.listings[i].window_end, want[i].end);
        EXPECT_EQ(M.listings[i].reserved_other, want[i].other);
        EXPECT_EQ(M.listings[i].reserved_mine, 0);
        EXPECT_EQ(M.listings[i].own, want[i].own);
        EXPECT_EQ(M.listings[i].reserve_expiry, want[i].reserve);
    }
    ASSERT_EQ(M.offer_count, 1);
    EXPECT_STREQ(M.offers[0].name, "lucky-number");
    EXPECT_EQ(M.offers[0].price, 8800000000);
    EXPECT_EQ(M.offers[0].expiry, now + 5220);
    EXPECT_EQ(M.tip, 4213882);
    EXPECT_EQ(M.rate28, 239230);
    EXPECT_EQ(M.rate_year, 3110000);
    EXPECT_NE(13 * M.rate28, M.rate_year);
    EXPECT_EQ(M.sync_started, 1);
    EXPECT_EQ(M.synced, 1);
    EXPECT_EQ(model_fee_k(), 100000);

    // In demo mode the tick only moves the clock and nothing reaches an engine.
    M.names[0].pending = 3;
    model_tick(now + 10);
    model_refresh_pending();
    EXPECT_EQ(M.now, now + 10);
    EXPECT_EQ(M.names[0].pending, 3);
    EXPECT_EQ(M.tip, 4213882);
    EXPECT_EQ(F.poll_calls + F.my_names_calls + F.listings_calls, 0);
}
