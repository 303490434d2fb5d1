// The journey tests' fixtures: network namespaces, the scripted node, one running instance of
// the shipped program on a private X server, and what its window drew (the screen dump).
#pragma once

#include <gtest/gtest.h>
#include <stb_image.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "common/proc_util.h"
#include "common/test_util.h"
#include "text/fmt.h"
#include "ui/xvfb.h"

bool x_window_png(const std::string &display, unsigned long win, const std::string &png);
bool x_window_on_top(const std::string &display, unsigned long win);

namespace jt {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char *const kEntropy = "00112233445566778899aabbccddeeff";   // the wallet the chain pays
const char *const kRestored = "ffeeddccbbaa99887766554433221100";  // the phrase restored at the end
const char *const kPayeeEnt = "0f0e0d0c0b0a09080706050403020100";  // whom the Send pays
const char *const kName = "journey";
const char *const kPy = "/usr/bin/python3";
const std::string kPeerAddr = "192.0.2.3";
const int kDnsPort = 15353;

inline std::string src(const std::string &rel) { return std::string(VEXONET_SOURCE_DIR) + "/" + rel; }

inline bool sh(const std::vector<std::string> &argv, int t = 20) { return vt::run_cmd(argv, t).status == 0; }

inline bool have(const std::string &tool) { return sh({"sh", "-c", "command -v " + tool + " >/dev/null"}); }

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool contains(const std::string &s, const std::string &n) { return s.find(n) != std::string::npos; }

// Waits for pred, polling; bounded only against a hang.
inline bool until(const std::function<bool()> &pred, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return pred();
}

// Two namespaces joined by a veth pair: the first holds instance A and the scripted node,
// the second instance B.
struct Netns {
    std::string a, b, va, vb;
    bool ok = false;
    Netns() {
        std::string id = std::to_string(getpid());
        a = "vxj-a-" + id;
        b = "vxj-b-" + id;
        va = "vja" + id;
        vb = "vjb" + id;
        ok = sh({"ip", "netns", "add", a}) && sh({"ip", "netns", "add", b}) &&
             sh({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) &&
             sh({"ip", "link", "set", va, "netns", a}) && sh({"ip", "link", "set", vb, "netns", b}) &&
             sh({"ip", "-n", a, "addr", "add", "192.0.2.1/24", "dev", va}) &&
             sh({"ip", "-n", a, "addr", "add", kPeerAddr + "/24", "dev", va}) &&
             sh({"ip", "-n", b, "addr", "add", "192.0.2.2/24", "dev", vb}) &&
             sh({"ip", "-n", a, "link", "set", va, "up"}) && sh({"ip", "-n", a, "link", "set", "lo", "up"}) &&
             sh({"ip", "-n", b, "link", "set", vb, "up"}) && sh({"ip", "-n", b, "link", "set", "lo", "up"});
    }
    ~Netns() {
        sh({"ip", "netns", "del", a});
        sh({"ip", "netns", "del", b});
    }
};

// One line per wallet: phrase|...|address, from the independent reference.
inline std::vector<std::string> ref_wallet(const std::string &entropy) {
    auto r = vt::run_cmd({kPy, src("tests/wallet/ref_wallet.py"), entropy, "111"}, 60);
    std::vector<std::string> f;
    std::stringstream ss(r.out.substr(0, r.out.find('\n')));
    std::string x;
    while (std::getline(ss, x, '|')) f.push_back(x);
    return f;
}

// What the window drew in its last dumped frame.
struct Entry {
    char kind;
    float x, y, w, h;
    int enabled;
    std::string text;
};
struct Screen {
    float scale = 1;
    int view = -1, dialog = -1, frame = -1;
    std::vector<Entry> e;
    // The last match: a dialog is drawn after the screen under it.
    const Entry *find(const std::string &text, char kind = 0) const {
        for (auto it = e.rbegin(); it != e.rend(); ++it)
            if (it->text == text && (!kind || it->kind == kind)) return &*it;
        return nullptr;
    }
    const Entry *find_part(const std::string &part) const {
        for (auto &x : e)
            if (contains(x.text, part)) return &x;
        return nullptr;
    }
    std::string all() const {
        std::string s;
        for (auto &x : e) s += std::string(1, x.kind) + " " + x.text + "\n";
        return s;
    }
};

inline Screen parse_screen(const std::string &text) {
    Screen s;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("SCREEN ", 0) == 0) {
            sscanf(l.c_str(), "SCREEN frame=%d scale=%f view=%d dialog=%d", &s.frame, &s.scale, &s.view, &s.dialog);
            continue;
        }
        size_t bar = l.find('|');
        if (l.size() < 2 || bar == std::string::npos) continue;
        Entry e{};
        e.kind = l[0];
        if (e.kind == 'B')
            sscanf(l.c_str() + 2, "%f %f %f %f %d", &e.x, &e.y, &e.w, &e.h, &e.enabled);
        else
            sscanf(l.c_str() + 2, "%f %f %f %f", &e.x, &e.y, &e.w, &e.h);
        e.text = l.substr(bar + 1);
        s.e.push_back(e);
    }
    return s;
}

// One running instance of the program.
struct App {
    std::string ns, display, home, db, dump, tag;
    int dns_port = kDnsPort;
    std::vector<std::string> extra_env;
    std::string seeds;
    pid_t pid = -1;
    unsigned long win = 0;

    // Its namespace, X server and files: home, chain db and screen dump under dir.
    void place(const std::string &netns, const std::string &x, const std::string &dir, const std::string &t) {
        ns = netns;
        display = x;
        tag = t;
        home = dir + "/" + t;
        mkdir(home.c_str(), 0700);
        db = home + "/regtest.db";
        dump = dir + "/" + t + "-screen.txt";
        seeds = kPeerAddr + ":18444";
    }
    void start() {
        unlink(dump.c_str());
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                         "-u", "VEXONET_OPEN", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                         "XDG_DATA_HOME=" + home + "/.local/share", "DISPLAY=" + display,
                                         "VEXONET_SECRET_BACKEND=file", "VEXONET_TRAY_HEADLESS=1",
                                         "VEXONET_DNS_PORT=" + std::to_string(dns_port), "VEXONET_SCREEN_DUMP=" + dump,
                                         // The GL driver leaves bytes behind in modules it unloads.
                                         "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
        for (auto &e : extra_env) argv.push_back(e);
        for (auto a : {vt::program("vexonet"), db, seeds, std::string("regtest")}) argv.push_back(a);
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            std::string out = home + "/" + tag + ".out";
            if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(127);
            std::vector<char *> av;
            for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        win = 0;
    }
    // Exit status after SIGTERM (the orderly shutdown), -1 when it had to be killed.
    int stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 600; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(100ms);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    ~App() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string log() const { return vt::run_cmd({vt::program("vexonet"), "--log-dump", db, "", "regtest"}, 30).out; }
    Screen screen() const { return parse_screen(slurp(dump)); }
    // Waits for a frame that satisfies pred; its screen in *out.
    bool wait_screen(const std::function<bool(const Screen &)> &pred, int seconds, Screen *out = nullptr) {
        Screen s;
        bool ok = until([&] {
            s = screen();
            return s.frame > 0 && pred(s);
        }, seconds);
        if (out) *out = s;
        return ok;
    }
    std::vector<std::string> x(std::vector<std::string> args) const {
        args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
        return args;
    }
    // Waits for the window; gives up at once when the program has ended.
    bool find_window() {
        bool ended = false;
        bool found = until([&] {
            int st = 0;
            if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
                std::printf("journey: %s ended before its window (status %d)\n", tag.c_str(), st);
                pid = -1;
                ended = true;
            }
            if (ended) return true;
            auto r = vt::run_cmd(x({"search", "--name", "^VexoNet$"}), 10);
            win = strtoul(r.out.c_str(), nullptr, 10);
            return win != 0;
        }, 240);
        return found && !ended;
    }
    // A click at the middle of a logical rectangle.
    bool click(const Entry &e) {
        int px = (int)((e.x + e.w / 2) * screen_scale()), py = (int)((e.y + e.h / 2) * screen_scale());
        std::string w = std::to_string(win);
        return sh(x({"windowfocus", w})) &&
               sh(x({"mousemove", "--window", w, std::to_string(px), std::to_string(py)})) &&
               sh(x({"click", "1"}));
    }
    float screen_scale() const {
        float s = screen().scale;
        return s > 0 ? s : 1.25f;
    }
    // Opens the balance popup and picks one of its items.
    bool popup_item(const std::string &item) {
        for (int attempt = 0; attempt < 3; attempt++) {
            // A popup an earlier attempt opened late is open now: a second click would close it.
            if (attempt > 0 && click_text(item, 1)) return true;
            Screen s;
            if (!wait_screen([](const Screen &sc) { return sc.find_part("Ꝟ ") != nullptr; }, 30, &s)) return false;
            const Entry *chip = nullptr;
            for (auto &e : s.e)
                if (e.kind == 'T' && e.text.rfind("Ꝟ ", 0) == 0 && e.y < 80) chip = &e;
            if (!chip || !click(*chip)) continue;
            if (click_text(item, 30)) return true;
        }
        return false;
    }
    // Clicks what shows the text (a button first, else a text), waiting for it to appear.
    bool click_text(const std::string &text, int seconds = 30) {
        Screen s;
        if (!wait_screen([&](const Screen &sc) { return sc.find(text, 'B') || sc.find(text, 'T'); }, seconds, &s))
            return false;
        const Entry *e = s.find(text, 'B');
        if (!e) e = s.find(text, 'T');
        return click(*e);
    }
    bool type(const std::string &text) {
        return sh(x({"type", "--delay", "30", text}), 60);
    }
    bool key(const std::string &k) { return sh(x({"key", k})); }
    bool shot(const std::string &png) { return x_window_png(display, win, png); }
    std::string dig(const std::string &name, const std::string &type) const {
        return vt::run_cmd({"ip", "netns", "exec", ns, "dig", "@127.0.0.1", "-p", std::to_string(dns_port), "+short",
                            "+time=2", "+tries=1", name, type},
                           20)
            .out;
    }
};

inline std::string amount_chip(int64_t koinu) {
    char b[64];
    fmt_amount_p(b, sizeof b, koinu);
    return b;
}

inline std::string zbar(const std::string &png) {
    auto r = vt::run_cmd({"zbarimg", "--raw", "-q", png}, 30);
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline void plant_wallet(const std::string &home, const std::string &entropy_hex) {
    std::string d = home + "/.vexonet";
    mkdir(d.c_str(), 0700);
    mkdir((d + "/secrets").c_str(), 0700);
    mkdir((d + "/secrets/vexonet").c_str(), 0700);
    auto bytes = vt::from_hex(entropy_hex);
    std::string item = d + "/secrets/vexonet/wallet-regtest";
    std::ofstream(item, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
    chmod(item.c_str(), 0600);
}

// Why a journey cannot run here, "" when it can: it needs root (for `root_for`), the tools
// named and the python modules the scripted node uses.
inline std::string journey_missing(std::initializer_list<const char *> tools,
                                   const char *root_for = "network namespaces") {
    if (geteuid() != 0) return std::string("needs root for ") + root_for;
    for (const char *t : tools)
        if (!have(t)) return std::string(t) + " missing";
    if (vt::run_cmd({kPy, "-c", "import bitcoin, mnemonic, ecdsa"}, 30).status != 0)
        return "python3-bitcoinlib, python3-mnemonic or python3-ecdsa missing";
    return "";
}

// The folder in the build tree where the window's pictures stay for a person to look at.
inline std::string shots_dir() {
    const std::string shots = std::string(VEXONET_BINARY_DIR) + "/journey-shots";
    mkdir(shots.c_str(), 0755);
    return shots;
}

// Instance "a" in `netns` on `display`: the wallet the chain pays planted, the node its seed
// and its DNS peer. True once its window is up.
inline bool start_wallet_a(App &a, const std::string &netns, const std::string &display, const std::string &dir) {
    a.place(netns, display, dir, "a");
    a.extra_env = {"VEXONET_DNS_LISTEN=18555", "VEXONET_DNS_PEER=" + kPeerAddr + ":18444"};
    plant_wallet(a.home, kEntropy);
    a.start();
    return a.find_window();
}

// The scripted node in a namespace, listening on the node's address; what `info` says of
// the chain it built.
struct Node {
    vt::Child proc;
    std::string events, addr, err;
    int64_t balance = 0, expiry = 0, tip = 0;
    bool start(const std::string &netns, const std::string &events_file, const std::string &host = kPeerAddr) {
        events = events_file;
        if (!proc.start({"ip", "netns", "exec", netns, kPy, src("tests/journey/regtest_peer.py"), kEntropy, kName,
                         events}))
            return false;
        std::string l = cmd("listen " + host + " 18444", 60000);
        if (l != "listening 18444") {
            err = l + "\n" + proc.err();
            return false;
        }
        l = cmd("info");
        char a[64] = "", name[40] = "", h160[48] = "";
        if (sscanf(l.c_str(), "wallet %63s %47s balance %lld name %39s expiry %lld tip %lld", a, h160,
                   (long long *)&balance, name, (long long *)&expiry, (long long *)&tip) != 6) {
            err = l;
            return false;
        }
        addr = a;
        return true;
    }
    std::string cmd(const std::string &c, int ms = 30000) {
        std::string l;
        if (!proc.write_line(c) || !proc.read_line(&l, ms)) return "(no answer)";
        return l;
    }
};

// Every text of a frame in drawing order, joined by spaces: a wrapped paragraph reads whole.
inline std::string joined(const Screen &s) {
    std::string out;
    for (auto &e : s.e)
        if (e.kind == 'T') out += e.text + " ";
    return out;
}

// The balance chip at the top right.
inline const Entry *chip_of(const Screen &s) {
    for (auto &e : s.e)
        if (e.kind == 'T' && e.text.rfind("Ꝟ ", 0) == 0 && e.y < 80) return &e;
    return nullptr;
}

// The status bar's sync state: the text lowest in the window, rightmost on its line (null
// when the frame drew no text).
inline const Entry *status_bar_right(const Screen &s) {
    const Entry *best = nullptr;
    for (auto &e : s.e)
        if (e.kind == 'T' && (!best || e.y > best->y + 0.5f || (e.y > best->y - 0.5f && e.x > best->x))) best = &e;
    return best;
}

// The tray menu's row that starts with prefix, as the frame's dump has it ("" none).
inline std::string tray_row(const Screen &s, const std::string &prefix) {
    for (auto &e : s.e)
        if (e.kind == 'R' && e.text.rfind(prefix, 0) == 0) return e.text;
    return "";
}

// Skips the web-access question when a start asks it.
inline void skip_web_access(App &a) {
    if (a.wait_screen([](const Screen &sc) { return sc.find("Skip for now", 'T') != nullptr || chip_of(sc) != nullptr; }, 120) &&
        a.screen().find("Skip for now", 'T'))
        a.click_text("Skip for now", 10);
    a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30);
}

// The "tx-ok" lines of the node whose carriers include one of the op codes.
inline std::vector<std::string> name_txs(const std::string &events, std::initializer_list<int> ops) {
    std::vector<std::string> hits;
    std::istringstream in(slurp(events));
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("tx-ok ", 0) != 0) continue;
        size_t at = l.find(" ops=");
        if (at == std::string::npos) continue;
        std::stringstream codes(l.substr(at + 5));
        std::string c;
        bool hit = false;
        while (std::getline(codes, c, ','))
            for (int op : ops)
                if (c == std::to_string(op)) hit = true;
        if (hit) hits.push_back(l);
    }
    return hits;
}

// A stepper's arrow (▲ or ▼) on the row of the label.
inline const Entry *arrow_beside(const Screen &s, const std::string &label, const std::string &arrow) {
    const Entry *row = s.find(label, 'T');
    if (!row) return nullptr;
    for (auto it = s.e.rbegin(); it != s.e.rend(); ++it)
        if (it->text == arrow && it->y > row->y - 12 && it->y < row->y + 12) return &*it;
    return nullptr;
}

// The line of a My Names row under its name that starts with prefix ("" when none).
inline std::string row_line(const Screen &s, const std::string &name, const std::string &prefix) {
    const Entry *row = s.find(name, 'T');
    if (!row) return "";
    for (auto &e : s.e)
        if (e.kind == 'T' && e.y > row->y && e.y < row->y + 30 && e.text.rfind(prefix, 0) == 0) return e.text;
    return "";
}

// An action button of a My Names row: drawn under the unfolded row of the name.
inline const Entry *row_action(const Screen &s, const std::string &name, const std::string &action) {
    const Entry *row = s.find(name, 'T');
    if (!row) return nullptr;
    for (auto &e : s.e)
        if (e.kind == 'B' && e.text == action && e.y > row->y && e.y < row->y + 80) return &e;
    return nullptr;
}

// Claims a name through the My Names claim dialog with its default lease: "" once the dialog
// has closed on its confirm, else what went wrong and the screen.
inline std::string claim_through_dialog(App &a, const std::string &name) {
    if (!a.click_text("My Names") || !a.click_text("+ register a name")) return "no register button\n" + a.screen().all();
    Screen s;
    if (!a.wait_screen([](const Screen &sc) { return sc.find("Submit claim", 'B') != nullptr; }, 30, &s))
        return "no claim dialog\n" + a.screen().all();
    const Entry *field = nullptr;
    for (auto &e : s.e)
        if (e.kind == 'E' && e.y > 200) field = &e;
    if (!field || !a.click(*field) || !a.type(name)) return "cannot type the name\n" + s.all();
    if (!a.wait_screen([](const Screen &sc) {
            const Entry *b = sc.find("Submit claim", 'B');
            return b && b->enabled;
        }, 30))
        return "confirm stays disabled\n" + a.screen().all();
    if (!a.click_text("Submit claim")) return "confirm failed\n";
    if (!a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) return "dialog stays\n" + a.screen().all();
    return "";
}

}  // namespace jt
