// Name-action payload codec: length tables, fields, junk and the encoder round trip.
#include "statemachine/sm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// The four bytes that open a payload: three marker bytes and the op. Everything an op carries
// follows from offset 4.
bytes head(uint8_t op) { return {0xFF, 'V', 'N', op}; }

// Fixed body bytes before the name (or bitmap) of each op.
int fixed_len(uint8_t op) {
    // The sums follow the field sizes: op 6 has a 20-byte hash and a 5-byte anchor, op 7 a price
    // of 8 and a window of 4, op 12 a price of 8 and a hash of 20. For ops 5, 6 and 10 the anchor
    // is counted here although the first two can leave it out.
    switch (op) {
    case 2: return 20;
    case 3: return 32;
    case 4: return 32;
    case 5: return 5;
    case 6: return 25;
    case 7: return 12;
    case 10: return 5;
    case 12: return 28;
    case 14: return 1;
    case 15: return 2;
    default: return 0;
    }
}

// A payload of exactly len bytes whose variable part is a valid name, bitmap or pair of
// names wherever the length allows one.
bytes make(uint8_t op, size_t len) {
    bytes p(len, 0);
    bytes h = head(op);
    // Copies only as much of the header as fits, so a length below 4 gives a cut-off header and
    // not a write past the end.
    for (size_t i = 0; i < len && i < 4; i++) p[i] = h[i];
    size_t f = 4 + fixed_len(op);
    if (len <= f) return p;
    if (op == 5 || op == 6 || op == 10) {
        for (size_t i = f; i < len; i++) p[i] = 0x5A;
    } else if (op == 15) {
        // Splits the text in halves and puts the comma at the start of the second: 7 bytes become
        // "aaa,bbb". A single byte becomes just a comma, which must not decode.
        size_t text = len - f;
        size_t a = text / 2;
        for (size_t i = 0; i < text; i++) p[f + i] = i < a ? 'a' : 'b';
        if (a < text) p[f + a] = ',';
    } else if (op != 3 && op != 14) {
        for (size_t i = f; i < len; i++) p[i] = 'q';
    }
    return p;
}

// Which lengths decode, straight from the op table.
bool expect_decodes(uint8_t op, size_t len) {
    // For the name ops the bounds are 4 + fixed + 1 and 4 + fixed + 32. Op 2 thus runs from 4 + 20
    // + 1 = 25 to 56. The limits are written out as numbers so that they do not depend on
    // fixed_len being right.
    switch (op) {
    case 1: case 8: case 9: case 11: case 13: return len >= 5 && len <= 36;
    case 2: return len >= 25 && len <= 56;
    case 3: return len == 36;
    case 4: return len >= 37 && len <= 68;
    // Length 4 is the bare form and 9 an anchor without a bitmap. From 10 on a bitmap follows, up
    // to 9,987 bytes (4 + 5 + 9,987 = 9,996).
    case 5: return len == 4 || len == 9 || (len >= 10 && len <= 9996);
    // Unlike op 5, an anchor here needs a bitmap: 24 is the header and the hash alone, 25 to 29
    // are refused, and 30 holds the first bitmap byte.
    case 6: return len == 24 || (len >= 30 && len <= 9996);
    case 7: return len >= 17 && len <= 48;
    case 10: return len >= 10 && len <= 9996;
    case 12: return len >= 33 && len <= 64;
    case 14: return len == 5;
    case 15: {
        // text = len - 6 split in halves around one comma: both sides 1..32
        if (len < 9) return false;
        // The comma belongs to the second half, hence the extra 1 taken off. The shortest valid
        // text is 3 bytes, giving 1 and 1; the longest is 65, giving 32 and 32.
        size_t text = len - 6, a = text / 2, b = text - a - 1;
        return a >= 1 && a <= 32 && b >= 1 && b <= 32;
    }
    }
    return false;
}

// Uses a new carrier each time, so nothing from an earlier payload can show up in the result.
sm_carrier decode(const bytes &p) {
    sm_carrier c;
    sm_decode_payload(p.data(), p.size(), &c);
    return c;
}

TEST(Payload, EveryLengthOfEveryOp) {
    for (uint8_t op = 1; op <= 15; op++) {
        // Runs one byte past the largest payload, so the upper limit is tested from both sides.
        for (size_t len = 4; len <= 9997; len++) {
            if (len > 200 && len < 9900 && len % 97 != 0) continue;  // the interior is uniform
            bytes p = make(op, len);
            sm_carrier c = decode(p);
            ASSERT_EQ(c.ignore == 0, expect_decodes(op, len)) << "op " << int(op) << " len " << len;
            if (!c.ignore) {
                EXPECT_EQ(c.op, op);
            }
        }
    }
}

TEST(Payload, NameLengthsAtTheBoundaries) {
    // min-1 / min / max / max+1 of the name part of every name op
    const uint8_t ops[] = {1, 2, 4, 7, 8, 9, 11, 12, 13};
    for (uint8_t op : ops) {
        size_t f = 4 + fixed_len(op);
        for (size_t n : {0, 1, 32, 33}) {
            sm_carrier c = decode(make(op, f + n));
            EXPECT_EQ(c.ignore == 0, n >= 1 && n <= 32) << "op " << int(op) << " name " << n;
            if (!c.ignore) {
                EXPECT_EQ(c.name_len, n);
                // strlen agrees with name_len only if a terminator follows the name. At 32
                // characters that takes a 33rd byte in the buffer.
                EXPECT_EQ(strlen(c.name), n);
            }
        }
    }
}

TEST(Payload, FieldsAreReadLittleEndian) {
    bytes p = head(7);
    // Writes 0x11 to 0x88 in rising order. Read with the lowest byte first, they give
    // 0x8877665544332211; any swapped byte would change the value.
    for (int i = 0; i < 8; i++) p.push_back(uint8_t(0x11 * (i + 1)));
    for (int i = 0; i < 4; i++) p.push_back(uint8_t(0xA0 + i));
    for (char ch : std::string("my-name")) p.push_back(uint8_t(ch));
    sm_carrier c = decode(p);
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.price, 0x8877665544332211ull);
    EXPECT_EQ(c.window, 0xA3A2A1A0u);
    EXPECT_STREQ(c.name, "my-name");

    bytes r = head(10);
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0xF5}) r.push_back(b);
    for (int i = 0; i < 40; i++) r.push_back(uint8_t(i));
    c = decode(r);
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.has_anchor, 1);
    EXPECT_EQ(c.anchor, 0xF504030201ull);
    ASSERT_EQ(c.bitmap.len, 40);
    for (int i = 0; i < 40; i++) EXPECT_EQ(c.bitmap.data()[i], i);
    // Bits count from the lowest bit of each byte: bit 8 is the lowest of byte 1, and bit 17 is
    // the second of byte 2, whose value is 2.
    EXPECT_EQ(c.bitmap.bit(8), 1);   // byte 1 = 0x01
    EXPECT_EQ(c.bitmap.bit(9), 0);
    EXPECT_EQ(c.bitmap.bit(17), 1);  // byte 2 = 0x02
    // Bit 320 is the first one past the 40 bytes. It must read as 0, so callers may ask about
    // positions the bitmap does not reach.
    EXPECT_EQ(c.bitmap.bit(40 * 8), 0);

    bytes s = head(12);
    for (int i = 0; i < 8; i++) s.push_back(uint8_t(i == 0 ? 5 : 0));
    for (int i = 0; i < 20; i++) s.push_back(uint8_t(100 + i));
    s.push_back('x');
    c = decode(s);
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.price, 5u);
    EXPECT_EQ(c.hash160[0], 100);
    EXPECT_EQ(c.hash160[19], 119);
    EXPECT_STREQ(c.name, "x");

    bytes a = head(14);
    a.push_back(7);
    c = decode(a);
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.as_index, 7);
}

TEST(Payload, RenewAndTransferForms) {
    sm_carrier c = decode(head(5));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.has_anchor, 0);
    EXPECT_EQ(c.bitmap.len, 0);
    // The anchor bytes are all zero here, yet has_anchor is 1: presence follows from the payload's
    // length and not from the anchor's value.
    c = decode(make(5, 9));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.has_anchor, 1);
    EXPECT_EQ(c.bitmap.len, 0);
    c = decode(make(5, 9996));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.bitmap.len, 9987);

    c = decode(make(6, 24));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.has_anchor, 0);
    for (size_t len = 25; len <= 29; len++) EXPECT_EQ(decode(make(6, len)).ignore, 1u);
    c = decode(make(6, 30));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.has_anchor, 1);
    EXPECT_EQ(c.bitmap.len, 1);
    // The limit is 20 bytes below that of op 5, because the hash takes its room from the same
    // total: 9,996 - 29 = 9,967.
    EXPECT_EQ(decode(make(6, 9996)).bitmap.len, 9967);

    EXPECT_EQ(decode(make(10, 9)).ignore, 1u);  // anchor without a bitmap
    EXPECT_EQ(decode(make(3, 35)).ignore, 1u);
    EXPECT_EQ(decode(make(3, 37)).ignore, 1u);
    EXPECT_EQ(decode(make(14, 4)).ignore, 1u);
    EXPECT_EQ(decode(make(14, 6)).ignore, 1u);
}

// Puts the text in unchanged after input indexes 1 and 2, so a test can pass text that breaks the
// form.
bytes trade(const std::string &text) {
    bytes p = head(15);
    p.push_back(1);
    p.push_back(2);
    for (char ch : text) p.push_back(uint8_t(ch));
    return p;
}

TEST(Payload, TradeNeedsExactlyOneComma) {
    sm_carrier c = decode(trade("a,b"));
    ASSERT_EQ(c.ignore, 0u);
    EXPECT_STREQ(c.name, "a");
    EXPECT_STREQ(c.name2, "b");
    EXPECT_EQ(c.trade_a, 1);
    EXPECT_EQ(c.trade_b, 2);
    // These cover extra commas, an empty side, no comma, and names with an unallowed character, a
    // trailing hyphen or too many letters. One bad name is enough to refuse the whole trade.
    const char *bad[] = {"a,,b", "a,b,c", ",ab", "ab,", "ab", "a,B", "a,b-",
                         "abc.d,e", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,b"};
    for (const char *t : bad) EXPECT_EQ(decode(trade(t)).ignore, 1u) << t;
    EXPECT_EQ(decode(trade(std::string(32, 'a') + "," + std::string(32, 'b'))).ignore, 0u);
}

TEST(Payload, JunkDoesNotDecode) {
    std::vector<bytes> junk = {
        {}, {0xFF}, {0xFF, 'V', 'N'}, {0xFE, 'V', 'N', 1, 'a'}, {0xFF, 'V', 'M', 1, 'a'},
        {0xFF, 'v', 'n', 1, 'a'}, {0xFF, 'N', 'V', 1, 'a'}, {0xFF, 'V', 'N', 0, 'a'},
        {0xFF, 'V', 'N', 0xD6, 0}, {0xFF, 'V', 'N', 0xD8, 0}, {'h', 'e', 'l', 'l', 'o'},
    };
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int op = 16; op <= 255; op++) junk.push_back({0xFF, 'V', 'N', uint8_t(op), 'a'});
    for (const bytes &p : junk) {
        sm_carrier c;
        sm_decode_payload(p.data(), p.size(), &c);
        EXPECT_EQ(c.ignore, 1u);
    }
    sm_carrier z;
    // A null pointer with length 0 must be refused without being read.
    sm_decode_payload(nullptr, 0, &z);
    EXPECT_EQ(z.ignore, 1u);
}

TEST(Payload, NamesUnderTheRule) {
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"a", true},     {"7", true},        {"a-b", true},    {"ab-cd", true},
        {"-ab", false},  {"ab-", false},     {"ab--cd", false}, {"xn--abc", false},
        {"Ab", false},   {"a.b", false},     {"a_b", false},   {"a b", false},
    };
    for (auto &k : cases) {
        bytes p = head(1);
        for (const char *q = k.name; *q; q++) p.push_back(uint8_t(*q));
        EXPECT_EQ(decode(p).ignore == 0, k.ok) << k.name;
    }
    // The loop above stops at the first zero byte, so a name with one inside has to be built by
    // hand. If it were accepted, its text would end at "a" while its length said 3.
    bytes nul = head(1);
    nul.push_back('a');
    nul.push_back(0);
    nul.push_back('b');
    EXPECT_EQ(decode(nul).ignore, 1u);
}

TEST(Payload, DecodeKeepsBurnAndOutputIndexAndClearsTheRest) {
    sm_carrier c;
    c.burn = 777;
    c.out_index = 3;
    // Fills the carrier with an anchor and a 91-byte bitmap, so the second decode into the same
    // carrier has something to clear. Burn and output index are set by the caller and must survive
    // both calls.
    sm_decode_payload(make(10, 100).data(), 100, &c);
    ASSERT_EQ(c.ignore, 0u);
    bytes p = make(1, 6);
    sm_decode_payload(p.data(), p.size(), &c);
    EXPECT_EQ(c.ignore, 0u);
    EXPECT_EQ(c.burn, 777);
    EXPECT_EQ(c.out_index, 3);
    EXPECT_EQ(c.bitmap.len, 0);
    EXPECT_EQ(c.has_anchor, 0);
    EXPECT_EQ(c.anchor, 0u);
}

// Leaves out burn, out_index and ignore, because the encoded payload is not where they come from.
void expect_same(const sm_carrier &a, const sm_carrier &b) {
    EXPECT_EQ(a.op, b.op);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.name_len, b.name_len);
    EXPECT_STREQ(a.name2, b.name2);
    EXPECT_EQ(a.name2_len, b.name2_len);
    EXPECT_EQ(0, memcmp(a.commitment, b.commitment, 32));
    EXPECT_EQ(0, memcmp(a.salt, b.salt, 32));
    EXPECT_EQ(0, memcmp(a.hash160, b.hash160, 20));
    EXPECT_EQ(a.price, b.price);
    EXPECT_EQ(a.window, b.window);
    EXPECT_EQ(a.has_anchor, b.has_anchor);
    EXPECT_EQ(a.anchor, b.anchor);
    // Fatal, since the memcmp after it reads a.bitmap.len bytes from both sides and would overrun
    // a shorter b.
    ASSERT_EQ(a.bitmap.len, b.bitmap.len);
    EXPECT_EQ(0, memcmp(a.bitmap.data(), b.bitmap.data(), a.bitmap.len));
    EXPECT_EQ(a.as_index, b.as_index);
    EXPECT_EQ(a.trade_a, b.trade_a);
    EXPECT_EQ(a.trade_b, b.trade_b);
}

// The target needs room for the text and a terminator. The length is not checked, and the tests
// stay at 32 or below.
void set_name(char *dst, uint8_t *len, const std::string &s) {
    memcpy(dst, s.data(), s.size());
    dst[s.size()] = 0;
    *len = uint8_t(s.size());
}

TEST(Payload, RoundTripOfEveryEncodableAction) {
    std::vector<uint8_t> bm(9987);
    for (size_t i = 0; i < bm.size(); i++) bm[i] = uint8_t(i * 7 + 1);
    const std::string names[] = {"a", "9", "q-r", std::string(32, 'z')};
    std::vector<sm_carrier> acts;
    for (uint8_t op = 1; op <= 15; op++) {
        if (op == 10) continue;  // always carries a bitmap: below
        for (const std::string &n : names) {
            sm_carrier c;
            c.op = op;
            bool uses_name = op == 1 || op == 2 || op == 4 || op == 7 || op == 8 || op == 9 ||
                             op == 11 || op == 12 || op == 13 || op == 15;
            if (uses_name) set_name(c.name, &c.name_len, n);
            // Keeps the two names of a trade different, whichever first name is in use.
            if (op == 15) set_name(c.name2, &c.name2_len, n == "a" ? "b" : "a");
            if (op == 2 || op == 6 || op == 12)
                for (int i = 0; i < 20; i++) c.hash160[i] = uint8_t(i + 1);
            if (op == 3)
                for (int i = 0; i < 32; i++) c.commitment[i] = uint8_t(200 - i);
            if (op == 4)
                for (int i = 0; i < 32; i++) c.salt[i] = uint8_t(i * 3);
            // A price with its top bit set shows that all 64 bits survive and are not taken for a
            // negative number on the way.
            if (op == 7 || op == 12) c.price = 0xFFFFFFFFFFFFFFF0ull;
            if (op == 7) c.window = 0xFFFFFFFFu;
            if (op == 14) c.as_index = 255;
            if (op == 15) {
                c.trade_a = 9;
                c.trade_b = 200;
            }
            acts.push_back(c);
        }
    }
    // the set forms
    for (size_t blen : {0, 1, 16, 17, 9967, 9987}) {
        for (uint8_t op : {5, 6, 10}) {
            sm_carrier c;
            c.op = op;
            c.has_anchor = 1;
            // The largest value that fits the anchor's 5 bytes, so it must come back whole.
            c.anchor = 0xFFFFFFFFFFull;
            if (op == 6)
                for (int i = 0; i < 20; i++) c.hash160[i] = 0xEE;
            c.bitmap.set(bm.data(), blen);
            // Mirrors the encoder's rules: op 5 may carry an anchor alone, while ops 6 and 10 need
            // at least one bitmap byte, and op 6 stops at 9,967.
            bool encodable = op == 5 ? true : op == 6 ? blen >= 1 && blen <= 9967 : blen >= 1;
            if (encodable) acts.push_back(c);
        }
    }
    {
        sm_carrier c;
        c.op = 5;  // bare renew
        acts.push_back(c);
        sm_carrier t;
        t.op = 6;  // transfer of all
        t.hash160[3] = 9;
        acts.push_back(t);
    }
    std::vector<uint8_t> buf(SM_PAYLOAD_MAX);
    for (const sm_carrier &a : acts) {
        // The result is the number of bytes written, and 0 means refused. Only that many bytes are
        // decoded, so leftovers of a longer earlier action in the shared buffer do no harm.
        int n = sm_encode_action(&a, buf.data());
        ASSERT_GT(n, 0) << "op " << int(a.op);
        ASSERT_LE(n, SM_PAYLOAD_MAX);
        sm_carrier d;
        sm_decode_payload(buf.data(), size_t(n), &d);
        ASSERT_EQ(d.ignore, 0u) << "op " << int(a.op) << " len " << n;
        expect_same(a, d);
    }
}

TEST(Payload, EncoderDropsWhatTheFormCannotCarry) {
    std::vector<uint8_t> buf(SM_PAYLOAD_MAX);
    sm_carrier c;
    c.op = 6;  // without an anchor the bitmap is not written
    uint8_t b[3] = {1, 2, 3};
    c.bitmap.set(b, 3);
    ASSERT_EQ(sm_encode_action(&c, buf.data()), 24);
    sm_carrier d;
    sm_decode_payload(buf.data(), 24, &d);
    EXPECT_EQ(d.ignore, 0u);
    EXPECT_EQ(d.bitmap.len, 0);

    sm_carrier r;
    r.op = 10;  // the anchor is written whatever has_anchor says; only 40 bits of it
    // This value has 48 bits, so the top byte 0x12 is cut off and 0x3456789ABC is left. The length
    // is 4 + 5 + 1 = 10.
    r.anchor = 0x123456789ABCull;
    r.bitmap.set(b, 1);
    ASSERT_EQ(sm_encode_action(&r, buf.data()), 10);
    sm_decode_payload(buf.data(), 10, &d);
    EXPECT_EQ(d.ignore, 0u);
    EXPECT_EQ(d.anchor, 0x3456789ABCull);
}

TEST(Payload, EncoderRefusals) {
    std::vector<uint8_t> buf(SM_PAYLOAD_MAX);
    std::vector<uint8_t> bm(9988, 1);
    auto enc = [&](const sm_carrier &c) { return sm_encode_action(&c, buf.data()); };
    sm_carrier c;
    c.op = 0;
    EXPECT_EQ(enc(c), 0);
    c.op = 16;
    EXPECT_EQ(enc(c), 0);
    for (uint8_t op : {1, 2, 4, 7, 8, 9, 11, 12, 13}) {
        sm_carrier n;
        n.op = op;
        n.name_len = 0;
        EXPECT_EQ(enc(n), 0) << int(op);
        n.name_len = 33;
        EXPECT_EQ(enc(n), 0) << int(op);
    }
    sm_carrier t;
    t.op = 15;
    set_name(t.name, &t.name_len, "a");
    EXPECT_EQ(enc(t), 0);  // second name missing
    sm_carrier r5;
    r5.op = 5;
    r5.bitmap.set(bm.data(), 1);
    // Op 5 refuses here, whereas op 6 without an anchor drops its bitmap and still encodes. A
    // caller cannot expect both ops to treat the missing anchor alike.
    EXPECT_EQ(enc(r5), 0);  // bitmap without an anchor
    sm_carrier t6;
    t6.op = 6;
    t6.has_anchor = 1;
    EXPECT_EQ(enc(t6), 0);  // anchor, empty bitmap
    t6.bitmap.set(bm.data(), 9968);
    // 9,968 is one byte more than fits beside the 20-byte hash, although op 5 could still carry a
    // bitmap of that size.
    EXPECT_EQ(enc(t6), 0);
    sm_carrier r10;
    r10.op = 10;
    EXPECT_EQ(enc(r10), 0);
    EXPECT_EQ(r10.bitmap.set(bm.data(), 9988), 0);  // longer than any bitmap
    // names that break the rule encode but do not decode
    sm_carrier u;
    u.op = 1;
    // The encoder checks the length of a name but not its characters, so it writes 4 + 2 = 6
    // bytes. A caller has to check the name itself, or the action is ignored when decoded.
    set_name(u.name, &u.name_len, "UP");
    int n = enc(u);
    ASSERT_EQ(n, 6);
    sm_carrier d;
    sm_decode_payload(buf.data(), size_t(n), &d);
    EXPECT_EQ(d.ignore, 1u);
}

TEST(Payload, BitmapCopiesAreDeep) {
    std::vector<uint8_t> bm(500);
    for (size_t i = 0; i < bm.size(); i++) bm[i] = uint8_t(i);
    sm_carrier a;
    a.bitmap.set(bm.data(), bm.size());
    sm_carrier b = a;
    // Clearing the source after the copy shows that b has storage of its own. Were it shared, the
    // reads below would find the bytes gone.
    a.bitmap.clear();
    ASSERT_EQ(b.bitmap.len, 500);
    EXPECT_EQ(b.bitmap.data()[499], uint8_t(499));
    EXPECT_LT(sizeof(sm_carrier), 300u);  // never the 9,987 bytes inline
}

}  // namespace
