// The launch log "<db>.log": a ring of at most 10 MiB, so a long-running instance never
// grows its log past that and the latest diagnostics are always there. The file grows as it
// is written until the ring is full (a fresh log is its 64-byte header). Everything written
// to standard error lands in it once applog_hook_stderr has run.
//
// Layout: "VNLOG01\0", u64 write position (little-endian), u64 wrapped flag, 40 zero bytes,
// then the ring. Several processes may write one log: every write and dump holds flock on
// the file and takes the position from the header inside the lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint64_t APPLOG_FILE_SIZE = 10485760;
constexpr uint64_t APPLOG_HEADER_SIZE = 64;
constexpr uint64_t APPLOG_RING_SIZE = APPLOG_FILE_SIZE - APPLOG_HEADER_SIZE;  // 10,485,696

// 1 when the log is usable (also when it already is), 0 otherwise (the program then runs
// without a log). Creates the file 0600 (its header only), resets a header it cannot trust
// and gives back the space an unwrapped ring never used. Never
// follows a symbolic link at the path and refuses anything but a regular file of this user
// with one link (saying so on standard error); an existing log is set to 0600.
int applog_open(const char *path);
// Appends to the ring (nothing for a length of 0 or when no log is open).
void applog_write(const void *bytes, size_t len);
// Formats into 1,024 bytes and appends at most 1,023 of them.
void applog_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the ring oldest first (standard output when out is null); 1 on success.
int applog_dump(FILE *out);
// Redirects standard error into the log through a pipe and a detached reader thread,
// teeing to the previous standard error without ever blocking on it (once; 1 when hooked).
int applog_hook_stderr();
// Flushes standard error, lets the reader drain for up to a second, and closes the log.
void applog_close();
