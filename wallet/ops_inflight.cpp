// The in-flight chain across a restart: every broadcast transaction the chain db does not show
// confirmed yet, and the ring of txids retired lately, in a private file beside the chain db
// ("ops-inflight-<coin>.txt"), rewritten whole through a temporary file each time they change.
// One line per record, "t" and key=value fields; "r <txid>" per retired txid.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ground/dbfile.h"
#include "statemachine/sm.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"

namespace {

constexpr size_t FILE_CAP = 4u << 20;  // 24 records of at most ~45 KB each, and the ring
const char kHeader[] = "vexonet-inflight 1";

// Digits are lower case because hexval accepts no capitals, so whatever put_hex writes get_hex can
// read back.
const char kHex[] = "0123456789abcdef";

void put_hex(std::string &out, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
}

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Exactly n bytes of lower-case hex.
bool get_hex(const std::string &t, uint8_t *out, size_t n) {
    // The exact length test comes first, so the loop cannot read past the text or write past out.
    // With n 0 an empty text succeeds, which is how empty labels and an empty raw field come back.
    if (t.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int a = hexval(t[2 * i]), b = hexval(t[2 * i + 1]);
        if (a < 0 || b < 0)
            return false;
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
        out[i] = (uint8_t)(a << 4 | b);
    }
    return true;
}

// Hex text of at most cap − 1 bytes into a NUL-terminated buffer.
bool get_text(const std::string &t, char *out, size_t cap) {
    // Half the digits must stay below cap to leave room for the NUL: with cap 48, 94 digits (47
    // bytes) pass and 96 fail.
    if (t.size() % 2 || t.size() / 2 >= cap)
        return false;
    if (!get_hex(t, (uint8_t *)out, t.size() / 2))
        return false;
    out[t.size() / 2] = 0;
    // A 00 byte inside the text would cut the string short, so a length that no longer matches
    // refuses the field.
    return std::strlen(out) == t.size() / 2;
}

// Free text goes out as hex, so a space, '=' or newline in it cannot break the line format. At
// most cap − 1 bytes are taken, the same limit get_text applies on the way back.
void put_text(std::string &out, const char *s, size_t cap) { put_hex(out, (const uint8_t *)s, strnlen(s, cap - 1)); }

bool get_i64(const std::string &t, int64_t *out) {
    // The longest valid value, -9223372036854775808, has 20 characters.
    if (t.empty() || t.size() > 20)
        return false;
    size_t i = t[0] == '-' ? 1 : 0;
    // strtoll alone would accept leading blanks, a plus sign and trailing text. Here only an
    // optional minus followed by digits gets through, and a lone "-" is refused.
    if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure. 9223372036854775808 passes the digit test and is refused here.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno)
        return false;
    *out = v;
    return true;
}

// The range is checked on the 64-bit value before narrowing; 4294967297 would otherwise become 1
// in an int.
bool get_int(const std::string &t, int lo, int hi, int *out) {
    int64_t v;
    if (!get_i64(t, &v) || v < lo || v > hi)
        return false;
    *out = (int)v;
    return true;
}

// An empty name is a matter for the caller: the request's own name and the name label may be
// empty, an entry of the names list may not.
bool name_ok(const char *n, bool may_be_empty) {
    size_t l = std::strlen(n);
    if (l == 0)
        return may_be_empty;
    return l < WREQ_NAME_CAP && sm_name_valid(n, l) == 1;
}

// Empty fields are kept, so "a,,b" gives three parts and an empty string gives one empty part.
// Callers reading a list therefore test for an empty value first, or no entries would look like
// one bad entry.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(sep, a);
        v.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return v;
        a = b + 1;
    }
}

// "<txid hex>:<vout>"
bool get_outpoint(const std::string &t, swl_outpoint *o) {
    size_t c = t.find(':');
    int64_t v;
    // The colon must sit right after the 64 txid digits. The tests run left to right, and vout is
    // assigned inside the last one, only once the number is known to fit 0 to 4294967295.
    return c == 64 && get_hex(t.substr(0, 64), o->txid, 32) && get_i64(t.substr(65), &v) && v >= 0 &&
           v <= 0xffffffffLL && (o->vout = (uint32_t)v, true);
}

void put_outpoint(std::string &out, const swl_outpoint &o) {
    put_hex(out, o.txid, 32);
    out += ':';
    out += std::to_string(o.vout);
}

// Writer and parser must change together: parse_record wants each key written here exactly once
// and refuses keys it does not know. Fields are separated by single spaces, so no value may
// contain one.
void record_line(std::string &out, const ops_inflight &r) {
    const wallet_request &q = r.req;
    out += "t txid=";
    put_hex(out, r.txid, 32);
    out += " label=";
    put_text(out, r.label, sizeof r.label);
    out += " in=";
    for (int i = 0; i < r.spent_count && i < 16; i++) {
        if (i)
            out += ',';
        put_outpoint(out, r.spent[i]);
    }
    out += " change=" + std::to_string(r.has_change) + ":" + std::to_string(r.change_index) + ":" +
           std::to_string(r.change_value);
    out += " delta=" + std::to_string(r.delta);
    out += " anchors=" + std::to_string(r.anchors);
    out += " nl=";
    put_text(out, r.name_label, sizeof r.name_label);
    out += " seen=" + std::to_string(r.first_seen);
    out += " cost=" + std::to_string(r.cost);
    out += " kind=" + std::to_string(q.kind);
    out += " fee=" + std::to_string(q.fee);
    out += " dry=" + std::to_string(q.dry_run);
    out += " nochange=" + std::to_string(q.no_change);
    out += " dest=";
    put_hex(out, q.dest, 20);
    out += " amount=" + std::to_string(q.amount);
    out += " name=";
    out += q.name;
    out += " price=" + std::to_string(q.price);
    out += " window=" + std::to_string(q.window);
    out += " names=";
    // The count is clamped to the array, so a value out of range can neither read past names nor
    // write a list parse_record would refuse for its length.
    int n = q.name_count < 0 ? 0 : q.name_count > WREQ_NAMES_MAX ? WREQ_NAMES_MAX : q.name_count;
    for (int i = 0; i < n; i++) {
        if (i)
            out += ',';
        out += q.names[i];
    }
    out += " raw=";
    put_hex(out, r.raw, r.raw_len <= sizeof r.raw ? r.raw_len : 0);
    out += '\n';
}

// One record line back; false when any field is missing or out of its range.
bool parse_record(const std::string &line, ops_inflight *r) {
    // The zeroing is relied on below: names are copied without their NUL, and an empty in or names
    // list leaves its count untouched at 0.
    std::memset(r, 0, sizeof *r);
    std::vector<std::string> tok = split(line, ' ');
    if (tok.empty() || tok[0] != "t")
        return false;
    // One bit per key, to catch both repeated and missing fields.
    unsigned seen = 0;
    wallet_request &q = r->req;
    for (size_t i = 1; i < tok.size(); i++) {
        size_t eq = tok[i].find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = tok[i].substr(0, eq), v = tok[i].substr(eq + 1);
        bool ok;
        unsigned bit;
        if (k == "txid")
            bit = 1, ok = get_hex(v, r->txid, 32);
        else if (k == "label")
            bit = 2, ok = get_text(v, r->label, sizeof r->label);
        else if (k == "in") {
            bit = 4, ok = true;
            if (!v.empty()) {
                std::vector<std::string> ins = split(v, ',');
                // The count is tested before anything is stored, since spent holds no more than 16
                // outpoints.
                ok = ins.size() <= 16;
                for (size_t j = 0; ok && j < ins.size(); j++)
                    ok = get_outpoint(ins[j], &r->spent[j]);
                r->spent_count = ok ? (int)ins.size() : 0;
            }
        } else if (k == "change") {
            std::vector<std::string> c = split(v, ':');
            bit = 8, ok = c.size() == 3 && get_int(c[0], 0, 1, &r->has_change) &&
                          get_int(c[1], 0, 65535, &r->change_index) && get_i64(c[2], &r->change_value) &&
                          r->change_value >= 0;
        } else if (k == "delta")
            bit = 16, ok = get_i64(v, &r->delta);
        else if (k == "anchors")
            bit = 32, ok = get_int(v, 0, 1, &r->anchors);
        else if (k == "nl")
            bit = 64, ok = get_text(v, r->name_label, sizeof r->name_label) &&
                           (std::strcmp(r->name_label, "*") == 0 || name_ok(r->name_label, true));
        else if (k == "seen")
            bit = 128, ok = get_i64(v, &r->first_seen) && r->first_seen >= 0;
        else if (k == "cost")
            bit = 256, ok = get_i64(v, &r->cost);
        else if (k == "kind")
            bit = 512, ok = get_int(v, 0, 9, &q.kind);
        else if (k == "fee")
            bit = 1024, ok = get_i64(v, &q.fee) && q.fee >= 0;
        else if (k == "dry")
            bit = 2048, ok = get_int(v, 0, 1, &q.dry_run);
        else if (k == "nochange")
            bit = 4096, ok = get_int(v, 0, 1, &q.no_change);
        else if (k == "dest")
            bit = 8192, ok = get_hex(v, q.dest, 20);
        else if (k == "amount")
            bit = 16384, ok = get_i64(v, &q.amount);
        else if (k == "name") {
            bit = 32768, ok = v.size() < WREQ_NAME_CAP;
            if (ok) {
                // Since the size is below the cap, at least one zero byte of the cleared buffer
                // remains as the terminator.
                std::memcpy(q.name, v.data(), v.size());
                ok = name_ok(q.name, true);
            }
        } else if (k == "price")
            bit = 65536, ok = get_i64(v, &q.price);
        else if (k == "window") {
            int64_t w;
            // The window is an unsigned 32-bit value, wider than get_int's range, so it is read as
            // 64 bits and checked before the cast.
            bit = 131072, ok = get_i64(v, &w) && w >= 0 && w <= 0xffffffffLL;
            q.window = ok ? (uint32_t)w : 0;
        } else if (k == "names") {
            bit = 262144, ok = true;
            if (!v.empty()) {
                std::vector<std::string> ns = split(v, ',');
                ok = ns.size() <= WREQ_NAMES_MAX;
                for (size_t j = 0; ok && j < ns.size(); j++) {
                    ok = ns[j].size() < WREQ_NAME_CAP;
                    if (ok) {
                        std::memcpy(q.names[j], ns[j].data(), ns[j].size());
                        ok = name_ok(q.names[j], false);
                    }
                }
                q.name_count = ok ? (int)ns.size() : 0;
            }
        } else if (k == "raw") {
            bit = 524288, ok = v.size() % 2 == 0 && v.size() / 2 <= sizeof r->raw && get_hex(v, r->raw, v.size() / 2);
            r->raw_len = ok ? v.size() / 2 : 0;
        } else
            return false;
        // A bad value or a key given twice refuses the whole record; nothing is restored in part.
        if (!ok || (seen & bit))
            return false;
        seen |= bit;
    }
    // There are 20 keys with bits 1 to 524288, so a full set is 2^20 − 1 = 1048575. A new field
    // needs its own bit and a new total here.
    return seen == 1048575u;
}

// Appends the lines that could not be restored to "<file>.bad" (0600): a record is never
// dropped without a trace. 1 kept, -1 not.
int keep_bad(const std::string &path, const std::string &text) {
    // O_APPEND keeps what earlier starts saved, and O_NOFOLLOW refuses a symbolic link at that
    // name.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st{};
    // The mode given to open applies only to a file it creates, so one that was already there must
    // prove to be a regular file of this user and is brought to 0600 before any record goes in.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0) && ops_write_all(fd, text.data(), text.size()) &&
              ::fsync(fd) == 0;
    // close runs even after a failure, so the descriptor does not leak, and its own error counts
    // as not kept.
    ok = ::close(fd) == 0 && ok;
    return ok ? 1 : -1;
}

} // namespace

// The coin is in the name so that coins sharing a folder keep separate files: "/a/chain.db" with
// coin "x" gives "/a/ops-inflight-x.txt".
void ops_inflight_path(const char *db_path, const char *coin, char *out, size_t size) {
    const char *slash = std::strrchr(db_path, '/');
    if (slash)
        std::snprintf(out, size, "%.*s/ops-inflight-%s.txt", (int)(slash - db_path), db_path, coin);
    else
        std::snprintf(out, size, "ops-inflight-%s.txt", coin);
}

// Rewrites the file from the records and the ring (mu held). With nothing in flight and no
// file there, nothing is written.
void persist_inflight() {
    g_ops.inflight_dirty = 0;
    // inflight_keep is set when load_inflight left records on disk that are not in memory; writing
    // then would erase them.
    if (g_ops.inflight_loading || g_ops.inflight_keep || !g_ops.initialised || !g_ops.inflight_path[0])
        return;
    const char *path = g_ops.inflight_path;
    // If the file does exist, an empty list still goes on to rewrite it, or finished records would
    // come back at the next start.
    if (g_ops.inflight_count == 0 && ::access(path, F_OK) != 0 && errno == ENOENT)
        return;
    std::string text = std::string(kHeader) + "\n";
    for (int i = 0; i < g_ops.inflight_count; i++)
        record_line(text, g_ops.inflight[i]);
    static const uint8_t zero[32] = {};
    // retired_next is the slot to be overwritten next, hence the oldest one in a full ring;
    // starting there gives age order. All-zero slots have not been used and are skipped.
    for (int k = 0; k < OPS_RETIRED_MAX; k++) {
        // Oldest first, so that the ring comes back in the same order.
        const uint8_t *t = g_ops.retired[(g_ops.retired_next + k) % OPS_RETIRED_MAX];
        if (std::memcmp(t, zero, 32) == 0)
            continue;
        text += "r ";
        put_hex(text, t, 32);
        text += '\n';
    }
    if (!idx_file_check(path))
        return;  // a link or a folder there: left as it is (said once)
    std::string tmp = std::string(path) + ".tmp";
    // The result is null on success, else the name of the step that failed, with errno describing
    // it. Until the rename the old file stays complete.
    const char *step = ops_replace_file(path, tmp.c_str(), text.data(), text.size());
    if (step)
        std::fprintf(stderr, "ops: could not %s the in-flight file %s: %s\n", step, tmp.c_str(), std::strerror(errno));
}

void persist_inflight_if_dirty() {
    if (g_ops.inflight_dirty)
        persist_inflight();
}

// Reads the records back (mu held, during ops_init). Lines that cannot be restored go to
// "<file>.bad"; when even that fails the file is left as it is.
void load_inflight() {
    const char *path = g_ops.inflight_path;
    // O_NONBLOCK keeps the open from hanging on a FIFO at that path; the S_ISREG test below then
    // turns it away.
    int fd = idx_file_open_private(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        // A link or anything but a regular file has been refused (said once).
        if (errno != ENOENT && errno != ELOOP && errno != EINVAL)
            std::fprintf(stderr, "ops: cannot read the in-flight file %s: %s\n", path, std::strerror(errno));
        return;
    }
    struct stat st{};
    std::string text;
    bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= FILE_CAP;
    if (readable) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readable = false;
            // The size is checked again while reading because the file may have grown since fstat.
            // Only a read that ends with n == 0 within the cap counts as complete.
            if (n <= 0 || text.size() + (size_t)n > FILE_CAP) {
                readable = readable && n == 0;
                break;
            }
            text.append(buf, (size_t)n);
        }
    }
    int err = errno;
    ::close(fd);
    if (!readable) {
        std::fprintf(stderr, "ops: cannot read the in-flight file %s: %s \xE2\x80\x94 left as it is\n", path,
                     S_ISREG(st.st_mode) ? std::strerror(err ? err : EFBIG) : "not a regular file");
        // The records exist on disk but not in memory, so persist_inflight is barred from
        // replacing the file.
        g_ops.inflight_keep = 1;
        return;
    }
    std::vector<std::string> lines = split(text, '\n');
    std::string bad;
    int bad_count = 0;
    std::vector<std::vector<uint8_t>> ring;
    g_ops.inflight_loading = 1;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        // The header is recognised only as the first line. A different first line is treated as a
        // record that fails to parse and is set aside, while the lines after it are still read.
        if (l.empty() || (i == 0 && l == kHeader))
            continue;
        uint8_t t[32];
        // 66 characters are "r " and 64 hex digits.
        if (l.size() == 66 && l[0] == 'r' && l[1] == ' ' && get_hex(l.substr(2), t, 32)) {
            ring.emplace_back(t, t + 32);
            continue;
        }
        ops_inflight *r = (ops_inflight *)std::calloc(1, sizeof(ops_inflight));
        // Parsing goes into a scratch record, so a half-filled one never enters the chain. A
        // failed allocation or a full chain also counts as not restored, which sends the line to
        // the .bad file instead of losing it.
        bool ok = r && g_ops.inflight_count < OPS_INFLIGHT_MAX && parse_record(l, r);
        if (ok)
            g_ops.inflight[g_ops.inflight_count++] = *r;
        std::free(r);
        if (!ok) {
            bad += l + "\n";
            bad_count++;
        }
    }
    g_ops.inflight_loading = 0;
    // Lines are replayed oldest first, so extra ones push out the oldest. From slot 0, 70 lines
    // leave the last 64 and retired_next at 6, which is again the oldest slot.
    for (const auto &t : ring) {
        std::memcpy(g_ops.retired[g_ops.retired_next], t.data(), 32);
        g_ops.retired_next = (g_ops.retired_next + 1) % OPS_RETIRED_MAX;
    }
    if (bad_count) {
        std::string bp = std::string(path) + ".bad";
        // The bad lines must be on disk in the .bad file before the main file is rewritten without
        // them; if that fails, the main file remains their only copy and is kept.
        if (keep_bad(bp, bad) < 0) {
            std::fprintf(stderr, "ops: cannot keep %d unreadable in-flight record(s) of %s in %s: %s \xE2\x80\x94 left as they are\n",
                         bad_count, path, bp.c_str(), std::strerror(errno));
            g_ops.inflight_keep = 1;
            return;
        }
        std::fprintf(stderr, "ops: kept %d unreadable in-flight record(s) of %s in %s\n", bad_count, path, bp.c_str());
        // Rewriting drops the lines now saved elsewhere; otherwise each start would append them to
        // the .bad file again.
        persist_inflight();
    }
}
