// CPU per frame of the DNS page (its zone read included), the SSL page with 16 certificates
// and the Send screen with a name typed (one chain-db lookup a frame). Median and p99 of the
// per-frame thread CPU time, whole frame drawn (title, tabs, status bar, the page).
//   DnsPage512: a 512-record zone handed over as a zone view (the copy the store read fills).
//   DnsPageStore: the real engine's store read of a zone filled to its 8,192-byte budget.
//   SslPage16 / SslPage16Rescan: 16 real certificates; the rescan variant lists and probes
//     the directory every frame (the page does it at most every 5 s).
//   SendName: engine_name_row on a real chain db every frame.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "dns/dnsnet.h"
#include "dns/zone.h"
#include "indexer/chaindb.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tests/common/fixture_keys.h"
#include "tests/ui/sites_fake.h"
#include "tls/sscert.h"
#include "ui/sites.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

// One headless context serves all the benchmarks: the static initializer runs on the first call
// only, so creating it and setting up the theme at scale 1.25 is not repeated. run() begins its
// frames with the same scale.
tk_ctx *ctx() {
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        tk_log_enable(x, 0);
        theme_init(x, 1.25f);
        return x;
    }();
    return c;
}

// CPU time of the calling thread in seconds. Sleeps and work on other threads do not count, so
// background engine threads stay out of the frame figures.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

std::string g_dir;

// Creates the scratch directory on the first call and points HOME and XDG_CONFIG_HOME into it.
// Call it before anything that looks up the user's directories, or that code would work on the
// real ones.
const std::string &dir() {
    if (g_dir.empty()) {
        char t[] = "/tmp/bench-sites-XXXXXX";
        g_dir = mkdtemp(t);
        setenv("HOME", g_dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
    }
    return g_dir;
}

// Puts the model and UI state back to a fixed start for the given view, so nothing carries over
// from the previous benchmark. It installs the fake data sources first, so callers that want a
// real source must set their SIO entries after this call.
void base_model(int view) {
    sites_fake_install();
    model_init(0, 1700000000);
    M.synced = 1;
    M.tip = 2481907;
    M.balance = 734250000000;
    M.wallet_ready = 1;
    M.name_count = 1;
    snprintf(M.names[0].name, sizeof M.names[0].name, "shop");
    M.names[0].state = MS_OWNED;
    Ui = UiState{};
    Ui.view = view;
    ui_frame_reset();
}

// Draws one full frame per iteration and keeps its thread CPU time. The optional hook runs before
// the first clock reading, so its own cost is left out of the median and p99, though the library's
// time column includes it.
void run(benchmark::State &state, void (*each)()) {
    tk_ctx *c = ctx();
    std::vector<double> t;
    // Room for more samples than any benchmark below takes (at most 2000), so the vector does not
    // grow during the run.
    t.reserve(4096);
    for (auto _ : state) {
        if (each) each();
        const double t0 = cpu_now();
        tk_frame_begin(c, 560, 704, 1.25f, 1.0f / 60);
        ui_frame(c, 560, 704);
        tk_render(c, 0, 0);
        t.push_back(cpu_now() - t0);
    }
    std::sort(t.begin(), t.end());
    if (!t.empty()) {
        // With 2000 sorted samples the median is index 1000 and p99 is index 1980; with 500 they
        // are 250 and 495. Seconds become milliseconds through the factor 1e3.
        state.counters["median_ms"] = t[t.size() / 2] * 1e3;
        state.counters["p99_ms"] = t[std::min(t.size() - 1, t.size() * 99 / 100)] * 1e3;
    }
}

void BM_DnsPage512(benchmark::State &s) {
    base_model(VIEW_DNS);
    for (int i = 0; i < 512; i++) {
        char label[16], text[32];
        snprintf(label, sizeof label, "h%03d", i);
        snprintf(text, sizeof text, "203.0.%d.%d", i / 256, i % 256);
        sites_fake_rec(label, "A", 3600, text);
    }
    // The fake's byte count is set by hand, not summed from the records added above.
    SF().bytes = 8000;
    run(s, nullptr);
}

// Kept at file scope because the wallet source is a plain function pointer and cannot capture a
// local record.
wallet_record g_w;
void fixture_wallet(wallet_record *out) { *out = g_w; }

void BM_DnsPageStore(benchmark::State &s) {
    const std::string d = dir();
    const vt::FixtureKey &k = vt::FIXTURE_KEYS[0];
    memset(&g_w, 0, sizeof g_w);
    g_w.ready = 1;
    // Turns two hex digits into one byte, n times, so the text must hold at least 2 * n digits.
    auto unhex = [](const char *t, uint8_t *out, int n) {
        for (int i = 0; i < n; i++) sscanf(t + 2 * i, "%2hhx", &out[i]);
    };
    unhex(k.secret, g_w.seckey, 32);
    unhex(k.pubkey, g_w.pubkey, 33);
    unhex(k.h160, g_w.hash160, 20);
    dnsnet_wallet_source(fixture_wallet);
    // The temporary stream closes at the end of this statement, so the owner line is on disk
    // before the engine boots.
    std::ofstream(d + "/owners") << "shop " << k.h160 << "\n";
    setenv("VEXONET_DNS_TEST", (d + "/owners:1000").c_str(), 1);
    setenv("VEXONET_DNS_LISTEN", "0", 1);
    setenv("VEXONET_DNS_PORT", "0", 1);
    if (dnsnet_boot("regtest", (d + "/chain.db").c_str()) != 1 || dnsnet_start() != 1) {
        s.SkipWithError("dns engine did not start");
        return;
    }
    // Polls for the mesh state for at most 100 * 50 ms = 5 s, then goes on whatever the state is.
    for (int i = 0; i < 100; i++) {
        dns_engine_status st;
        dnsnet_status(&st);
        if (!strcmp(st.status, "mesh")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Publish records until the zone's budget refuses them.
    int64_t last = -1;
    for (int i = 0; i < 600; i++) {
        zone_record r;
        char label[16], text[32];
        snprintf(label, sizeof label, "h%03d", i);
        snprintf(text, sizeof text, "203.0.%d.%d", i / 256, i % 256);
        zone_build_rec(label, "A", 3600, text, &r);
        while (!dnsnet_publish("shop", &r)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The size is compared after every 32 records. If it equals the size one batch earlier,
        // the zone has stopped growing and publishing ends; the start value -1 cannot match the
        // first reading. The loop bound of 600 records ends it in any case.
        if (i % 32 == 31) {
            dns_engine_status st;
            // Published records go through a queue, so the size is read only once the queue is
            // empty; an earlier reading could look unchanged while records are still waiting.
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                dnsnet_status(&st);
            } while (st.queued);
            const int64_t b = dnsnet_zone_bytes("shop");
            if (b == last) break;
            last = b;
        }
    }
    base_model(VIEW_DNS);
    // Replaces the fakes that base_model has just installed, so each frame reads the zone, its
    // size and the status from the running engine.
    SIO.zone = dnsnet_zone;
    SIO.zone_bytes = dnsnet_zone_bytes;
    SIO.dns_status = dnsnet_status;
    static zone_view z;
    s.counters["records"] = dnsnet_zone("shop", &z);
    run(s, nullptr);
    // Stopped only after the frames are drawn, since the page calls into the engine throughout the
    // run.
    dnsnet_stop();
}

void ssl_setup() {
    // Called before any certificate work, as it moves the home and config directories to the
    // scratch area.
    const std::string d = dir();
    base_model(VIEW_SSL);
    SIO.origin_probe = webproxy_origin_probe;
    SIO.origin_wildcard = webproxy_origin_wildcard;
    SIO.origin_crt = webproxy_origin_crt;
    SIO.data_dir = platform_data_dir;
    for (int i = 0; i < 16; i++) {
        char host[32];
        if (i == 0)
            snprintf(host, sizeof host, "shop");
        else
            snprintf(host, sizeof host, "s%02d.shop", i);
        uint8_t pin[32];
        int created = 0;
        webproxy_origin_ensure(host, i == 0, pin, &created);
        // Indexes 0, 3, 6, 9, 12 and 15 get a matching TLSA record, so the page shows hosts with a
        // published pin beside hosts without one. The text is "3 1 1 " followed by the 32 pin
        // bytes as 64 hex digits.
        if (i % 3 == 0) {
            char label[64];
            ui_pin_label(host, "shop", label, sizeof label);
            std::string t = "3 1 1 ";
            for (int b = 0; b < 32; b++) {
                char x[3];
                snprintf(x, sizeof x, "%02x", pin[b]);
                t += x;
            }
            sites_fake_rec(label, "TLSA", 3600, t.c_str());
        }
    }
    // Marks the listing stale after the certificates are made, so the first frame looks at the
    // directory again.
    ui_ssl_dirty();
}

void BM_SslPage16(benchmark::State &s) {
    ssl_setup();
    run(s, nullptr);
}
void BM_SslPage16Rescan(benchmark::State &s) {
    ssl_setup();
    run(s, ui_ssl_dirty);
}

void BM_SendName(benchmark::State &s) {
    const std::string db = dir() + "/names.db";
    sqlite3 *h = idx_db_open(db.c_str());
    if (!h) {
        s.SkipWithError("chain db");
        return;
    }
    // One transaction around all 20,000 inserts; without it SQLite would commit each row
    // separately, which is far slower.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 20000; i++) {
        char sql[256];
        snprintf(sql, sizeof sql,
                 "INSERT OR REPLACE INTO names(name,owner,owner_type,lease_expiry,st) VALUES('name%05d',"
                 "zeroblob(20),0,1900000000,0)",
                 i);
        sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    idx_db_proj_seal(h);  // rows written by hand carry the check a fold writes
    idx_db_close(h);
    // The engine is given the path only after the writing handle has been closed.
    engine_set_db(db.c_str());
    base_model(VIEW_SEND);
    SIO.name_row = engine_name_row;
    // The names run from name00000 to name19999, so name12345 exists and the lookup takes the path
    // of a hit. The found counter below records what one such lookup returns.
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "name12345");
    ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, "2.5");
    idx_name_row row;
    s.counters["found"] = engine_name_row("name12345", &row);
    run(s, nullptr);
}

// Fixed iteration counts fix the number of samples behind p99: 2000 frames leave 20 samples from
// the p99 index up, and the 500 of the rescan variant leave 5.
BENCHMARK(BM_DnsPage512)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_DnsPageStore)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_SslPage16)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_SslPage16Rescan)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_SendName)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
