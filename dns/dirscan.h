// The directory scanner: a thread that keeps the list of names with published records, from
// the zone store and the chain db, for the screens that show a name's web presence.
#pragma once
#include <cstdint>

enum { DIR_MAX_ROWS = 512 };

struct directory_row {
    char name[40];
    int64_t lease_expiry;  // Unix seconds
    int32_t lease_known;   // the chain db has a row for the name
    int32_t apex_a;
    int32_t tlsa;          // a TLSA record under "_443._tcp"
    int32_t nrec;
    char ip[16];           // apex IPv4 as dotted text
    char desc[112];        // the TXT at "_site"
};

// 1 (also when running), 0 when the thread cannot be created.
int dirscan_start(const char *store_path, const char *chain_db_path);
void dirscan_stop();
void dirscan_kick();
// Rows copied (at most max); either time output may be null.
int dirscan_snapshot(directory_row *out, int max, int64_t *built_at, int32_t *scan_ms);
// Sort order: apex A with TLSA, then apex A, then the rest; by name within each.
int cmp_rows(const void *a, const void *b);
