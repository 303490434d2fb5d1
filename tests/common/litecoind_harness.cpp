/*
 * Runs a private litecoind regtest node for a test and drives it over JSON-RPC on the loopback
 * address. start picks ports, forks the node and polls until it answers; the other calls need that
 * running node. They go through rpc, or straight through post for batches, and post logs in with
 * the cookie the node wrote to its data directory. Block times come from mock_time, which the
 * mining calls move forward and send to the node before each block. stop ends the process and
 * makes start usable again.
 */
#include "litecoind_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/proc_util.h"
#include "ground/base58.h"
#include "indexer/coins.h"

namespace vt {

// "[n]" (built by appending: GCC 12 warns falsely on "literal" + temporary string).
static std::string num_param(int64_t n) {
    std::string s = "[";
    s += std::to_string(n);
    s += "]";
    return s;
}

static idx_coin make_ltc_row() {
    idx_coin c{};
    c.code = "ltcregtest";
    const uint8_t magic[4] = {0xFA, 0xBF, 0xB5, 0xDA};
    memcpy(c.magic, magic, 4);
    c.port = 19444;
    c.activation = 0;
    c.checkpoint_height = 0;
    // Genesis 530827f3...c416f9 (display order), held in internal order.
    static const char *genesis = "530827f38f93b43ed12af0b3ad25a288dc02ed74d6d7857862df51fc56c416f9";
    // Walks the digits from the end: byte 0 comes from the last pair, f9, and byte 31 from the
    // first, 53.
    for (int i = 0; i < 32; i++) {
        unsigned v = 0;
        sscanf(genesis + 2 * (31 - i), "%2x", &v);
        c.checkpoint_hash[i] = uint8_t(v);
    }
    c.subsidy = 5000000000LL;
    c.seeds[0] = nullptr;
    c.pow_limit = 0x207FFFFF;
    c.chain_id = 0x2000;  // version 0x20000000 >> 16
    c.checkpoint_bits = 0x207FFFFF;
    c.checkpoint_time = 1296688602;
    c.prev_time = 0;  // nothing before genesis: the first block's difficulty is not judged
    return c;
}

// Built once, so the returned pointer stays valid for the life of the process.
const idx_coin *ltc_regtest_coin() {
    static const idx_coin row = make_ltc_row();
    return &row;
}

// Gives an empty string when the encoder reports no length.
std::string testnet_p2pkh_address(const uint8_t h160[20]) {
    char out[64];
    if (idx_b58check_encode(0x6F, h160, 20, out, sizeof out) <= 0) return "";
    return out;
}

// The shell's output is thrown away because its exit status alone gives the answer.
bool Litecoind::available() {
    return ::access("/usr/bin/litecoind", X_OK) == 0 || ::system("command -v litecoind >/dev/null 2>&1") == 0;
}

// Polls every 50 ms and reaps the child. A waitpid error also counts as gone, since there is then
// no child left to wait for.
static bool wait_exit(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 50) {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || r < 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Makes up to three attempts, moving on when the ports are unusable or the child dies. A node that
// lives but stays silent until the timeout is stopped and the call fails. With pid already set no
// second node is launched.
bool Litecoind::start(const std::string &dir, int timeout_s) {
    datadir = dir;
    std::filesystem::create_directories(dir);
    for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
        p2p_port = (uint16_t)free_port();
        rpc_port = (uint16_t)free_port();
        // The two ports are picked independently and may coincide; that uses up one attempt.
        if (!p2p_port || !rpc_port || p2p_port == rpc_port) continue;
        std::vector<std::string> args = {
            "litecoind", "-regtest", "-datadir=" + dir, "-listen=1",
            "-bind=127.0.0.1:" + std::to_string(p2p_port), "-port=" + std::to_string(p2p_port),
            "-rpcport=" + std::to_string(rpc_port), "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
            "-server=1", "-whitelist=127.0.0.1", "-discover=0", "-dnsseed=0", "-listenonion=0",
            "-upnp=0", "-connect=0", "-disablewallet", "-printtoconsole=0",
            // Keep block versions at 0x20000000 and blocks free of extension data: both
            // deployments start only in 2100 (litecoind cannot mine regtest blocks once MWEB
            // is active: its empty integration transaction fails its own checks).
            "-vbparams=testdummy:4102444800:4102444801", "-vbparams=mweb:4102444800:4102444801", "-rpcworkqueue=64",
            // The node stamps a peer's last receive with the mock clock the mining sets (years
            // back) but checks inactivity against the real one: past its peer timeout every
            // connection looks idle for years and is dropped mid-sync on a slow machine.
            "-peertimeout=86400"};
        pid_t p = ::fork();
        if (p == 0) {
            // The node's output would otherwise mix with the test's own. The process group set
            // below is what lets stop signal the node and its children together.
            int nul = ::open("/dev/null", O_RDWR);
            if (nul >= 0) {
                ::dup2(nul, 0);
                ::dup2(nul, 1);
                ::dup2(nul, 2);
            }
            ::setpgid(0, 0);
            // A test process killed by its time limit takes its node with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // execvp wants a null-terminated array of mutable pointers; they point into args,
            // which stays alive until the exec.
            std::vector<char *> av;
            for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            ::execvp(av[0], av.data());
            // Reached when the exec fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process; the parent sees the child die and tries again.
            _exit(127);
        }
        if (p < 0) return false;
        // Stored before the polling, because stop works on this member.
        pid = p;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {  // died (port taken?): try again
                pid = -1;
                break;
            }
            std::string err;
            // The node writes a new cookie when it starts, so one read too early or left from a
            // previous run must not be kept.
            cookie_.clear();
            // A node still warming up answers with an error, which rpc turns into an empty string,
            // so the polling goes on.
            if (!rpc("getblockcount", "[]", &err).empty()) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // After a death pid is -1 and the loop retries; a positive pid here means a live node that
        // never answered.
        if (!up && pid > 0) {
            stop();
            return false;
        }
    }
    if (pid < 0) return false;
    // From here on the node's clock follows mock_time.
    rpc("setmocktime", num_param(mock_time));
    return true;
}

// Asks over RPC first so the node can write its state to disk, and kills it after 15 seconds. Does
// nothing when no node is running, so a second call is harmless.
void Litecoind::stop() {
    if (pid <= 0) return;
    std::string err;
    rpc("stop", "[]", &err);
    if (!wait_exit(pid, 15000)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        wait_exit(pid, 5000);
    }
    // Lets the loop in start run again.
    pid = -1;
}

static std::string b64(const std::string &s) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. Five bytes need 9 here and are cut back to 8 below.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)out.data(), (const unsigned char *)s.data(), int(s.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// Uses one connection per request and returns the reply's body. The HTTP status is not looked at;
// the node's own errors arrive as JSON in the body, where rpc finds them. Empty means there was no
// usable reply.
std::string Litecoind::post(const std::string &body, std::string *err) {
    if (cookie_.empty()) {
        // The first line holds user and password joined by a colon, the form that Basic
        // authorization encodes.
        std::ifstream f(datadir + "/regtest/.cookie");
        std::getline(f, cookie_);
        if (cookie_.empty()) {
            if (err) *err = "no cookie";
            return "";
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rpc_port);
    if (::connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        ::close(fd);
        if (err) *err = "connect";
        return "";
    }
    std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nAuthorization: Basic " +
                      b64(cookie_) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        // send may take part of the request, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the test.
        ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += size_t(w);
    }
    std::string resp;
    // The limit covers the whole reply: the time left is worked out again before each poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The request asks for the connection to be closed, so the end of the stream marks the end
        // of the reply and Content-Length need not be parsed.
        if (n <= 0) break;
        resp.append(buf, size_t(n));
    }
    ::close(fd);
    size_t h = resp.find("\r\n\r\n");
    if (h == std::string::npos) {
        if (err) *err = "no reply";
        return "";
    }
    return resp.substr(h + 4);
}

// The JSON value that starts at `pos` (string, number, literal, object or array).
static std::string json_value_at(const std::string &s, size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n')) pos++;
    if (pos >= s.size()) return "";
    size_t i = pos;
    if (s[i] == '"') {
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // The surrounding quotes stay in the result.
        for (i++; i < s.size() && s[i] != '"'; i++)
            if (s[i] == '\\') i++;
        return s.substr(pos, i + 1 - pos);
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        bool str = false;
        // Brackets inside strings are not counted: {"a":"}"} comes back whole.
        for (; i < s.size(); i++) {
            char c = s[i];
            if (str) {
                if (c == '\\') i++;
                else if (c == '"') str = false;
                continue;
            }
            if (c == '"') str = true;
            else if (c == '{' || c == '[') depth++;
            else if (c == '}' || c == ']') {
                if (--depth == 0) return s.substr(pos, i + 1 - pos);
            }
        }
        // The text ended before the brackets balanced.
        return "";
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
    return s.substr(pos, i - pos);
}

// params must already be JSON array text. Empty means failure, while a method that returns nothing
// gives the text null, so callers can test for success with empty(). For example
// {"result":7,"error":null,"id":1} gives 7.
std::string Litecoind::rpc(const std::string &method, const std::string &params, std::string *err) {
    std::string body = "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
    std::string reply = post(body, err);
    size_t e = reply.find("\"error\":");
    if (e != std::string::npos) {
        // 8 is the length of the quoted key with its colon; for the result key below it is 9.
        std::string ev = json_value_at(reply, e + 8);
        if (ev != "null") {
            if (err) *err = ev;
            return "";
        }
    }
    size_t r = reply.find("\"result\":");
    if (r == std::string::npos) return "";
    std::string v = json_value_at(reply, r + 9);
    return v == "null" ? std::string("null") : v;
}

// Removes the outer quotes without decoding escapes, which is enough for hex strings. An empty
// string passes through, so a failed rpc stays empty.
static std::string unquote(const std::string &v) {
    if (v.size() >= 2 && v.front() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// Returns the hashes in mining order, or an empty list if a batch falls short. Blocks mined before
// the failure stay in the node, and mock_time stays advanced.
std::vector<std::string> Litecoind::mine(int n, const std::string &addr) {
    std::vector<std::string> hashes;
    // Batches of calls: set the clock, mine one block; repeated.
    const int chunk = 250;
    for (int done = 0; done < n;) {
        // 600 blocks go out as batches of 250, 250 and 100.
        int k = n - done < chunk ? n - done : chunk;
        std::string body = "[";
        for (int i = 0; i < k; i++) {
            // Every block gets a time 60 seconds after the one before. The clock call stands ahead
            // of its mining call in the batch, so the block is stamped with the new time.
            mock_time += 60;
            if (i) body += ",";
            body += "{\"jsonrpc\":\"1.0\",\"id\":" + std::to_string(2 * i) +
                    ",\"method\":\"setmocktime\",\"params\":[" + std::to_string(mock_time) + "]},";
            body += "{\"jsonrpc\":\"1.0\",\"id\":" + std::to_string(2 * i + 1) +
                    ",\"method\":\"generatetoaddress\",\"params\":[1,\"" + addr + "\"]}";
        }
        body += "]";
        std::string reply = post(body, nullptr);
        // Every generatetoaddress result is a one-element array of a 64-digit hash.
        size_t pos = 0;
        int got = 0;
        // setmocktime results are null and do not match this pattern, so the count covers mined
        // blocks alone. The 11 skipped characters end just before the hash.
        while ((pos = reply.find("\"result\":[\"", pos)) != std::string::npos) {
            pos += 11;
            if (pos + 64 <= reply.size()) hashes.push_back(reply.substr(pos, 64));
            got++;
        }
        if (got != k) return {};
        done += k;
    }
    return hashes;
}

// Mines one block holding the given raw transactions in the given order, and returns its hash or
// an empty string.
std::string Litecoind::mine_with(const std::vector<std::string> &raw_txs, const std::string &addr) {
    mock_time += 60;
    // Success yields the text null, so empty here means the call failed.
    if (rpc("setmocktime", num_param(mock_time)).empty()) return "";
    std::string list = "[";
    // Two transactions aa and bb become ["aa","bb"]; none gives an empty array.
    for (size_t i = 0; i < raw_txs.size(); i++) list += (i ? ",\"" : "\"") + raw_txs[i] + "\"";
    list += "]";
    std::string err;
    std::string r = rpc("generateblock", "[\"" + addr + "\"," + list + "]", &err);
    if (r.empty()) {
        fprintf(stderr, "generateblock: %s\n", err.c_str());
        return "";
    }
    size_t h = r.find("\"hash\":");
    return h == std::string::npos ? "" : unquote(json_value_at(r, h + 7));
}

// The call has no result of its own, so success shows as the non-empty text null.
bool Litecoind::invalidate(const std::string &hash) {
    return !rpc("invalidateblock", "[\"" + hash + "\"]").empty();
}

// Gives -1 when the node does not answer, which no real height can be.
int64_t Litecoind::height() {
    std::string r = rpc("getblockcount");
    return r.empty() ? -1 : std::stoll(r);
}

std::string Litecoind::best() { return unquote(rpc("getbestblockhash")); }

std::string Litecoind::block_hash(int64_t h) {
    return unquote(rpc("getblockhash", num_param(h)));
}

std::string Litecoind::block_hex(const std::string &hash) {
    // Verbosity 0 makes getblock return the serialized block as one hex string instead of an
    // object.
    return unquote(rpc("getblock", "[\"" + hash + "\",0]"));
}

}  // namespace vt
