// The installed system pieces at work (root only, inside namespaces this test makes): the
// redirect file sends 127.0.0.1:443 to the proxy port and the unit's stop command removes
// it; the NSS module with the helper's nsswitch.conf answers .vexo names from the local DNS
// server, leaves other names to the next service, and fails at once when the server is down.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <sstream>

#include "common/fixture_keys.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "tls/sysinstall.h"

namespace fs = std::filesystem;

namespace {

const std::string HELPER = std::string(VEXONET_SOURCE_DIR) + "/packaging/install-helper.sh";

bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

std::string slurp(const std::string &p) {
    auto v = vt::read_file(p);
    return std::string(v.begin(), v.end());
}

// The value of "Key=" in the unit file.
std::string unit_line(const std::string &unit, const std::string &key) {
    std::istringstream in(slurp(unit));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// A sandbox root holding what the helper installs.
struct Installed {
    vt::TempDir tmp;
    std::string root = tmp.path + "/root";
    vt::RunResult install(int dns_port) {
        fs::create_directories(root + "/etc/systemd/system");
        std::string base = slurp("/etc/nsswitch.conf");
        if (base.find("\nhosts:") == std::string::npos && base.rfind("hosts:", 0) != 0)
            base += "hosts:          files dns\n";
        std::ofstream(root + "/etc/nsswitch.conf") << base;
        return vt::run_cmd({"/bin/sh", HELPER, "install", "vexo", "--dns-port", std::to_string(dns_port),
                            "--proxy-port", "8445", "--pac-port", "8444", "--root", root},
                           60);
    }
};

std::string skip_reason(std::initializer_list<const char *> tools) {
    if (geteuid() != 0) return "needs root";
    if (!sysinstall_helper_safe(HELPER.c_str()))
        return "the source tree is writable by others than root, so the helper refuses to run as root";
    for (const char *t : tools)
        if (!have(t)) return std::string(t) + " not installed";
    return "";
}

}  // namespace

TEST(SysinstallRoot, RedirectSendsLoopback443ToTheProxyPort) {
    std::string why = skip_reason({"nft", "unshare", "ip", "curl", "openssl"});
    if (!why.empty()) GTEST_SKIP() << why;
    if (vt::run_cmd({"unshare", "-n", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make a network namespace";
    Installed in;
    auto r = in.install(15353);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string unit = in.root + "/etc/systemd/system/vexonet-vexo-redirect.service";
    EXPECT_EQ(unit_line(unit, "ExecStart"), "/usr/sbin/nft -f /etc/vexonet/vexonet-vexo.nft");
    std::string stop = unit_line(unit, "ExecStop");
    ASSERT_EQ(stop, "/usr/sbin/nft delete table ip vexonet");

    // A TLS server on the proxy's port with a leaf of our root, as the gateway serves it.
    std::string leaf = in.tmp.path + "/leaf.pem";
    auto m = vt::run_cmd({"env", "HOME=" + in.tmp.path, std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness", "mint",
                          "shop.vexo", leaf},
                         60);
    ASSERT_EQ(m.status, 0) << m.err;
    std::string ca = in.tmp.path + "/.vexonet/vexonet-root-vexo.crt";
    const char *script = R"SH(
ip link set lo up || exit 3
nft -f "$1" || exit 4
openssl s_server -quiet -accept 8445 -www -cert "$2" -key "$2" >/dev/null 2>&1 &
pid=$!
ask() { curl -s -o /dev/null -w '%{http_code}' --max-time 3 --cacert "$3" --resolve shop.vexo:443:127.0.0.1 https://shop.vexo/; }
i=0
while [ $i -lt 1200 ]; do code=$(ask "$@"); [ "$code" = 200 ] && break; i=$((i+1)); sleep 0.05; done
echo "through=$code"
$4
echo "ruleset=$(nft list ruleset | wc -c)"
echo "after=$(ask "$@")"
kill $pid
wait $pid 2>/dev/null
exit 0
)SH";
    r = vt::run_cmd({"unshare", "-n", "/bin/sh", "-c", script, "sh", in.root + "/etc/vexonet/vexonet-vexo.nft", leaf, ca, stop},
                    300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("through=200\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("ruleset=0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("after=000\n"), std::string::npos) << r.out << r.err;
}

// The look-ups run in network namespaces made here, so the machine's own network plays no
// part: one with an IPv4 address besides loopback, as on any machine on a network, asked
// for IPv4 addresses the way `getent ahostsv4` asks; one with loopback only, an offline
// laptop, asked for any family the way browsers ask. (Asked for IPv4 only with
// AI_ADDRCONFIG, glibc itself answers nothing offline, not even for localhost, before any
// module is consulted.)
TEST(SysinstallRoot, NssModuleAnswersVexoNamesFromTheLocalServer) {
    std::string why = skip_reason({"unshare", "getent", "mount", "ip", "strace"});
    if (!why.empty()) GTEST_SKIP() << why;
    std::string nss_dir = std::string(VEXONET_BINARY_DIR) + "/nss";
    if (!fs::exists(nss_dir + "/libnss_vexo.so.2")) GTEST_SKIP() << "libnss_vexo.so.2 not built";
    if (vt::run_cmd({"unshare", "-m", "-n", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make namespaces";

    // A zone store where shop.vexo publishes an A record and a 443 pin (so the server steers
    // it to the proxy at 127.0.0.1) and www.shop.vexo a plain A record.
    Installed in;
    std::string dh = std::string(VEXONET_BINARY_DIR) + "/tests/dns_harness";
    std::string store = in.tmp.path + "/dns-vxo.db", owners = in.tmp.path + "/owners.txt";
    std::ofstream(owners) << "shop " << vt::FIXTURE_KEYS[0].h160 << "\n";
    std::string oracle = owners + ":100";
    for (std::vector<std::string> rec : {std::vector<std::string>{"shop", "@", "A", "300", "93.184.216.34"},
                                         {"shop", "_443._tcp", "TLSA", "3600", "3", "1", "1", std::string(64, 'c')},
                                         {"shop", "www", "A", "300", "5.6.7.8"}}) {
        std::vector<std::string> argv = {dh, "publish", store, "--test", oracle, vt::FIXTURE_KEYS[0].secret};
        argv.insert(argv.end(), rec.begin(), rec.end());
        auto p = vt::run_cmd(argv, 60);
        ASSERT_EQ(p.out, "1\n") << p.err;
    }
    const int port = vt::free_port();  // in the namespaces below, every port is free
    auto r = in.install(port);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each name's exit status and addresses, one line each: "name rc=N addr addr ".
    const char *script = R"SH(
mount --bind "$1" /etc/nsswitch.conf || exit 3
how=$2
shift 2
for n in "$@"; do
  out=$(getent "$how" "$n"); rc=$?
  printf '%s rc=%s %s\n' "$n" "$rc" "$(printf '%s' "$out" | awk '/STREAM/ {print $1}' | tr '\n' ' ')"
done
)SH";
    struct Net {
        const char *label;
        const char *ask;     // getent's database
        bool other_address;  // an IPv4 address besides 127.0.0.1
    };
    for (const Net &net : {Net{"on a network", "ahostsv4", true}, Net{"offline", "ahosts", false}}) {
        SCOPED_TRACE(net.label);
        vt::OwnNetwork own;
        ASSERT_TRUE(own.on);
        if (net.other_address) {
            // glibc counts any IPv4 address but 127.0.0.1 as a configured one.
            auto a = vt::run_cmd({"ip", "addr", "add", "10.211.0.1/32", "dev", "lo"}, 10);
            ASSERT_EQ(a.status, 0) << a.err;
        }
        auto lookup = [&](std::vector<std::string> names, std::vector<std::string> pre = {}) {
            std::vector<std::string> argv = {"env", "LD_LIBRARY_PATH=" + nss_dir,
                                             "VEXONET_RESOLVER_CONF=" + in.root + "/etc/vexonet/resolver-vexo.conf"};
            argv.insert(argv.end(), pre.begin(), pre.end());
            for (const char *w : {"unshare", "-m", "/bin/sh", "-c", script, "sh"}) argv.push_back(w);
            argv.push_back(in.root + "/etc/nsswitch.conf");
            argv.push_back(net.ask);
            argv.insert(argv.end(), names.begin(), names.end());
            return vt::run_cmd(argv, 120);
        };
        {
            vt::Child srv;
            ASSERT_TRUE(srv.start({dh, "serve", store, "--test", oracle, std::to_string(port)}));
            ASSERT_TRUE(srv.wait_err("dnsnet: resolver on 127.0.0.1:" + std::to_string(port), 60000)) << srv.err();
            auto l = lookup({"shop.vexo", "WWW.Shop.VEXO.", "nope.shop.vexo", "other.vexo", "localhost"});
            EXPECT_NE(l.out.find("shop.vexo rc=0 127.0.0.1 \n"), std::string::npos) << l.out << l.err;
            EXPECT_NE(l.out.find("WWW.Shop.VEXO. rc=0 5.6.7.8 \n"), std::string::npos) << l.out << l.err;
            EXPECT_NE(l.out.find("nope.shop.vexo rc=2 \n"), std::string::npos) << l.out << l.err;
            EXPECT_NE(l.out.find("other.vexo rc=2 \n"), std::string::npos) << l.out << l.err;
            EXPECT_NE(l.out.find("localhost rc=0 "), std::string::npos) << l.out << l.err;
            EXPECT_NE(l.out.find("127.0.0.1", l.out.find("localhost rc=0 ")), std::string::npos) << l.out << l.err;
            srv.terminate(SIGTERM, 60000);
        }
        // Server down: a .vexo name fails at once, on the refusal, never by waiting out the
        // module's limit for an answer (no wait of the look-up ends in a time-out), and
        // never falls through to the next service.
        std::string trace = in.tmp.path + "/down.trace";
        auto l = lookup({"shop.vexo", "shop.vexo"}, {"strace", "-f", "-qq", "-e", "trace=poll,ppoll", "-o", trace});
        EXPECT_EQ(l.out, "shop.vexo rc=2 \nshop.vexo rc=2 \n") << l.err;
        std::string t = slurp(trace);
        EXPECT_NE(t.find("poll("), std::string::npos) << "the module asked the server at all";
        EXPECT_EQ(t.find("Timeout"), std::string::npos) << t;
    }
}

// End to end in network and mount namespaces: after install (sandbox root, private HOME),
// headless Chromium opens https://shop.vexo/ through the installed pieces: the hosts line
// and our module (the local DNS server steers the name to 127.0.0.1), the redirect to the
// proxy port, and the root trusted in ~/.pki/nssdb for the leaf served there.
TEST(SysinstallRoot, ChromiumOpensAVexoSiteThroughTheInstalledPieces) {
    std::string why = skip_reason({"chromium", "certutil", "nft", "unshare", "ip", "mount", "openssl", "curl"});
    if (!why.empty()) GTEST_SKIP() << why;
    std::string nss_dir = std::string(VEXONET_BINARY_DIR) + "/nss";
    if (!fs::exists(nss_dir + "/libnss_vexo.so.2")) GTEST_SKIP() << "libnss_vexo.so.2 not built";
    if (vt::run_cmd({"unshare", "-n", "-m", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make namespaces";
    vt::TempDir t;
    std::string root = t.path + "/root", home = t.path + "/home", db = t.path + "/vxo.db";
    fs::create_directories(root + "/etc/systemd/system");
    fs::create_directories(home);
    std::ofstream(root + "/etc/nsswitch.conf") << "passwd: files\ngroup: files\nhosts: files dns\n";
    int port = vt::free_port();
    std::ofstream(t.path + "/dns-vxo.conf") << "dns_port=" << port << "\n";
    std::string gw = std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness";
    std::vector<std::string> env = {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + t.path + "/cfg",
                                    "GSETTINGS_BACKEND=keyfile", "VEXONET_SYSROOT=" + root,
                                    std::string("VEXONET_SRC=") + VEXONET_SOURCE_DIR};
    auto with = [&](std::vector<std::string> v) {
        std::vector<std::string> a = env;
        a.insert(a.end(), v.begin(), v.end());
        return a;
    };
    auto r = vt::run_cmd(with({gw, "sysinstall", db, "install"}), 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string leaf = t.path + "/leaf.pem";
    r = vt::run_cmd(with({gw, "mint", "shop.vexo", leaf}), 60);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string dh = std::string(VEXONET_BINARY_DIR) + "/tests/dns_harness";
    std::string store = t.path + "/dns-vxo.db", owners = t.path + "/owners.txt";
    std::ofstream(owners) << "shop " << vt::FIXTURE_KEYS[0].h160 << "\n";
    for (std::vector<std::string> rec : {std::vector<std::string>{"shop", "@", "A", "300", "93.184.216.34"},
                                         {"shop", "_443._tcp", "TLSA", "3600", "3", "1", "1", std::string(64, 'c')}}) {
        std::vector<std::string> argv = {dh, "publish", store, "--test", owners + ":100", vt::FIXTURE_KEYS[0].secret};
        argv.insert(argv.end(), rec.begin(), rec.end());
        ASSERT_EQ(vt::run_cmd(argv, 60).out, "1\n");
    }
    const char *script = R"SH(
T=$1 PORT=$2 DH=$3 NSS=$4
ip link set lo up || exit 3
mount --bind "$T/root/etc/nsswitch.conf" /etc/nsswitch.conf || exit 4
nft -f "$T/root/etc/vexonet/vexonet-vexo.nft" || exit 5
"$DH" serve "$T/dns-vxo.db" --test "$T/owners.txt:100" "$PORT" 2>"$T/dns.log" & d=$!
openssl s_server -quiet -accept 8445 -www -cert "$T/leaf.pem" -key "$T/leaf.pem" >/dev/null 2>&1 & s=$!
i=0
while [ $i -lt 2400 ]; do
  grep -q 'resolver on' "$T/dns.log" && curl -sk -o /dev/null https://127.0.0.1:8445/ && break
  i=$((i+1)); sleep 0.05
done
LD_LIBRARY_PATH=$NSS VEXONET_RESOLVER_CONF="$T/root/etc/vexonet/resolver-vexo.conf" HOME="$T/home" \
  timeout 300 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$T/profile" \
  --dump-dom https://shop.vexo/ 2>"$T/chromium.log"
kill $d $s
wait 2>/dev/null
exit 0
)SH";
    r = vt::run_cmd({"unshare", "-n", "-m", "/bin/sh", "-c", script, "sh", t.path, std::to_string(port), dh, nss_dir}, 400);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("s_server -quiet -accept 8445"), std::string::npos)
        << r.out << r.err << slurp(t.path + "/chromium.log");
}

// The helper as pkexec runs it (root, no --root) against the real /etc, made writable only
// inside a mount namespace by an overlay, in a network namespace of its own: install loads
// the table, enables the unit and adds the token; uninstall takes all of it back. A machine
// that has web access on already (the package installed and in use) is first taken back to
// one without it, inside the overlay, so the test holds on either.
TEST(SysinstallRoot, HelperOnTheRealSystemPathsUnderAnOverlay) {
    std::string why = skip_reason({"nft", "unshare", "ip", "mount", "systemctl"});
    if (!why.empty()) GTEST_SKIP() << why;
    vt::TempDir t;
    fs::create_directories(t.path + "/upper");
    fs::create_directories(t.path + "/work");
    const char *script = R"SH(
T=$1 H=$2
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/upper,workdir=$T/work" /etc || exit 77
ip link set lo up
echo "== clean $(sh "$H" uninstall vexo; echo $?)"
cp /etc/nsswitch.conf "$T/nsswitch.before"
echo "== install $(sh "$H" install vexo --dns-port 5300 --proxy-port 8445 --pac-port 8444; echo $?)"
echo "hosts $(grep '^hosts:' /etc/nsswitch.conf)"
echo "port $(grep '^port=' /etc/vexonet/resolver-vexo.conf)"
echo "tables $(nft list tables | tr '\n' ' ')"
echo "enabled $(systemctl is-enabled vexonet-vexo-redirect.service 2>&1)"
echo "== again $(sh "$H" install vexo --dns-port 5300 --proxy-port 8445 --pac-port 8444; echo $?)"
echo "tables $(nft list tables | tr '\n' ' ')"
echo "== uninstall $(sh "$H" uninstall vexo; echo $?)"
echo "tables $(nft list tables | tr '\n' ' ')"
cmp -s /etc/nsswitch.conf "$T/nsswitch.before" && echo "nsswitch restored"
[ -e /etc/vexonet ] || echo "no /etc/vexonet"
[ -e /etc/systemd/system/vexonet-vexo-redirect.service ] || echo "no unit"
exit 0
)SH";
    auto r = vt::run_cmd({"unshare", "-n", "-m", "/bin/sh", "-c", script, "sh", t.path, HELPER}, 120);
    if (r.status == 77) GTEST_SKIP() << "no overlay file system here";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *want : {"== clean 0\n", "== install 0\n", " vexo [NOTFOUND=return]", "port port=5300\n", "tables table ip vexonet \n",
                             "enabled enabled\n", "== again 0\ntables table ip vexonet \n", "== uninstall 0\ntables \n",
                             "nsswitch restored\n", "no /etc/vexonet\n", "no unit\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
}
