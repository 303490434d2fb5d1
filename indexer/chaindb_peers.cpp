// Chain db: the peer address book.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"

// Agents are announced by peers; longer ones are cut, which no honest node reaches.
enum { AGENT_MAX = 256 };

void idx_db_agent_clean(const char *in, char *out, size_t size) {
    if (!out || size == 0) return;
    size_t n = 0;
    if (in)
        for (; in[n] && n + 1 < size; n++) {
            unsigned char c = (unsigned char)in[n];
            out[n] = (c >= 0x20 && c <= 0x7E) ? (char)c : '?';
        }
    out[n] = 0;
}

// Keeps the book within IDX_PEERS_MAX rows. Peers heard of and never reached go first, so
// a flood of fresh addresses cannot push out the peers that answered us.
static void peers_bound(sqlite3 *db) {
    // The count runs in its own scope, so its statement is finished before the DELETE works on the
    // same table.
    int64_t over = 0;
    {
        idx_stmt c(db, "SELECT count(*) FROM peers");
        if (!c || c.step() != SQLITE_ROW) return;
        over = c.col_i64(0) - IDX_PEERS_MAX;
    }
    if (over <= 0) return;
    // The comparison sorts as 0 or 1, so peers without a success come first, and within each group
    // those with the oldest activity. With three rows above the cap, the LIMIT is 3 and the first
    // three in that order go.
    idx_stmt d(db,
               "DELETE FROM peers WHERE rowid IN (SELECT rowid FROM peers ORDER BY "
               "IFNULL(last_good,0)>0, MAX(IFNULL(last_seen,0),IFNULL(last_good,0)) LIMIT ?)");
    if (!d) return;
    d.i64(1, over);
    d.step();
}

// The step of a writer that may add a row, then the bound.
static int step_bounded(idx_stmt &st, sqlite3 *db) {
    // rc is taken before the reset and returned as it is. A failure while bounding the table does
    // not change it, since the row itself was written.
    int rc = st.step();
    sqlite3_reset(st.s);
    if (rc == SQLITE_DONE) peers_bound(db);
    return rc;
}

// A peer row that could not be written is noted like any failed write.
static int peer_written(sqlite3 *db, int rc) {
    if (rc != SQLITE_DONE) idx_db_write_failed(db, "peers");
    return rc;
}

// Expects a fresh services value: the stored one is overwritten even by 0. On a known address
// last_good, last_try, agent and dnet stay as they are.
static const char NOTE_SQL[] =
    "INSERT INTO peers(addr,services,last_seen) VALUES(?,?,?) ON CONFLICT(addr) DO "
    "UPDATE SET services=excluded.services,  last_seen=excluded.last_seen";
// Sets dnet, which NOTE_SQL does not clear again. Services of 0 count as unknown here and keep the
// stored value: a row with 9 noted with 0 stays 9, while NOTE_SQL would write 0.
static const char DNET_NOTE_SQL[] =
    "INSERT INTO peers(addr,services,last_seen,dnet) VALUES(?1,?2,?3,1) "
    "ON CONFLICT(addr) DO UPDATE SET last_seen=excluded.last_seen, dnet=1, "
    "services=CASE WHEN excluded.services=0 THEN services ELSE excluded.services END";

int idx_db_peer_note(sqlite3 *db, const char *addr, int64_t services, int64_t now) {
    // A null address is the caller's mistake, so it returns SQLITE_MISUSE without being noted as a
    // failed write.
    if (!addr) return SQLITE_MISUSE;
    idx_stmt st(db, NOTE_SQL);
    if (!st) return peer_written(db, SQLITE_ERROR);
    st.text(1, addr);
    st.i64(2, services);
    st.i64(3, now);
    return peer_written(db, step_bounded(st, db));
}

int idx_db_peer_dnet_note(sqlite3 *db, const char *addr, int64_t services, int64_t now) {
    if (!addr) return SQLITE_MISUSE;
    idx_stmt st(db, DNET_NOTE_SQL);
    if (!st) return peer_written(db, SQLITE_ERROR);
    st.text(1, addr);
    st.i64(2, services);
    st.i64(3, now);
    return peer_written(db, step_bounded(st, db));
}

int idx_db_peers_note_batch(sqlite3 *db, const idx_peer_note *rows, int n, int overlay,
                            int64_t now) {
    // Writes all rows with one statement and one timestamp; overlay picks the SQL that sets dnet.
    // Returns the number of rows written, 0 for nothing to do, or -1 when the savepoint cannot be
    // opened or released.
    if (!db || !rows || n <= 0) return 0;
    // A savepoint nests in a transaction the caller may hold (the sync's block batch).
    if (idx_db_exec1(db, "SAVEPOINT peers_note") != SQLITE_DONE) {
        idx_db_write_failed(db, "peers");
        return -1;
    }
    int written = 0;
    {
        idx_stmt st(db, overlay ? DNET_NOTE_SQL : NOTE_SQL);
        for (int i = 0; st && i < n; i++) {
            st.reset();
            // The length is bounded, so an address that fills its array without a terminator is
            // not read past the end.
            st.text(1, rows[i].addr, strnlen(rows[i].addr, IDX_PEER_ADDR - 1));
            st.i64(2, rows[i].services);
            st.i64(3, now);
            // A row that fails is left out of the count and the loop goes on with the others.
            if (st.step() == SQLITE_DONE) written++;
        }
    }
    // Bounded once after the loop, which saves a count of the table per row. The returned number
    // can therefore include rows dropped again here.
    peers_bound(db);
    // Without an outer transaction this RELEASE is the commit and can fail. The savepoint is then
    // rolled back and removed, so that it does not stay open on the connection.
    if (idx_db_exec1(db, "RELEASE peers_note") != SQLITE_DONE) {
        idx_db_exec1(db, "ROLLBACK TO peers_note");
        idx_db_exec1(db, "RELEASE peers_note");
        idx_db_write_failed(db, "peers");
        return -1;
    }
    return written;
}

int idx_db_peer_seen(sqlite3 *db, const char *addr, int64_t services, const char *agent,
                     int64_t now) {
    if (!addr) return SQLITE_MISUSE;
    char clean[AGENT_MAX];
    // A null agent becomes empty text, which then replaces the agent stored before.
    idx_db_agent_clean(agent ? agent : "", clean, sizeof clean);
    // Records a peer that answered: last_seen, last_good and last_try all get now. With last_try
    // no longer above last_good, CONFIRMED_KEEP lets the peer through again.
    idx_stmt st(db,
                "INSERT INTO peers(addr,services,last_seen,last_good,last_try,agent) "
                "VALUES(?1,?2,?3,?3,?3,?4) ON CONFLICT(addr) DO UPDATE SET "
                "services=excluded.services, last_seen=excluded.last_seen, "
                "last_good=excluded.last_good, last_try=excluded.last_try, agent=excluded.agent");
    if (!st) return peer_written(db, SQLITE_ERROR);
    st.text(1, addr);
    st.i64(2, services);
    st.i64(3, now);
    st.text(4, clean);
    return peer_written(db, step_bounded(st, db));
}

int idx_db_peer_tried(sqlite3 *db, const char *addr, int64_t now) {
    if (!addr) return SQLITE_MISUSE;
    // For a known address only last_try moves. It stays above last_good until idx_db_peer_seen
    // sets both, and that gap is how CONFIRMED_KEEP recognises a failed dial. An unknown address
    // gets a row with services 0.
    idx_stmt st(db,
                "INSERT INTO peers(addr,services,last_seen,last_try) VALUES(?1,0,?2,?2) "
                "ON CONFLICT(addr) DO UPDATE SET last_try=excluded.last_try");
    if (!st) return peer_written(db, SQLITE_ERROR);
    st.text(1, addr);
    st.i64(2, now);
    return peer_written(db, step_bounded(st, db));
}

int idx_db_peer_bad(sqlite3 *db, const char *addr) {
    if (!addr) return SQLITE_MISUSE;
    // The row stays but loses its success, so peers_bound drops it ahead of the reached peers. An
    // UPDATE cannot add a row, so no bounding is needed, and an unknown address still gives
    // SQLITE_DONE.
    idx_stmt st(db, "UPDATE peers SET last_good=0 WHERE addr=?");
    if (!st) return peer_written(db, SQLITE_ERROR);
    st.text(1, addr);
    return peer_written(db, st.step());
}

void idx_db_peer_touch_agent(sqlite3 *db, const char *host, unsigned port, const char *agent,
                             int64_t now) {
    // Sets the agent on the rows of this host under any port, and adds a row only if there was
    // none. For a host h the pattern matches h and h:1000 but not h0:1000, because the colon must
    // follow the host.
    if (!db || !host || !*host || !agent || !*agent) return;
    char clean[AGENT_MAX];
    idx_db_agent_clean(agent, clean, sizeof clean);
    int changed = 0;
    {
        idx_stmt st(db,
                    "UPDATE peers SET agent = ?2, last_seen = ?3 WHERE addr = ?1 OR addr LIKE "
                    "?1 || ':%'");
        if (!st) return;
        st.text(1, host);
        st.text(2, clean);
        st.i64(3, now);
        if (st.step() == SQLITE_DONE) changed = sqlite3_changes(db);
    }
    // A new row needs a usable port, as it is stored as host:port.
    if (changed || port == 0 || port > 65535) return;
    char addr[IDX_PEER_ADDR];
    int n = snprintf(addr, sizeof addr, "%s:%u", host, port);
    // snprintf returns the length it needed, so a text that did not fit is dropped here and not
    // stored cut short.
    if (n < 0 || n >= (int)sizeof addr) return;
    // last_good is 0 because an agent text alone does not record a successful connection.
    idx_stmt st(db,
                "INSERT INTO peers(addr,services,last_seen,last_good,agent) VALUES(?1,0,?3,0,?2) "
                "ON CONFLICT(addr) DO UPDATE SET agent=excluded.agent, "
                "last_seen=excluded.last_seen");
    if (!st) return;
    st.text(1, addr);
    st.text(2, clean);
    st.i64(3, now);
    step_bounded(st, db);
}

void idx_db_peers_drop_host(sqlite3 *db, const char *host) {
    if (!db || !host || !*host) return;
    // Matches the host in the same way as idx_db_peer_touch_agent, alone or followed by a port.
    idx_stmt st(db, "DELETE FROM peers WHERE addr = ?1 OR addr LIKE ?1 || ':%'");
    if (!st) return;
    st.text(1, host);
    st.step();
}

static int host_numeric(const char *addr) {
    char host[IDX_PEER_ADDR];
    snprintf(host, sizeof host, "%s", addr);
    // Cut at the last colon, so the colons inside an IPv6 address stay. A host name then fails
    // both parses. buf only receives the parsed bytes, and its 16 bytes are what IPv6 needs.
    char *colon = strrchr(host, ':');
    if (colon) *colon = 0;
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

int idx_db_peers_scrub(sqlite3 *db) {
    // At most 64 rows go per call, so a table with more needs further calls.
    enum { MAX_PURGE = 64 };
    int64_t rowid[MAX_PURGE];
    char shown[MAX_PURGE][IDX_PEER_ADDR];
    int n = 0;
    {
        idx_stmt st(db, "SELECT rowid, addr FROM peers");
        if (!st) return idx_db_failed(db, "peers");
        int rc = SQLITE_ROW;
        // Rows are collected first and deleted afterwards, so the SELECT does not run over a table
        // that is changing. The size test stands before the step, so no row is fetched without
        // room for it.
        while (n < MAX_PURGE && (rc = st.step()) == SQLITE_ROW) {
            const char *a = st.col_text(1);
            if (!a || host_numeric(a)) continue;
            rowid[n] = st.col_i64(0);
            // The text goes to stderr below, so control bytes are replaced first.
            idx_db_agent_clean(a, shown[n], sizeof shown[n]);
            n++;
        }
        if (idx_db_rows_or_fail(db, "peers", rc, n) < 0) return -1;
    }
    int purged = 0;
    idx_stmt del(db, "DELETE FROM peers WHERE rowid=?");
    if (!del) return 0;
    for (int i = 0; i < n; i++) {
        del.reset();
        del.i64(1, rowid[i]);
        // A row that cannot be deleted is passed over and not counted.
        if (del.step() != SQLITE_DONE) continue;
        fprintf(stderr, "db: purged non-numeric peer row %s (pre-fix relic)\n", shown[i]);
        purged++;
    }
    return purged;
}

void idx_db_peers_prune(sqlite3 *db, int64_t now, int64_t max_age, int64_t max_rows) {
    // Each limit is off when zero or negative. Age uses the later of last_seen and last_good: with
    // now 1000 and max_age 300 the cutoff is 700, so 699 goes and 700 stays.
    if (max_age > 0) {
        idx_stmt st(db,
                    "DELETE FROM peers WHERE MAX(IFNULL(last_seen,0),IFNULL(last_good,0)) < ?");
        if (st) {
            st.i64(1, now - max_age);
            st.step();
        }
    }
    if (max_rows > 0) {
        // Keeps the max_rows most recently active rows. Unlike peers_bound, this order gives no
        // preference to peers that once answered.
        idx_stmt st(db,
                    "DELETE FROM peers WHERE addr NOT IN (SELECT addr FROM peers ORDER BY "
                    "MAX(IFNULL(last_seen,0),IFNULL(last_good,0)) DESC LIMIT ?)");
        if (st) {
            st.i64(1, max_rows);
            st.step();
        }
    }
}

// Fills up to n address texts from the first column; -1 when the table cannot be read.
static int read_addrs(idx_stmt &st, char (*out)[IDX_PEER_ADDR], int n) {
    // rc starts as SQLITE_ROW because a full array ends the loop without another step, and that is
    // not an error.
    int k = 0, rc = SQLITE_ROW;
    while (k < n && (rc = st.step()) == SQLITE_ROW) st.col_copy(0, out[k++], IDX_PEER_ADDR);
    return idx_db_rows_or_fail(sqlite3_db_handle(st.s), "peers", rc, k);
}

int idx_db_peers_best(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n) {
    if (!out || n <= 0) return 0;
    // Peers with a success come first, the latest on top; the others qualify only with the lowest
    // services bit set. Services 9 passes, as 9 & 1 is 1, and 8 does not.
    idx_stmt st(db,
                "SELECT addr FROM peers WHERE last_good>0 OR (services&1)!=0 ORDER BY "
                "(last_good>0) DESC, last_good DESC, last_seen DESC LIMIT ?");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    return read_addrs(st, out, n);
}

int idx_db_peers_select(sqlite3 *db, idx_peer_pick *out, int n, int good) {
    if (!out || n <= 0) return 0;
    // Reached peers come with the latest success first. Unreached ones come in random order, so
    // repeated calls do not keep returning the same few.
    idx_stmt st(db, good ? "SELECT addr,last_good,last_try FROM peers WHERE last_good>0 "
                           "ORDER BY last_good DESC LIMIT ?"
                         : "SELECT addr,last_good,last_try FROM peers WHERE last_good=0 AND "
                           "(services&1)!=0 ORDER BY RANDOM() LIMIT ?");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    int k = 0, rc = SQLITE_ROW;
    while (k < n && (rc = st.step()) == SQLITE_ROW) {
        st.col_copy(0, out[k].addr, sizeof out[k].addr);
        out[k].last_good = st.col_i64(1);
        out[k].last_try = st.col_i64(2);
        k++;
    }
    return idx_db_rows_or_fail(db, "peers", rc, k);
}

int idx_db_peers_rows(sqlite3 *db, idx_peer_row *out, int n) {
    if (!out || n <= 0) return 0;
    idx_stmt st(db,
                "SELECT addr,services,last_seen FROM peers WHERE last_seen>0 ORDER BY "
                "last_seen DESC LIMIT ?");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    int k = 0, rc = SQLITE_ROW;
    while (k < n && (rc = st.step()) == SQLITE_ROW) {
        st.col_copy(0, out[k].addr, sizeof out[k].addr);
        out[k].services = st.col_i64(1);
        out[k].last_seen = st.col_i64(2);
        k++;
    }
    return idx_db_rows_or_fail(db, "peers", rc, k);
}

int idx_db_peers_crawl(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n) {
    if (!out || n <= 0) return 0;
    // The longest untried peers come first, and SQLite sorts NULL before numbers, so a row without
    // a try leads. idx_db_peer_tried moves a peer to the back, which makes repeated calls go round
    // the table.
    idx_stmt st(db, "SELECT addr FROM peers ORDER BY last_try ASC, last_seen DESC LIMIT ?");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    return read_addrs(st, out, n);
}

int idx_db_peers_agent(sqlite3 *db, const char *prefix, char (*out)[IDX_PEER_ADDR], int n) {
    if (!out || n <= 0 || !prefix) return 0;
    // LIKE ignores ASCII case by default. An empty prefix matches each row whose agent is not
    // NULL.
    idx_stmt st(db, "SELECT addr FROM peers WHERE agent LIKE ?||'%' ORDER BY last_good DESC LIMIT ?");
    if (!st) return idx_db_failed(db, "peers");
    st.text(1, prefix);
    st.i64(2, n);
    return read_addrs(st, out, n);
}

// Mesh agents announce themselves with this prefix; compared exactly, not with LIKE.
#define MESH_AGENT "substr(agent,1,9)='/vexonet-'"
// A confirmed peer is left out while its last dial after its last success is newer than ?2.
#define CONFIRMED_KEEP "NOT (?2>0 AND last_good>0 AND last_try>last_good AND last_try>?2)"
// The rule for unconfirmed peers looks at the last dial alone: with ?3 at 500, a last_try of 600
// is left out and 400 stays. Zero turns it off.
#define NEW_KEEP "NOT (?3>0 AND last_try>?3)"

int idx_db_peers_dnet_confirmed(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since) {
    if (!out || n <= 0) return 0;
    // With since at 500, a peer with last_good 400 and last_try 600 is left out. With last_good
    // 650 it stays, because its success is newer than the dial.
    idx_stmt st(db, "SELECT addr FROM peers WHERE " MESH_AGENT " AND " CONFIRMED_KEEP
                    " ORDER BY last_good DESC, last_seen DESC LIMIT ?1");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    st.i64(2, since);
    return read_addrs(st, out, n);
}

int idx_db_peers_dnet_new(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since) {
    if (!out || n <= 0) return 0;
    // The NULL test is needed because NOT of a NULL comparison is NULL, which would drop peers
    // whose agent is not known yet. Once idx_db_peer_seen stores a mesh agent, the peer moves to
    // the confirmed list.
    idx_stmt st(db, "SELECT addr FROM peers WHERE dnet=1 AND (agent IS NULL OR NOT " MESH_AGENT
                    ") AND NOT (?2>0 AND last_try>?2) ORDER BY last_seen DESC LIMIT ?1");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    st.i64(2, since);
    return read_addrs(st, out, n);
}

int idx_db_peers_dnet(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since_good,
                      int64_t since_new) {
    if (!out || n <= 0) return 0;
    // Joins the confirmed and the new list in one query, each with its own cutoff, confirmed peers
    // first. IFNULL turns an unknown agent into 0, so such a row counts as new and does not vanish
    // from both sides.
    idx_stmt st(db, "SELECT addr FROM peers WHERE "
                    "(IFNULL(" MESH_AGENT ",0) AND " CONFIRMED_KEEP ") OR "
                    "(dnet=1 AND NOT IFNULL(" MESH_AGENT ",0) AND " NEW_KEEP ") "
                    "ORDER BY IFNULL(" MESH_AGENT ",0) DESC, last_good DESC, last_seen DESC "
                    "LIMIT ?1");
    if (!st) return idx_db_failed(db, "peers");
    st.i64(1, n);
    st.i64(2, since_good);
    st.i64(3, since_new);
    return read_addrs(st, out, n);
}
