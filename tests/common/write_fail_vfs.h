// A SQLite VFS that a test puts in front of the system's: writes to the files of one
// database (the main file, its write-ahead log and journal) are counted, and the N-th fails
// as a full disk fails it (SQLITE_FULL). Every handle opened in this process afterwards goes
// through it; nothing changes for other files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

namespace write_fail {

// Registers the VFS as the default (once). False when SQLite refused it.
bool install();
// Counts the writes to the database at `path` from now on, and fails the `fail_at`-th of them
// (1-based; 0 fails none). Writes after the failed one go through and are counted apart.
void arm(const std::string &path, int64_t fail_at);
// Forgets the database: its writes go through uncounted.
void disarm();
// Writes counted since arm (the failed one included).
int64_t writes();
// Writes to the write-ahead log or journal after the failed one: new content written after
// a failure (a checkpoint, which copies what was committed into the main file, is not one).
int64_t log_writes_after_failure();
bool failed();
// The failed write was one to the write-ahead log or journal (else to the main file).
bool failed_in_log();
// The first and the last write of each group of writes that a sync ends (a commit, a
// checkpoint) since arm, 1-based and ascending.
std::vector<int64_t> commit_points();

}  // namespace write_fail

}  // namespace vt
