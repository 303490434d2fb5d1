// The builder's transactions folded into the next synthetic block change the name state as
// the registry's rules say; the claim's two steps with the commit sidecar; selective bitmaps
// and their anchor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "builder_world.h"
#include "common/chain_reader.h"
#include "statemachine/sm_rules.h"

using namespace bw;

namespace {

// The broadcaster seam: keeps what it is given and checks that the sidecar already holds
// the salt when a commit leaves.
struct Sent {
    int calls = 0;
    int answer = 1;
    std::vector<uint8_t> raw;
    std::string sidecar;       // file to read at broadcast time
    std::string sidecar_seen;  // its content then
};
Sent g_sent;

int capture(const wallet_coin_row *, const char *, idx_reader *, const uint8_t *raw, int len,
            const uint8_t *) {
    g_sent.calls++;
    g_sent.raw.assign(raw, raw + len);
    if (!g_sent.sidecar.empty()) {
        std::ifstream f(g_sent.sidecar);
        std::stringstream ss;
        ss << f.rdbuf();
        g_sent.sidecar_seen = ss.str();
    }
    return g_sent.answer;
}

struct BuilderFold : ::testing::Test {
    void SetUp() override {
        g_sent = Sent();
        swl_set_broadcaster(capture);
        swl_set_datacarriersize(83);
    }
    void TearDown() override {
        swl_set_broadcaster(nullptr);
        swl_set_entropy(nullptr);
        swl_set_datacarriersize(83);
    }
    // Runs a request for real (through the seam) and mines its transaction in a new block.
    static swl_result run_and_mine(World &w, wallet_request r) {
        r.dry_run = 0;
        swl_result res;
        int calls = g_sent.calls;
        EXPECT_EQ(swl_run(&r, &res), 1) << res.message;
        EXPECT_EQ(g_sent.calls, calls + 1);
        if (g_sent.calls == calls + 1) {
            w.c.add(60, {}, {tx_of(g_sent.raw.data(), (int)g_sent.raw.size())});
            EXPECT_TRUE(w.fold());
        }
        return res;
    }
};

int file_mode(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// A claim of the name by W with a rent of 13 koinu.
wallet_request claim_of(World &w, const char *name) {
    wallet_request r = request(w, OP_CLAIM);
    set_name(r, name);
    r.amount = 13;
    return r;
}

// The block time of the newest commitment in the chain db, 0 when none.
int64_t newest_commit_time(World &w) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(w.db, "SELECT max(commit_time) FROM commits", -1, &st, nullptr);
    const int64_t t = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return t;
}

}  // namespace

TEST_F(BuilderFold, ClaimCommitsWaitsThenClaims) {
    World w;
    base(w);
    std::string side = w.key_file + ".commits";
    g_sent.sidecar = side;
    wallet_request r = claim_of(w, "newname");

    // First run: a commit, one sidecar line on disk before the transaction left.
    r.dry_run = 0;
    swl_result res;
    ASSERT_EQ(swl_run(&r, &res), 1) << res.message;
    EXPECT_EQ(res.status, 2);
    ASSERT_EQ(g_sent.calls, 1);
    auto lines = lines_of(side);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(g_sent.sidecar_seen, lines[0] + "\n");
    EXPECT_EQ(file_mode(side), 0600);
    uint8_t salt[32];
    ASSERT_EQ(sidecar_find_salt(w.key_file.c_str(), "newname", salt), 1);
    EXPECT_EQ(lines[0].substr(0, 18), "name=newname salt=");
    EXPECT_EQ(lines[0].substr(18, 64), vt::to_hex(salt, 32));
    auto cs = carriers(g_sent.raw.data(), (int)g_sent.raw.size());
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].op, SM_OP_COMMIT);
    EXPECT_EQ(lines[0].substr(18 + 64), " commitment=" + vt::to_hex(cs[0].commitment, 32));
    std::vector<uint8_t> commit_raw = g_sent.raw;

    // Before the commit is mined: waiting, nothing sent.
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 3);
    EXPECT_EQ(g_sent.calls, 1);
    EXPECT_EQ(lines_of(side).size(), 1u);

    // Mined: the claim reveals the salt and burns the rent.
    w.c.add(60, {}, {tx_of(commit_raw.data(), (int)commit_raw.size())});
    ASSERT_TRUE(w.fold());
    swl_result cl = run_and_mine(w, r);
    EXPECT_EQ(cl.status, 0);
    cs = carriers(g_sent.raw.data(), (int)g_sent.raw.size());
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].op, SM_OP_CLAIM);
    EXPECT_EQ(cs[0].burn, 13);
    EXPECT_EQ(memcmp(cs[0].salt, salt, 32), 0);
    idx_name_row row = w.row("newname");
    EXPECT_EQ(memcmp(row.owner, cfx::Key(W).h160, 20), 0);
    EXPECT_EQ(row.owner_type, 0);
    EXPECT_GT(row.lease_expiry, (int64_t)w.c.time + 300 * (int64_t)DAY);

    // Owned now: a further claim is refused.
    ASSERT_EQ(swl_run(&r, &res), 0);
    EXPECT_STREQ(res.message, "'newname' is owned right now — a claim would burn the rent for nothing");
}

TEST_F(BuilderFold, StaleCommitmentCommitsAgainAndTheLaterSaltWins) {
    World w;
    base(w);
    std::string side = w.key_file + ".commits";
    wallet_request r = claim_of(w, "later");
    swl_result res = run_and_mine(w, r);
    ASSERT_EQ(res.status, 2);
    uint8_t first[32];
    ASSERT_EQ(sidecar_find_salt(w.key_file.c_str(), "later", first), 1);
    const int64_t commit_time = newest_commit_time(w);
    ASSERT_GT(commit_time, 0);
    // With more than the margin left the claim goes ahead (dry run: nothing written).
    r.dry_run = 1;
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(carriers(res.raw, res.raw_len)[0].op, SM_OP_CLAIM);
    // The tip block's time within 1,800 s of the commitment's end: commit afresh.
    w.c.add((uint32_t)(commit_time + SM_COMMIT_LIFE - SWL_FOLD_MARGIN + 1 - w.c.time));
    ASSERT_TRUE(w.fold());
    r.dry_run = 0;
    ASSERT_EQ(swl_run(&r, &res), 1) << res.message;
    EXPECT_EQ(res.status, 2);
    auto lines = lines_of(side);
    ASSERT_EQ(lines.size(), 2u);
    uint8_t second[32];
    ASSERT_EQ(sidecar_find_salt(w.key_file.c_str(), "later", second), 1);
    EXPECT_NE(memcmp(first, second, 32), 0);
    EXPECT_EQ(lines[1].substr(16, 64), vt::to_hex(second, 32));
}

TEST_F(BuilderFold, UnminedCommitWaitsUnlessRecommitAndDryRunWritesNothing) {
    World w;
    base(w);
    std::string side = w.key_file + ".commits";
    wallet_request r = claim_of(w, "pending");
    swl_result res;
    // Dry run of the first step: built, no sidecar line, nothing sent.
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.dry_run, 1);
    EXPECT_NE(access(side.c_str(), F_OK), 0);
    EXPECT_EQ(g_sent.calls, 0);
    r.dry_run = 0;
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 2);
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 3);
    r.recommit = 1;
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(lines_of(side).size(), 2u);
    EXPECT_EQ(g_sent.calls, 2);
}

TEST_F(BuilderFold, SidecarThatCannotBeWrittenStopsTheCommit) {
    World w;
    base(w);
    wallet_request r = claim_of(w, "nodisk");
    r.dry_run = 0;
    swl_result res;
    // A full disk: the write fails, nothing leaves.
    std::string side = w.key_file + ".commits";
    ASSERT_EQ(symlink("/dev/full", side.c_str()), 0);
    ASSERT_EQ(swl_run(&r, &res), 0);
    EXPECT_EQ(std::string(res.message), "cannot write the commit sidecar " + side);
    EXPECT_EQ(g_sent.calls, 0);
    // No such folder.
    std::string gone = w.dir.path + "/gone/wallet-regtest.key";
    snprintf(r.key.key_file_path, sizeof r.key.key_file_path, "%s", gone.c_str());
    ASSERT_EQ(swl_run(&r, &res), 0);
    EXPECT_EQ(std::string(res.message), "cannot write the commit sidecar " + gone + ".commits");
    EXPECT_EQ(g_sent.calls, 0);
}

TEST(BuilderSidecar, LastWholeLineOfTheNameWins) {
    vt::TempDir d;
    std::string key = d.path + "/wallet-vxo.key";
    std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    {
        std::ofstream f(key + ".commits");
        f << "name=alpha salt=" << a << " commitment=00\n";
        f << "name=alphabet salt=" << b << " commitment=00\n";  // another name
        f << "x" << std::string(600, 'y') << "name=alpha salt=" << b << "\n";  // inside a long line
        f << "name=alpha salt=" << std::string(63, 'c') << "\n";               // too short
        f << "name=alpha salt=" << std::string(62, 'c') << "zz\n";             // not hex
        f << "name=alpha salt=" << c << "\n";
        f << "name=beta salt=" << b;  // last line without a newline
    }
    uint8_t s[32];
    ASSERT_EQ(sidecar_find_salt(key.c_str(), "alpha", s), 1);
    EXPECT_EQ(vt::to_hex(s, 32), c);
    ASSERT_EQ(sidecar_find_salt(key.c_str(), "beta", s), 1);
    EXPECT_EQ(vt::to_hex(s, 32), b);
    EXPECT_EQ(sidecar_find_salt(key.c_str(), "alph", s), 0);
    EXPECT_EQ(sidecar_find_salt((d.path + "/none.key").c_str(), "alpha", s), 0);
}

TEST_F(BuilderFold, BroadcastResults) {
    World w;
    base(w);
    wallet_request r = request(w, OP_SEND);
    memcpy(r.dest, cfx::Key(B).h160, 20);
    r.amount = COIN;
    r.dry_run = 0;
    swl_result res;
    g_sent.answer = -1;
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.echo, -1);
    EXPECT_EQ(res.broadcast_failed, 0);
    g_sent.answer = 0;
    ASSERT_EQ(swl_run(&r, &res), 0);
    EXPECT_EQ(res.broadcast_failed, 1);
    EXPECT_STREQ(res.message, "broadcast failed — peer rejected the tx or is unreachable");
    // The send's outputs: the payment first, then the change.
    parsed_tx p;
    ASSERT_TRUE(idx_tx_parse(res.raw, (size_t)res.raw_len, &p));
    ASSERT_EQ(p.out_count, 2);
    EXPECT_EQ(p.out[0].value, COIN);
    EXPECT_EQ(res.change_index, 1);
    EXPECT_EQ(p.out[1].value, res.change);
    EXPECT_EQ(res.input_sum, COIN + 100000 + res.change);
    idx_tx_free(&p);
}

// Each op's transaction folded into the next block does what the registry's rules say.
TEST_F(BuilderFold, EveryOpFoldsAsBuilt) {
    World w;
    base(w);
    const cfx::Key kw(W), ks(S), kb(B);
    const uint8_t *wh = kw.h160, *sh = ks.h160, *bh = kb.h160;

    // Renew all: bravo (28 days) gains 28 days for each koinu.
    int64_t bravo = w.row("bravo").lease_expiry;
    {
        wallet_request r = request(w, OP_RENEW);
        r.amount = 2;
        run_and_mine(w, r);
        auto cs = carriers(g_sent.raw.data(), (int)g_sent.raw.size());
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].op, SM_OP_RENEW);
        EXPECT_EQ(cs[0].has_anchor, 0);
        EXPECT_GT(w.row("bravo").lease_expiry, bravo);
    }
    // Sell with the default window.
    {
        wallet_request r = request(w, OP_SELL);
        set_name(r, "bravo");
        r.price = 2 * COIN;
        int64_t t = db_tip_mtp(vt::Reader(w.db_path));  // the next block folds at this time
        run_and_mine(w, r);
        idx_name_row row = w.row("bravo");
        EXPECT_EQ(row.st, 1);
        EXPECT_EQ(row.price, 2 * COIN);
        EXPECT_EQ(row.offer_expiry, t + 18000);
        EXPECT_EQ(memcmp(row.seller, wh, 20), 0);
    }
    // Reserve S's listing: deposit burned and paid.
    {
        wallet_request r = request(w, OP_RESERVE);
        set_name(r, "sbig");
        run_and_mine(w, r);
        parsed_tx p;
        ASSERT_TRUE(idx_tx_parse(g_sent.raw.data(), g_sent.raw.size(), &p));
        EXPECT_EQ(p.out[0].value, 2500000);
        EXPECT_EQ(p.out[1].value, 2500000);
        idx_tx_free(&p);
        idx_name_row row = w.row("sbig");
        EXPECT_EQ(row.st, 3);
        EXPECT_EQ(memcmp(row.buyer, wh, 20), 0);
        EXPECT_EQ(row.burn_leg, 2500000);
    }
    // Settle: the remainder to the seller, the name to us.
    {
        wallet_request r = request(w, OP_SETTLE);
        set_name(r, "sbig");
        run_and_mine(w, r);
        idx_name_row row = w.row("sbig");
        EXPECT_EQ(row.st, 0);
        EXPECT_EQ(memcmp(row.owner, wh, 20), 0);
    }
    // Pay a directed offer.
    {
        wallet_request r = request(w, OP_PAY);
        set_name(r, "soffer");
        run_and_mine(w, r);
        idx_name_row row = w.row("soffer");
        EXPECT_EQ(row.st, 0);
        EXPECT_EQ(memcmp(row.owner, wh, 20), 0);
    }
    // Offer to one buyer.
    {
        wallet_request r = request(w, OP_SELLTO);
        set_name(r, "soffer");
        r.price = 4 * COIN;
        memcpy(r.dest, bh, 20);
        run_and_mine(w, r);
        idx_name_row row = w.row("soffer");
        EXPECT_EQ(row.st, 2);
        EXPECT_EQ(memcmp(row.buyer, bh, 20), 0);
        EXPECT_EQ(row.price, 4 * COIN);
    }
    // Transfer selected.
    {
        wallet_request r = request(w, OP_TRANSFER);
        memcpy(r.dest, sh, 20);
        add_names(r, {"sbig"});
        run_and_mine(w, r);
        EXPECT_EQ(memcmp(w.row("sbig").owner, sh, 20), 0);
        EXPECT_EQ(memcmp(w.row("alpha").owner, wh, 20), 0);
    }
    // Transfer all: every OWNED name moves, listed and offered ones stay.
    {
        wallet_request r = request(w, OP_TRANSFER);
        memcpy(r.dest, bh, 20);
        run_and_mine(w, r);
        EXPECT_EQ(memcmp(w.row("alpha").owner, bh, 20), 0);
        EXPECT_EQ(memcmp(w.row("wlisted").owner, wh, 20), 0);
        EXPECT_EQ(memcmp(w.row("soffer").owner, wh, 20), 0);  // offered to B, not moved
    }
    // B releases what it was given.
    {
        cfx::Hash fund{};
        fund[0] = 0xB0;
        idx_db_utxo_put(w.db, fund.data(), 0, bh, 5 * COIN, 1);
        wallet_request r = request(w, OP_RELEASE);
        memcpy(r.key.seckey, cfx::Key(B).sec, 32);
        add_names(r, {"alpha"});
        run_and_mine(w, r);
        EXPECT_FALSE(w.has("alpha"));
        EXPECT_TRUE(w.has("wlisted"));
    }
}

namespace {

std::string nname(int i) {
    char b[8];
    snprintf(b, sizeof b, "n%03d", i);
    return b;
}

// W funded and holding 570 names n000..n569 of 28 days each.
void many_names(World &w) {
    cfx::Hash prev{};
    prev[0] = 0xF1;
    std::vector<cfx::TxOut> outs;
    for (int i = 0; i < 4; i++) outs.push_back({10 * COIN, cfx::p2pkh(cfx::Key(W).h160)});
    w.c.add(60, {}, {cfx::spend(cfx::Key(S), prev, 0, outs)});
    std::vector<std::pair<uint32_t, std::string>> who;
    for (int i = 0; i < 570; i++) who.push_back({W, nname(i)});
    claim_names(w, who, std::vector<int64_t>(who.size(), 1));
    ASSERT_TRUE(w.fold());
}

std::vector<int> bits_of(const sm_carrier &c) {
    std::vector<int> out;
    for (uint64_t i = 0; i < (uint64_t)c.bitmap.len * 8; i++)
        if (c.bitmap.bit(i)) out.push_back((int)i);
    return out;
}

}  // namespace

TEST_F(BuilderFold, SelectiveBitmapsReachEveryAddressablePosition) {
    World w;
    many_names(w);
    const int64_t claimed_at = w.folded;  // W's mutation height

    // Positions 0, 7, 8 and 567 (the last the default renew bitmap reaches).
    wallet_request r = request(w, OP_RENEW);
    r.amount = 4;
    add_names(r, {nname(567), nname(0), nname(8), nname(7)});
    swl_result res;
    ASSERT_EQ(swl_run(&r, &res), 1) << res.message;
    auto cs = carriers(res.raw, res.raw_len);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].anchor, (uint64_t)claimed_at);  // the mutation height is above sync - 6
    EXPECT_EQ(cs[0].bitmap.len, 71u);
    EXPECT_EQ(bits_of(cs[0]), (std::vector<int>{0, 7, 8, 567}));
    std::vector<int64_t> before;
    for (int i = 0; i < 570; i++) before.push_back(w.row(nname(i)).lease_expiry);
    run_and_mine(w, r);
    for (int i = 0; i < 570; i++) {
        bool picked = i == 0 || i == 7 || i == 8 || i == 567;
        EXPECT_EQ(w.row(nname(i)).lease_expiry > before[(size_t)i], picked) << i;
    }

    // Past the last addressable bit.
    wallet_request past = request(w, OP_RENEW);
    past.amount = 1;
    add_names(past, {nname(1), nname(568)});
    ASSERT_EQ(swl_run(&past, &res), 0);
    EXPECT_STREQ(res.message, "'n568' is past bit 567 — this op's selective bitmap cannot address it");
    wallet_request xpast = request(w, OP_TRANSFER);
    memcpy(xpast.dest, cfx::Key(S).h160, 20);
    add_names(xpast, {nname(408)});
    ASSERT_EQ(swl_run(&xpast, &res), 0);
    EXPECT_STREQ(res.message, "'n408' is past bit 407 — this op's selective bitmap cannot address it");

    // The queue's names cap, not 64: 408 names build, 409 do not.
    wallet_request all = request(w, OP_TRANSFER);
    memcpy(all.dest, cfx::Key(S).h160, 20);
    for (int i = 0; i < 408; i++) add_names(all, {nname(i)});
    all.name_count = 409;  // one past what a request can hold
    ASSERT_EQ(swl_run(&all, &res), 0);
    EXPECT_STREQ(res.message, "1..408 names per batch");
    all.name_count = 408;
    ASSERT_EQ(swl_run(&all, &res), 1) << res.message;

    // 300 names move in one transfer; the names around them stay.
    wallet_request move = request(w, OP_TRANSFER);
    memcpy(move.dest, cfx::Key(S).h160, 20);
    for (int i = 100; i < 400; i++) add_names(move, {nname(i)});
    run_and_mine(w, move);
    const int64_t moved_at = w.folded;
    const cfx::Key kw(W), ks(S);
    for (int i = 95; i < 405; i++) {
        bool moved = i >= 100 && i < 400;
        EXPECT_EQ(memcmp(w.row(nname(i)).owner, moved ? ks.h160 : kw.h160, 20), 0) << i;
    }

    // Ten blocks on, the anchor is sync - 6; the positions are of the names W holds now.
    for (int i = 0; i < 10; i++) w.c.add(60);
    ASSERT_TRUE(w.fold());
    wallet_request rel = request(w, OP_RELEASE);
    add_names(rel, {nname(400), nname(99)});
    ASSERT_EQ(swl_run(&rel, &res), 1) << res.message;
    cs = carriers(res.raw, res.raw_len);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].anchor, (uint64_t)(w.folded - 6));
    EXPECT_GT(w.folded - 6, moved_at);
    EXPECT_EQ(bits_of(cs[0]), (std::vector<int>{99, 100}));
    run_and_mine(w, rel);
    EXPECT_FALSE(w.has(nname(99)));
    EXPECT_FALSE(w.has(nname(400)));
    EXPECT_TRUE(w.has(nname(98)));
    EXPECT_TRUE(w.has(nname(401)));
}

// A commit no peer took is sent again with the commitment its sidecar line already holds: no
// second line, and the claim then spends that salt.
TEST_F(BuilderFold, ACommitNoPeerTookGoesOutAgainWithItsOwnCommitment) {
    World w;
    base(w);
    std::string side = w.key_file + ".commits";
    wallet_request r = claim_of(w, "lateclaim");
    r.dry_run = 0;
    swl_result res;
    g_sent.answer = 0;  // the peer is down
    ASSERT_EQ(swl_run(&r, &res), 0);
    EXPECT_EQ(res.broadcast_failed, 1);
    EXPECT_EQ(res.commit_step, 1);
    ASSERT_EQ(lines_of(side).size(), 1u);
    const std::vector<uint8_t> first = g_sent.raw;
    // Without the flag the claim only waits for a commitment that never left.
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 3);
    EXPECT_EQ(g_sent.calls, 1);
    // The peer is back: the same commitment goes out.
    g_sent.answer = 1;
    r.resend = 1;
    ASSERT_EQ(swl_run(&r, &res), 1);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.commit_step, 1);
    EXPECT_EQ(lines_of(side).size(), 1u);
    parsed_tx a, b;
    ASSERT_TRUE(idx_tx_parse(first.data(), first.size(), &a));
    ASSERT_TRUE(idx_tx_parse(g_sent.raw.data(), g_sent.raw.size(), &b));
    ASSERT_EQ(a.out[0].script_len, b.out[0].script_len);
    EXPECT_EQ(memcmp(a.out[0].script, b.out[0].script, (size_t)a.out[0].script_len), 0);
    const std::string line = lines_of(side)[0];
    const std::string commitment = line.substr(line.find("commitment=") + 11);
    EXPECT_EQ(vt::to_hex(b.out[0].script + b.out[0].script_len - 32, 32), commitment);
    idx_tx_free(&a);
    idx_tx_free(&b);
    w.c.add(60, {}, {tx_of(g_sent.raw.data(), (int)g_sent.raw.size())});
    ASSERT_TRUE(w.fold());
    // Mined: the claim proper is built on that salt and folds.
    r.resend = 0;
    res = run_and_mine(w, r);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.commit_step, 0);
    ASSERT_TRUE(w.has("lateclaim"));
    EXPECT_EQ(memcmp(w.row("lateclaim").owner, cfx::Key(W).h160, 20), 0);
}

// What the wallet's own transaction pays back to it is not spent: the pay leg of a reserve of
// its own listing, and the seller's share of the settle that follows.
TEST_F(BuilderFold, OutputsBackToTheWalletAreCountedAsItsOwn) {
    World w;
    base(w);
    wallet_request send = request(w, OP_SEND);
    memcpy(send.dest, cfx::Key(W).h160, 20);
    send.amount = COIN;
    swl_result res;
    ASSERT_EQ(swl_run(&send, &res), 1);
    EXPECT_EQ(res.to_self, COIN);
    memcpy(send.dest, cfx::Key(B).h160, 20);
    ASSERT_EQ(swl_run(&send, &res), 1);
    EXPECT_EQ(res.to_self, 0);
    wallet_request rsv = request(w, OP_RESERVE);
    set_name(rsv, "wlisted");
    res = run_and_mine(w, rsv);
    ASSERT_EQ(res.status, 0) << res.message;
    EXPECT_EQ(res.to_self, 2500000);  // the pay leg of 5 coin
    wallet_request st = request(w, OP_SETTLE);
    set_name(st, "wlisted");
    ASSERT_EQ(swl_run(&st, &res), 1) << res.message;
    EXPECT_EQ(res.to_self, 5 * COIN - 2 * 2500000);
}

namespace {

// Spends every output of the wallet on another connection, as the sync thread would fold a
// block while a build runs.
sqlite3 *g_spender = nullptr;
int entropy_then_spend(uint8_t *buf, size_t len) {
    for (size_t i = 0; i < len; i++) buf[i] = (uint8_t)(0x5a + i);
    char *err = nullptr;
    int rc = sqlite3_exec(g_spender, "UPDATE utxos SET spent_height=999999 WHERE spent_height IS NULL",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "?");
    sqlite3_free(err);
    return 1;
}

}  // namespace

// One request reads through one reader and one snapshot: a block folded between the claim's
// checks and the choice of its coins does not change what the build saw.
TEST_F(BuilderFold, ARequestReadsOneSnapshot) {
    World w;
    base(w);
    wallet_request r = claim_of(w, "snap");
    ASSERT_EQ(run_and_mine(w, r).status, 2);
    const int64_t commit_time = newest_commit_time(w);
    ASSERT_GT(commit_time, 0);
    // The commitment goes stale: the claim's check reads the chain db, then commits afresh,
    // drawing a salt (where the coins are spent meanwhile) before it chooses its inputs.
    w.c.add((uint32_t)(commit_time + SM_COMMIT_LIFE - SWL_FOLD_MARGIN + 1 - w.c.time));
    ASSERT_TRUE(w.fold());
    g_spender = w.db;
    swl_set_entropy(entropy_then_spend);
    r.dry_run = 1;
    swl_result res;
    ASSERT_EQ(swl_run(&r, &res), 1) << res.message;
    EXPECT_EQ(res.status, 2);
    EXPECT_GE(res.input_count, 1);
    // The spend was there for every later request.
    swl_set_entropy(nullptr);
    wallet_request send = request(w, OP_SEND);
    send.amount = COIN;
    memcpy(send.dest, cfx::Key(S).h160, 20);
    ASSERT_EQ(swl_run(&send, &res), 0);
    EXPECT_NE(strstr(res.message, "insufficient spendable balance"), nullptr) << res.message;
    g_spender = nullptr;
}
