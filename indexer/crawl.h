// The crawler: dials many known peers at once, completes the coin's handshake with each,
// records who answered with which agent and services, asks each for its addresses, and
// reports how many peers running this application the peer table knows. Progress goes to
// the crawl status (snapshot.h).
#pragma once
#include <atomic>

enum { CRAWL_CANDIDATES = 128, CRAWL_PROBES = 8, CRAWL_MAX_PAYLOAD = 262144 };

// Overlay peers known at the end (at most 16), or -1 for an unknown coin or a chain db that
// cannot be opened. list may be null; stop may be null (never stops).
int idx_crawl(const char *coin, const char *db_path, const char *list, int dial_limit,
              std::atomic<int> *stop);

// The indexer's "crawl" and "serve" commands (argv[1] is the command word).
int cmd_crawl(int argc, char **argv);
int cmd_serve(int argc, char **argv);
