// The transaction builder against a chain db folded from synthetic blocks: every refusal
// word for word, the claim's commit sidecar, and the edge cases of bitmaps and deadlines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "builder_world.h"
#include "common/chain_reader.h"

using namespace bw;

namespace {

// Runs a table of wallet requests through swl_run as dry runs and compares each outcome with the
// table. For every case the test builds a new World, fills it with base, makes a default request
// of W for the case's kind, and lets setup change the request, the projection rows or the chain's
// time. A case with text in want must be refused with exactly that message; one with an empty want
// must yield a transaction. The helpers above the table fill in a name or place the tip near a
// deadline.
struct Case {
    const char *label;
    int kind;
    std::function<void(World &, wallet_request &)> setup;
    std::string want;  // empty: the dry run builds
};

// Fills the single-name field, which is apart from the names list that add_names fills. The copy
// in set_name is cut to the field and terminated, so the case for an over-long name writes the
// field with memset instead.
void named(wallet_request &r, const char *n) { set_name(r, n); }

// Moves the tip's median time past to `before` seconds ahead of a deadline of a row.
std::function<void(World &, wallet_request &)> near(const char *name, int64_t idx_name_row::*field,
                                                    int64_t before) {
    // Captures by value, because the returned function is kept in the static table and runs long
    // after near has returned. The member pointer chooses which deadline of the row is meant, so
    // one helper serves both offer_expiry and reserve_expiry.
    return [=](World &w, wallet_request &r) {
        set_name(r, name);
        // Read from the folded projection, not computed here, so the cases follow whatever expiry
        // the fold gave the name.
        int64_t deadline = w.row(name).*field;
        // jump_to only moves forward and refuses a target within 6 seconds of the chain's last
        // block time. With before at 0 the tip's median time equals the deadline, which the cases
        // expect to count as closed already; 1799 is refused as inside the 30-minute margin and
        // 1800 is accepted.
        ASSERT_TRUE(w.jump_to(deadline - before));
        // Confirms through a separate reader that the database holds the exact median time. The
        // margin cases differ by a single second, so a tip that was slightly off would test the
        // wrong side of the limit.
        ASSERT_EQ(db_tip_mtp(vt::Reader(w.db_path)), deadline - before);
    };
}

// Cases are grouped by operation. Several pin down which refusal is reported when more than one
// could apply: a SELL price of 3 koinu passes the first floor and then fails the 2.0 one. To add a
// case, change as little as possible from a request that builds, so that the expected message has
// one cause.
const std::vector<Case> &cases() {
    // The dust limit is 1,000,000 koinu. For a listing, 0.5% of the price must reach it:
    // 200,000,000 gives exactly 1,000,000, while 199,999,999 falls just short and slisted at
    // 190,000,000 gives 950,000. For a settle, the rest after two 0.5% legs must reach it: sexact
    // leaves 1,010,100 - 5,050 - 5,050 = 1,000,000 and builds, while scheap leaves 1,000,000 -
    // 5,000 - 5,000 = 990,000 and is refused.
    static const std::vector<Case> all = {
        // Checks before any op.
        {"fee below floor", OP_SEND, [](World &, wallet_request &r) { r.fee = 99999; r.amount = COIN; },
         "fee below the 0.001 relay floor"},
        {"unknown coin", OP_SEND, [](World &, wallet_request &r) { snprintf(r.key.coin, 16, "btc"); },
         "unknown coin 'btc'"},
        {"invalid key", OP_SEND, [](World &, wallet_request &r) { memset(r.key.seckey, 0, 32); },
         "the wallet's secret key is invalid"},
        {"name over 32 bytes", OP_CLAIM,
         [](World &, wallet_request &r) { memset(r.name, 'a', WREQ_NAME_CAP); r.amount = 13; },
         "name longer than the 32-byte protocol limit"},
        {"list name over 32 bytes", OP_RENEW,
         [](World &, wallet_request &r) {
             r.amount = 1;
             // A valid first entry, so the refusal has to come from looking at the second one and
             // has to quote that one.
             add_names(r, {"alpha"});
             // Fills the whole entry and leaves no terminator, which add_names could not do, as
             // its snprintf keeps room for one. The expected message holds exactly WREQ_NAME_CAP
             // letters, so the builder must stop reading at the end of the entry.
             memset(r.names[1], 'b', WREQ_NAME_CAP);
             // Set by hand, since the memset above bypasses the counting in add_names.
             r.name_count = 2;
         },
         "'" + std::string(WREQ_NAME_CAP, 'b') + "' is longer than the 32-byte protocol limit"},
        {"unknown op", 10, [](World &, wallet_request &) {}, "unknown wallet op"},
        // Send.
        {"send dust", OP_SEND, [](World &, wallet_request &r) { r.amount = 999999; },
         "amount below the 0.01 dust minimum"},
        {"send 0.01", OP_SEND, [](World &, wallet_request &r) { r.amount = 1000000; }, ""},
        // Claim.
        {"claim bad name", OP_CLAIM, [](World &, wallet_request &r) { named(r, "Alpha"); r.amount = 5; },
         "names are a-z 0-9 - and at most 32 bytes"},
        {"claim no rent", OP_CLAIM, [](World &, wallet_request &r) { named(r, "newname"); },
         "rent must be at least 1 koinu"},
        {"claim of a name owned now", OP_CLAIM,
         [](World &w, wallet_request &r) {
             named(r, "alpha");
             // A rent of at least 1 koinu is needed here, since a claim without rent has a refusal
             // of its own.
             r.amount = 13;
             // alpha was committed with salt 1: the commitment is in the chain db.
             std::ofstream(w.key_file + ".commits")
                 << "name=alpha salt=" << vt::to_hex(sim::salt_of(1), 32) << " commitment=x\n";
         },
         "'alpha' is owned right now — a claim would burn the rent for nothing"},
        // Renew.
        {"renew no rent", OP_RENEW, [](World &, wallet_request &) {}, "rent must be at least 1 koinu"},
        {"renew all", OP_RENEW, [](World &, wallet_request &r) { r.amount = 1; }, ""},
        {"renew listed name", OP_RENEW,
         [](World &, wallet_request &r) { r.amount = 1; add_names(r, {"wlisted"}); }, ""},
        {"renew not owned", OP_RENEW,
         [](World &, wallet_request &r) { r.amount = 1; add_names(r, {"alpha", "sowned"}); },
         "this wallet does not own 'sowned'"},
        {"renew unknown name", OP_RENEW,
         [](World &, wallet_request &r) { r.amount = 1; add_names(r, {"nosuch"}); },
         "'nosuch' is not in the names projection — sync first"},
        {"renew without sync height", OP_RENEW,
         [](World &w, wallet_request &r) {
             r.amount = 1;
             // alpha is owned by W and free to renew, so the missing height is the one thing left
             // to refuse.
             add_names(r, {"alpha"});
             // exec stamps the projection's check again after the change, so readers still accept
             // the rows and the refusal comes from the absent height, not from a stale stamp.
             w.exec("DELETE FROM meta WHERE k='height'");
         },
         "cannot build the name bitmap — sync first"},
        // Transfer.
        {"transfer listed", OP_TRANSFER,
         [](World &, wallet_request &r) { memcpy(r.dest, cfx::Key(S).h160, 20); add_names(r, {"wlisted"}); },
         "'wlisted' is movement-locked — only renew works right now"},
        {"transfer offered", OP_TRANSFER,
         [](World &, wallet_request &r) { memcpy(r.dest, cfx::Key(S).h160, 20); add_names(r, {"woffered"}); },
         "'woffered' is movement-locked — only renew works right now"},
        {"transfer all", OP_TRANSFER, [](World &, wallet_request &r) { memcpy(r.dest, cfx::Key(S).h160, 20); }, ""},
        // Sell.
        {"sell bad name", OP_SELL, [](World &, wallet_request &r) { named(r, "-a"); r.price = 3 * COIN; },
         "names are a-z 0-9 - and at most 32 bytes"},
        {"sell price 2", OP_SELL, [](World &, wallet_request &r) { named(r, "alpha"); r.price = 2; },
         "price below the 3-koinu SELL floor"},
        {"sell price -1", OP_SELL, [](World &, wallet_request &r) { named(r, "alpha"); r.price = -1; },
         "price below the 3-koinu SELL floor"},
        {"sell price 3", OP_SELL, [](World &, wallet_request &r) { named(r, "alpha"); r.price = 3; },
         "price below 2.0 — the 0.5% pay-leg would be dust; nobody (you included) could ever "
         "reserve or reclaim it"},
        {"sell window 17999", OP_SELL,
         [](World &, wallet_request &r) { named(r, "alpha"); r.price = 3 * COIN; r.window = 17999; },
         "a nonzero window must be at least 5 hours (18000 s)"},
        {"sell unknown", OP_SELL, [](World &, wallet_request &r) { named(r, "nosuch"); r.price = 3 * COIN; },
         "'nosuch' is not in the names projection — sync first"},
        {"sell not owned", OP_SELL, [](World &, wallet_request &r) { named(r, "sowned"); r.price = 3 * COIN; },
         "this wallet does not own 'sowned'"},
        {"sell listed", OP_SELL, [](World &, wallet_request &r) { named(r, "wlisted"); r.price = 3 * COIN; },
         "'wlisted' is movement-locked — only renew works right now"},
        {"sell under 2.0", OP_SELL, [](World &, wallet_request &r) { named(r, "alpha"); r.price = 199999999; },
         "price below 2.0 — the 0.5% pay-leg would be dust; nobody (you included) could ever "
         "reserve or reclaim it"},
        {"sell window past lease", OP_SELL,
         [](World &, wallet_request &r) { named(r, "bravo"); r.price = 2 * COIN; r.window = 28 * DAY; },
         "lease shorter than the window — renew first"},
        {"sell window 0", OP_SELL, [](World &, wallet_request &r) { named(r, "bravo"); r.price = 2 * COIN; }, ""},
        {"sell of a P2SH-owned name", OP_SELL,
         [](World &w, wallet_request &r) {
             named(r, "alpha");
             r.price = 2 * COIN;
             // The owner's hash stays that of W and just the type changes, so the builder must
             // compare both: the same 20 bytes under another address type are not this wallet's.
             w.exec("UPDATE names SET owner_type=1 WHERE name='alpha'");
         },
         "this wallet does not own 'alpha'"},
        // Release.
        {"release nothing", OP_RELEASE, [](World &, wallet_request &) {}, "1..408 names per batch"},
        {"release 409 names", OP_RELEASE,
         [](World &, wallet_request &r) {
             // Stops at the array's capacity, because add_names asserts on a full list. Repeating
             // alpha is enough, as the batch size is refused whatever the names are.
             for (int i = 0; i < 409 && i < WREQ_NAMES_MAX; i++) add_names(r, {"alpha"});
             // One above the limit of 408, and set directly so that the count is 409 whatever the
             // loop managed to add.
             r.name_count = 409;
         },
         "1..408 names per batch"},
        {"release listed", OP_RELEASE, [](World &, wallet_request &r) { add_names(r, {"alpha", "wlisted"}); },
         "'wlisted' is movement-locked — only renew works right now"},
        // Reserve.
        {"reserve owned name", OP_RESERVE, [](World &, wallet_request &r) { named(r, "sowned"); },
         "'sowned' is not an open listing"},
        {"reserve offered name", OP_RESERVE, [](World &, wallet_request &r) { named(r, "soffer"); },
         "'soffer' is not an open listing"},
        {"reserve reserved name", OP_RESERVE, [](World &, wallet_request &r) { named(r, "sresother"); },
         "someone already reserved this name — a second reserve loses its whole deposit"},
        {"reserve unknown", OP_RESERVE, [](World &, wallet_request &r) { named(r, "nosuch"); },
         "'nosuch' is not in the names projection — sync first"},
        {"reserve P2SH seller", OP_RESERVE,
         [](World &w, wallet_request &r) { named(r, "sbig"); w.exec("UPDATE names SET seller_type=1 WHERE name='sbig'"); },
         "seller is not P2PKH — this wallet only builds P2PKH pay-legs"},
        {"reserve 1.9 coin listing", OP_RESERVE, [](World &, wallet_request &r) { named(r, "slisted"); },
         "un-executable listing — its 0.5% pay-leg is below the 0.01 dust floor; it unlists when "
         "the window closes"},
        {"reserve window closed", OP_RESERVE, near("sbig", &idx_name_row::offer_expiry, 0),
         "the listing window closed — a late reserve forfeits its deposit"},
        {"reserve inside the margin", OP_RESERVE, near("sbig", &idx_name_row::offer_expiry, 1799),
         "the listing window closes in under 30 minutes — a reserve mined after it forfeits its "
         "deposit"},
        {"reserve at the margin", OP_RESERVE, near("sbig", &idx_name_row::offer_expiry, 1800), ""},
        // Settle.
        {"settle listed", OP_SETTLE, [](World &, wallet_request &r) { named(r, "sbig"); }, "'sbig' is not reserved"},
        {"settle of another reserver", OP_SETTLE, [](World &, wallet_request &r) { named(r, "sresother"); },
         "this wallet is not the reserver — a settle would pay the seller for nothing"},
        {"settle P2SH seller", OP_SETTLE,
         [](World &w, wallet_request &r) { named(r, "sreserved"); w.exec("UPDATE names SET seller_type=1 WHERE name='sreserved'"); },
         "seller is not P2PKH"},
        {"settle expired", OP_SETTLE, near("sreserved", &idx_name_row::reserve_expiry, 0),
         "the settle window expired — the deposit is forfeit"},
        {"settle inside the margin", OP_SETTLE, near("sreserved", &idx_name_row::reserve_expiry, 1000),
         "the settle window ends in under 30 minutes — a settle mined after it pays the seller for "
         "nothing"},
        {"settle corrupt legs", OP_SETTLE,
         [](World &w, wallet_request &r) { named(r, "sreserved"); w.exec("UPDATE names SET burn_leg=price WHERE name='sreserved'"); },
         "projection row looks corrupt (legs exceed price)"},
        {"settle dust remainder", OP_SETTLE, [](World &, wallet_request &r) { named(r, "scheap"); },
         "un-executable — the settle remainder is below the 0.01 dust floor"},
        {"settle remainder exactly 0.01", OP_SETTLE, [](World &, wallet_request &r) { named(r, "sexact"); }, ""},
        // Pay.
        {"pay listed", OP_PAY, [](World &, wallet_request &r) { named(r, "sbig"); },
         "'sbig' has no live directed offer"},
        {"pay another's offer", OP_PAY, [](World &, wallet_request &r) { named(r, "sofferb"); },
         "this offer is directed at a different wallet"},
        {"pay P2SH seller", OP_PAY,
         [](World &w, wallet_request &r) { named(r, "soffer"); w.exec("UPDATE names SET seller_type=1 WHERE name='soffer'"); },
         "seller is not P2PKH"},
        {"pay closed", OP_PAY, near("soffer", &idx_name_row::offer_expiry, 0), "the offer window closed"},
        {"pay inside the margin", OP_PAY, near("soffer", &idx_name_row::offer_expiry, 1),
         "the offer window closes in under 30 minutes — a payment mined after it buys nothing"},
        {"pay dust offer", OP_PAY, [](World &, wallet_request &r) { named(r, "scheapoffer"); },
         "un-executable offer — its price is below the 0.01 dust floor"},
        // Sell-to.
        {"sellto bad name", OP_SELLTO, [](World &, wallet_request &r) { named(r, "a-"); r.price = COIN; },
         "names are a-z 0-9 - and at most 32 bytes"},
        {"sellto price 0", OP_SELLTO,
         [](World &, wallet_request &r) { named(r, "alpha"); memcpy(r.dest, cfx::Key(S).h160, 20); },
         "price must be at least 1 koinu"},
        {"sellto dust price", OP_SELLTO,
         [](World &, wallet_request &r) { named(r, "alpha"); r.price = 999999; memcpy(r.dest, cfx::Key(S).h160, 20); },
         "price below the 0.01 dust floor — the buyer's payment output could never relay"},
        {"sellto self", OP_SELLTO,
         [](World &, wallet_request &r) { named(r, "alpha"); r.price = COIN; memcpy(r.dest, cfx::Key(W).h160, 20); },
         "that's this wallet's own address"},
        {"sellto not owned", OP_SELLTO,
         [](World &, wallet_request &r) { named(r, "sowned"); r.price = COIN; memcpy(r.dest, cfx::Key(S).h160, 20); },
         "this wallet does not own 'sowned'"},
        {"sellto listed", OP_SELLTO,
         [](World &, wallet_request &r) { named(r, "wlisted"); r.price = COIN; memcpy(r.dest, cfx::Key(S).h160, 20); },
         "'wlisted' is movement-locked — only renew works right now"},
        {"sellto short lease", OP_SELLTO,
         [](World &w, wallet_request &r) {
             // bravo has the shortest lease of W's names, 28 days against a year for the others,
             // so its end is the nearest to jump to.
             named(r, "bravo");
             r.price = COIN;
             // Directed at S, because an offer to W itself is refused for that reason instead.
             memcpy(r.dest, cfx::Key(S).h160, 20);
             // Leaves 14,399 seconds of lease, one short of four hours. The lease is still
             // running, so W remains the owner and the refusal is about its length, not about
             // ownership.
             ASSERT_TRUE(w.jump_to(w.row("bravo").lease_expiry - 14399));
         },
         "lease shorter than the offer window — renew first"},
    };
    // The table is static, so the reference and the strings and functions in it stay valid while
    // the test loops over it.
    return all;
}

}  // namespace

// Uses EXPECT in the loop, so one wrong message does not hide the results of the cases after it.
TEST(Builder, RefusalsWordForWord) {
    for (const Case &c : cases()) {
        // Adds the label to each failure printed in this pass, as all the cases share the same
        // lines below.
        SCOPED_TRACE(c.label);
        // A new directory, database and chain for each case: setups edit rows by hand and move
        // time forward, and neither can be undone for the next case.
        World w;
        base(w);
        // The request holds a pointer into w.db_path, so w has to outlive it; it does, being
        // declared first in the same pass.
        wallet_request r = request(w, c.kind);
        // Runs after the defaults are set, so a setup can override them, such as the fee, the coin
        // or the key.
        c.setup(w, r);
        // Not filled in here: the checks below rely on swl_run setting status, message and raw_len
        // when it refuses as well as when it builds.
        swl_result res;
        int ok = swl_run(&r, &res);
        const std::string &want = c.want;
        if (want.empty()) {
            EXPECT_EQ(ok, 1) << res.message;
            EXPECT_EQ(res.status, 0);
            // Shows that the request stayed a dry run, so a case that builds sends nothing to a
            // peer.
            EXPECT_EQ(res.dry_run, 1);
            EXPECT_GT(res.raw_len, 0);
        } else {
            EXPECT_EQ(ok, 0);
            // status runs opposite to the return value, like a process exit code: 0 goes with a
            // return of 1, and 1 with a return of 0.
            EXPECT_EQ(res.status, 1);
            // Made a std::string so that the text is compared, not the address of the buffer.
            EXPECT_EQ(std::string(res.message), want);
            // A refused request must not hand back transaction bytes that a caller could go on to
            // send.
            EXPECT_EQ(res.raw_len, 0);
        }
    }
}
