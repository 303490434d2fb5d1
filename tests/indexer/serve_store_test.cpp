/*
 * Exercises the serve store, a SQLite file of block headers, recent raw blocks and staged blocks,
 * through its C interface. Tests that need a store open an empty one in a temporary directory
 * through Store, load it mostly with put, and read it back by hash, height, locator or parent
 * hash. Hashes, headers and blocks are filler computed from a height, so an assertion can
 * recompute what it expects. The store takes a hash as given: none of these hashes is the digest
 * of its header.
 */
#include "common/test_util.h"
#include "indexer/serve_store.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Member order matters: path is built from dir, and s opens path. The destructor body closes the
// store before dir itself is destroyed.
struct Store {
    vt::TempDir dir;
    std::string path = dir.path + "/serve-regtest.db";
    serve_store *s = serve_store_open(path.c_str());
    ~Store() { serve_store_close(s); }
};

// The height fills the first 8 bytes and the tag the other 24, so equal heights with different
// tags give different hashes.
std::vector<uint8_t> hash_of(int64_t h, uint8_t tag = 0xA0) {
    std::vector<uint8_t> v(32, tag);
    memcpy(v.data(), &h, 8);
    return v;
}

// Only the low byte of the height is kept, so headers repeat every 256 heights (300 gives 44); the
// hash is what tells rows apart. Proof bytes extend the header past 80.
std::vector<uint8_t> header_of(int64_t h, size_t proof = 0) {
    std::vector<uint8_t> v(80 + proof, (uint8_t)h);
    return v;
}

// Raw bytes are h + 1 while header bytes are h, so a returned block can't be mistaken for its
// header. A failed ASSERT here leaves only this helper; the calling test runs on.
void put(serve_store *s, int64_t h, size_t proof = 0) {
    auto hash = hash_of(h);
    auto hdr = header_of(h, proof);
    std::vector<uint8_t> raw(100, (uint8_t)(h + 1));
    ASSERT_EQ(serve_store_put(s, h, hash.data(), hdr.data(), hdr.size(), raw.data(), raw.size(), h), 1);
}

}  // namespace

TEST(ServeStore, EmptyStoreAndNullHandle) {
    Store st;
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(serve_store_tip(st.s), -1);
    EXPECT_EQ(serve_store_win_floor(st.s), -1);
    EXPECT_EQ(serve_store_stage_pending(st.s), 0);
    uint8_t h[32] = {0};
    // A locator with no entries gives -1, the same answer as one whose entries are all unknown.
    EXPECT_EQ(serve_store_locate(st.s, &h, 0), -1);
    // A null handle reports nothing.
    EXPECT_EQ(serve_store_tip(nullptr), -1);
    EXPECT_EQ(serve_store_have(nullptr, h), 0);
    EXPECT_EQ(serve_store_stage_put(nullptr, h, h, h, 32, 1), 0);
    serve_store_close(nullptr);
    EXPECT_EQ(serve_store_open("/nonexistent-dir/x/serve.db"), nullptr);
}

TEST(ServeStore, PathBesideChainDb) {
    char p[64];
    ASSERT_EQ(serve_store_path("/a/b/vxo.db", "vxo", p, sizeof p), 1);
    EXPECT_STREQ(p, "/a/b/serve-vxo.db");
    // The directory comes from the chain db's path but the file name from the coin argument.
    ASSERT_EQ(serve_store_path("vxo.db", "doge", p, sizeof p), 1);
    EXPECT_STREQ(p, "serve-doge.db");
    // The full path needs 18 bytes with its terminator; a buffer of 10 is refused.
    EXPECT_EQ(serve_store_path("/a/b/vxo.db", "vxo", p, 10), 0);
}

TEST(ServeStore, WindowKeeps289Heights) {
    Store st;
    for (int64_t h = 0; h <= 300; h++) put(st.s, h);
    EXPECT_EQ(serve_store_tip(st.s), 300);
    EXPECT_EQ(serve_store_win_floor(st.s), 12);  // 300 - 288
    // A block whose height left the window is not served although its header is known.
    auto old = hash_of(11), kept = hash_of(12);
    uint8_t *raw = nullptr;
    size_t len = 0;
    EXPECT_EQ(serve_store_block(st.s, old.data(), &raw, &len), 0);
    EXPECT_EQ(serve_store_have(st.s, old.data()), 1);
    ASSERT_EQ(serve_store_block(st.s, kept.data(), &raw, &len), 1);
    EXPECT_EQ(len, 100u);
    // 13 is 12 + 1, the filler put wrote for height 12.
    EXPECT_EQ(raw[0], 13);
    // The caller owns the returned block and must free it.
    free(raw);
    uint8_t got[32];
    // Height 5 is below the window floor of 12, yet its hash is still found: only raw blocks leave
    // with the window.
    ASSERT_EQ(serve_store_hash_at(st.s, 5, got), 1);
    EXPECT_EQ(memcmp(got, hash_of(5).data(), 32), 0);
    EXPECT_EQ(serve_store_hash_at(st.s, 301, got), 0);
}

TEST(ServeStore, LocateHashesAndPrune) {
    Store st;
    for (int64_t h = 0; h < 10; h++) put(st.s, h);
    uint8_t loc[3][32];
    memcpy(loc[0], hash_of(99).data(), 32);  // unknown first
    memcpy(loc[1], hash_of(7).data(), 32);
    memcpy(loc[2], hash_of(3).data(), 32);
    // Entries are tried in order and the first known one wins: 99 is unknown, so 7 is returned
    // though 3 is known too.
    EXPECT_EQ(serve_store_locate(st.s, loc, 3), 7);
    EXPECT_EQ(serve_store_locate(st.s, loc, 1), -1);
    uint8_t out[5][32];
    // The start height is excluded: after 6 come 7, 8 and 9, so three of the five slots are
    // filled.
    ASSERT_EQ(serve_store_hashes_from(st.s, 6, out, 5), 3);
    EXPECT_EQ(memcmp(out[0], hash_of(7).data(), 32), 0);
    EXPECT_EQ(memcmp(out[2], hash_of(9).data(), 32), 0);
    serve_store_prune_above(st.s, 4);
    EXPECT_EQ(serve_store_tip(st.s), 4);
    // Pruning above 4 removed height 7, so the same locator now falls through to 3.
    EXPECT_EQ(serve_store_locate(st.s, loc, 3), 3);
    uint8_t *raw = nullptr;
    size_t len;
    EXPECT_EQ(serve_store_block(st.s, hash_of(7).data(), &raw, &len), 0);
}

TEST(ServeStore, HeadersCarryTheirProofAndTxCount) {
    Store st;
    put(st.s, 1);
    put(st.s, 2, 250);  // merged-mined: 80 bytes and a 250-byte proof
    put(st.s, 3);
    uint8_t buf[1024];
    int n = -1;
    // 159 bytes hold one plain entry (81 bytes) but not two.
    EXPECT_EQ(serve_store_headers_from(st.s, 0, buf, 159, 10, &n), 81u);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[80], 0);
    size_t used = serve_store_headers_from(st.s, 0, buf, sizeof buf, 10, &n);
    EXPECT_EQ(n, 3);
    // Each entry is header, proof and one count byte, so height 2 takes 80 + 250 + 1 = 331.
    ASSERT_EQ(used, 81u + 331u + 81u);
    EXPECT_EQ(buf[81], 2);             // second entry starts with its header
    EXPECT_EQ(buf[81 + 329], 2);       // proof kept whole
    EXPECT_EQ(buf[81 + 330], 0);       // then the transaction count
    // Here the entry limit of 2 ends the answer, not the buffer.
    EXPECT_EQ(serve_store_headers_from(st.s, 0, buf, sizeof buf, 2, &n), 81u + 331u);
    EXPECT_EQ(n, 2);
    // Short headers never reach the wire.
    auto hash = hash_of(4);
    uint8_t shorthdr[40] = {0};
    EXPECT_EQ(serve_store_put(st.s, 4, hash.data(), shorthdr, sizeof shorthdr, shorthdr, 40, 4), 0);
}

TEST(ServeStore, StageFirstCopyWinsAndTrims) {
    Store st;
    auto prev = hash_of(0, 0x11);
    std::vector<uint8_t> raw1(90, 1), raw2(90, 2);
    auto h1 = hash_of(1, 0x22);
    EXPECT_EQ(serve_store_stage_put(st.s, h1.data(), prev.data(), raw1.data(), raw1.size(), 1000), 1);
    EXPECT_EQ(serve_store_stage_put(st.s, h1.data(), prev.data(), raw2.data(), raw2.size(), 1001), 0);
    EXPECT_EQ(serve_store_stage_put(st.s, h1.data(), prev.data(), nullptr, 0, 1001), 0);
    uint8_t got[32];
    uint8_t *raw = nullptr;
    size_t len = 0;
    // Staged blocks are looked up by their parent's hash, which is how a chain is followed from
    // its tip.
    ASSERT_EQ(serve_store_stage_next(st.s, prev.data(), got, &raw, &len), 1);
    EXPECT_EQ(memcmp(got, h1.data(), 32), 0);
    EXPECT_EQ(raw[0], 1);  // the first copy stayed
    free(raw);
    // A staged block counts as known before its header is stored.
    EXPECT_EQ(serve_store_have(st.s, h1.data()), 1);
    EXPECT_EQ(serve_store_stage_pending(st.s), 1);
    // Once connected (header stored) it no longer counts as pending.
    ASSERT_EQ(serve_store_put(st.s, 1, h1.data(), raw1.data(), 80, raw1.data(), raw1.size(), 1), 1);
    EXPECT_EQ(serve_store_stage_pending(st.s), 0);
    serve_store_stage_del(st.s, h1.data());
    EXPECT_EQ(serve_store_stage_next(st.s, prev.data(), got, &raw, &len), 0);

    // 33 stagings keep the 32 newest; an hour-old row goes with the next staging.
    for (int i = 0; i < 33; i++) {
        // Separate tags keep block and parent hashes from colliding, and no two rows share a
        // parent.
        auto h = hash_of(100 + i, 0x33);
        auto p = hash_of(200 + i, 0x44);
        ASSERT_EQ(serve_store_stage_put(st.s, h.data(), p.data(), raw1.data(), raw1.size(), 2000 + i), 1);
    }
    EXPECT_EQ(serve_store_stage_pending(st.s), 32);
    // The 33rd staging pushed out the oldest row, staged at 2000.
    EXPECT_EQ(serve_store_have(st.s, hash_of(100, 0x33).data()), 0);
    EXPECT_EQ(serve_store_have(st.s, hash_of(101, 0x33).data()), 1);
    auto late = hash_of(500, 0x55);
    EXPECT_EQ(serve_store_stage_put(st.s, late.data(), prev.data(), raw1.data(), raw1.size(), 2001 + 3600), 1);
    // Rows at 2000 were already gone; at < 2001 none; so 2001.. stay (32 newest of them).
    EXPECT_EQ(serve_store_have(st.s, hash_of(101, 0x33).data()), 0);  // count trim
    EXPECT_EQ(serve_store_have(st.s, hash_of(102, 0x33).data()), 1);
    // The age cutoff is 5603 - 3600 = 2003. Rows 103 to 132 plus the two late ones make exactly
    // 32, so 103 also survives the count limit.
    EXPECT_EQ(serve_store_stage_put(st.s, hash_of(501, 0x55).data(), prev.data(), raw1.data(),
                                    raw1.size(), 2003 + 3600),
              1);
    // at < 2003 dropped by age: 102 (2002) goes, 103 (2003) stays.
    EXPECT_EQ(serve_store_have(st.s, hash_of(102, 0x33).data()), 0);
    EXPECT_EQ(serve_store_have(st.s, hash_of(103, 0x33).data()), 1);
}

TEST(ServeStore, SqliteClientReadsTheFile) {
    Store st;
    put(st.s, 7);
    put(st.s, 8);
    // The store is still open here: write-ahead logging lets a second process read the committed
    // rows meanwhile.
    auto r = vt::run_cmd({"sqlite3", st.path, "SELECT height, length(hash), length(hdr) FROM headers ORDER BY height; PRAGMA journal_mode;"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7|32|80\n8|32|80\nwal\n");
}
