// Zone store and admission over a fake owner oracle: every refusal and result code, the
// rate limit, CLEAR and floor, the per-name budget, owner changes, nodes that see the same
// ops in different orders, and the file as the sqlite3 shell reads it.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include "common/small_disk.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

// Members are built in the order written: the path needs the directory and the store needs the
// path. The destructor body closes the store before the members go, so the directory outlives the
// open database.
struct Store {
    vt::TempDir dir;
    std::string path = dir.path + "/dns-vxo.db";
    zs_state *st = zs_state_open(path.c_str());
    FakeChain chain;
    std::string reason;
    Store() { chain.owners["shop"] = key(0).h160; }
    ~Store() { zs_state_close(st); }
    int admit(const Bytes &op) {
        // The preset text shows whether admission wrote a reason: it survives when the buffer was
        // left alone.
        char err[128] = "untouched";
        int r = zs_state_admit(st, chain.oracle(), ZS_OP_MAX, ZS_SCOPE_DNS, op.data(), op.size(),
                               err, sizeof err);
        reason = err;
        return r;
    }
    // Turns each row into one string, its columns joined by a bar, with NULL spelled out and blobs
    // as x and hex. Tests can then compare whole rows with plain string equality.
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(zs_state_db(st), sql.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sql;
        // A failed prepare leaves s null and EXPECT does not end the function, so the loop has to
        // test it.
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::string r;
            for (int c = 0; c < sqlite3_column_count(s); c++) {
                if (c) r += "|";
                // NULL is handled first because sqlite3_column_text returns a null pointer for it,
                // and appending that to a string is undefined.
                if (sqlite3_column_type(s, c) == SQLITE_NULL) {
                    r += "NULL";
                } else if (sqlite3_column_type(s, c) == SQLITE_BLOB) {
                    // Hex keeps zero bytes visible, where a C string would end at the first one.
                    r += "x" + vt::to_hex((const uint8_t *)sqlite3_column_blob(s, c),
                                          (size_t)sqlite3_column_bytes(s, c));
                } else {
                    r += (const char *)sqlite3_column_text(s, c);
                }
            }
            out.push_back(r);
        }
        // A statement left open would keep the database busy when the store is closed. Finalizing
        // null does nothing.
        sqlite3_finalize(s);
        return out;
    }
    // Every column of both tables in a fixed order, so two stores compare equal only if their op
    // bytes, ids, floors and sums agree, and an empty result means neither table has a row.
    std::vector<std::string> all() {
        auto a = rows("SELECT * FROM st_rows ORDER BY name, key");
        auto b = rows("SELECT * FROM st_names ORDER BY name");
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    std::vector<std::string> keys(const std::string &name) {
        // Joining the blob key with text gives text, so a row reads as k@100.
        return rows("SELECT key || '@' || anchor FROM st_rows WHERE name='" + name +
                    "' ORDER BY key");
    }
};

// Works on its own copy of the op and replaces s, its last 32 bytes, with n - s. The signature
// stays valid as mathematics, so the low-S rule alone is left to refuse it.
Bytes with_high_s(Bytes op) {
    const char *order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    Bytes n = vt::from_hex(order);
    uint8_t *s = op.data() + op.size() - 32;
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        // s[i] is read here before the same byte is overwritten below.
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        s[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
    return op;
}

}  // namespace

TEST(ZsStore, OpenCreatesTheSchemaAndRefusesWithItsMessages) {
    Store s;
    ASSERT_NE(s.st, nullptr);
    EXPECT_EQ(s.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(zs_state_open("/nonexistent-dir/x/dns-vxo.db"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // The message is checked up to the colon, since what follows is SQLite's own text.
    EXPECT_NE(err.find("state: cannot open /nonexistent-dir/x/dns-vxo.db: "), std::string::npos)
        << err;
    // A file that is not a database fails at the schema.
    std::string junk = s.dir.path + "/junk.db";
    // SQLite opens a file without reading its header, so the failure shows at the first statement,
    // the one that creates the schema.
    FILE *f = fopen(junk.c_str(), "w");
    fputs("this is not an SQLite database, only some text that fills the header bytes....", f);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zs_state_open(junk.c_str()), nullptr);
    err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(err.rfind("state: schema: ", 0), 0u) << err;
    // A failed open returns null, and Store's destructor passes that on, so closing null has to be
    // harmless.
    zs_state_close(nullptr);
}

// Each case breaks one rule and expects the reason for that rule. Where an op breaks several, the
// expected text also fixes which check comes first.
TEST(ZsStore, RefusalsAndResultCodes) {
    Key owner = key(0), hot = key(1);
    Bytes good = put("shop", "k", "v", 100);
    Bytes bad_name = good;
    // The change spoils the signature as well and makes a name nobody owns, so this case shows
    // that the name rule is judged before both.
    bad_name[3] = 'S';  // the name's first byte, upper case
    OpSpec foreign;
    foreign.signer = 1;
    Bytes bad_sig = good;
    // s is the last 32 bytes and this byte is 40 from the end, so it belongs to r. The low-S rule
    // still passes and the signature check has to refuse the op.
    bad_sig[bad_sig.size() - 40] ^= 0x01;  // inside s, still low
    OpSpec narrow;
    narrow.signer = 1;
    narrow.cert_kind = 1;
    // Scope 0x01 lacks the bit 0x20 that admission asks for. The certificate is sound otherwise:
    // right owner, right delegate and far from expiry.
    narrow.cert = cert1("shop", owner, hot, 0x01, 5000);
    OpSpec expired = narrow;
    expired.cert = cert1("shop", owner, hot, ZS_SCOPE_DNS, 100);  // void from 100 on
    OpSpec wrong_owner_cert = narrow;
    // Properly signed, but by key 2, which does not own shop.
    wrong_owner_cert.cert = cert1("shop", key(2), hot, ZS_SCOPE_DNS, 5000);
    OpSpec ahead;
    // Just above the fake chain's tip. This gets -2 and not 0, because the verdict depends on the
    // tip: the same op can pass once the chain has grown.
    ahead.anchor = 1001;
    OpSpec other_hash;
    other_hash.hash = Bytes(32, 0x42);
    struct C {
        const char *what;
        Bytes op;
        int result;
        const char *reason;
    } cases[] = {
        {"garbage", Bytes{0xA1, 0x01, 0x00}, 0, "malformed op"},
        {"empty", Bytes{}, 0, "malformed op"},
        {"name rule", bad_name, 0, "invalid name (\xC2\xA7" "3.1)"},
        {"unowned", put("cafe", "k", "v", 100), 0, "name unowned"},
        {"not owner", op(foreign), 0, "signer is not the owner"},
        {"high s", with_high_s(good), 0, "high-S signature"},
        {"bad sig", bad_sig, 0, "signature invalid"},
        {"scope", op(narrow), 0, "cert lacks scope"},
        {"expired cert", op(expired), 0, "delegation cert invalid"},
        {"cert by another", op(wrong_owner_cert), 0, "delegation cert invalid"},
        {"ahead", op(ahead), -2, "anchor ahead of tip"},
        {"other chain", op(other_hash), 0, "anchor hash not on our chain"},
    };
    for (const C &c : cases) {
        // A new store for each case, so no earlier op can affect the result and an empty dump
        // means this op wrote nothing.
        Store s;
        EXPECT_EQ(s.admit(c.op), c.result) << c.what;
        EXPECT_EQ(s.reason, c.reason) << c.what;
        EXPECT_TRUE(s.all().empty()) << c.what;  // nothing written
    }
    // Admitted: the owner's key, and a delegate with a certificate; a duplicate is -1 with
    // no reason and no signature check.
    Store s;
    EXPECT_EQ(s.admit(good), 1);
    EXPECT_EQ(s.reason, "untouched");  // the buffer is written only with a reason
    // Both counters are compared with their values just before the duplicate, since earlier
    // admissions have already raised them.
    uint64_t checks = zs_verify_calls();
    int asked = s.chain.owner_calls;
    EXPECT_EQ(s.admit(good), -1);
    EXPECT_EQ(s.reason, "untouched");
    EXPECT_EQ(zs_verify_calls(), checks);
    // The owner is still looked up for a duplicate. A change of owner has to be noticed at any
    // admission, as it empties the zone.
    EXPECT_EQ(s.chain.owner_calls, asked + 1);
    OpSpec delegated = narrow;
    // 0x21 holds the bit 0x20 and one more, so the scope is tested by bit and not by equality.
    delegated.cert = cert1("shop", owner, hot, 0x21, 5000);
    delegated.key = bytes("d");
    delegated.anchor = 999;
    EXPECT_EQ(s.admit(op(delegated)), 1) << s.reason;
    // A height the chain cannot look up is not compared.
    s.chain.hashes[500] = Bytes();
    OpSpec unknown;
    unknown.key = bytes("u");
    unknown.anchor = 500;
    unknown.hash = Bytes(32, 0x55);
    EXPECT_EQ(s.admit(op(unknown)), 1) << s.reason;
    EXPECT_EQ(s.keys("shop"), (std::vector<std::string>{"d@999", "k@100", "u@500"}));
}

TEST(ZsStore, KeysRiseClearCutsAndFloorHolds) {
    Store s;
    Bytes a100 = put("shop", "k", "v", 100);
    ASSERT_EQ(s.admit(a100), 1);
    // The sum counts the whole op, not just its value.
    EXPECT_EQ(zs_state_sum(s.st, "shop"), (int64_t)a100.size());
    // The anchor must be strictly higher than the key's last one, so a key can change at most once
    // per block height. Equal and lower anchors get the same refusal.
    EXPECT_EQ(s.admit(put("shop", "k", "other", 100)), 0);
    EXPECT_EQ(s.reason, "anchor does not raise the key (rate limit)");
    EXPECT_EQ(s.admit(put("shop", "k", "older", 99)), 0);
    Bytes a101 = put("shop", "k", "longer value", 101);
    ASSERT_EQ(s.admit(a101), 1);
    // The new op replaces the old one in the sum and is not added to it.
    EXPECT_EQ(zs_state_sum(s.st, "shop"), (int64_t)a101.size());
    // With k at 101, these rows lie on both sides of the CLEAR at 200. It removes anchors strictly
    // below its own, so k and j go while m at 200 and n at 300 stay.
    ASSERT_EQ(s.admit(put("shop", "j", "v", 199)), 1);
    ASSERT_EQ(s.admit(put("shop", "m", "v", 200)), 1);
    Bytes m300 = put("shop", "n", "v", 300);
    ASSERT_EQ(s.admit(m300), 1);
    Bytes c200 = clear("shop", 200);
    ASSERT_EQ(s.admit(c200), 1) << s.reason;
    EXPECT_EQ(s.keys("shop"), (std::vector<std::string>{"m@200", "n@300"}));
    EXPECT_EQ(zs_state_floor(s.st, "shop"), 200u);
    Bytes m200 = put("shop", "m", "v", 200);
    // The CLEAR is kept with the name and its bytes count toward the name's sum like those of a
    // row.
    EXPECT_EQ(zs_state_sum(s.st, "shop"), (int64_t)(m200.size() + m300.size() + c200.size()));
    uint8_t *copy = nullptr;
    size_t len = 0;
    ASSERT_EQ(zs_state_clear_get(s.st, "shop", &copy, &len), 1);
    EXPECT_EQ(Bytes(copy, copy + len), c200);
    // The copy belongs to the caller and is released with free.
    free(copy);
    // With null outputs the call just tells whether a CLEAR is stored.
    EXPECT_EQ(zs_state_clear_get(s.st, "shop", nullptr, nullptr), 1);
    // A CLEAR has no row among the keys, yet its repeat is recognised by the id kept with the
    // name.
    EXPECT_EQ(s.admit(c200), -1);
    EXPECT_EQ(s.admit(put("shop", "x", "v", 199)), 0);
    EXPECT_EQ(s.reason, "anchor below floor");
    // A key may be anchored at the floor itself, while the CLEAR below is refused at the same
    // height: a CLEAR must be strictly above it.
    EXPECT_EQ(s.admit(put("shop", "x", "v", 200)), 1);
    Bytes other_clear = clear("shop", 200, 0);
    OpSpec c2;
    c2.kind = ZS_CLEAR;
    c2.key.clear();
    c2.value.clear();
    c2.anchor = 200;
    // Another signer and a certificate give this CLEAR a different id from the stored one, so it
    // is judged by the floor and not taken for a duplicate.
    c2.signer = 1;
    c2.cert_kind = 1;
    c2.cert = cert1("shop", key(0), key(1), ZS_SCOPE_DNS, 900);
    EXPECT_EQ(s.admit(op(c2)), 0);
    EXPECT_EQ(s.reason, "clear at or below floor");
    // A DEL stays as a row marking the key deleted; get and iterate see it.
    OpSpec d;
    d.kind = ZS_DEL;
    d.key = bytes("n");
    d.value.clear();
    d.anchor = 301;
    Bytes del = op(d);
    ASSERT_EQ(s.admit(del), 1);
    ASSERT_EQ(zs_state_get(s.st, "shop", (const uint8_t *)"n", 1, &copy, &len), 1);
    EXPECT_EQ(Bytes(copy, copy + len), del);
    free(copy);
    // An absent key gives 0, whereas the deleted n above gives 1 and its DEL op.
    EXPECT_EQ(zs_state_get(s.st, "shop", (const uint8_t *)"q", 1, nullptr, nullptr), 0);
    struct Walk {
        std::vector<std::string> seen;
    } w;
    // The lambda captures nothing so that it converts to a plain function pointer, and the result
    // list travels through the user pointer. An entry such as n2@301 is key n, kind 2 (DEL),
    // anchor 301.
    int n = zs_state_iter(
        s.st, "shop",
        [](void *u, const uint8_t *k, size_t kl, int kind, uint32_t anchor, const uint8_t *,
           size_t) {
            ((Walk *)u)->seen.push_back(std::string((const char *)k, kl) + std::to_string(kind) +
                                        "@" + std::to_string(anchor));
            return 1;
        },
        &w);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"m1@200", "n2@301", "x1@200"}));
    // Returning 0 stops the walk, and the row at which it stopped is not counted.
    int first = zs_state_iter(
        s.st, "shop", [](void *, const uint8_t *, size_t, int, uint32_t, const uint8_t *,
                         size_t) { return 0; },
        nullptr);
    EXPECT_EQ(first, 0);
}

TEST(ZsStore, PerNameBudget) {
    Store s;
    // 146 + value length bytes per op with a one-byte key: two of 4,096 fill the budget.
    Bytes a = put("shop", "a", std::string(3950, 'a'), 300);
    Bytes b = put("shop", "b", std::string(3950, 'b'), 300);
    // The budget is 8,192 bytes per name, so the arithmetic below depends on this exact size.
    ASSERT_EQ(a.size(), 4096u);
    ASSERT_EQ(s.admit(a), 1);
    ASSERT_EQ(s.admit(b), 1);
    EXPECT_EQ(zs_state_sum(s.st, "shop"), 8192);
    EXPECT_EQ(s.admit(put("shop", "c", "c", 301)), 0);
    EXPECT_EQ(s.reason, "per-name budget");
    // The name is full, yet this passes: the bytes of the row being replaced are given back before
    // the new ones are counted.
    EXPECT_EQ(s.admit(put("shop", "a", std::string(3950, 'A'), 301)), 1);  // same size
    EXPECT_EQ(s.admit(put("shop", "b", "short", 301)), 1);
    // The short op takes 144 + 5 = 149 bytes. Its value length fits one byte, which saves two of
    // the 146 that the large ops carry.
    EXPECT_EQ(zs_state_sum(s.st, "shop"), 4096 + 143 + 1 + 5);

    // A CLEAR refused for the budget leaves the rows below it in place.
    Store t;
    Bytes small = put("shop", "c", "c", 100);
    Bytes big1 = put("shop", "a", std::string(3950, 'a'), 300);
    // small is 145 bytes, so this op is 146 + 3,805 = 3,951, and 145 + 4,096 + 3,951 fills the
    // budget exactly.
    Bytes big2 = put("shop", "b", std::string(3950 - (int)small.size(), 'b'), 300);
    ASSERT_EQ(t.admit(small), 1);
    ASSERT_EQ(t.admit(big1), 1);
    ASSERT_EQ(t.admit(big2), 1);
    EXPECT_EQ(zs_state_sum(t.st, "shop"), 8192);
    OpSpec hot_clear;
    hot_clear.kind = ZS_CLEAR;
    hot_clear.key.clear();
    hot_clear.value.clear();
    hot_clear.anchor = 200;
    hot_clear.signer = 1;
    hot_clear.cert_kind = 1;
    hot_clear.cert = cert1("shop", key(0), key(1), ZS_SCOPE_DNS, 900);
    Bytes cl = op(hot_clear);
    // The case depends on this: removing c frees 145 bytes, and a CLEAR with a certificate needs
    // more than that.
    ASSERT_GT(cl.size(), small.size());
    EXPECT_EQ(t.admit(cl), 0);
    EXPECT_EQ(t.reason, "per-name budget");
    EXPECT_EQ(t.keys("shop"), (std::vector<std::string>{"a@300", "b@300", "c@100"}));
    EXPECT_EQ(zs_state_sum(t.st, "shop"), 8192);
    // The row removal, the floor and the stored CLEAR stand or fall together, so after the refusal
    // none of them has changed.
    EXPECT_EQ(zs_state_floor(t.st, "shop"), 0u);
    EXPECT_EQ(zs_state_clear_get(t.st, "shop", nullptr, nullptr), 0);
    // The owner's own CLEAR is smaller than the row it removes: it fits.
    Bytes owner_clear = clear("shop", 200);
    ASSERT_LE(owner_clear.size(), small.size());
    EXPECT_EQ(t.admit(owner_clear), 1) << t.reason;
    EXPECT_EQ(t.keys("shop"), (std::vector<std::string>{"a@300", "b@300"}));
}

// When the chain moves the name to a new owner, the old zone goes at the first admission,
// whatever that op's fate, and the name starts at the new ownership's first height.
TEST(ZsStore, OwnerChangeResetsAtTheOwnershipStart) {
    Store s;
    // The first owner's ops are admitted at an earlier tip, before the chain reports the transfer.
    s.chain.tip = 400;
    ASSERT_EQ(s.admit(put("shop", "k", "old", 300)), 1);
    ASSERT_EQ(s.admit(clear("shop", 350)), 1);
    s.chain.owners["shop"] = key(1).h160;
    // The height at which the new ownership begins. It becomes the name's floor, in place of the
    // 350 left by the old owner's CLEAR.
    s.chain.epochs["shop"] = 500;
    s.chain.tip = 1000;
    // Refused (anchored before the new ownership began), yet the old zone is gone.
    EXPECT_EQ(s.admit(put("shop", "k", "new", 450, 1)), 0);
    EXPECT_EQ(s.reason, "anchor below floor");
    // The names table is empty as well, so the old floor and the old CLEAR are gone too.
    EXPECT_TRUE(s.all().empty());
    // 500 equals the new floor: too low for a CLEAR, high enough for the PUT that follows.
    EXPECT_EQ(s.admit(clear("shop", 500, 1)), 0);
    EXPECT_EQ(s.reason, "clear at or below floor");
    ASSERT_EQ(s.admit(put("shop", "k", "new", 500, 1)), 1) << s.reason;
    EXPECT_EQ(zs_state_floor(s.st, "shop"), 500u);
    auto names = s.rows("SELECT hex(owner), floor FROM st_names");
    ASSERT_EQ(names.size(), 1u);
    std::string up = vt::FIXTURE_KEYS[1].h160;
    // SQLite's hex() writes capitals and the fixture is in lower case.
    std::transform(up.begin(), up.end(), up.begin(), ::toupper);
    EXPECT_EQ(names[0], up + "|500");
    // The same owner again, owning the name afresh from 800: a zone from before goes too.
    s.chain.epochs["shop"] = 800;
    EXPECT_EQ(s.admit(put("shop", "j", "v", 900, 1)), 1);
    EXPECT_EQ(s.keys("shop"), std::vector<std::string>{"j@900"});
    EXPECT_EQ(zs_state_floor(s.st, "shop"), 800u);
    // Without a history (epoch 0) a change of owner starts the name at 0.
    s.chain.owners["shop"] = key(2).h160;
    s.chain.epochs.erase("shop");
    // Anchor 10 is far below the former floor of 800, so it can pass only because the owner hash
    // differs and the name was reset.
    EXPECT_EQ(s.admit(put("shop", "k", "v", 10, 2)), 1);
    EXPECT_EQ(s.keys("shop"), std::vector<std::string>{"k@10"});
    EXPECT_EQ(zs_state_floor(s.st, "shop"), 0u);
}

// Two nodes with the same ops and the same chain end with the same state, whichever order
// they saw the ops in, at whatever tip, and whether or not one held an earlier owner's zone.
TEST(ZsStore, NodesAgreeWhateverTheOrder) {
    // Store a begins with rows from an earlier owner and b with none. The reset at the first later
    // admission has to remove that difference.
    Store a, b;
    a.chain.tip = 400;
    ASSERT_EQ(a.admit(put("shop", "k", "old owner", 300)), 1);
    ASSERT_EQ(a.admit(put("shop", "z", "old owner", 310)), 1);
    for (Store *s : {&a, &b}) {
        s->chain.owners["shop"] = key(1).h160;
        s->chain.epochs["shop"] = 500;
        s->chain.owners["cafe"] = key(2).h160;
        s->chain.epochs["cafe"] = 20;
    }
    // The tips differ but both lie above every anchor in the list, so no op is refused for being
    // ahead on one node alone.
    a.chain.tip = 1000;
    b.chain.tip = 1300;
    OpSpec hot;
    hot.name = "cafe";
    hot.signer = 3;
    hot.cert_kind = 1;
    hot.cert = cert1("cafe", key(2), key(3), ZS_SCOPE_DNS, 2000);
    hot.key = bytes("www");
    hot.value = bytes("1.2.3.4");
    hot.anchor = 700;
    Bytes hot700 = op(hot);
    // The same delegate and certificate write www twice, at 700 and 900. Whichever arrives first,
    // 900 must remain.
    hot.anchor = 900;
    hot.value = bytes("5.6.7.8");
    Bytes hot900 = op(hot);
    std::vector<Bytes> ops = {
        put("shop", "k", "one", 450, 1),  // before the ownership: refused on both
        put("shop", "k", "two", 600, 1),   clear("shop", 700, 1),
        put("shop", "b", "three", 800, 1), put("shop", "k", "four", 900, 1),
        put("shop", "a", "five", 500, 1),  clear("shop", 650, 1),
        hot700,                            hot900,
        clear("cafe", 20, 2),              put("cafe", "m", "x", 30, 2),
    };
    // Results are ignored because they depend on the order: the CLEAR at 650 is refused on a,
    // which has already seen 700, and admitted on b, which sees it first.
    for (const Bytes &o : ops) a.admit(o);
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) b.admit(*it);
    auto sa = a.all(), sb = b.all();
    EXPECT_EQ(sa, sb);
    // The CLEAR at 700 wins on both nodes: a at 500 and k at 600 fall below it, while b at 800 and
    // k at 900 stay.
    EXPECT_EQ(a.keys("shop"), (std::vector<std::string>{"b@800", "k@900"}));
    EXPECT_EQ(zs_state_floor(a.st, "shop"), 700u);
}

TEST(ZsStore, NamesWalkAndDrop) {
    Store s;
    s.chain.owners["cafe"] = key(0).h160;
    s.chain.owners["ab"] = key(0).h160;
    // Admitted out of alphabetical order, so the sorted result below comes from the walk itself.
    for (const char *n : {"shop", "cafe", "ab"}) ASSERT_EQ(s.admit(put(n, "k", "v", 10)), 1);
    std::vector<std::string> names;
    EXPECT_EQ(zs_state_names(
                  s.st,
                  [](void *u, const char *n) {
                      ((std::vector<std::string> *)u)->push_back(n);
                      return 1;
                  },
                  &names),
              3);
    EXPECT_EQ(names, (std::vector<std::string>{"ab", "cafe", "shop"}));
    // Success is 0 here, unlike the lookups that return 1. The name must leave both tables, or its
    // old sum and floor would bind later ops.
    EXPECT_EQ(zs_state_drop_name(s.st, "cafe"), 0);
    EXPECT_EQ(s.rows("SELECT name FROM st_rows ORDER BY name"),
              (std::vector<std::string>{"ab", "shop"}));
    EXPECT_EQ(s.rows("SELECT name FROM st_names ORDER BY name"),
              (std::vector<std::string>{"ab", "shop"}));
    EXPECT_EQ(zs_state_sum(s.st, "cafe"), 0);
    EXPECT_EQ(zs_state_floor(s.st, "nothing"), 0u);
}

// The written file as the sqlite3 shell sees it.
TEST(ZsStore, SqliteShellReadsTheStore) {
    if (access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 shell absent";
    Store s;
    ASSERT_EQ(s.admit(put("shop", "k", "v", 10)), 1);
    ASSERT_EQ(s.admit(put("shop", "\x01", "binary key", 11)), 1);
    // k is anchored at 10, the CLEAR's own height, so both rows stay and the name gains a stored
    // CLEAR to look at.
    ASSERT_EQ(s.admit(clear("shop", 10)), 1);
    std::string p = s.path;
    // Runs the shell as a separate process while the store is still open, so it has to see
    // committed data through the write-ahead log.
    auto sh = [&](const std::string &sql) {
        vt::RunResult r = vt::run_cmd({"/usr/bin/sqlite3", p, sql}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // SQLite keeps the text of each CREATE statement as written, so even a change of spacing in
    // the schema shows up here.
    EXPECT_EQ(sh(".schema"),
              "CREATE TABLE st_rows(  name TEXT NOT NULL, key BLOB NOT NULL, op INTEGER, anchor "
              "INTEGER,  op_id BLOB, blob BLOB, PRIMARY KEY(name, key));\n"
              "CREATE TABLE st_names(  name TEXT PRIMARY KEY, owner BLOB, floor INTEGER, "
              "sum_bytes INTEGER,  clear_id BLOB, clear_blob BLOB);\n");
    EXPECT_EQ(sh("PRAGMA journal_mode"), "wal\n");
    // SQLite stores the type with each value, not with the column. A key bound as text would stay
    // text and would not equal the same bytes as a blob. One output line means all rows agree.
    EXPECT_EQ(sh("SELECT DISTINCT typeof(name), typeof(key), typeof(op_id), typeof(blob) FROM "
                 "st_rows"),
              "text|blob|blob|blob\n");
    EXPECT_EQ(sh("SELECT typeof(owner), typeof(clear_id), typeof(clear_blob) FROM st_names"),
              "blob|blob|blob\n");
    // Recomputes the running sum from the stored bytes, the CLEAR included. A result of 1 means
    // the two are equal.
    EXPECT_EQ(sh("SELECT sum_bytes = (SELECT SUM(length(blob)) FROM st_rows WHERE name='shop') + "
                 "length(clear_blob) FROM st_names WHERE name='shop'"),
              "1\n");
    EXPECT_EQ(sh("SELECT hex(key) FROM st_rows ORDER BY key"), "01\n6B\n");
}

// Ops and certificates written by python3-ecdsa are admitted: owner-signed, hot-key with a
// kind 1 certificate, and a delegate of a 2-of-3 multisig owner.
TEST(ZsStore, AdmitsTheIndependentSignersOps) {
    std::string why = py_signer_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    Store s;
    // All anchors below lie under this tip, and the certificates run until 6000.
    s.chain.tip = 5000;
    s.chain.owners["multi"] = vt::from_hex(vt::FIXTURE_P2SH_2OF3);
    Key owner = key(0), hot = key(1);
    std::string sec0 = vt::to_hex(owner.sec), sec1 = vt::to_hex(hot.sec);
    std::string c1 = vt::to_hex(py_sign({"cert", "shop", sec0, vt::to_hex(hot.pub), "32", "6000"}));
    // Key and value are given in hex, 6b31 being k1, and a dash stands for an absent field or
    // certificate.
    auto opx = [&](int kind, const std::string &name, const std::string &k, const std::string &v,
                   uint32_t anchor, const std::string &sec, int ck, const std::string &cert) {
        return py_sign({"op", std::to_string(kind), name, k, v, std::to_string(anchor),
                        vt::to_hex(test_hash(anchor)), sec, std::to_string(ck), cert});
    };
    struct C {
        Bytes op;
        int result;
    } cases[] = {
        {opx(1, "shop", "6b31", "76", 4321, sec0, 0, "-"), 1},
        {opx(1, "shop", "6b32", "7676", 4321, sec1, 1, c1), 1},
        {opx(2, "shop", "6b31", "-", 4322, sec0, 0, "-"), 1},
        {opx(2, "shop", "6b32", "-", 4322, sec1, 1, c1), 1},
        {opx(3, "shop", "-", "-", 4323, sec1, 1, c1), 1},
        {opx(3, "shop", "-", "-", 4324, sec0, 0, "-"), 1},
        {opx(1, "shop", "6b31", "76", 4325, sec1, 0, "-"), 0},  // hot key without certificate
    };
    // The cases share one store and run in order, so each anchor must rise past what came before:
    // the DELs at 4322 pass the PUTs at 4321, and the second CLEAR passes the first.
    for (const C &c : cases) EXPECT_EQ(s.admit(c.op), c.result) << s.reason;
    EXPECT_EQ(zs_state_floor(s.st, "shop"), 4324u);
    // Keys 0 and 2 in the order they have in the script, two signatures as it demands.
    std::string ms = std::string(vt::FIXTURE_KEYS[0].secret) + "," + vt::FIXTURE_KEYS[2].secret;
    std::string c2 = vt::to_hex(py_sign({"cert2", "multi", vt::FIXTURE_REDEEM_2OF3,
                                         vt::FIXTURE_KEYS[3].pubkey, "32", "6000", ms}));
    std::string sec3 = vt::FIXTURE_KEYS[3].secret;
    EXPECT_EQ(s.admit(opx(1, "multi", "6b", "76", 4400, sec3, 2, c2)), 1) << s.reason;
    // c1 is a single-key certificate made for shop, so it cannot speak for a name owned by a
    // script hash.
    EXPECT_EQ(s.admit(opx(1, "multi", "6b", "76", 4401, sec3, 1, c1)), 0);  // wrong kind
}

// A store on a disk that fills: the write is refused as a full disk, nothing half-written
// stays, and with room again the same op is admitted.
TEST(ZsStore, AFullDiskRefusesTheWriteAndSaysSo) {
    VT_SMALL_DISK(disk, 1024 * 1024);
    FakeChain chain;
    chain.owners["shop"] = key(0).h160;
    zs_state *st = zs_state_open((disk.path + "/dns-vxo.db").c_str());
    ASSERT_NE(st, nullptr);
    // The same call as Store::admit, written out here because this store has to live on the small
    // disk and not in a temporary directory.
    auto admit = [&](const Bytes &o, std::string *why) {
        char err[128] = "";
        int r = zs_state_admit(st, chain.oracle(), ZS_OP_MAX, ZS_SCOPE_DNS, o.data(), o.size(), err, sizeof err);
        *why = err;
        return r;
    };
    std::string why;
    ASSERT_EQ(admit(put("shop", "a", "1", 300), &why), 1) << why;
    disk.fill(0);
    // At 4,096 bytes the op needs new space in the database, and the filled disk has none to give.
    Bytes big = put("shop", "b", std::string(3950, 'b'), 300);
    EXPECT_EQ(admit(big, &why), 0);
    EXPECT_EQ(why, "state write failed: disk full");
    // The result is 0 as for any refused op, so the reason and this flag are what tell a full disk
    // from a bad op.
    EXPECT_EQ(zs_state_full(st), 1);
    // The first op alone still counts, so the failed write was rolled back as a whole.
    EXPECT_EQ(zs_state_sum(st, "shop"), (int64_t)put("shop", "a", "1", 300).size());
    ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
    // 1 and not -1: the failed attempt left no trace that would make the retry a duplicate. The
    // successful write also clears the flag.
    EXPECT_EQ(admit(big, &why), 1) << why;
    EXPECT_EQ(zs_state_full(st), 0);
    zs_state_close(st);
}
