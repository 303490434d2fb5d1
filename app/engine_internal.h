// The sync thread's record (engine.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "indexer/engine_query.h"
#include "indexer/sync.h"

struct engine_facade {
    // Written by engine_start before the thread starts, read-only while it runs.
    char coin[16] = {};
    char db_path[512] = {};
    char seeds[64] = {};
    std::thread thread;  // joined by engine_stop (the application ends with _exit)
    int has_thread = 0;   // engine_start / engine_stop only (under ctl)
    std::mutex ctl;       // serialises engine_start and engine_stop

    std::mutex mu;        // the engine mutex: the values below
    int started = 0;
    int in_progress = 0;
    int last_result = -1;  // sync_once's status
    int64_t runs = 0;
    // How the last run ended, for the status (when last_result >= 0).
    sync_outcome outcome = SYNC_CAUGHT_UP;
    int other_chain = 0;
    char line[ENG_LINE_MAX] = {};

    std::atomic<int> stop{0};
    std::atomic<int> news{0};  // a run connected blocks: the model is due before its next tick
    std::atomic<int> crawl_req{0};
    std::atomic<int> crawl_running{0};
    std::atomic<int> crawl_stop{0};  // handed to the crawler

    std::atomic<int> pause_s{20};
    std::atomic<int> first_wait_s{3};
};

extern engine_facade g_eng;
