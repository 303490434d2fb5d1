/*
 * Turns the zone records of a name into signed key/value ops in the store, and reads them back as
 * zone views. A write packs the record into a key and a value, then goes through op_emit, which
 * picks an anchor on the chain, signs the op and hands it to admission. Reads run stored rows
 * through zone_row, which skips what it cannot parse. zone_current asks the chain for the owner
 * before it looks at the rows, while dns_zone_load leaves that check to its caller. A
 * dns_zone_reader keeps prepared statements between reads, and its hold and release put several
 * reads in one transaction.
 */
#include "dns/dns_state.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbkit/sql_stmt.h"
#include "ground/sm_hash.h"

namespace {

const size_t SWEEP_BATCH = 256;

// Returns rc unchanged so that a caller can record the reason and leave in one statement; a reason
// longer than the buffer is cut short.
int fail(char *err, size_t cap, int rc, const char *reason) {
    if (err && cap > 0) snprintf(err, cap, "%s", reason);
    return rc;
}

struct zone_walk {
    zone_view *z;
};

// Row callback shared by zs_state_iter and rows_read: 0 means the view is full and the walk can
// stop, 1 means go on. A row that is no PUT or does not parse also gives 1, so one bad row does
// not hide the rest of the zone.
int zone_row(void *user, const uint8_t *key, size_t key_len, int kind, uint32_t, const uint8_t *op,
             size_t op_len) {
    zone_view *z = ((zone_walk *)user)->z;
    if (z->count >= ZONE_MAX_RECS) return 0;
    if (kind != ZS_PUT) return 1;
    zs_op p;
    // The kind is checked twice, in the row's own column and in the parsed op, and both have to
    // say PUT.
    if (!zs_state_op_parse(op, op_len, &p) || p.kind != ZS_PUT) return 1;
    zone_record r;
    uint16_t type;
    if (!dns_key_unpack(key, key_len, r.label, &type)) return 1;
    const uint8_t *rd;
    size_t rdlen;
    if (!dns_payload_unpack(p.value, p.value_len, &r.ttl, &rd, &rdlen)) return 1;
    r.type = type;
    r.rdlen = (uint16_t)rdlen;
    // dns_payload_unpack has already held rdlen to ZONE_RDATA_MAX, which bounds this copy and the
    // fill after it.
    memcpy(r.rdata, rd, rdlen);
    // r starts uninitialised and is copied whole into the view, so the unused tail is zeroed to
    // keep stray stack bytes out.
    memset(r.rdata + rdlen, 0, sizeof r.rdata - rdlen);
    z->recs[z->count++] = r;
    return 1;
}

struct digest_walk {
    sha256_ctx *ctx;
    int ids;
};

// Unlike zone_row this takes rows of every kind, deletions too, so a DEL changes the digest as a
// PUT does. Rows that do not parse are neither hashed nor counted towards the limit.
int digest_row(void *user, const uint8_t *, size_t, int, uint32_t, const uint8_t *op, size_t op_len) {
    digest_walk *w = (digest_walk *)user;
    if (w->ids >= ZONE_MAX_RECS) return 0;
    zs_op p;
    if (!zs_state_op_parse(op, op_len, &p)) return 1;
    sha256_update(w->ctx, p.op_id, 32);
    w->ids++;
    return 1;
}

void view_reset(zone_view *z, const char *name) {
    z->count = 0;
    z->serial = 0;
    memset(z->name, 0, sizeof z->name);
    if (name) snprintf(z->name, sizeof z->name, "%s", name);
}

}  // namespace

// A null or empty label is the apex, whose key is the two type bytes alone. Label "WWW" with type
// 1 becomes 77 77 77 00 01 in hex, and the result is 5.
int dns_key_pack(const char *label, uint16_t type, uint8_t *out, size_t cap) {
    if (!out) return -1;
    size_t n = label ? strlen(label) : 0;
    if (n > 63 || cap < n + 2) return -1;
    for (size_t i = 0; i < n; i++) {
        char c = label[i];
        // Only ASCII letters are folded and other bytes pass as they are, so "Www" and "www" share
        // one key and a PUT for either addresses the same record.
        out[i] = (uint8_t)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    out[n] = (uint8_t)(type >> 8);
    out[n + 1] = (uint8_t)type;
    return (int)(n + 2);
}

// The last two bytes are the type and all before them is the label, so no length field is needed:
// a 5-byte key holds a 3-byte label, a 2-byte key the apex. With at most 63 label bytes the
// terminator still fits in label.
int dns_key_unpack(const uint8_t *key, size_t len, char label[64], uint16_t *type) {
    if (!key || len < 2 || len - 2 > 63) return 0;
    memcpy(label, key, len - 2);
    label[len - 2] = 0;
    if (type) *type = (uint16_t)(key[len - 2] << 8 | key[len - 1]);
    return 1;
}

int dns_payload_pack(uint32_t ttl, const uint8_t *rdata, size_t rdlen, uint8_t *out, size_t cap) {
    if (!out || !rdata || rdlen < 1 || rdlen > ZONE_RDATA_MAX) return -1;
    // The TTL is encoded aside first because its length varies, and the size check needs that
    // length before anything is written to out.
    uint8_t v[9];
    int vn = zs_wvar(v, ttl);
    if ((size_t)vn + rdlen > cap || (size_t)vn + rdlen > DNS_VALUE_MAX) return -1;
    memcpy(out, v, (size_t)vn);
    memcpy(out + vn, rdata, rdlen);
    return vn + (int)rdlen;
}

// On success *rdata points into value and is not a copy, so it lives only as long as the caller's
// buffer. The rdata has no length of its own: it is whatever follows the TTL, so 5 bytes with a
// 1-byte TTL leave 4.
int dns_payload_unpack(const uint8_t *value, size_t len, uint32_t *ttl, const uint8_t **rdata,
                       size_t *rdlen) {
    if (!value || len == 0) return 0;
    size_t pos = 0;
    uint64_t t;
    // A TTL wider than 32 bits is refused, since the cast below would turn 0x100000001 into 1.
    if (!zs_rvar(value, len, &pos, &t) || t > 0xFFFFFFFFull) return 0;
    size_t n = len - pos;
    if (n < 1 || n > ZONE_RDATA_MAX) return 0;
    if (ttl) *ttl = (uint32_t)t;
    if (rdata) *rdata = value + pos;
    if (rdlen) *rdlen = n;
    return 1;
}

// Common end of put, delete and clear: builds the op, signs it with the signer's key and submits
// it. Refusals made here return -3, everything later is admission's own result.
int op_emit(zs_state *st, zs_oracle oc, int kind, const char *name, const uint8_t *key,
            size_t key_len, const uint8_t *value, size_t value_len, const dns_signer *sg,
            char *err, size_t err_cap) {
    if (!st || !name || !sg || !oc.tip || !oc.header) return fail(err, err_cap, -3, "op build failed");
    uint32_t tip = oc.tip(oc.ctx);
    // The anchor sits six below the tip once the tip reaches 7: tip 100 gives 94 and tip 7 gives
    // 1. A lower tip is used as it is, so the subtraction cannot wrap.
    uint32_t anchor = tip < 7 ? tip : tip - 6;
    // Never below the start of the current ownership: the store's floor for the name, below
    // which every node refuses the op.
    uint32_t epoch = oc.epoch ? oc.epoch(oc.ctx, name) : 0;
    // With tip 100 and an ownership that began at 98, the anchor rises from 94 to 98. An epoch
    // above the tip is ignored, which keeps the anchor from passing the tip.
    if (epoch > anchor && epoch <= tip) anchor = epoch;
    uint8_t hash[32];
    if (oc.header(oc.ctx, anchor, hash) != 1)
        return fail(err, err_cap, -3, "no usable anchor (chain not synced?)");
    std::vector<uint8_t> op(ZS_OP_MAX);
    int n = zs_state_op_build(kind, name, key, key_len, value, value_len, anchor, hash, sg->seckey,
                              sg->pubkey, sg->cert_kind, sg->cert, sg->cert_len, op.data(),
                              op.size());
    if (n <= 0) return fail(err, err_cap, -3, "op build failed");
    // Clears any earlier text so that an old reason is not read as the outcome of this admission.
    if (err && err_cap) err[0] = 0;
    return zs_state_admit(st, oc, ZS_OP_MAX, ZS_SCOPE_DNS, op.data(), (size_t)n, err, err_cap);
}

// Runs its checks in order and signs only after the last has passed, so a refused record never
// reaches op_emit.
int dns_state_put(zs_state *st, zs_oracle oc, const char *name, const zone_record *rec,
                  const dns_signer *sg, char *err, size_t err_cap) {
    if (!rec) return fail(err, err_cap, -3, "op build failed");
    // Empty rdata means removal: the label and type still name the record, and its TTL is not
    // looked at.
    if (rec->rdlen == 0) return dns_state_del(st, oc, name, rec, rec->type, sg, err, err_cap);
    // dns_key_pack measures the label with strlen, so a terminator inside the array has to be
    // proven first.
    if (strnlen(rec->label, sizeof rec->label) >= sizeof rec->label)
        return fail(err, err_cap, -3, "label too long");
    uint8_t key[ZS_KEY_MAX];
    int kn = dns_key_pack(rec->label, rec->type, key, sizeof key);
    if (kn < 0) return fail(err, err_cap, -3, "label too long");
    uint8_t value[DNS_VALUE_MAX];
    int vn = dns_payload_pack(rec->ttl, rec->rdata, rec->rdlen, value, sizeof value);
    if (vn < 0) return fail(err, err_cap, -3, "rdata too long");
    // Nothing is signed that would break a client's answer or read back as another TTL.
    if (rec->ttl > ZONE_TTL_MAX) return fail(err, err_cap, -3, "TTL above 2147483647");
    if (zone_rdata_check(rec->type, rec->rdata, rec->rdlen) < 0) {
        char tn[16], why[64];
        snprintf(why, sizeof why, "malformed %s record data", zone_type_name(rec->type, tn, sizeof tn));
        return fail(err, err_cap, -3, why);
    }
    // The apex of a zone carries its SOA and NS data, and DNS allows no other data beside a CNAME.
    if (rec->type == DNS_T_CNAME && !rec->label[0])
        return fail(err, err_cap, -3, "CNAME not allowed at the apex");
    {
        // The view has room for ZONE_MAX_RECS records with their rdata, so it lives on the heap.
        // The enclosing block frees it before the op is built.
        std::unique_ptr<zone_view> z(new (std::nothrow) zone_view);
        if (!z) return fail(err, err_cap, -3, "op build failed");
        // A negative result or an empty view leaves nothing to compare with, so the clash test is
        // passed over and the op goes on to op_emit.
        if (name && dns_zone_current(st, oc, name, z.get()) > 0 && zone_cname_clash(z.get(), rec)) {
            char why[128];
            snprintf(why, sizeof why, "CNAME at %s cannot coexist with other data", rec->label);
            return fail(err, err_cap, -3, why);
        }
    }
    return op_emit(st, oc, ZS_PUT, name, key, (size_t)kn, value, (size_t)vn, sg, err, err_cap);
}

// Does not look up whether the record exists: the DEL is signed and submitted either way, with a
// key and no value.
int dns_state_del(zs_state *st, zs_oracle oc, const char *name, const zone_record *rec,
                  uint16_t type, const dns_signer *sg, char *err, size_t err_cap) {
    if (rec && strnlen(rec->label, sizeof rec->label) >= sizeof rec->label)
        return fail(err, err_cap, -3, "label too long");
    uint8_t key[ZS_KEY_MAX];
    int kn = dns_key_pack(rec ? rec->label : "", type, key, sizeof key);
    if (kn < 0) return fail(err, err_cap, -3, "label too long");
    return op_emit(st, oc, ZS_DEL, name, key, (size_t)kn, nullptr, 0, sg, err, err_cap);
}

int dns_state_clear(zs_state *st, zs_oracle oc, const char *name, const dns_signer *sg,
                    char *err, size_t err_cap) {
    return op_emit(st, oc, ZS_CLEAR, name, nullptr, 0, nullptr, 0, sg, err, err_cap);
}

int dns_state_zone(zs_state *st, const char *name, zone_view *out) {
    if (!out) return 0;
    view_reset(out, name);
    if (!st || !name || !zs_name_valid(name, strlen(name))) return 0;
    zone_walk w{out};
    zs_state_iter(st, name, zone_row, &w);
    return out->count;
}

namespace {

// Both queries are read by column position, in rows_read, zone_current and dns_zone_load, so a
// change to the column order has to be made there too.
const char META_SQL[] = "SELECT owner, floor FROM st_names WHERE name=?1";
const char ROWS_SQL[] = "SELECT key, op, blob, anchor FROM st_rows WHERE name=?1 ORDER BY key";

// The name's PUT records into out (cleared by the caller); the highest anchor of its rows.
// *ok false when the rows could not all be read.
uint32_t rows_read(sqlite3_stmt *rows, const char *name, zone_view *out, bool *ok = nullptr) {
    zone_walk w{out};
    uint32_t top = 0;
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the binding is cleared
    // below before name can go out of the caller's hands.
    sqlite3_bind_text(rows, 1, name, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        const uint8_t *key = (const uint8_t *)sqlite3_column_blob(rows, 0);
        size_t key_len = (size_t)sqlite3_column_bytes(rows, 0);
        int kind = sqlite3_column_int(rows, 1);
        const uint8_t *blob = (const uint8_t *)sqlite3_column_blob(rows, 2);
        size_t blob_len = (size_t)sqlite3_column_bytes(rows, 2);
        int64_t anchor = sqlite3_column_int64(rows, 3);
        // Taken before zone_row, so rows of other kinds and unreadable ones count as well. Anchors
        // 90, 120 and 110 give 120; values that are negative or beyond 32 bits are passed over.
        if (anchor > (int64_t)top && anchor <= (int64_t)UINT32_MAX) top = (uint32_t)anchor;
        if (!zone_row(&w, key, key_len, kind, 0, blob, blob_len)) break;
    }
    if (ok) *ok = rc == SQLITE_ROW || rc == SQLITE_DONE;  // a full view stops on a row
    sqlite3_reset(rows);
    sqlite3_clear_bindings(rows);
    return top;
}

// The owner-current read: whatever statements are given are reset afterwards; missing ones
// are prepared for this call only.
int zone_current(zs_state *st, sqlite3_stmt *meta, sqlite3_stmt *rows, zs_oracle oc,
                 const char *name, zone_view *out) {
    if (!out) return -1;
    view_reset(out, name);
    if (!st || !name || !oc.owner || !zs_name_valid(name, strlen(name))) return -1;
    uint8_t owner[20];
    // The chain is asked before the transaction opens, and a name without a confirmed owner costs
    // no query on the store.
    const int owned = oc.owner(oc.ctx, name, owner);
    if (owned < 0) return DNS_ZONE_UNCHECKED;  // never "no owner": the chain could not say
    if (owned != 1) return -1;
    uint32_t epoch = oc.epoch ? oc.epoch(oc.ctx, name) : 0;
    sqlite3 *db = zs_state_db(st);
    // One-shot statements for a caller without a reader, over the store's connection.
    idx_stmt own_meta(meta ? nullptr : db, META_SQL), own_rows(rows ? nullptr : db, ROWS_SQL);
    if (!meta) meta = own_meta.s;
    if (!rows) rows = own_rows.s;
    if (!meta || !rows) return 0;
    // One read transaction: the name row and its records as one admission left them.
    // A caller already inside a read transaction (a batch of queries) keeps its snapshot.
    bool txn = sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(meta, 1, name, -1, SQLITE_STATIC);
    // Type and length are tested before memcmp, which would otherwise read past a short or null
    // owner. A floor of 100 under an epoch of 120 marks rows of an earlier ownership, and the view
    // stays empty.
    bool current = sqlite3_step(meta) == SQLITE_ROW && sqlite3_column_type(meta, 0) == SQLITE_BLOB &&
                   sqlite3_column_bytes(meta, 0) == 20 &&
                   memcmp(sqlite3_column_blob(meta, 0), owner, 20) == 0 &&
                   (uint32_t)sqlite3_column_int64(meta, 1) >= epoch;
    // A SELECT left unreset would keep its read snapshot open even after the COMMIT.
    sqlite3_reset(meta);
    sqlite3_clear_bindings(meta);
    if (current) rows_read(rows, name, out);
    if (txn) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return out->count;
}

}  // namespace

// Owns its three statements but only borrows the store, which has to outlive it.
struct dns_zone_reader {
    zs_state *st;
    sqlite3_stmt *meta, *rows, *version;
};

dns_zone_reader *dns_zone_reader_open(zs_state *st) {
    sqlite3 *db = zs_state_db(st);
    if (!db) return nullptr;
    // Zeroed memory leaves the statements null, so a failed prepare can go straight to
    // dns_zone_reader_close: finalizing a null statement does nothing.
    dns_zone_reader *r = (dns_zone_reader *)calloc(1, sizeof *r);
    if (!r) return nullptr;
    r->st = st;
    if (sqlite3_prepare_v3(db, META_SQL, -1, SQLITE_PREPARE_PERSISTENT, &r->meta, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, ROWS_SQL, -1, SQLITE_PREPARE_PERSISTENT, &r->rows, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &r->version,
                           nullptr) != SQLITE_OK) {
        dns_zone_reader_close(r);
        return nullptr;
    }
    return r;
}

void dns_zone_reader_close(dns_zone_reader *r) {
    if (!r) return;
    sqlite3_finalize(r->meta);
    sqlite3_finalize(r->rows);
    sqlite3_finalize(r->version);
    free(r);
}

int dns_zone_read(dns_zone_reader *r, zs_oracle oc, const char *name, zone_view *out) {
    // Without a reader there is no store either, so the call clears the view and returns -1.
    if (!r) return zone_current(nullptr, nullptr, nullptr, oc, name, out);
    return zone_current(r->st, r->meta, r->rows, oc, name, out);
}

// Gives the owner and floor as stored without comparing them with the chain, so the rows may
// belong to an earlier ownership until the caller has checked.
int dns_zone_load(dns_zone_reader *r, const char *name, zone_view *out, dns_zone_meta *meta) {
    if (!out) return -1;
    view_reset(out, name);
    if (meta) memset(meta, 0, sizeof *meta);
    if (!r || !name || !zs_name_valid(name, strlen(name))) return -1;
    sqlite3 *db = zs_state_db(r->st);
    bool txn = sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Stays -1 for any step result other than a row or a clean end, so a busy or failing database
    // is not mistaken for a missing name.
    int found = -1;
    sqlite3_bind_text(r->meta, 1, name, -1, SQLITE_STATIC);
    int rc = sqlite3_step(r->meta);
    if (rc == SQLITE_DONE) {
        found = 0;
    } else if (rc == SQLITE_ROW) {
        found = 1;
        if (meta) {
            // An owner that is not a 20-byte blob is not copied, and meta->owner keeps the zeros
            // set above.
            if (sqlite3_column_type(r->meta, 0) == SQLITE_BLOB && sqlite3_column_bytes(r->meta, 0) == 20)
                memcpy(meta->owner, sqlite3_column_blob(r->meta, 0), 20);
            meta->floor = (uint32_t)sqlite3_column_int64(r->meta, 1);
        }
    }
    sqlite3_reset(r->meta);
    sqlite3_clear_bindings(r->meta);
    if (found == 1) {
        bool ok = true;
        uint32_t top = rows_read(r->rows, name, out, &ok);
        // Rows with a highest anchor of 120 over a floor of 100 give serial 120; a name without
        // rows gives 100.
        if (meta) meta->serial = top > meta->floor ? top : meta->floor;
        if (!ok) found = -1;  // part of a zone is not the zone
    }
    if (txn) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return found;
}

// The number has meaning only against an earlier one from the same reader: SQLite keeps it per
// connection, and commits made on this connection do not move it. 0 stands for a failed read.
uint64_t dns_zone_reader_version(dns_zone_reader *r) {
    if (!r || !r->version) return 0;
    uint64_t v = sqlite3_step(r->version) == SQLITE_ROW ? (uint64_t)sqlite3_column_int64(r->version, 0) : 0;
    sqlite3_reset(r->version);
    return v;
}

// A plain BEGIN is deferred in SQLite, so the snapshot is fixed by the first read after it. While
// it is open, zone_current and dns_zone_load find autocommit off and neither begin nor commit.
void dns_zone_reader_hold(dns_zone_reader *r) {
    if (r && sqlite3_get_autocommit(zs_state_db(r->st)))
        sqlite3_exec(zs_state_db(r->st), "BEGIN", nullptr, nullptr, nullptr);
}

void dns_zone_reader_release(dns_zone_reader *r) {
    if (r && !sqlite3_get_autocommit(zs_state_db(r->st)))
        sqlite3_exec(zs_state_db(r->st), "COMMIT", nullptr, nullptr, nullptr);
}

int dns_zone_current(zs_state *st, zs_oracle oc, const char *name, zone_view *out) {
    return zone_current(st, nullptr, nullptr, oc, name, out);
}

// Hashes 4 bytes of floor, a 32-byte CLEAR slot and 32 bytes for each row counted. With a CLEAR
// that parses and three rows that is 132 bytes. A null store or name still gives a digest, over a
// zero floor and the zero slot.
void dns_state_digest(zs_state *st, const char *name, uint8_t out[32]) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint8_t floor_le[4];
    zs_wle32(floor_le, st && name ? zs_state_floor(st, name) : 0);
    sha256_update(&ctx, floor_le, 4);
    uint8_t *clear = nullptr;
    size_t clear_len = 0;
    if (st && name && zs_state_clear_get(st, name, &clear, &clear_len)) {
        zs_op p;
        if (zs_state_op_parse(clear, clear_len, &p)) sha256_update(&ctx, p.op_id, 32);
        // zs_state_clear_get hands over a buffer that this function has to free, whether or not
        // the op parsed.
        free(clear);
    } else {
        // The zeros hold the place of the missing id, so the first row's id cannot stand where a
        // CLEAR id would.
        static const uint8_t zeros[32] = {};
        sha256_update(&ctx, zeros, 32);
    }
    if (st && name) {
        digest_walk w{&ctx, 0};
        zs_state_iter(st, name, digest_row, &w);
    }
    sha256_final(&ctx, out);
}

int dns_state_sweep(zs_state *st, zs_oracle oc) {
    if (!st || !oc.owner) return 0;
    sqlite3 *db = zs_state_db(st);
    int dropped = 0;
    std::string after;
    bool first = true;
    for (;;) {
        // Every name, a batch at a time, each batch after the last name of the one before.
        std::vector<std::string> batch;
        {
            // The limit is parameter 2 in both forms, so one bind serves them. The inner block
            // confines the query to the reading of a batch, ahead of any drop.
            idx_stmt q(db, first ? "SELECT name FROM st_names ORDER BY name LIMIT ?2"
                                 : "SELECT name FROM st_names WHERE name>?1 ORDER BY name LIMIT ?2");
            if (!q) break;
            if (!first) q.text(1, after.c_str());
            q.i64(2, (int64_t)SWEEP_BATCH);
            int rc;
            while ((rc = q.step()) == SQLITE_ROW) {
                const char *t = q.col_text(0);
                batch.push_back(t ? t : "");
            }
            if (rc != SQLITE_DONE) return -1;
        }
        if (batch.empty()) break;
        for (const std::string &n : batch) {
            uint8_t owner[20];
            const int r = oc.owner(oc.ctx, n.c_str(), owner);
            if (r < 0) return -1;  // an unreadable chain is no reason to drop anything
            // Only a definite "no owner" drops the name. Names dropped before a later failure stay
            // dropped, though the -1 does not tell how many.
            if (r == 0) {
                zs_state_drop_name(st, n.c_str());
                dropped++;
            }
        }
        // A short batch is the last one: 600 names come as 256, 256 and 88. With exactly 512 the
        // third batch is empty and ends the loop above.
        if (batch.size() < SWEEP_BATCH) break;
        // Going on from a name, not from a row offset, means that names dropped in this batch do
        // not make the next one skip others.
        after = batch.back();
        first = false;
    }
    return dropped;
}

int dns_rec_encode(const zone_record *rec, uint8_t *out, size_t cap) {
    if (!rec || !out || cap < 4) return -1;
    size_t ll = strnlen(rec->label, sizeof rec->label);
    uint8_t v1[9], v2[9], v3[9];
    int n1 = zs_wvar(v1, ll), n2 = zs_wvar(v2, rec->type), n3 = zs_wvar(v3, rec->ttl);
    // The full size is known before the first byte is written, so a buffer too small is refused
    // untouched. For "www" with 4 bytes of rdata and one-byte varints it is 4+1+3+1+1+4 = 14.
    size_t need = 4 + (size_t)n1 + ll + (size_t)n2 + (size_t)n3 + rec->rdlen;
    if (need > cap || rec->rdlen > ZONE_RDATA_MAX) return -1;
    size_t p = 0;
    out[p++] = 0xFF;
    out[p++] = 'V';
    out[p++] = 'N';
    out[p++] = 0xD8;
    memcpy(out + p, v1, (size_t)n1);
    p += (size_t)n1;
    memcpy(out + p, rec->label, ll);
    p += ll;
    memcpy(out + p, v2, (size_t)n2);
    p += (size_t)n2;
    memcpy(out + p, v3, (size_t)n3);
    p += (size_t)n3;
    memcpy(out + p, rec->rdata, rec->rdlen);
    p += rec->rdlen;
    return (int)p;
}

// The rdata has no length field, so all that follows the TTL is taken as rdata and buf has to end
// where the record ends. On 0 out may be partly filled.
int dns_rec_decode(const uint8_t *buf, size_t len, zone_record *out) {
    if (!buf || !out || len < 4 || buf[0] != 0xFF || buf[1] != 'V' || buf[2] != 'N' || buf[3] != 0xD8)
        return 0;
    memset(out, 0, sizeof *out);
    size_t pos = 4;
    uint64_t ll, type, ttl;
    // At most 63 bytes are copied into the zeroed label, so it stays terminated.
    if (!zs_rvar(buf, len, &pos, &ll) || ll > 63 || len - pos < ll) return 0;
    memcpy(out->label, buf + pos, ll);
    pos += ll;
    if (!zs_rvar(buf, len, &pos, &type) || type > 0xFFFF) return 0;
    if (!zs_rvar(buf, len, &pos, &ttl) || ttl > 0xFFFFFFFFull) return 0;
    size_t rd = len - pos;
    if (rd > ZONE_RDATA_MAX) return 0;
    out->type = (uint16_t)type;
    out->ttl = (uint32_t)ttl;
    out->rdlen = (uint16_t)rd;
    memcpy(out->rdata, buf + pos, rd);
    return 1;
}

// The scratch buffer is larger than the limit of 80 bytes, so a record that does not fit in it
// fails to encode and gives 0, as one of 81 to 256 bytes does.
int dns_rec_escape_hatchable(const zone_record *rec) {
    uint8_t buf[256];
    int n = dns_rec_encode(rec, buf, sizeof buf);
    return n >= 1 && n <= DNS_CHAIN_REC_MAX;
}
