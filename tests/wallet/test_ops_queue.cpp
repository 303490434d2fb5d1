// The op queue's entry points, limits and reads, with fakes behind the signer, the worker
// kick, the fee and the model's tip.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "text/strings.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"
#include "wallet/wallet.h"

namespace {

// Drives the queue through its public calls and checks the slots, labels, costs and reads that
// come out. The fakes read the atomics below on each call, so a test changes the key, tip or
// bitmap budgets in mid-run by assigning to one of them. With no worker running, ops stay in the
// order they were queued and can be checked by position. Parked, in-flight and building entries
// are written straight into g_ops under its mutex, after which the public reads are made with the
// mutex free. The last test goes without the fixture and its fakes.
std::atomic<int> g_key{1};
std::atomic<int> g_kicks{0};
std::atomic<int64_t> g_tip{100}, g_act{50};
std::atomic<int> g_xfer_budget{51}, g_renew_budget{71};

int fake_ready() { return g_key.load(); }
// Counts and starts nothing: a real worker would take ops off the queue while the tests look at
// them by index.
void fake_kick() { g_kicks.fetch_add(1); }
int64_t fake_fee() { return 150000; }
// The second value is the activation height. Claims compare the tip with it, so a test moves g_tip
// around 50 to cross that boundary.
int fake_tip(int64_t *tip, int64_t *act) {
    *tip = g_tip.load();
    *act = g_act.load();
    return 1;
}
// Budgets are bytes of name bitmap, eight names to a byte: 71 bytes reach 568 names.
int fake_renew_budget() { return g_renew_budget.load(); }
int fake_xfer_budget() { return g_xfer_budget.load(); }

// The twenty bytes all differ, so a cut or shifted copy of the address fails the memcmp checks.
const uint8_t kDest[20] = {0xD0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const uint8_t kWallet[20] = {0xAA};

struct Queue : ::testing::Test {
    void SetUp() override {
        g_key = 1;
        g_kicks = 0;
        g_tip = 100;
        g_act = 50;
        g_xfer_budget = 51;
        g_renew_budget = 71;
        // A value inherited from the shell would queue ops with dry_run set and fail the check for
        // 0 in EntryPointsLabelsAndCosts.
        unsetenv("VEXONET_DRYRUN");
        ops_reset();
        ops_seams s{};
        s.signer_ready = fake_ready;
        s.kick = fake_kick;
        s.fee_k = fake_fee;
        s.model_tip = fake_tip;
        s.budget_renew = fake_renew_budget;
        s.budget_xfer = fake_xfer_budget;
        ops_set_seams(&s);
        // Needed even with a key at hand: a queue that has been reset but not initialised refuses
        // ops, as NoKeyRefusesEverything shows.
        ops_init("regtest", "/nonexistent/chain.db", "auto", kWallet);
    }
    void TearDown() override {
        ops_reset();
        ops_set_seams(nullptr);
    }
    // Copies the slot while the lock is held, so the caller can inspect it afterwards. The index
    // must be a filled position because the pointer is dereferenced unchecked, and the caller must
    // not already hold g_ops.mu, which is not recursive.
    static ops_slot queued(int i) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return *ops_q_at(i);
    }
    static int count() {
        op_status st;
        ops_status(&st);
        return st.queued_count;
    }
};

std::vector<std::array<char, WREQ_NAME_CAP>> name_list(int n) {
    std::vector<std::array<char, WREQ_NAME_CAP>> v((size_t)n);
    for (int i = 0; i < n; i++) std::snprintf(v[(size_t)i].data(), WREQ_NAME_CAP, "name%03d", i);
    return v;
}
// Views the vector's storage as the plain array of name buffers that the entry points take. The
// pointer is good for as long as the vector lives and is not resized; the non-const reference
// keeps a temporary from being passed.
const char (*as_names(std::vector<std::array<char, WREQ_NAME_CAP>> &v))[WREQ_NAME_CAP] {
    return reinterpret_cast<const char (*)[WREQ_NAME_CAP]>(v.data());
}

// Calls every entry point once with valid arguments; the number that queued.
int every_entry_point() {
    // Each call returns 1 or 0, so the sum counts acceptances. The claim uses a name not queued
    // before, since a repeated claim also returns 1 without queuing. Thirteen ops stay under the
    // limit of 16, so a full queue cannot lower the sum.
    auto one = name_list(1);
    auto two = name_list(2);
    int ok = 0;
    ok += ops_send(kDest, 100000000, 0);
    ok += ops_claim("alpha", 5000000);
    ok += ops_renew(7000000);
    ok += ops_renew_sel(as_names(two), 2, 7000000);
    ok += ops_transfer(kDest);
    ok += ops_transfer_sel(as_names(one), 1, kDest);
    ok += ops_sell("bravo", 300000000, 0);
    ok += ops_release_multi(as_names(two), 2);
    ok += ops_release("charlie");
    ok += ops_offer("delta", kDest, 250000000);
    ok += ops_reserve("echo");
    ok += ops_settle("foxtrot");
    ok += ops_payoffer("golf");
    return ok;
}

} // namespace

TEST_F(Queue, EntryPointsLabelsAndCosts) {
    ASSERT_EQ(every_entry_point(), 13);
    EXPECT_EQ(g_kicks.load(), 13);
    // Rows follow the call order in every_entry_point, since the index is also the queue position.
    // Cost is the fee plus what the op itself spends: the send is 100000000 + 150000 = 100150000,
    // while a sell or an offer costs the fee alone because its price is not paid by this wallet.
    struct Want {
        int kind;
        const char *label;
        int64_t cost;
    } want[13] = {
        {OP_SEND, "send", 100150000},
        {OP_CLAIM, "claim 'alpha'", 5150000},
        {OP_RENEW, "renew", 7150000},
        {OP_RENEW, "renew 2 names", 7150000},
        {OP_TRANSFER, "transfer all", 150000},
        {OP_TRANSFER, "transfer 'name000'", 150000},
        {OP_SELL, "list 'bravo'", 150000},
        {OP_RELEASE, "release 2 names", 150000},
        {OP_RELEASE, "release 'charlie'", 150000},
        {OP_SELLTO, "offer 'delta'", 150000},
        {OP_RESERVE, "reserve 'echo'", 150000},
        {OP_SETTLE, "settle 'foxtrot'", 150000},
        {OP_PAY, "buy 'golf'", 150000},
    };
    for (int i = 0; i < 13; i++) {
        ops_slot s = queued(i);
        EXPECT_EQ(s.req.kind, want[i].kind) << i;
        EXPECT_STREQ(s.label, want[i].label) << i;
        EXPECT_EQ(s.cost, want[i].cost) << i;
        EXPECT_EQ(s.req.fee, 150000) << i;
        EXPECT_EQ(s.retries, 0);
        EXPECT_EQ(s.req.dry_run, 0);
    }
    ops_slot send = queued(0);
    EXPECT_EQ(std::memcmp(send.req.dest, kDest, 20), 0);
    EXPECT_EQ(send.req.amount, 100000000);
    ops_slot sell = queued(6);
    EXPECT_EQ(sell.req.price, 300000000);
    EXPECT_STREQ(sell.req.name, "bravo");
    ops_slot rel = queued(7);
    EXPECT_EQ(rel.req.name_count, 2);
    EXPECT_STREQ(rel.req.names[1], "name001");
    ops_slot offer = queued(9);
    EXPECT_EQ(offer.req.price, 250000000);
    EXPECT_EQ(std::memcmp(offer.req.dest, kDest, 20), 0);
    // One send, one claim, two renews and nine ops that cost just the fee make up the thirteen.
    EXPECT_EQ(ops_balance_delta(), -(100150000 + 5150000 + 7150000 * 2 + 150000 * 9));
}

TEST_F(Queue, DryRunFlagFromTheEnvironment) {
    setenv("VEXONET_DRYRUN", "1", 1);
    ASSERT_EQ(ops_send(kDest, 100000000, 1), 1);
    // Cleared before the slot is read: the flag is stored in the request when the op is queued, so
    // a later change of the environment does not alter it.
    unsetenv("VEXONET_DRYRUN");
    ops_slot s = queued(0);
    EXPECT_EQ(s.req.dry_run, 1);
    EXPECT_EQ(s.req.no_change, 1);
}

TEST_F(Queue, NoKeyRefusesEverything) {
    g_key = 0;
    EXPECT_EQ(every_entry_point(), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(g_kicks.load(), 0);
    EXPECT_STREQ(ops_gate(), "wallet key unavailable — check the launch log");
    EXPECT_EQ(ops_available(), 0);

    // A key but no initialised queue (before boot, or in demo mode): the same.
    g_key = 1;
    // The key is back, so the refusals below come from the missing ops_init alone.
    ops_reset();
    EXPECT_EQ(every_entry_point(), 0);
    EXPECT_STREQ(ops_gate(), ui_str(STR_OPS_GATE_KEY));
    EXPECT_EQ(ops_available(), 0);
}

TEST_F(Queue, SeventeenthOpRefusedWithTheGateText) {
    EXPECT_EQ(ops_gate(), nullptr);
    EXPECT_EQ(ops_available(), 1);
    // Fills positions 0 to 15; the next op, of whatever kind, is the seventeenth.
    for (int i = 0; i < OPS_USER_MAX; i++) ASSERT_EQ(ops_send(kDest, 100000000 + i, 0), 1) << i;
    EXPECT_EQ(ops_send(kDest, 1, 0), 0);
    EXPECT_EQ(ops_reserve("late"), 0);
    EXPECT_STREQ(ops_gate(), "the op queue is full — wait for the next block");
    EXPECT_EQ(count(), 16);
    // Re-queued ops (the worker puts them back at the head) may fill all 40 slots.
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        // Adds 24 slots to the 16 user ops, which makes 40. After that both ends return null, so
        // code that puts an op back has to check the pointer.
        for (int i = 16; i < OPS_SLOTS; i++) ASSERT_NE(ops_q_push_front(), nullptr);
        EXPECT_EQ(ops_q_push_front(), nullptr);
        EXPECT_EQ(ops_q_push_back(), nullptr);
    }
    EXPECT_EQ(count(), 40);
}

TEST_F(Queue, NamesCapBoundsSelectiveOps) {
    // 51 bytes × 8 = 408 names for a transfer and 71 × 8 = 568 for a renew. The cap for a
    // selection follows the smaller transfer reach, even when the op is a renew.
    EXPECT_EQ(ops_names_cap(), 408);
    EXPECT_EQ(ops_reach_renew(), 568);
    EXPECT_EQ(ops_reach_transfer(), 408);
    auto names = name_list(409);
    // Both edges are refused: an empty selection, and 409 names, one above the cap. The list is
    // not trimmed to fit.
    EXPECT_EQ(ops_renew_sel(as_names(names), 0, 1000), 0);
    EXPECT_EQ(ops_renew_sel(as_names(names), 409, 1000), 0);
    EXPECT_EQ(ops_transfer_sel(as_names(names), 409, kDest), 0);
    EXPECT_EQ(ops_release_multi(as_names(names), 0), 0);
    EXPECT_EQ(ops_renew_sel(as_names(names), 408, 1000), 1);
    EXPECT_EQ(queued(0).req.name_count, 408);
    EXPECT_STREQ(queued(0).label, "renew 408 names");
    EXPECT_STREQ(queued(0).req.names[407], "name407");
    // A selection of one is labelled with the name in place of a count.
    EXPECT_EQ(ops_renew_sel(as_names(names), 1, 1000), 1);
    EXPECT_STREQ(queued(1).label, "renew 'name000'");

    // The cap follows the transfer bitmap budget: 50 bytes reach 400 names, more than 400 is
    // 408, and never below 1.
    g_xfer_budget = 50;
    EXPECT_EQ(ops_names_cap(), 400);
    EXPECT_EQ(ops_release_multi(as_names(names), 401), 0);
    EXPECT_EQ(ops_release_multi(as_names(names), 400), 1);
    g_xfer_budget = 60;
    EXPECT_EQ(ops_names_cap(), 408);
    // The reach is the bare budget, 60 × 8 = 480, and may exceed the cap, which stops at 408.
    EXPECT_EQ(ops_reach_transfer(), 480);
    g_xfer_budget = 0;
    EXPECT_EQ(ops_names_cap(), 1);
    // With a budget of 0 the cap is still 1, so two names are refused and a single one goes
    // through.
    EXPECT_EQ(ops_transfer_sel(as_names(names), 2, kDest), 0);
    EXPECT_EQ(ops_transfer_sel(as_names(names), 1, kDest), 1);

    // A name that is no name is refused, not cut into another one.
    g_xfer_budget = 51;
    std::vector<std::array<char, WREQ_NAME_CAP>> bad(2);
    std::snprintf(bad[0].data(), WREQ_NAME_CAP, "ok");
    std::memset(bad[1].data(), 'x', WREQ_NAME_CAP);  // 33 bytes, no terminator
    // The first name is valid, so this shows that one bad entry refuses the whole list.
    EXPECT_EQ(ops_release_multi(as_names(bad), 2), 0);
    // The other bytes are still 'x': a terminator in first place is enough to make the name empty.
    bad[1][0] = 0;  // empty
    EXPECT_EQ(ops_release_multi(as_names(bad), 2), 0);
    EXPECT_EQ(ops_sell("", 1, 0), 0);
    EXPECT_EQ(ops_sell(nullptr, 1, 0), 0);
    EXPECT_EQ(ops_sell("a23456789012345678901234567890123", 1, 0), 0);  // 33 bytes
    // 32 characters and the terminator exactly fill a 33-byte name buffer.
    EXPECT_EQ(ops_sell("a2345678901234567890123456789012", 1, 0), 1);   // 32 bytes
}

TEST_F(Queue, ClaimOfAQueuedOrParkedName) {
    ASSERT_EQ(ops_claim("alpha", 5000000), 1);
    EXPECT_EQ(ops_claim("alpha", 9000000), 1);  // covered: nothing more queued
    EXPECT_EQ(count(), 1);
    // The second claim returned 1 but its 9000000 was dropped: the queued op keeps its first rent
    // and the worker is not kicked again.
    EXPECT_EQ(queued(0).req.amount, 5000000);
    EXPECT_EQ(g_kicks.load(), 1);

    // A parked claim takes the new rent; its clock runs on from when a peer took the commit,
    // and nothing is queued.
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        // Slot 3 with the earlier ones free: a parked claim has to be found by name, wherever it
        // sits.
        ops_park_claim &p = g_ops.claims[3];
        p.active = 1;
        std::snprintf(p.name, sizeof p.name, "bravo");
        p.rent = 1000;
        p.first_seen = 1700000000;
        p.last_tip = 90;
    }
    EXPECT_EQ(ops_claim("bravo", 2222), 1);
    EXPECT_EQ(count(), 1);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        EXPECT_EQ(g_ops.claims[3].rent, 2222);
        EXPECT_EQ(g_ops.claims[3].first_seen, 1700000000);
    }
    // Below the activation height no claim is taken; in demo mode the tip is not asked.
    g_tip = 49;
    // The boundary is inclusive: with activation at 50, a tip of 49 refuses the claim and a tip of
    // 50 takes it.
    EXPECT_EQ(ops_claim("charlie", 1000), 0);
    g_tip = 50;
    EXPECT_EQ(ops_claim("charlie", 1000), 1);
    // These are alpha and charlie; bravo went to its parked entry and added nothing.
    EXPECT_EQ(count(), 2);
}

TEST_F(Queue, TransferOfEverythingMarksEveryName) {
    EXPECT_EQ(ops_name_pending("anything"), 0);
    ASSERT_EQ(ops_transfer(kDest), 1);
    // The request carries no name list, yet any name counts as being transferred, up to the
    // longest of 32 bytes. Bucket 4 stands for queued ops.
    for (const char *n : {"anything", "alpha", "a2345678901234567890123456789012"}) {
        EXPECT_EQ(ops_name_pending(n), PEND_TRANSFER) << n;
        EXPECT_EQ(ops_pending_buckets(n), 4) << n;
    }
}

TEST_F(Queue, PendingSearchOrderAndBuckets) {
    // Queued: a release of "a" and "b", a claim of "c", a renew-all, a send.
    char ab[2][WREQ_NAME_CAP] = {"a", "b"};
    ASSERT_EQ(ops_release_multi(ab, 2), 1);
    ASSERT_EQ(ops_claim("c", 1000), 1);
    ASSERT_EQ(ops_renew(1000), 1);
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    EXPECT_EQ(ops_name_pending("a"), PEND_RELEASE);
    EXPECT_EQ(ops_name_pending("c"), PEND_CLAIM);
    // Unlike a transfer of everything, a renew of everything leaves unlisted names unmarked.
    EXPECT_EQ(ops_name_pending("z"), PEND_NONE);  // a renew of every name lists none
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        // Parked: a claim of "p", a settle of "s" and of "a".
        g_ops.claims[0].active = 1;
        std::snprintf(g_ops.claims[0].name, WREQ_NAME_CAP, "p");
        g_ops.claims[0].rent = 700;
        g_ops.settles[2].active = 1;
        std::snprintf(g_ops.settles[2].name, WREQ_NAME_CAP, "s");
        g_ops.settles[5].active = 1;
        std::snprintf(g_ops.settles[5].name, WREQ_NAME_CAP, "a");
        // In flight: a renew of "a" and "p", and an offer of "s".
        ops_inflight &r = g_ops.inflight[0];
        std::memset(&r, 0, sizeof r);
        r.req.kind = OP_RENEW;
        r.req.name_count = 2;
        std::snprintf(r.req.names[0], WREQ_NAME_CAP, "a");
        std::snprintf(r.req.names[1], WREQ_NAME_CAP, "p");
        r.delta = -300;
        ops_inflight &o = g_ops.inflight[1];
        std::memset(&o, 0, sizeof o);
        o.req.kind = OP_SELLTO;
        std::snprintf(o.req.name, WREQ_NAME_CAP, "s");
        o.delta = -200;
        // The count is what makes the two entries visible to the reads, as the building flag does
        // for g_ops.built.
        g_ops.inflight_count = 2;
        // Being built: a sell of "a".
        std::memset(&g_ops.built, 0, sizeof g_ops.built);
        g_ops.built.req.kind = OP_SELL;
        std::snprintf(g_ops.built.req.name, WREQ_NAME_CAP, "a");
        g_ops.built.cost = 150000;
        g_ops.building = 1;
    }
    EXPECT_EQ(ops_name_pending("a"), PEND_SELL);      // the op being built first
    EXPECT_EQ(ops_name_pending("p"), PEND_RENEW);     // in flight before parked
    EXPECT_EQ(ops_name_pending("s"), PEND_OFFER);     // in flight before the parked settle
    EXPECT_EQ(ops_name_pending("b"), PEND_RELEASE);   // queued
    // Each place where a name occurs adds its bit: 1 being built, 2 in flight, 4 queued, 8 parked
    // claim, 16 parked settle. Here "a" is in the sell, the renew, the queued release and a
    // settle, so 1 + 2 + 4 + 16 = 23. Unlike ops_name_pending, this does not stop at the first
    // match.
    EXPECT_EQ(ops_pending_buckets("a"), 1 | 2 | 4 | 16);
    EXPECT_EQ(ops_pending_buckets("p"), 2 | 8);
    EXPECT_EQ(ops_pending_buckets("s"), 2 | 16);
    EXPECT_EQ(ops_pending_buckets("c"), 4);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        // Clearing the flag and the count hides the entries though their contents remain, which
        // uncovers the next places in the search order.
        g_ops.building = 0;
        g_ops.inflight_count = 0;
    }
    EXPECT_EQ(ops_name_pending("p"), PEND_CLAIM);
    EXPECT_EQ(ops_name_pending("s"), PEND_MARKET);
    // "a" is also in a parked settle, so this answer shows that queued ops are searched before
    // parked ones.
    EXPECT_EQ(ops_name_pending("a"), PEND_RELEASE);
}

TEST_F(Queue, BalanceDeltaAndClaimingNames) {
    ASSERT_EQ(ops_claim("queued", 4000000), 1);          // cost 4,150,000
    ASSERT_EQ(ops_send(kDest, 100000000, 0), 1);           // cost 100,150,000
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.inflight[0].delta = -100000;                // a send: fee gone
        g_ops.inflight[0].req.kind = OP_CLAIM;
        std::snprintf(g_ops.inflight[0].req.name, WREQ_NAME_CAP, "flying");
        g_ops.inflight[1].delta = -2150000;
        g_ops.inflight[1].req.kind = OP_CLAIM;
        // The same name is parked as well. Both amounts count in the balance, but the name must
        // come out once in the claiming list.
        std::snprintf(g_ops.inflight[1].req.name, WREQ_NAME_CAP, "parked");
        g_ops.inflight_count = 2;
        g_ops.claims[6].active = 1;
        std::snprintf(g_ops.claims[6].name, WREQ_NAME_CAP, "parked");
        g_ops.claims[6].rent = 2000000;
        g_ops.claims[7].active = 0;                       // a free slot counts nothing
        g_ops.claims[7].rent = 999;
        std::memset(&g_ops.built, 0, sizeof g_ops.built);
        g_ops.built.req.kind = OP_CLAIM;
        std::snprintf(g_ops.built.req.name, WREQ_NAME_CAP, "building");
        g_ops.built.cost = 3150000;
        g_ops.building = 1;
    }
    // The sum is -111700000. In-flight entries count by their delta, queued and building ones by
    // their full cost, and the parked claim by its rent of 2000000 with no fee added.
    EXPECT_EQ(ops_balance_delta(), -100000 - 2150000 - 4150000 - 100150000 - 2000000 - 3150000);
    char out[8][WREQ_NAME_CAP];
    int n = ops_claiming(out, 8);
    // Five claims stand in four places, but "parked" is both parked and in flight and is listed
    // once.
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(out[0], "parked");  // parked, queued, in flight, then the one being built
    EXPECT_STREQ(out[1], "queued");
    EXPECT_STREQ(out[2], "flying");
    EXPECT_STREQ(out[3], "building");
    // The second argument bounds what is written: two of the four names are returned and the rest
    // are left out.
    EXPECT_EQ(ops_claiming(out, 2), 2);

    op_status st;
    ops_status(&st);
    EXPECT_EQ(st.inflight_count, 2);
    // Stays 1 beside an inflight_count of 2, so it must not be read as the number of transactions
    // in flight.
    EXPECT_EQ(st.in_flight, 1);
    EXPECT_EQ(st.queued_count, 2);
    EXPECT_EQ(st.parked_claim, 1);
    EXPECT_EQ(st.parked_settle, 0);
}

TEST_F(Queue, AckReturnsAShownResultToIdle) {
    for (int state : {0, 1, 2, 3}) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            g_ops.status.state = state;
            std::snprintf(g_ops.status.label, OPS_LABEL, "send");
            std::snprintf(g_ops.hold, OPS_HOLD, "%s", ui_str(STR_OPS_HOLD_ANCHOR));
        }
        ops_ack();
        op_status st;
        ops_status(&st);
        // States 2 and 3 are finished results and drop to 0. Idle (0) and building (1) are left
        // alone, so an acknowledgement cannot hide a build that is still going on.
        EXPECT_EQ(st.state, state >= 2 ? 0 : state) << state;
        EXPECT_STREQ(st.label, "send");
        // The hold text outlives the acknowledgement, and so does the label: what is dropped is
        // the shown result, not the reason for waiting.
        EXPECT_STREQ(st.hold, ui_str(STR_OPS_HOLD_ANCHOR));
    }
}

TEST(QueueDefaults, WalletKeyAndCarrierBudgetsFromTheWallet) {
    // No fakes: the key comes from the wallet's signer, the budgets from the data-carrier size.
    ops_reset();
    ops_set_seams(nullptr);
    ops_init("regtest", "/nonexistent/chain.db", "auto", kWallet);
    ASSERT_EQ(signer_ready(), 0);  // no wallet booted in this process
    EXPECT_EQ(ops_available(), 0);
    EXPECT_STREQ(ops_gate(), ui_str(STR_OPS_GATE_KEY));
    EXPECT_EQ(ops_send(kDest, 100000000, 0), 0);

    EXPECT_EQ(swl_datacarriersize(), 83);
    // At a carrier size of 83 the payload is 80 bytes. A transfer uses 29 of them before its
    // bitmap and a renew uses 9, which leaves 51 and 71 bytes, the same budgets the fixture fakes.
    EXPECT_EQ(ops_names_cap(), 408);
    EXPECT_EQ(ops_reach_renew(), 568);
    EXPECT_EQ(ops_reach_transfer(), 408);
    swl_set_datacarriersize(40);  // 38-byte payloads: 9 bytes of transfer bitmap, 29 of renew
    // 38 - 29 = 9 bytes, so 72 names; the renew below has 38 - 9 = 29 bytes, so 232.
    EXPECT_EQ(ops_names_cap(), 72);
    EXPECT_EQ(ops_reach_renew(), 232);
    swl_set_datacarriersize(30);  // no transfer bitmap at all: the cap stays 1
    EXPECT_EQ(ops_names_cap(), 1);
    // The reach does fall to 0 while the cap holds at 1, so the two must not be used for each
    // other.
    EXPECT_EQ(ops_reach_transfer(), 0);
    // The size is a setting of the wallet layer, so it is put back for tests that run later in
    // this process.
    swl_set_datacarriersize(83);
    ops_reset();
}
