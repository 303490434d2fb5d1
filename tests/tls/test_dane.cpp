// The DANE dial against openssl s_server origins on loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tls/tls_fixture.h"

namespace {

// A self-contained origin: key, certificate, PEM file, server process and the digest to pin.
// Members are initialised in declaration order, so tmp must stay ahead of pem, and key ahead of
// the constructor body that uses it. On destruction server goes before tmp, the directory its PEM
// file lies in.
struct Origin {
    vt::TempDir tmp;
    tls_pkey_ptr key{tls_p256_key()};
    tls_x509_ptr cert;
    std::string pem = tmp.path + "/origin.pem";
    gwt::SServer server;
    // The vector needs its 32 bytes before the constructor writes the SHA-256 digest through
    // pin.data(). The parentheses matter: braces around 32 would make a vector of one element.
    std::vector<uint8_t> pin = std::vector<uint8_t>(32);
    // The server does not run yet after construction; a test can use the certificate and pin
    // alone, or call start() and then read server.port.
    explicit Origin(const char *cn = "shop.vexo", long from_s = 0, long life_s = 86400) {
        std::string san = std::string("DNS:") + cn;
        cert.reset(gwt::make_cert(key.get(), cn, san.c_str(), nullptr, nullptr, from_s, life_s));
        dane_spki_sha256(cert.get(), pin.data());
    }
    bool start(std::vector<std::string> extra = {}) {
        return gwt::write_pem(pem, cert.get(), key.get()) && server.start(pem, extra);
    }
};

struct Dial {
    int verdict;
    std::string msg;
};

// The defaults are the TLSA fields 3 1 1: match the server's own certificate, by its public key
// info, as a SHA-256 digest. The address and the name shop.vexo are fixed, so tests vary only the
// port, the pin and the record fields.
Dial dial(int port, const std::vector<uint8_t> &pin, uint8_t u = 3, uint8_t s = 1, uint8_t m = 1) {
    char msg[512];
    int v = dane_dial("127.0.0.1", port, "shop.vexo", u, s, m, pin.data(), pin.size(), msg, sizeof msg);
    return {v, msg};
}

}  // namespace

TEST(DaneSpki, DigestIsOverTheWholeSubjectPublicKeyInfo) {
    Origin o;
    unsigned char *der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(o.cert.get()), &der);
    // An uncompressed P-256 key encodes to 91 bytes: 26 of DER headers and algorithm identifiers,
    // then the 65-byte point. Hashing the point alone would give another digest. As der starts out
    // null, OpenSSL allocates the buffer and the test frees it.
    EXPECT_EQ(n, 91);
    OPENSSL_free(der);
    ASSERT_EQ(dane_spki_sha256(o.cert.get(), o.pin.data()), 1);
    ASSERT_TRUE(gwt::write_pem(o.pem, o.cert.get(), nullptr));
    // The digest is computed a second time by the command line tools, independently of
    // dane_spki_sha256. The word "sh" after the script becomes $0 and the PEM path $1; with -r the
    // output begins with the 64 hex digits.
    auto r = vt::run_cmd({"sh", "-c",
                          "openssl x509 -in \"$1\" -noout -pubkey | openssl pkey -pubin -outform DER "
                          "| openssl dgst -sha256 -r",
                          "sh", o.pem});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 64), vt::to_hex(o.pin));
}

TEST(DaneDial, MatchingPinAuthenticatesAndHandsOverTheConnection) {
    Origin o;
    ASSERT_TRUE(o.start());
    Dial d = dial(o.server.port, o.pin);
    EXPECT_EQ(d.verdict, DANE_OK) << d.msg;
    EXPECT_EQ(d.msg, "authenticated (DANE-EE match, depth=0)");

    // dial() yields only a verdict and a message, so the second half calls dane_connect, which
    // also fills in the SSL and the socket. Both belong to the test from then on and are released
    // at its end.
    tls_ctx_ptr ctx(dane_client_ctx());
    ASSERT_TRUE(ctx);
    SSL *ssl = nullptr;
    int fd = -1;
    char msg[256];
    ASSERT_EQ(dane_connect(ctx.get(), "127.0.0.1", o.server.port, "shop.vexo", 3, 1, 1, o.pin.data(),
                           32, &ssl, &fd, msg, sizeof msg),
              DANE_OK)
        << msg;
    ASSERT_NE(ssl, nullptr);
    ASSERT_GE(fd, 0);
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req, sizeof req - 1), (int)sizeof req - 1);
    // The buffer starts zeroed and the read leaves its last byte alone, so the text is terminated
    // however much arrives.
    char buf[64] = {};
    ASSERT_GT(SSL_read(ssl, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.0 200", 0), 0u) << buf;
    SSL_free(ssl);
    close(fd);
}

// An owner copies the digest from this message into the TLSA record.
TEST(DaneDial, OtherKeyIsAMismatchThatNamesTheOriginsDigest) {
    Origin o;
    ASSERT_TRUE(o.start());
    // The wrong pin has the proper length of 32 bytes, so the record is usable and the dial fails
    // on the comparison, not on the record's form.
    std::vector<uint8_t> wrong(32, 0xAB);
    Dial d = dial(o.server.port, wrong);
    EXPECT_EQ(d.verdict, DANE_MISMATCH) << d.msg;
    auto r = vt::run_cmd({"sh", "-c",
                          "openssl x509 -in \"$1\" -noout -pubkey | openssl pkey -pubin -outform DER "
                          "| openssl dgst -sha256 -r",
                          "sh", o.pem});
    std::string want = "origin presented spki-sha256 " + r.out.substr(0, 64);
    EXPECT_NE(d.msg.find(want), std::string::npos) << d.msg;
    // 65 is OpenSSL's code for a certificate that matches no TLSA record. rfind with position 0
    // looks only at the start, so the message must begin with this text.
    EXPECT_EQ(d.msg.rfind("verify=65: ", 0), 0u) << d.msg;
}

// Only the key counts: name and dates of the origin's certificate are the owner's business.
TEST(DaneDial, ExpiredCertificateForAnotherNameWithTheRightKey) {
    // Validity begins ten days back and lasts one day, so it ended about nine days ago. dial()
    // still asks for shop.vexo, so the name differs too, and only the pin can make this succeed.
    Origin o("other.example", -10 * 86400, 86400);
    ASSERT_TRUE(o.start());
    Dial d = dial(o.server.port, o.pin);
    EXPECT_EQ(d.verdict, DANE_OK) << d.msg;
}

TEST(DaneDial, ClosedPortIsUnreachable) {
    int port = vt::free_port();
    Dial d = dial(port, std::vector<uint8_t>(32, 1));
    EXPECT_EQ(d.verdict, DANE_UNREACHABLE);
    EXPECT_EQ(d.msg, "connect 127.0.0.1:" + std::to_string(port) + " failed");
    char msg[128];
    uint8_t pin[32] = {};
    // 300 does not fit an IPv4 octet and ::1 is an IPv6 address; both give the same verdict as a
    // refused connection.
    EXPECT_EQ(dane_dial("300.1.2.3", 443, "shop.vexo", 3, 1, 1, pin, 32, msg, sizeof msg), DANE_UNREACHABLE);
    EXPECT_EQ(dane_dial("::1", 443, "shop.vexo", 3, 1, 1, pin, 32, msg, sizeof msg), DANE_UNREACHABLE);
}

// A listener whose accept queue is full drops new connection attempts without answer.
TEST(DaneDial, SilentPortGivesUpWithinFiveSeconds) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(ls, 0), 0);
    socklen_t sl = sizeof sa;
    // The port was left at 0 for bind, so the kernel chose one. Reading it back into sa gives the
    // connects below and the dial the real port.
    getsockname(ls, (sockaddr *)&sa, &sl);
    std::vector<int> fill;
    for (int i = 0; i < 4; i++) {
        // Non-blocking sockets let connect return at once. With blocking ones the loop itself
        // would hang as soon as the queue is full.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr *)&sa, sizeof sa);
        fill.push_back(f);
    }
    // The queue is full once the first of them is connected (a backlog of 0 holds one).
    pollfd first = {fill[0], POLLOUT, 0};
    // POLLOUT on the first socket reports that its connect has finished, so the dial does not
    // start while the queue still has its free place.
    ASSERT_EQ(poll(&first, 1, 60000), 1);
    auto t0 = std::chrono::steady_clock::now();
    Dial d = dial(ntohs(sa.sin_port), std::vector<uint8_t>(32, 1));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d.verdict, DANE_UNREACHABLE) << d.msg;
    EXPECT_GT(secs, 4.5);  // it waited for its five-second limit (load can only lengthen this)
    EXPECT_LT(secs, 60.0);  // and then gave up
    for (int f : fill) close(f);
    close(ls);
}

TEST(DaneDial, OldProtocolAndUnusableRecordsAreTlsErrors) {
    Origin o;
    // Security level 0 lets the server offer TLS 1.1, which OpenSSL 3 refuses at its higher
    // levels.
    ASSERT_TRUE(o.start({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}));
    Dial d = dial(o.server.port, o.pin);
    EXPECT_EQ(d.verdict, DANE_TLS_ERROR) << d.msg;
    // The handshake breaks off before a certificate is judged, so the verify result still reads 0,
    // and the verdict is a TLS error instead of a mismatch.
    EXPECT_EQ(d.msg.rfind("handshake failed (verify=0: ok)", 0), 0u) << d.msg;

    Origin p;
    ASSERT_TRUE(p.start());
    // Matching type 9 names no known digest, so the record cannot be used although its pin bytes
    // are right. The same pin with type 1 succeeds next, which rules out the origin as the cause.
    d = dial(p.server.port, p.pin, 3, 1, 9);
    EXPECT_EQ(d.verdict, DANE_TLS_ERROR);
    EXPECT_EQ(d.msg, "tlsa record unusable");
    d = dial(p.server.port, p.pin, 3, 1, 1);
    EXPECT_EQ(d.verdict, DANE_OK) << d.msg;
}

// openssl's own DANE client reaches the same verdicts.
TEST(DaneDial, OpensslClientAgrees) {
    Origin o;
    ASSERT_TRUE(o.start());
    for (bool match : {true, false}) {
        std::vector<uint8_t> pin = match ? o.pin : std::vector<uint8_t>(32, 0x5A);
        // The Q on standard input makes s_client quit after the handshake. Name checks are turned
        // off for it, in line with the dial, which accepts a certificate for another name.
        auto r = vt::run_cmd({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(o.server.port),
                              "-servername", "shop.vexo", "-dane_tlsa_domain", "shop.vexo",
                              "-dane_ee_no_namechecks", "-dane_tlsa_rrdata", "3 1 1 " + vt::to_hex(pin)},
                             30, "Q\n");
        Dial d = dial(o.server.port, pin);
        if (match) {
            EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
            EXPECT_EQ(d.verdict, DANE_OK);
        } else {
            // s_client reports a failed verification but carries on, so the code is looked for in
            // its output. It is the same 65 that starts the dial's mismatch message.
            EXPECT_NE(r.out.find("Verify return code: 65"), std::string::npos) << r.out;
            EXPECT_EQ(d.verdict, DANE_MISMATCH);
        }
    }
}
