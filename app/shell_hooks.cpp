// Launch-time test hooks: environment variables that check one engine at a fixed count of
// the frame clock (60 a second), print result lines and end the process.
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/secret_test.h"
#include "app/shell_internal.h"
#include "app/tray.h"
#include "dns/dirscan.h"
#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "dns/zone.h"
#include "dns/zonekey.h"
#include "dns/zs.h"
#include "model/model.h"
#include "platform/platform.h"
#include "statemachine/sm.h"
#include "tls/sscert.h"
#include "tls/sysinstall.h"
#include "ui/winkit.h"
#include "ui/ui.h"
#include "wallet/wallet.h"

namespace {

uint8_t g_cert_pin[32];
int g_cert_ok = 0;

// An empty variable counts as unset, so an empty VEXONET_QUIT_TEST turns nothing on.
const char *env(const char *n) {
    const char *v = getenv(n);
    return v && *v ? v : nullptr;
}

// The hook variables, read once (the frame clock counts 60 a second).
struct HookEnv {
    int read = 0;
    const char *exit_after, *dir_dump, *cert_dump, *zone_dump, *secret_test, *close_test, *quit_test;
} g_env;

// The pointers come straight from getenv and stay cached until shell_hooks_reset clears read.
// name_arg and the screen dump look up their variables themselves.
const HookEnv &hook_env() {
    if (!g_env.read) {
        g_env.read = 1;
        g_env.exit_after = env("VEXONET_EXIT_AFTER");
        g_env.dir_dump = env("VEXONET_DIR_DUMP");
        g_env.cert_dump = env("VEXONET_CERT_DUMP");
        g_env.zone_dump = env("VEXONET_ZONE_DUMP");
        g_env.secret_test = env("VEXONET_SECRET_TEST");
        g_env.close_test = env("VEXONET_CLOSE_TEST");
        g_env.quit_test = env("VEXONET_QUIT_TEST");
    }
    return g_env;
}

// The engines stop before the exit call. That call goes through the shell_sm table, and name_arg
// and hook_cert_publish return by themselves afterwards rather than count on the process having
// ended.
void finish(int status) {
    shell_stop_engines();
    shell_sm().exit(status);
}

// A hook's name argument becomes part of file names: it must be a valid name.
const char *name_arg(const char *var) {
    const char *v = env(var);
    if (!v) return nullptr;
    if (!sm_name_valid(v, strlen(v))) {
        printf("%s: not a valid name: refused\n", var);
        finish(1);
        return nullptr;
    }
    return v;
}

// The exit status is 0 whatever the probe finds: the test is that the loop reached frame n, and
// the probe values are only printed.
void hook_smoke(int n) {
    integration_probe p{};
    sysinstall_probe(&p);
    printf("SMOKE OK frames=%d view=%d dialog=%d ca=%d resolver=%d redirect=%d pac=%d\n", n, Ui.view, Ui.dialog,
           p.keychain, p.resolver, p.pf, p.proxy);
    finish(0);
}

void hook_dir_dump() {
    static directory_row rows[DIR_MAX_ROWS];
    int64_t built = 0;
    int32_t ms = 0;
    int cnt = dirscan_snapshot(rows, DIR_MAX_ROWS, &built, &ms);
    printf("DIRDUMP built_at=%lld ms=%d rows=%d\n", (long long)built, ms, cnt);
    for (int i = 0; i < cnt; i++)
        printf("DIRROW %-16s A=%d TLSA=%d reg=%d nrec=%d ip=%s\n", rows[i].name, rows[i].apex_a, rows[i].tlsa,
               rows[i].lease_known, rows[i].nrec, rows[i].ip);
    finish(0);
}

// First half of the certificate test, at count 480: turns the origin certificate's pin into a TLSA
// record and publishes it. Success does not call finish, because the process must live on until
// hook_cert_check looks for the record at 960, eight seconds later.
void hook_cert_publish(const char *name) {
    int created = 0;
    if (!webproxy_origin_ensure(name, 1, g_cert_pin, &created)) {
        printf("CERTDUMP ensure FAILED\n");
        finish(1);
        return;
    }
    printf("CERTDUMP ensured created=%d crt=%s\n", created, webproxy_origin_crt(name));
    // The prefix takes 6 characters and the pin 64, so 70 and the terminator fit in the 73 bytes.
    char text[8 + 64 + 1];
    int o = snprintf(text, sizeof text, "3 1 1 ");
    for (int i = 0; i < 32; i++) o += snprintf(text + o, sizeof text - o, "%02x", g_cert_pin[i]);
    zone_record rec{};
    if (zone_build_rec("_443._tcp", "TLSA", 3600, text, &rec) != 0) {
        printf("CERTDUMP build_rec FAILED\n");
        finish(1);
        return;
    }
    dnsnet_publish(name, &rec);
    printf("CERTDUMP published %s\n", text);
    fflush(stdout);
    g_cert_ok = 1;
}

// Second half: reads the pin afresh through webproxy_origin_probe and looks for it among the
// zone's records. A zone that cannot be read counts as empty and ends with status 1.
void hook_cert_check(const char *name) {
    uint8_t pin[32];
    int present = webproxy_origin_probe(name, pin);
    std::unique_ptr<zone_view> z(new zone_view{});
    int got = dnsnet_zone(name, z.get());
    int recs = got >= 0 ? z->count : 0;
    int match = 0;
    for (int i = 0; i < recs; i++) {
        const zone_record &r = z->recs[i];
        // Type 52 is TLSA. Its data is three bytes (usage, selector, matching type) and a 32-byte
        // digest, hence length 35 and offset 3. present is tested before memcmp because pin starts
        // uninitialised.
        if (!strcmp(r.label, "_443._tcp") && r.type == 52 && r.rdlen == 35 && present &&
            !memcmp(r.rdata + 3, pin, 32))
            match = 1;
    }
    printf("CERTDUMP present=%d zonerecs=%d match=%d\n", present, recs, match);
    finish(match ? 0 : 1);
}

// Follows the delegation from the wallet key to the hot zone key: builds a certificate for name,
// parses and verifies it, signs a sample record with the zone key, then verifies the built
// operation against the wallet's hash. A certificate that does not parse leaves the later results
// at 0.
void hook_zone_dump(const char *name) {
    wallet_record w;
    wallet_read(&w);
    zonekey_record zk;
    zonekey_read(&zk);
    int distinct = w.ready && zk.loaded && memcmp(w.pubkey, zk.pubkey, 33) != 0;
    printf("ZONEDUMP wallet_ok=%d zonekey_ok=%d distinct_hot_key=%d\n", w.ready, zk.loaded, distinct);
    // Building and verifying must use the same height, so the fallback for an unknown tip is
    // chosen once here.
    uint32_t tip = M.tip > 0 ? (uint32_t)M.tip : 1107268u;
    uint8_t cert[ZK_CERT_MAX];
    int cl = zonekey_cert(name, tip, cert, sizeof cert);
    zs_cert c{};
    int parsed = cl > 0 && zs_cert_parse(1, cert, (size_t)cl, &c);
    int deleg = parsed && !memcmp(c.delegate, zk.pubkey, 33);
    int scope = parsed && (c.scope & 0x20) != 0;
    int verify = parsed && zs_cert_verify(&c, (const uint8_t *)name, strlen(name), zk.pubkey, tip, w.hash160);
    printf("ZONEDUMP cert_len=%d deleg_to_hot=%d dns_scope=%d not_after=%u verify=%d\n", cl, deleg, scope,
           parsed ? c.expiry : 0u, verify);
    zone_record rec{};
    int signed_ok = 0, under_owner = 0;
    if (parsed && zone_build_rec("www", "A", 3600, "5.6.7.8", &rec) == 0) {
        uint8_t key[80], val[DNS_VALUE_MAX];
        int kl = dns_key_pack(rec.label, rec.type, key, sizeof key);
        int vl = dns_payload_pack(rec.ttl, rec.rdata, rec.rdlen, val, sizeof val);
        uint8_t zero[32] = {0};
        static uint8_t op[9000];
        int ol = kl > 0 && vl > 0
                     ? zs_state_op_build(ZS_PUT, name, key, (size_t)kl, val, (size_t)vl, 0, zero, zk.seckey,
                                         zk.pubkey, 1, cert, (size_t)cl, op, sizeof op)
                     : -1;
        // The checks below read the operation parsed back from its bytes, including the
        // certificate it carries, not the inputs it was built from.
        zs_op po{};
        if (ol > 0 && zs_state_op_parse(op, (size_t)ol, &po)) {
            signed_ok = zs_ecdsa_verify(po.op_id, po.sig, po.signer, 33) == 1;
            under_owner = po.cert_kind == 1 &&
                          zs_cert_verify(&po.cert, po.name, po.name_len, po.signer, tip, w.hash160) == 1;
        }
    }
    printf("ZONEDUMP hot_signed_record=%d verifies_under_owner=%d\n", signed_ok, under_owner);
    printf("ZONEDUMP zonekey_file=%s\n", zk.path);
    // Worked out before the wipes, which clear the fields it reads; the wipes in turn come before
    // finish, which may not return.
    const int all = w.ready && zk.loaded && distinct && deleg && scope && verify && signed_ok && under_owner;
    OPENSSL_cleanse(&zk, sizeof zk);
    wallet_record_wipe(&w);
    finish(all ? 0 : 1);
}

void hook_secret_test() { finish(app_secret_check(S.coin)); }

}  // namespace

int shell_screen_dump_wanted() { return env("VEXONET_SCREEN_DUMP") != nullptr; }

// Writes to a .tmp file and renames it over the target, so a reader sees the previous frame or the
// new one, not half a file. The path is looked up on the first call only.
void shell_screen_dump(tk_ctx *ctx, int frame) {
    static const char *path = env("VEXONET_SCREEN_DUMP");
    if (!path || !ctx) return;
    char tmp[1100];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "we");
    if (!f) return;
    // One line per entry, logical units: "T x y w h|text", "B x y w h enabled|text",
    // "E x y w h|text" (an edit field and what it holds), "C x y w h on|what" (a check box,
    // switch or choice and whether it is on), "R|row" (a row of the tray menu, as it stands
    // this frame). The recovery phrase is left out.
    fprintf(f, "SCREEN frame=%d scale=%.4f view=%d dialog=%d\n", frame, app_px_scale(), Ui.view, Ui.dialog);
    const int n = Ui.dialog == DLG_PHRASE ? 0 : tk_log_count(ctx);  // never the recovery words
    for (int i = 0; i < n; i++) {
        const tk_log_entry *e = tk_log_at(ctx, i);
        // Edit fields are skipped while the restore dialog is open, because the phrase may be
        // typed there. Controls with a negative variant are skipped too.
        if (e->kind == TKL_TEXT)
            fprintf(f, "T %.1f %.1f %.1f %.1f|%s\n", e->r.x, e->r.y, e->r.w, e->r.h, e->text);
        else if (e->kind == TKL_BUTTON)
            fprintf(f, "B %.1f %.1f %.1f %.1f %d|%s\n", e->r.x, e->r.y, e->r.w, e->r.h, e->enabled, e->text);
        else if (e->kind == TKL_EDIT && Ui.dialog != DLG_RESTORE)
            fprintf(f, "E %.1f %.1f %.1f %.1f|%s\n", e->r.x, e->r.y, e->r.w, e->r.h, e->text);
        else if (e->kind == TKL_CONTROL && e->variant >= 0)
            fprintf(f, "C %.1f %.1f %.1f %.1f %d|%s\n", e->r.x, e->r.y, e->r.w, e->r.h, e->variant, e->text);
    }
    char rows[TRAY_ROWS][TRAY_ROW_BYTES];
    tray_rows(rows);
    for (auto &r : rows) fprintf(f, "R|%s\n", r);
    fclose(f);
    rename(tmp, path);
}

void shell_hooks_reset() {
    g_cert_ok = 0;
    g_env = HookEnv{};
}

// Apart from the exit hook, each hook tests for one exact count, so a caller that skips frames
// must still stop at the counts shell_hooks_next gives. The two functions hold the same schedule
// and must change together.
void shell_hooks_run(int n) {
    const HookEnv &e = hook_env();
    if (e.exit_after) {
        // At or past the limit, so a count that jumps over it still ends the run. This comes
        // before the demo check and so works in demo mode too.
        if (n >= atoi(e.exit_after)) hook_smoke(n);
    }
    if (S.demo) return;
    if (!(e.dir_dump || e.cert_dump || e.zone_dump || e.secret_test || e.close_test || e.quit_test)) return;
    if (e.dir_dump && n == 480) hook_dir_dump();
    if (e.cert_dump) {
        if (n == 480) {
            if (const char *name = name_arg("VEXONET_CERT_DUMP")) hook_cert_publish(name);
        } else if (n == 960) {
            if (const char *name = name_arg("VEXONET_CERT_DUMP")) hook_cert_check(name);
        }
    }
    if (e.zone_dump && n == 60) {
        if (const char *name = name_arg("VEXONET_ZONE_DUMP")) hook_zone_dump(name);
    }
    if (e.secret_test && n == 60) hook_secret_test();
    const char *ct = e.close_test;
    const int quit_test = e.quit_test != nullptr;
    if (ct) {
        int N = atoi(ct);
        // The check must come after the close at 120, so smaller values and text that is not a
        // number become 300: "100" gives 300, "200" stays 200.
        if (N < 121) N = 300;
        if (n == 120) tray_test_close();
        if (n == N) {
            printf("CLOSETEST alive visible=%d\n", platform_window_visible());
            fflush(stdout);
            tray_test_dump();
            // With the quit test also set the process stays up, and the quit follows 120 counts
            // later: N of 200 quits at 320.
            if (!quit_test) finish(0);
        }
        if (quit_test && n == N + 120) tray_test_quit();
    } else if (quit_test && n == 420) {
        tray_test_quit();
    }
}

// Answers the smallest scheduled count strictly after n. With only VEXONET_CLOSE_TEST=200, n of 0
// gives 120, 120 gives 200 and 200 gives 0.
int shell_hooks_next(int n) {
    const HookEnv &e = hook_env();
    int best = 0;
    auto consider = [&](int at) {
        if (at > n && (best == 0 || at < best)) best = at;
    };
    // An answer of 0 means no hook, so a limit of 0 or less is moved to count 1.
    if (e.exit_after) consider(std::max(1, atoi(e.exit_after)));
    if (S.demo) return best;
    if (e.dir_dump) consider(480);
    if (e.cert_dump) {
        consider(480);
        consider(960);
    }
    if (e.zone_dump || e.secret_test) consider(60);
    if (e.close_test) {
        int N = atoi(e.close_test);
        if (N < 121) N = 300;
        consider(120);
        consider(N);
        if (e.quit_test) consider(N + 120);
    } else if (e.quit_test) {
        consider(420);
    }
    return best;
}
