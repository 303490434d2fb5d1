// Chain codecs against real Dogecoin blocks and hand-made edge cases.
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/codec.h"

namespace {

using bytes = std::vector<uint8_t>;

// Gives the hash as 64 hex digits, last byte first, which is the form the expected ids in the
// tables use. The buffer has one more byte for the terminator.
std::string display(const uint8_t h[32]) {
    char t[65];
    idx_hash_to_hex(h, t);
    return t;
}

// Copies what the tests need from each transaction, since the parsed record is only lent to the
// callback.
struct seen_txs {
    std::vector<std::string> ids;
    std::vector<int> in_counts, out_counts;
    uint64_t raw_total = 0;
};

void collect(void *user, const parsed_tx *tx, uint32_t index) {
    auto *s = static_cast<seen_txs *>(user);
    // The number of ids so far is the next expected index, so a skipped, repeated or reordered
    // transaction fails here.
    EXPECT_EQ(index, s->ids.size());
    s->ids.push_back(display(tx->txid));
    s->in_counts.push_back(tx->in_count);
    s->out_counts.push_back(tx->out_count);
    s->raw_total += tx->raw_len;
    // The record borrows the block's bytes, and the txid is the hash of that span.
    uint8_t again[32];
    idx_sha256d(tx->raw, tx->raw_len, again);
    EXPECT_EQ(0, memcmp(again, tx->txid, 32));
    for (int i = 0; i < tx->out_count; i++) EXPECT_EQ(tx->out[i].index, (uint32_t)i);
}

// Builds the 80-byte header: version at offset 0, merkle root at 36, and the rest zero. A null
// root leaves those bytes zero as well, for tests that do not look at merkle_ok.
bytes header(int32_t version, const uint8_t root[32]) {
    bytes h(80, 0);
    memcpy(h.data(), &version, 4);
    if (root) memcpy(h.data() + 36, root, 32);
    return h;
}

// A hand-made block: header with the given root, then the transactions.
bytes make_block(const std::vector<bytes> &txs, const uint8_t root[32]) {
    bytes b = header(1, root);
    // The count is a single byte, so this form only works for fewer than 0xFD transactions.
    b.push_back((uint8_t)txs.size());
    for (auto &t : txs) b.insert(b.end(), t.begin(), t.end());
    return b;
}

// One merkle step: the double SHA-256 of the left hash followed by the right one, both as raw
// bytes and not in display order.
void node(const uint8_t a[32], const uint8_t b[32], uint8_t out[32]) {
    uint8_t pair[64];
    memcpy(pair, a, 32);
    memcpy(pair + 32, b, 32);
    idx_sha256d(pair, 64, out);
}

// A minimal legacy transaction with n inputs and m outputs; tag makes it unique.
bytes simple_tx(int n_in, int n_out, uint8_t tag) {
    bytes t = {1, 0, 0, 0};
    // Writes a count as one byte below 0xFD, otherwise as 0xFD and two bytes, low byte first: 300
    // becomes FD 2C 01. Counts above 65535 do not fit this helper.
    auto varint = [&](uint64_t v) {
        if (v < 0xFD) {
            t.push_back((uint8_t)v);
        } else {
            t.push_back(0xFD);
            t.push_back((uint8_t)v);
            t.push_back((uint8_t)(v >> 8));
        }
    };
    varint((uint64_t)n_in);
    for (int i = 0; i < n_in; i++) {
        // The previous txid is the tag repeated 32 times, which is what gives transactions with
        // different tags different ids.
        for (int k = 0; k < 32; k++) t.push_back(tag);
        // The previous output index is the input's own position, low byte first, so a test can
        // tell which input it is reading.
        for (int k = 0; k < 4; k++) t.push_back((uint8_t)(i >> (8 * k)));
        // A script of one byte, followed below by a sequence of four 0xFF bytes. An input thus
        // takes 32 + 4 + 1 + 1 + 4 = 42 bytes.
        t.push_back(1);
        t.push_back(0x51);
        for (int k = 0; k < 4; k++) t.push_back(0xFF);
    }
    varint((uint64_t)n_out);
    for (int i = 0; i < n_out; i++) {
        // Output i is worth 1000 + i, so output 16 carries 1016 and a lone output 1000.
        int64_t v = 1000 + i;
        for (int k = 0; k < 8; k++) t.push_back((uint8_t)(v >> (8 * k)));
        t.push_back(1);
        t.push_back(0x51);
    }
    for (int k = 0; k < 4; k++) t.push_back(0);
    return t;
}

}  // namespace

TEST(Codec, RealDogecoinBlocks) {
    struct row {
        const char *file;
        const char *hash;
        int32_t version;
        int tx_count;
        int64_t total_bytes, coinbase_value;
        const char *first_txid, *last_txid;
    };
    // Block 1 has one transaction, so its first and last txid are the same. The version 0x00620102
    // has the 0x100 bit set, which puts a merged-mining proof between the header and the
    // transaction count.
    const row rows[] = {
        {"dogecoin/block-1.bin", "82bc68038f6034c0596b6e313729793a887fded6e92a31fbdf70863f89d9bea2", 1, 1,
         109, 6841600000000, "5f7e779f7600f54e528686e91d5891f3ae226ee907f461692519e549105f521c",
         "5f7e779f7600f54e528686e91d5891f3ae226ee907f461692519e549105f521c"},
        {"dogecoin/block-250000.bin", "0e4bcfe8d970979f7e30e2809ab51908d435677998cf759169407824d4f36460", 2, 6,
         5207, 12500206380000, "15aedd0a38c21ce5a4826e263ab9fc663951ce4dad5f837eb79ecfdb01e940db",
         "76478ac9485facd082d3ff0e8b7b23bca3c8244bdacdc669c620a3f87a807635"},
        {"dogecoin/block-371337.bin", "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053",
         0x00620102, 6, 1168, 6250200000000,
         "4547b14bc16db4184fa9f141d645627430dd3dfa662d0e6f418fba497091da75",
         "02c16e3389320da3e77686d39773dda65a1ecdf98a2ef9cfb938c9f4b58f7a40"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        VT_REQUIRE_SHARED(path, r.file);
        bytes b = vt::read_file(path);
        ASSERT_FALSE(b.empty());
        parsed_block blk;
        seen_txs seen;
        ASSERT_EQ(1, idx_parse_block(b.data(), b.size(), &blk, collect, &seen));
        EXPECT_EQ(display(blk.hash), r.hash);
        EXPECT_EQ(blk.version, r.version);
        EXPECT_EQ(blk.tx_count, r.tx_count);
        EXPECT_EQ(blk.merkle_ok, 1);
        EXPECT_EQ(0, memcmp(blk.merkle_root, b.data() + 36, 32));
        EXPECT_EQ(0, memcmp(blk.prev_hash, b.data() + 4, 32));
        // Counts transaction bytes only, without header, proof or count: for block 1 that is the
        // 109 bytes of its coinbase. The sum of raw_len gathered by the callback has to agree.
        EXPECT_EQ(blk.total_bytes, r.total_bytes);
        EXPECT_EQ(blk.coinbase_value, r.coinbase_value);
        // Must be an ASSERT, because front and back below are undefined on an empty vector.
        ASSERT_EQ(seen.ids.size(), (size_t)r.tx_count);
        EXPECT_EQ(seen.ids.front(), r.first_txid);
        EXPECT_EQ(seen.ids.back(), r.last_txid);
        EXPECT_EQ(seen.raw_total, (uint64_t)r.total_bytes);
        // Without a callback the same header result comes back.
        parsed_block again;
        ASSERT_EQ(1, idx_parse_block(b.data(), b.size(), &again, nullptr, nullptr));
        // Compares the whole struct, padding included. A parsed_block field whose value depended
        // on the callback would break this.
        EXPECT_EQ(0, memcmp(&again, &blk, sizeof blk));
    }
}

TEST(Codec, Block250000HeaderFieldsAndLargeOutputList) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-250000.bin");
    bytes b = vt::read_file(path);
    seen_txs seen;
    parsed_block blk;
    // A parsed_tx has room for 8 inputs and 16 outputs before it allocates, and this block goes
    // past the second limit.
    ASSERT_EQ(1, idx_parse_block(b.data(), b.size(), &blk, collect, &seen));
    EXPECT_EQ(blk.bits, 0x1b568bb8u);
    EXPECT_EQ(blk.time, 0x539173b9u);
    // Transaction 2 has 80 outputs: the output array outgrows the inline storage.
    EXPECT_EQ(seen.out_counts[2], 80);
    EXPECT_EQ(seen.in_counts[1], 2);
}

TEST(Codec, MergedMiningProofRefusals) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    bytes b = vt::read_file(path);
    parsed_block blk;
    // Every cut inside the proof or before the transaction count refuses the block.
    for (size_t cut : {81, 100, 221, 250, 253, 300, 354, 400, 455, 534, 535}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(0, idx_parse_block(b.data(), cut, &blk, nullptr, nullptr));
        // blk is reused between cuts, so a refusal has to reset the count and not leave an old one
        // behind.
        EXPECT_EQ(blk.tx_count, 0);
    }
    // Merkle branch counts of 65 are refused (coinbase branch at 253, chain branch at 354).
    for (size_t at : {253, 354}) {
        bytes m = b;
        // Makes sure the offset really holds a branch count of 3 before it is overwritten;
        // otherwise the refusal could have another cause.
        ASSERT_EQ(m[at], 3);
        // 65 still fits in one byte, so nothing after the count moves.
        m[at] = 65;
        EXPECT_EQ(0, idx_parse_block(m.data(), m.size(), &blk, nullptr, nullptr));
    }
    // Without the merged-mining bit the proof bytes are read as transactions and fail.
    bytes plain = b;
    // The version is stored low byte first, so byte 1 holds the 0x100 bit: 0x00620102 becomes
    // 0x00620002.
    plain[1] &= (uint8_t)~0x01;
    EXPECT_EQ(0, idx_parse_block(plain.data(), plain.size(), &blk, nullptr, nullptr));
}

TEST(Codec, MergedMiningProofWithWitnessCoinbase) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    bytes b = vt::read_file(path);
    // Re-serialise the parent coinbase (bytes 80..221) in witness form with one
    // two-item witness stack: the proof stays well formed.
    bytes cb(b.begin() + 80, b.begin() + 221);
    // The version stays in front, then come the witness marker 0x00 and the flag 0x01, ahead of
    // the inputs.
    bytes w(cb.begin(), cb.begin() + 4);
    w.push_back(0x00);
    w.push_back(0x01);
    // Inputs and outputs without the last four bytes: those are the lock time, which has to follow
    // the witness data.
    w.insert(w.end(), cb.begin() + 4, cb.end() - 4);
    // A stack of two items: one of length 1 holding 0xAA, then one of length 0.
    w.insert(w.end(), {2, 1, 0xAA, 0});
    w.insert(w.end(), cb.end() - 4, cb.end());
    bytes m(b.begin(), b.begin() + 80);
    m.insert(m.end(), w.begin(), w.end());
    m.insert(m.end(), b.begin() + 221, b.end());
    parsed_block blk;
    // Witness form is accepted here because it is the parent chain's coinbase inside the proof.
    // Among the block's own transactions the same form refuses the block, as the bounds test
    // shows.
    ASSERT_EQ(1, idx_parse_block(m.data(), m.size(), &blk, nullptr, nullptr));
    EXPECT_EQ(blk.tx_count, 6);
    EXPECT_EQ(blk.merkle_ok, 1);
}

TEST(Codec, MerkleMutationOnlyForGenuinelyEqualPairs) {
    bytes a = simple_tx(1, 1, 0xA1), b = simple_tx(1, 1, 0xB2), c = simple_tx(1, 1, 0xC3);
    parsed_tx t;
    uint8_t ia[32], ib[32], ic[32];
    ASSERT_EQ(1, idx_tx_parse(a.data(), a.size(), &t));
    // The id is copied out before the free, because the same record is used for all three
    // transactions.
    memcpy(ia, t.txid, 32);
    idx_tx_free(&t);
    ASSERT_EQ(1, idx_tx_parse(b.data(), b.size(), &t));
    memcpy(ib, t.txid, 32);
    idx_tx_free(&t);
    ASSERT_EQ(1, idx_tx_parse(c.data(), c.size(), &t));
    memcpy(ic, t.txid, 32);
    idx_tx_free(&t);

    // [a, b, c]: the odd c pairs with itself and that is no mutation.
    uint8_t ab[32], cc[32], root3[32];
    node(ia, ib, ab);
    node(ic, ic, cc);
    // The root for three transactions is node(node(a, b), node(c, c)). Four transactions a, b, c,
    // c hash to the same value, so comparing roots cannot tell the two lists apart.
    node(ab, cc, root3);
    parsed_block blk;
    bytes blk3 = make_block({a, b, c}, root3);
    ASSERT_EQ(1, idx_parse_block(blk3.data(), blk3.size(), &blk, nullptr, nullptr));
    EXPECT_EQ(blk.merkle_ok, 1);

    // [a, b, c, c] has the same root but is mutated.
    bytes blk4 = make_block({a, b, c, c}, root3);
    ASSERT_EQ(1, idx_parse_block(blk4.data(), blk4.size(), &blk, nullptr, nullptr));
    // The parse succeeds and reports all four transactions; the mutation shows only in merkle_ok.
    // A caller that looks at the return value alone would miss it.
    EXPECT_EQ(blk.tx_count, 4);
    EXPECT_EQ(blk.merkle_ok, 0);

    // [a, a]: the root matches, the pair is equal.
    uint8_t aa[32];
    node(ia, ia, aa);
    bytes blk2 = make_block({a, a}, aa);
    ASSERT_EQ(1, idx_parse_block(blk2.data(), blk2.size(), &blk, nullptr, nullptr));
    EXPECT_EQ(blk.merkle_ok, 0);

    // A wrong header root is reported in the flag only.
    uint8_t wrong[32];
    memcpy(wrong, root3, 32);
    // One flipped bit is enough to make the header's root differ from the computed one.
    wrong[0] ^= 1;
    bytes bad = make_block({a, b, c}, wrong);
    ASSERT_EQ(1, idx_parse_block(bad.data(), bad.size(), &blk, nullptr, nullptr));
    EXPECT_EQ(blk.merkle_ok, 0);

    // One transaction: the root is its txid; bytes after the last transaction are ignored.
    bytes one = make_block({a}, ia);
    one.push_back(0x99);
    ASSERT_EQ(1, idx_parse_block(one.data(), one.size(), &blk, nullptr, nullptr));
    EXPECT_EQ(blk.merkle_ok, 1);
    // The coinbase value comes from the first transaction, whose single output is worth 1000.
    EXPECT_EQ(blk.coinbase_value, 1000);
}

TEST(Codec, BlockBounds) {
    parsed_block blk;
    bytes h = header(1, nullptr);
    // One byte short of a full header.
    EXPECT_EQ(0, idx_parse_block(h.data(), 79, &blk, nullptr, nullptr));
    EXPECT_EQ(0, idx_parse_block(h.data(), 80, &blk, nullptr, nullptr));  // count missing
    bytes zero = h;
    zero.push_back(0);
    ASSERT_EQ(1, idx_parse_block(zero.data(), zero.size(), &blk, nullptr, nullptr));
    // A count of zero still parses, but merkle_ok stays 0, so such a block does not pass as
    // verified.
    EXPECT_EQ(blk.tx_count, 0);
    EXPECT_EQ(blk.merkle_ok, 0);

    // A count above length/60 + 1 is refused before any transaction is read.
    bytes a = simple_tx(1, 1, 1);
    bytes big = make_block({a}, nullptr);
    // The transaction is 62 bytes, so the block is 80 + 1 + 62 = 143 bytes and the limit is 143 /
    // 60 + 1 = 3. The byte at offset 80, the count, is then set to 4.
    size_t limit = big.size() / 60 + 1;
    big[80] = (uint8_t)(limit + 1);
    EXPECT_EQ(0, idx_parse_block(big.data(), big.size(), &blk, nullptr, nullptr));

    // A witness transaction inside a block refuses the whole block.
    bytes w = a;
    w.insert(w.begin() + 4, {0x00, 0x01});
    // The plain transaction comes first, so the refusal shows that one bad transaction later on is
    // enough to lose the block.
    bytes wb = make_block({a, w}, nullptr);
    EXPECT_EQ(0, idx_parse_block(wb.data(), wb.size(), &blk, nullptr, nullptr));

    // A block cut anywhere inside its transactions is refused.
    VT_REQUIRE_SHARED(path, "dogecoin/block-250000.bin");
    bytes real = vt::read_file(path);
    // Starts just after the one-byte count at offset 80, so each cut has a whole header and count
    // but not all its transactions. The step of 7 keeps the number of parses down.
    for (size_t cut = 81; cut < real.size(); cut += 7)
        EXPECT_EQ(0, idx_parse_block(real.data(), cut, &blk, nullptr, nullptr)) << cut;
}

TEST(Codec, TransactionParse) {
    parsed_tx t;
    // Allocation beyond the inline storage and back.
    bytes big = simple_tx(9, 17, 7);
    ASSERT_EQ(1, idx_tx_parse(big.data(), big.size(), &t));
    EXPECT_EQ(t.in_count, 9);
    EXPECT_EQ(t.out_count, 17);
    // Nine inputs and seventeen outputs are one more than the inline arrays hold, so both pointers
    // have to lead elsewhere.
    EXPECT_NE(t.in, t.in_inline);
    EXPECT_NE(t.out, t.out_inline);
    EXPECT_EQ(t.in[8].prev_index, 8u);
    EXPECT_EQ(t.out[16].value, 1016);
    EXPECT_EQ(t.out[16].index, 16u);
    // raw points into the caller's buffer, so that buffer must outlive the record.
    EXPECT_EQ(t.raw, big.data());
    EXPECT_EQ(t.raw_len, big.size());
    idx_tx_free(&t);
    // After the free the record is back on its inline arrays with their capacities of 8 and 16,
    // ready for another parse.
    EXPECT_EQ(t.in, t.in_inline);
    EXPECT_EQ(t.in_cap, 8);
    EXPECT_EQ(t.out_cap, 16);
    EXPECT_EQ(t.in_count, 0);

    // Exactly 8 and 16, the most that fits without an allocation.
    bytes small = simple_tx(8, 16, 7);
    ASSERT_EQ(1, idx_tx_parse(small.data(), small.size(), &t));
    EXPECT_EQ(t.in, t.in_inline);
    EXPECT_EQ(t.out, t.out_inline);
    idx_tx_free(&t);

    bytes no_out = simple_tx(1, 0, 7);
    ASSERT_EQ(1, idx_tx_parse(no_out.data(), no_out.size(), &t));
    EXPECT_EQ(t.out_count, 0);
    idx_tx_free(&t);

    // No inputs is refused while no outputs is accepted. A zero input count is also what the
    // witness marker further down looks like in this position.
    bytes no_in = simple_tx(0, 1, 7);
    EXPECT_EQ(0, idx_tx_parse(no_in.data(), no_in.size(), &t));

    // A lone transaction has to use up its whole buffer, whereas a block ignores bytes after its
    // last transaction.
    bytes trailing = simple_tx(1, 1, 7);
    trailing.push_back(0);
    EXPECT_EQ(0, idx_tx_parse(trailing.data(), trailing.size(), &t));
    // One input had been read by then, so 0 shows that a refusal clears the record. That is why no
    // idx_tx_free follows the refused parses.
    EXPECT_EQ(t.in_count, 0);

    bytes witness = simple_tx(1, 1, 7);
    witness.insert(witness.begin() + 4, {0x00, 0x01});
    EXPECT_EQ(0, idx_tx_parse(witness.data(), witness.size(), &t));

    // Every prefix of a transaction with allocated arrays is refused without a leak.
    for (size_t cut = 0; cut < big.size(); cut++)
        EXPECT_EQ(0, idx_tx_parse(big.data(), cut, &t)) << cut;
    EXPECT_EQ(t.in, t.in_inline);

    // A lying script length or count runs out of bytes.
    bytes lie = simple_tx(1, 1, 7);
    // Offset 41 is the first input's script length, after version, input count, previous txid and
    // index. 0xFE says that a four-byte length follows, and the next bytes 51 FF FF FF then read
    // as 0xFFFFFF51.
    lie[4 + 1 + 36] = 0xFE;
    EXPECT_EQ(0, idx_tx_parse(lie.data(), lie.size(), &t));
    bytes lots = simple_tx(1, 1, 7);
    // The next four bytes are the tag 7, so the count reads as 0x07070707.
    lots[4] = 0xFE;  // a four-byte input count far beyond the bytes that follow
    EXPECT_EQ(0, idx_tx_parse(lots.data(), lots.size(), &t));

    // The coinbase of Dogecoin block 1 as a stand-alone transaction.
    VT_REQUIRE_SHARED(path, "dogecoin/block-1.bin");
    bytes b = vt::read_file(path);
    // The transaction starts at 81, after the 80-byte header and a one-byte count. Its 109 bytes
    // and its output value match the block's total_bytes and coinbase_value in the first test.
    ASSERT_EQ(1, idx_tx_parse(b.data() + 81, 109, &t));
    EXPECT_EQ(display(t.txid), "5f7e779f7600f54e528686e91d5891f3ae226ee907f461692519e549105f521c");
    EXPECT_EQ(t.in[0].prev_index, 0xFFFFFFFFu);
    EXPECT_EQ(t.out[0].value, 6841600000000);
    idx_tx_free(&t);
}

TEST(Codec, OpReturnPayload) {
    // The opcode bytes given in head, followed by body bytes of 0x42 as the payload.
    auto script = [](std::initializer_list<uint8_t> head, size_t body) {
        bytes s(head);
        s.insert(s.end(), body, 0x42);
        return s;
    };
    struct row {
        bytes s;
        int ok;
        size_t len;
    };
    // The length is stored low byte first: 0D 27 is 0x270D = 9997. With the four bytes in front
    // the script is 10001 bytes long and refused, while 9996 makes exactly 10000 and passes.
    bytes d2 = script({0x6A, 0x4D, 0x0D, 0x27}, 9997);   // PUSHDATA2 of 9,997
    bytes d2ok = script({0x6A, 0x4D, 0x0C, 0x27}, 9996);
    // The accepted forms use the shortest push for their length: a direct push up to 75, 0x4C from
    // 76 to 255, 0x4D from 256. The push also has to end exactly where the script ends. A lone
    // 0x6A counts as an empty payload, but 0x6A 0x00 is refused.
    const row rows[] = {
        {{0x6A}, 1, 0},
        {{}, 0, 0},
        {{0x51}, 0, 0},
        {script({0x6A, 0x01}, 1), 1, 1},
        {script({0x6A, 0x4B}, 75), 1, 75},
        {script({0x6A, 0x4C, 0x4B}, 75), 0, 0},   // PUSHDATA1 below 76
        {script({0x6A, 0x4C, 0x4C}, 76), 1, 76},
        {script({0x6A, 0x4C, 0xFF}, 255), 1, 255},
        {script({0x6A, 0x4D, 0xFF, 0x00}, 255), 0, 0},  // PUSHDATA2 below 256
        {script({0x6A, 0x4D, 0x00, 0x01}, 256), 1, 256},
        {d2ok, 1, 9996},
        {d2, 0, 0},
        {script({0x6A, 0x02}, 3), 0, 0},          // a byte after the push
        {script({0x6A, 0x02}, 1), 0, 0},          // push runs past the end
        {{0x6A, 0x00}, 0, 0},
        {script({0x6A, 0x4E, 1, 0, 0, 0}, 1), 0, 0},
        {{0x6A, 0x4C}, 0, 0},
        {{0x6A, 0x4D, 0x00}, 0, 0},
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(i++);
        // Starting values that no accepted row expects, so a success that left the pointer or the
        // length unset would show.
        const uint8_t *p = reinterpret_cast<const uint8_t *>(1);
        size_t n = 99;
        EXPECT_EQ(r.ok, idx_op_return_payload(r.s.data(), r.s.size(), &p, &n));
        if (r.ok) {
            EXPECT_EQ(n, r.len);
            // The payload is not copied: p points into the script and its end is the script's end.
            // An empty payload gives a null pointer instead.
            if (r.len) EXPECT_EQ(p + r.len, r.s.data() + r.s.size());
            else EXPECT_EQ(p, nullptr);
        }
    }
}

TEST(Codec, ScriptPayee) {
    bytes h(20);
    // The bytes run from 1 to 20, so a hash copied from the wrong offset would differ.
    for (int i = 0; i < 20; i++) h[i] = (uint8_t)(i + 1);
    bytes p2pkh = {0x76, 0xA9, 0x14};
    p2pkh.insert(p2pkh.end(), h.begin(), h.end());
    p2pkh.insert(p2pkh.end(), {0x88, 0xAC});
    bytes p2sh = {0xA9, 0x14};
    p2sh.insert(p2sh.end(), h.begin(), h.end());
    p2sh.push_back(0x87);
    uint8_t out[20];
    // Neither of the two types, so 0 and 1 below must have been written by the call.
    uint8_t type = 9;
    ASSERT_EQ(1, idx_script_payee(p2pkh.data(), p2pkh.size(), out, &type));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(0, memcmp(out, h.data(), 20));
    ASSERT_EQ(1, idx_script_payee(p2sh.data(), p2sh.size(), out, &type));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(0, memcmp(out, h.data(), 20));

    bytes longer = p2pkh;
    longer.push_back(0);
    bytes wrong_op = p2pkh;
    // Byte 24 is the last opcode of the 25-byte script, so everything before it still matches.
    wrong_op[24] = 0xAD;
    bytes wrong_len = p2sh;
    wrong_len[1] = 0x15;
    // A 33-byte push closed by 0xAC: a script that carries a key and no 20-byte hash, so it gives
    // no payee.
    bytes p2pk(35, 0x02);
    p2pk[0] = 0x21;
    p2pk[34] = 0xAC;
    for (const bytes &s : {longer, wrong_op, wrong_len, p2pk, bytes{}})
        EXPECT_EQ(0, idx_script_payee(s.data(), s.size(), out, &type));
}

TEST(Codec, HashText) {
    uint8_t h[32];
    // All 32 values differ and stay below 256, so a swapped or reversed byte would show after the
    // round trip.
    for (int i = 0; i < 32; i++) h[i] = (uint8_t)(i * 7 + 1);
    char t[65];
    idx_hash_to_hex(h, t);
    EXPECT_EQ(strlen(t), 64u);
    EXPECT_EQ(std::string(t, 2), "da");  // last byte first: 31*7+1 = 218
    uint8_t back[32];
    ASSERT_EQ(1, idx_hex_to_hash(t, back));
    EXPECT_EQ(0, memcmp(h, back, 32));
    std::string upper(t);
    for (char &c : upper) c = (char)toupper(c);
    ASSERT_EQ(1, idx_hex_to_hash(upper.c_str(), back));
    EXPECT_EQ(0, memcmp(h, back, 32));
    // 63 digits here and 65 in the next line: the text must be exactly 64 digits long.
    EXPECT_EQ(0, idx_hex_to_hash(std::string(t, 63).c_str(), back));
    EXPECT_EQ(0, idx_hex_to_hash((std::string(t) + "0").c_str(), back));
    std::string bad(t);
    bad[10] = 'g';
    EXPECT_EQ(0, idx_hex_to_hash(bad.c_str(), back));

    uint8_t buf[4];
    size_t n = 77;
    // Upper and lower case may be mixed. Six digits give three bytes, in the order written and not
    // reversed as for a hash.
    ASSERT_EQ(1, idx_hex_to_bytes("00fFa1", buf, sizeof buf, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0xA1);
    ASSERT_EQ(1, idx_hex_to_bytes("", buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    // Set again so the last check can show that a refusal leaves n alone. The three refused inputs
    // are an odd number of digits, five bytes for a buffer of four, and characters that are not
    // hex.
    n = 77;
    EXPECT_EQ(0, idx_hex_to_bytes("abc", buf, sizeof buf, &n));
    EXPECT_EQ(0, idx_hex_to_bytes("0011223344", buf, sizeof buf, &n));
    EXPECT_EQ(0, idx_hex_to_bytes("zz", buf, sizeof buf, &n));
    EXPECT_EQ(n, 77u);
}
