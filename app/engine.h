// The engine facade: the chain sync thread that keeps the chain db current by running the
// indexer's sync (sync_once) in a loop, and crawl requests from the Peers screen. The
// questions the UI model and the op queue ask the chain db live below, in
// indexer/engine_query.h, which this header brings along.
//
// engine_start/engine_stop run on the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "indexer/engine_query.h"

// ---- sync thread and crawl requests ----

// 1 when the sync thread runs (also when it already ran), 0 when it could not start.
int engine_start(const char *coin, const char *db_path, const char *seeds);
// Stops a running sync or crawl, joins the thread and closes the read handle.
void engine_stop();
// Asks the sync thread to end without waiting for it (engine_stop then joins it): the
// other engines stop meanwhile.
void engine_stop_request();
// Asks the sync thread for a crawl unless this node is its own seed or a peer that speaks
// the dns mesh is connected already.
void engine_crawl_start();
void engine_crawl_stop();
int engine_crawl_busy();  // 1 while a crawl is requested or running
// 1 once after a sync run connected or rolled back blocks (the model is due at once), else 0.
int engine_take_news();

// ---- for tests ----

// The sync thread's pause (seconds) and first wait; defaults 20 and 3.
void engine_set_pauses(int pause_s, int first_wait_s);
