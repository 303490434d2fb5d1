// Files beside the chain db. That folder may be one others can write to: a link planted at
// a name the program creates there would make it write through the link, so nothing is
// opened there through a link, and what the program creates there is private (0600).
#pragma once
#include <cstddef>

// Checks a SQLite file and its -wal, -shm and -journal names before SQLite opens them
// (SQLite follows links and creates files with the umask's mode). Refuses a link or
// anything but a regular file at any of them; takes group and other permissions off those
// of this user (the -wal and -shm files SQLite makes copy the main file's mode), and gives
// this user's side files back the owner's write right while the main file has it (a reader
// of a read-only file leaves them read-only, and no writer could use them after). With
// `create`, an absent main file is made empty with mode 0600 (SQLite takes an empty file
// for a new database). 1 when SQLite may open the path; 0 refused, with one line on
// standard error, "<path>: a symbolic link — refusing to open it" or "<path>: not a regular
// file — refusing to open it"; -1 when the file cannot be made (errno says why; nothing
// printed). A refusal is said once per path and cause: again only when the cause changes
// or the path was accepted in between.
int idx_file_db_ready(const char *path, int create);

// Opens a file beside the chain db with open(2) flags (O_NOFOLLOW and O_CLOEXEC added),
// creating it with mode 0600 when O_CREAT is given. Refuses a link and anything but a
// regular file with the same lines; an existing file of this user loses its group and
// other permissions. The descriptor, or -1 (errno ELOOP or EINVAL when refused, ENOENT when
// there is nothing to open).
int idx_file_open_private(const char *path, int flags);
// The same for a file that may be public (a certificate): its mode is left as it is.
int idx_file_open_nolink(const char *path, int flags);


// Checks a file the program replaces by a rename before it does: 1 when nothing is at the
// path or a regular file is (its mode left as it is); 0 refused (said as above), and then
// the caller leaves it be.
int idx_file_check(const char *path);

// Lines said once per cause, for what is tried again and again: 1 when `why` is news for the
// key under the topic (it is then recorded as said), 0 when it is what was said there last.
// idx_say_forget makes the next one news again (the thing got through in between). The file
// refusals above go through it, keyed by path.
enum { IDX_SAY_FILE = 0, IDX_SAY_SYNC_RUN = 1 };
int idx_say_once(int topic, const char *key, const char *why);
void idx_say_forget(int topic, const char *key);

// Refusals so far in this process, and how many of them were said (lines written).
long idx_file_refusals();
long idx_file_refusal_lines();
