/*
 * Decodes transactions and blocks from raw bytes and converts hashes, hex text and output scripts.
 * Parsing runs through a cursor whose error flag is sticky: after one short read the later reads
 * fail too, so several can be made before the flag is tested. The block parser reads the header,
 * jumps over a merged-mining proof if the version announces one, then reuses one transaction
 * record for the whole list, keeping just the txids for the merkle root. Scripts and raw pointers
 * refer into the input buffer, while large input and output arrays are heap memory owned by the
 * record.
 */
#include "ground/codec.h"

#include <cstdlib>
#include <cstring>

#include "ground/auxpow.h"
#include "ground/sm_hash.h"

namespace {

struct cursor {
    const uint8_t *data;
    size_t len;
    size_t pos;
    int err;
};

size_t cur_left(const cursor *c) { return c->err ? 0 : c->len - c->pos; }

int cur_need(cursor *c, size_t n) {
    // pos never passes len, so the subtraction cannot wrap, and no pos + n is formed that could
    // overflow.
    if (c->err || c->len - c->pos < n) {
        c->err = 1;
        return 0;
    }
    return 1;
}

const uint8_t *cur_take(cursor *c, size_t n) {
    if (!cur_need(c, n)) return nullptr;
    const uint8_t *p = c->data + c->pos;
    c->pos += n;
    return p;
}

uint64_t le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

uint64_t cur_uint(cursor *c, int n) {
    const uint8_t *p = cur_take(c, (size_t)n);
    return p ? le(p, n) : 0;
}

// Next CompactSize; shortest form not required. 0 with the error flag on a shortfall.
uint64_t cur_varint(cursor *c) {
    const uint8_t *p = cur_take(c, 1);
    if (!p) return 0;
    if (*p < 0xFD) return *p;
    if (*p == 0xFD) return cur_uint(c, 2);
    if (*p == 0xFE) return cur_uint(c, 4);
    return cur_uint(c, 8);
}

// Frees only arrays that left the inline storage, so the record must be zeroed or set up by an
// earlier reset; stray pointers would be freed. The capacities must match the inline array sizes.
// Calling it twice is harmless.
void tx_reset(parsed_tx *tx) {
    if (tx->in && tx->in != tx->in_inline) free(tx->in);
    if (tx->out && tx->out != tx->out_inline) free(tx->out);
    memset(tx, 0, sizeof *tx);
    tx->in = tx->in_inline;
    tx->in_cap = 8;
    tx->out = tx->out_inline;
    tx->out_cap = 16;
}

// One input: outpoint, script, sequence. Shared with the merged-mining coinbase.
int read_input(cursor *c, parsed_txin *in) {
    const uint8_t *op = cur_take(c, 36);
    uint64_t slen = cur_varint(c);
    // The 64-bit length is compared with the bytes left before it is narrowed to size_t. The error
    // flag has to be tested as well, since a failed read yields length 0, which would pass the
    // comparison.
    if (!op || c->err || slen > cur_left(c)) {
        c->err = 1;
        return 0;
    }
    const uint8_t *s = cur_take(c, (size_t)slen);
    cur_take(c, 4);
    if (c->err) return 0;
    if (in) {
        memcpy(in->prev_txid, op, 32);
        in->prev_index = (uint32_t)le(op + 32, 4);
        in->script = s;
        in->script_len = slen;
    }
    return 1;
}

int read_output(cursor *c, parsed_txout *out, uint32_t index) {
    uint64_t v = cur_uint(c, 8);
    uint64_t slen = cur_varint(c);
    if (c->err || slen > cur_left(c)) {
        c->err = 1;
        return 0;
    }
    const uint8_t *s = cur_take(c, (size_t)slen);
    if (out) {
        out->value = (int64_t)v;
        out->script = s;
        out->script_len = slen;
        out->index = index;
    }
    return 1;
}

// Leaves the cursor failed and the record empty, so callers have nothing to free after a failure.
int parse_fail(cursor *c, parsed_tx *tx) {
    c->err = 1;
    tx_reset(tx);
    return 0;
}

int parse_tx(cursor *c, parsed_tx *tx) {
    // The record may hold garbage on entry, so it is zeroed before tx_reset looks at its pointers.
    // A record still owning heap arrays must be reset by the caller first, or they leak.
    memset(tx, 0, sizeof *tx);
    tx_reset(tx);
    if (c->err) return parse_fail(c, tx);
    size_t start = c->pos;
    if (!cur_take(c, 4)) return parse_fail(c, tx);
    // Witness serialisation (marker 0x00, flag 0x01) is refused.
    if (cur_left(c) >= 2 && c->data[c->pos] == 0x00 && c->data[c->pos + 1] == 0x01)
        return parse_fail(c, tx);
    uint64_t nin = cur_varint(c);
    // Every input takes at least 41 bytes; checking that first keeps a lying count
    // from making us allocate for inputs that are not there.
    if (c->err || nin < 1 || nin > IDX_MAX_TX_INPUTS || nin * 41 > cur_left(c))
        return parse_fail(c, tx);
    if (nin > 8) {
        tx->in = (parsed_txin *)calloc((size_t)nin, sizeof(parsed_txin));
        if (!tx->in) return parse_fail(c, tx);
        tx->in_cap = (int32_t)nin;
    }
    for (uint64_t i = 0; i < nin; i++) {
        if (!read_input(c, &tx->in[i])) return parse_fail(c, tx);
        tx->in_count++;
    }
    uint64_t nout = cur_varint(c);
    // An output takes at least 9 bytes: 8 of value and 1 of script length. The count limit is
    // tested before the multiplication, so the product stays small.
    if (c->err || nout > IDX_MAX_TX_OUTPUTS || nout * 9 > cur_left(c)) return parse_fail(c, tx);
    if (nout > 16) {
        tx->out = (parsed_txout *)calloc((size_t)nout, sizeof(parsed_txout));
        if (!tx->out) return parse_fail(c, tx);
        tx->out_cap = (int32_t)nout;
    }
    for (uint64_t i = 0; i < nout; i++) {
        if (!read_output(c, &tx->out[i], (uint32_t)i)) return parse_fail(c, tx);
        tx->out_count++;
    }
    if (!cur_take(c, 4)) return parse_fail(c, tx);
    tx->raw = c->data + start;
    tx->raw_len = c->pos - start;
    // The txid covers exactly the bytes from version through lock time.
    idx_sha256d(tx->raw, (size_t)tx->raw_len, tx->txid);
    return 1;
}

}  // namespace

void idx_sha256d(const uint8_t *data, size_t len, uint8_t out[32]) {
    sha256_ctx ctx;
    uint8_t first[32];
    sha256_init(&ctx);
    while (len > 0) {
        // Feeds at most 1 GiB at a time, so that each length fits in 32 bits.
        uint32_t n = len > 0x40000000u ? 0x40000000u : (uint32_t)len;
        sha256_update(&ctx, data, n);
        data += n;
        len -= n;
    }
    sha256_final(&ctx, first);
    sha256_init(&ctx);
    sha256_update(&ctx, first, 32);
    sha256_final(&ctx, out);
}

void idx_hash_to_hex(const uint8_t hash[32], char out[65]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = digits[hash[31 - i] >> 4];
        out[2 * i + 1] = digits[hash[31 - i] & 15];
    }
    out[64] = 0;
}

void idx_bytes_to_hex(const uint8_t *p, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}

static int hexval(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

int idx_hex_to_hash(const char *text, uint8_t out[32]) {
    // strnlen looks at no more than 65 characters, enough to tell 64 digits from a longer text.
    if (!text || strnlen(text, 65) != 64) return 0;
    uint8_t tmp[32];
    for (int i = 0; i < 32; i++) {
        int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        // The first two digits become the last byte. Decoding into tmp leaves out unchanged when a
        // later digit is bad.
        tmp[31 - i] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(out, tmp, 32);
    return 1;
}

int idx_hex_to_bytes(const char *text, uint8_t *out, size_t cap, size_t *out_len) {
    if (!text) return 0;
    size_t n = strlen(text);
    if (n % 2 || n / 2 > cap) return 0;
    // All digits are checked before any byte is written, so a bad one leaves out untouched. An
    // empty text succeeds with length 0.
    for (size_t i = 0; i < n; i += 2)
        if (hexval(text[i]) < 0 || hexval(text[i + 1]) < 0) return 0;
    for (size_t i = 0; i < n; i += 2) out[i / 2] = (uint8_t)(hexval(text[i]) << 4 | hexval(text[i + 1]));
    if (out_len) *out_len = n / 2;
    return 1;
}

int idx_script_payee(const uint8_t *script, size_t len, uint8_t h160[20], uint8_t *type) {
    if (!script) return 0;
    // OP_DUP OP_HASH160, a 20-byte push, OP_EQUALVERIFY OP_CHECKSIG: 3 + 20 + 2 = 25 bytes.
    if (len == 25 && script[0] == 0x76 && script[1] == 0xA9 && script[2] == 0x14 &&
        script[23] == 0x88 && script[24] == 0xAC) {
        memcpy(h160, script + 3, 20);
        *type = 0;
        return 1;
    }
    // OP_HASH160, a 20-byte push, OP_EQUAL: 2 + 20 + 1 = 23 bytes.
    if (len == 23 && script[0] == 0xA9 && script[1] == 0x14 && script[22] == 0x87) {
        memcpy(h160, script + 2, 20);
        *type = 1;
        return 1;
    }
    return 0;
}

int idx_op_return_payload(const uint8_t *script, size_t len, const uint8_t **payload,
                          size_t *payload_len) {
    if (!script || len < 1 || script[0] != 0x6A) return 0;
    if (len == 1) {
        *payload = nullptr;
        *payload_len = 0;
        return 1;
    }
    size_t head, n;
    uint8_t op = script[1];
    if (op >= 0x01 && op <= 0x4B) {
        head = 2;
        n = op;
    } else if (op == 0x4C) {
        // OP_PUSHDATA1 is accepted only from 76 bytes up, since a direct push covers 1 to 75.
        if (len < 3 || script[2] < 76) return 0;
        head = 3;
        n = script[2];
    } else if (op == 0x4D) {
        // A zero high byte means a length under 256, which OP_PUSHDATA1 could carry. Bytes 2C 01
        // give 44 + 256 = 300, and the script must then be 304 bytes long.
        if (len < 4 || script[3] == 0) return 0;
        head = 4;
        n = (size_t)script[2] | (size_t)script[3] << 8;
    } else {
        return 0;
    }
    if (n < 1 || n > IDX_MAX_CARRIER_PAYLOAD || len != head + n) return 0;
    *payload = script + head;
    *payload_len = n;
    return 1;
}

int idx_tx_parse(const uint8_t *data, size_t len, parsed_tx *tx) {
    // Null data becomes an empty buffer, so parsing fails at the version and the record still ends
    // up reset.
    cursor c = {data, data ? len : 0, 0, 0};
    if (!parse_tx(&c, tx)) return 0;
    if (c.pos != c.len) {
        tx_reset(tx);
        return 0;
    }
    return 1;
}

void idx_tx_free(parsed_tx *tx) {
    if (tx) tx_reset(tx);
}

int idx_parse_block(const uint8_t *data, size_t len, parsed_block *blk, idx_tx_cb cb,
                    void *user) {
    memset(blk, 0, sizeof *blk);
    if (!data || len < 80) return 0;
    blk->version = (int32_t)le(data, 4);
    memcpy(blk->prev_hash, data + 4, 32);
    memcpy(blk->merkle_root, data + 36, 32);
    blk->time = (uint32_t)le(data + 68, 4);
    blk->bits = (uint32_t)le(data + 72, 4);
    blk->nonce = (uint32_t)le(data + 76, 4);
    idx_sha256d(data, 80, blk->hash);

    cursor c = {data, len, 80, 0};
    if (blk->version & 0x100) {
        idx_auxpow aux;
        // The reader gets the whole buffer, header included, so aux.end is directly a cursor
        // position.
        if (idx_auxpow_read(data, len, &aux) != IDX_AUX_OK) {
            memset(blk, 0, sizeof *blk);
            return 0;
        }
        c.pos = aux.end;
    }
    uint64_t count = cur_varint(&c);
    // One input and one output with empty scripts make 4 + 1 + 41 + 1 + 9 + 4 = 60 bytes. The
    // bound keeps the txid allocation in proportion to the data: 6,000 bytes allow a count of at
    // most 101.
    if (c.err || count > IDX_MAX_BLOCK_TXS || count > len / 60 + 1) {
        memset(blk, 0, sizeof *blk);
        return 0;
    }
    blk->tx_count = (int32_t)count;
    // A block without transactions counts as parsed, with merkle_ok left at 0.
    if (count == 0) return 1;

    uint8_t *ids = (uint8_t *)malloc((size_t)count * 32);
    if (!ids) {
        memset(blk, 0, sizeof *blk);
        return 0;
    }
    parsed_tx tx;
    memset(&tx, 0, sizeof tx);
    for (uint64_t i = 0; i < count; i++) {
        if (!parse_tx(&c, &tx)) {
            free(ids);
            memset(blk, 0, sizeof *blk);
            return 0;
        }
        memcpy(ids + i * 32, tx.txid, 32);
        blk->total_bytes += (int64_t)tx.raw_len;
        // Summed as unsigned because output values are not range-checked here and signed overflow
        // would be undefined.
        if (i == 0)
            for (int k = 0; k < tx.out_count; k++)
                blk->coinbase_value = (int64_t)((uint64_t)blk->coinbase_value + (uint64_t)tx.out[k].value);
        // Runs before the rest of the block is parsed and before the merkle root is known. A
        // callback may therefore have seen transactions of a block that is then refused.
        if (cb) cb(user, &tx, (uint32_t)i);
        // Must come before the next parse_tx, which zeroes the record and would lose any heap
        // arrays.
        tx_reset(&tx);
    }

    // Merkle root as the coin's nodes compute it: an odd last element pairs with itself,
    // and only two genuinely distinct positions holding the same hash mark a mutation.
    int mutated = 0;
    size_t n = (size_t)count;
    while (n > 1) {
        // For a, b, c the last hash pairs with itself and is not compared here. The list a, b, c,
        // c gives the same root, but its second pair has two real positions with equal hashes, so
        // it is flagged.
        for (size_t k = 0; k + 1 < n; k += 2)
            if (memcmp(ids + k * 32, ids + (k + 1) * 32, 32) == 0) mutated = 1;
        size_t m = 0;
        for (size_t k = 0; k < n; k += 2) {
            uint8_t pair[64];
            memcpy(pair, ids + k * 32, 32);
            memcpy(pair + 32, ids + (k + 1 < n ? k + 1 : k) * 32, 32);
            // Each level overwrites the previous one in place. That works because pair holds
            // copies and slot m never lies beyond k.
            idx_sha256d(pair, 64, ids + m * 32);
            m++;
        }
        n = m;
    }
    // A single transaction skips the loop, so its txid is compared with the root directly.
    blk->merkle_ok = !mutated && memcmp(ids, blk->merkle_root, 32) == 0;
    free(ids);
    return 1;
}
