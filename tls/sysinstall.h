// System integration: the pieces outside the application that let a browser open .vexo
// sites, the probe that tells which are present, the login item and the marker files.
//
// On Linux the four pieces are: the root CA trusted in the user's NSS databases
// ($HOME/.pki/nssdb and every Firefox profile), our NSS module answering .vexo look-ups
// from the local DNS server, an nftables table redirecting 127.0.0.1:443 to the proxy's
// twin port, and the GNOME proxy setting pointing at the PAC front door. The system pieces
// are installed by one root-owned helper run through pkexec; the user's pieces in process.
//
// VEXONET_SYSROOT=<dir> (sandbox mode) prefixes every system path with dir and runs the
// helper without pkexec and with --root dir.
#pragma once
#include <cstddef>
#include <cstdint>

// Each flag is 1 when the piece is present. The field names are the ones the UI reads:
// keychain = the root is trusted in every NSS db of the user, resolver = our NSS module is
// in the hosts line and its port file holds the DNS engine's port, pf = the redirect file
// is there and its oneshot unit enabled, proxy = the GNOME proxy uses our PAC.
struct integration_probe {
    int32_t keychain;
    int32_t resolver;
    int32_t pf;
    int32_t proxy;
};

// The cached answer: the first call probes on the calling thread; later calls copy the
// snapshot and refresh it in the background when it is more than 4 seconds old.
void sysinstall_probe(integration_probe *out);
// Runs the four tests now.
void probe_now(integration_probe *out);
// Removes a "vexonet-root-doge" pair from dir that an earlier version left there: only when
// the certificate is that root of ours (common name "vexonet .doge root CA") and no NSS db
// the probe reads holds it; the key only when it is the certificate's. Says so on standard
// error. 1 when it removed the pair.
int sysinstall_sweep_stray_root(const char *dir);
// Detached thread body: probe_now into the cache.
void probe_worker();

// Install runs the privileged helper first and touches the user's pieces (trust, proxy,
// login item) only when it succeeded; uninstall likewise keeps them when the helper could
// not take the system pieces away. Both end with a fresh probe in the cache.
// 1 when the helper, the trust and the proxy setting all succeeded; 0 when the helper did
// but a piece of the user's did not (the probe tells which); SYSINSTALL_HELPER_FAILED when
// the helper did not run or failed: nothing of the user's was changed
// (sysinstall_last_failure says why).
int sysinstall_install();
// 1 when the helper and the proxy restore succeeded; 0 when the helper did but a piece of
// the user's was not restored; SYSINSTALL_HELPER_FAILED as for install. Without the package
// (no helper, so no system piece either) the user's pieces are still removed.
int sysinstall_uninstall();
constexpr int SYSINSTALL_HELPER_FAILED = -1;

// Why the helper of the last install or uninstall did not succeed.
enum {
    SYSINSTALL_FAIL_NONE = 0,
    SYSINSTALL_FAIL_CANCELLED,  // pkexec exit 126: the authorisation was dismissed or refused
    SYSINSTALL_FAIL_NOT_RUN,    // pkexec exit 127: not authorised, or the helper could not run
    SYSINSTALL_FAIL_NO_PKEXEC,  // pkexec (or the shell in sandbox mode) could not be started
    SYSINSTALL_FAIL_HELPER,     // the helper ran and exited with another non-zero status
    SYSINSTALL_FAIL_MISSING,    // no helper that is safe to run as root
    SYSINSTALL_FAIL_NO_AUTHORITY,  // pkexec exit 127: polkit could not be reached (no system bus)
    SYSINSTALL_FAIL_NO_AGENT,      // pkexec exit 127: no authentication agent to ask the user
};
// The kind of a failed pkexec run from its exit status and what it wrote on standard error:
// 126 CANCELLED; 127 NO_AUTHORITY or NO_AGENT when pkexec says so, else NOT_RUN; any other
// status HELPER (the helper's own).
int sysinstall_pkexec_kind(int status, const char *err, size_t len);
struct sysinstall_failure {
    int32_t kind;     // SYSINSTALL_FAIL_*
    int32_t status;   // the exit status, -1 when killed or not started
    char line[160];   // the last line the helper (or pkexec) wrote on standard error, made
                      // printable and cut at a character boundary; "" when none
};
// The failure of the last install or uninstall (kind NONE when its helper succeeded).
void sysinstall_last_failure(sysinstall_failure *out);
// The last non-empty line of text, with control bytes and invalid UTF-8 replaced by '?',
// cut to fit size (with "…" when cut) at a character boundary.
void sysinstall_tail_line(const char *text, size_t len, char *out, size_t size);
// Adds the root (which must be the certificate at path) to $HOME/.pki/nssdb, replacing a
// stale certificate under its name. 1 when the db now trusts it.
int trust_install(const char *cert_path);
// Removes every certificate named cn from the user's NSS dbs (and dbs that install made);
// 1 unless certutil could not run.
int trust_uninstall(const char *cert_path, const char *cn);
// Adds the root to every Firefox profile's NSS db; the number of profiles that now trust it.
int sysinstall_firefox_roots();

// Marker files in the data directory.
int sysinstall_consent_seen();
void sysinstall_consent_mark();
int sysinstall_web_wanted();  // -1 not chosen, 1 wanted, 0 not
void sysinstall_web_set(int flag);
int sysinstall_bgstart_state();  // 1 background start (fgstart-vexo missing)
void sysinstall_bgstart_set(int flag);

// Login item: the XDG autostart entry $XDG_CONFIG_HOME/autostart/com.vexonet.app.desktop
// where the platform has no login-item service. 1 done, 0 failed.
int sysinstall_loginitem_set(int on);
int sysinstall_loginitem_state();
void sysinstall_loginitem_default();
// Path of the autostart entry; returns buf (emptied when it does not fit).
char *sysinstall_agent_path(char *buf, size_t size);

// The fixed helper pkexec may run.
#define SYSINSTALL_HELPER "/usr/libexec/vexonet/install-helper.sh"
// The sandbox root, "" when not in sandbox mode (unset, empty or not an absolute path).
const char *sysinstall_sysroot();
// 1 when path and every folder above it are owned by root and writable by nobody else; a
// folder above it may be writable by others when it is sticky (as /tmp is).
int sysinstall_helper_safe(const char *path);
// 1 when install would find no helper to run: the package that brings it is not installed
// (or its file is not safe to run as root). In sandbox mode: the developer copy is absent.
int sysinstall_helper_missing();
// Number of probe_now runs so far, and a reset of the cache (tests).
int sysinstall_probe_runs();
void sysinstall_probe_reset();
