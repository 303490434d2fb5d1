// The engine record shared by the engine's files (dnsnet_conf.cpp, dnsnet.cpp).
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "dns/dnsnet.h"
#include "dns/dnsd.h"

struct dns_chain;
struct zs_view;

struct dn_pub {
    char name[64];
    zone_record rec;
    uint32_t clear;
};

struct dn_engine {
    char coin[16];
    char chain_path[512];
    char store_path[600];
    dnsnet_config cfg;
    int booted;

    std::atomic<int> stop{0};
    std::atomic<int> started{0};
    std::atomic<int> mesh_running{0};
    std::atomic<int> resolver_running{0};
    std::thread mesh_thread, res_thread;

    // UI thread's store handle, opened on first use.
    zs_state *ui_store;

    // Guarded by mu.
    std::mutex mu;
    dn_pub queue[DNSNET_QUEUE];
    int queue_len;
    int mesh_peers;
    uint64_t names, rows;
    char status[40];
    char last_error[128];
    char last_publish[160];
};

extern dn_engine g_dn;

void dn_set_status(const char *text);
// Reads the wallet record through the configured source.
void dn_wallet_read(wallet_record *out);
