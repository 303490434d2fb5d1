// The loopback HTTPS client: find_seq and unchunk over tables, tls_loopback_get against a
// Node HTTPS server on loopback.
#include <cstdlib>

#include "tls/loopget.h"
#include "tls/tls_fixture.h"

// Checks the client's two buffer helpers on literal input, then the full request against a child
// Node server that logs what it receives. Failure shows as length 0 from unchunk and the loopback
// get, and as -1 from find_seq.
TEST(Unchunk, Table) {
    // The overflow rows need a real range check: 10000000000000005 is 17 hex digits, and cut to 64
    // bits it would become 5, which fits "hello" exactly and would pass as valid.
    struct Case {
        std::string in;
        std::string out;  // "" means 0
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"5\nhello\n0\n", "hello"},                       // lone line feeds
        {"A;ext=1\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"5\r\nhello\r\n6\r\n wor", ""},                   // cut inside a chunk
        {"5\r\nhello\r\n", ""},                            // no zero-size chunk
        {"5\r\nhello", ""},
        {"5\r\nhelloXX0\r\n\r\n", ""},                     // no line end after the data
        {"zz\r\nhello\r\n0\r\n\r\n", ""},                  // no size
        {"0\r\n\r\n", ""},                                 // nothing but the end
        {"10000000000000005\r\nhello\r\n0\r\n\r\n", ""},   // size overflows
        {"fffffffffffffffff\r\nhello\r\n0\r\n\r\n", ""},
        {"ffffffffffffffff\r\nhello\r\n0\r\n\r\n", ""},    // larger than what is left
        {"3\r\nabc", ""},
    };
    for (auto &c : cases) {
        // Needs a writable copy, because unchunk decodes in place: the joined data starts at the
        // front of the same buffer and n is its length.
        std::vector<uint8_t> b(c.in.begin(), c.in.end());
        size_t n = unchunk(b.data(), b.size());
        EXPECT_EQ(std::string((char *)b.data(), n), c.out) << c.in;
    }
}

TEST(FindSeq, Table) {
    const uint8_t b[] = "ab\r\n\r\ncd";
    EXPECT_EQ(find_seq(b, 8, "\r\n\r\n", 4), 2);
    EXPECT_EQ(find_seq(b, 8, "cd", 2), 6);
    // With length 7 the match at offset 6 would need the byte at offset 7, so a partial match at
    // the end does not count.
    EXPECT_EQ(find_seq(b, 7, "cd", 2), -1);
    EXPECT_EQ(find_seq(b, 8, "x", 1), -1);
    EXPECT_EQ(find_seq(b, 2, "abc", 3), -1);
    // An empty needle is not found, unlike with strstr, which would return the start.
    EXPECT_EQ(find_seq(b, 8, "", 0), -1);
}

TEST(LoopbackGet, AgainstANodeHttpsServer) {
    if (!gwt::have_tool("node")) GTEST_SKIP() << "node is not installed";
    vt::TempDir tmp;
    tls_pkey_ptr key(tls_p256_key());
    tls_x509_ptr cert(gwt::make_cert(key.get(), "shop.vexo", "DNS:shop.vexo", nullptr, nullptr));
    std::string pem = tmp.path + "/srv.pem";
    ASSERT_TRUE(gwt::write_pem(pem, cert.get(), key.get()));
    // Serves as both the server's argument and the client's size cap. The /m body of exactly
    // 100000 bytes must be accepted, so the cap is inclusive.
    const size_t M = 100000;
    vt::Child node;
    ASSERT_TRUE(node.start({"node", std::string(VEXONET_SOURCE_DIR) + "/tests/tls/loopget_server.js", pem,
                            std::to_string(M)}));
    std::string line;
    // The server's first line is its port, so reading it also waits for startup; atoi gives 0 for
    // text that is no number, which the next check catches.
    ASSERT_TRUE(node.read_line(&line, 15000)) << node.err();
    int port = atoi(line.c_str());
    ASSERT_GT(port, 0);
    struct Case {
        const char *path;
        std::string body;  // "" means 0
    } cases[] = {
        {"/plain", "plain"},
        {"/two", "hello world"},
        {"/case", "abc"},
        {"/trunc", ""},
        {"/nozero", ""},
        {"/204", ""},
        {"/301", ""},
        {"/2000", ""},
        {"/empty", ""},
        {"/m", std::string(M, 'z')},
        {"/m1", ""},
        {"/huge", ""},
    };
    for (auto &c : cases) {
        // A non-null marker that is never dereferenced: when the get returns 0, out must have been
        // reset to null by the call, not merely left alone.
        uint8_t *out = (uint8_t *)1;
        size_t n = tls_loopback_get(port, "shop.vexo", c.path, &out, M);
        EXPECT_EQ(n, c.body.size()) << c.path;
        if (n) {
            // Comparing inside EXPECT_TRUE keeps a 100000-byte body out of the failure message.
            // The buffer belongs to the caller, hence the free.
            EXPECT_TRUE(std::string((char *)out, n) == c.body) << c.path;
            free(out);
        } else {
            EXPECT_EQ(out, nullptr) << c.path;
        }
    }
    uint8_t *out = nullptr;
    EXPECT_EQ(tls_loopback_get(port, "shop.vexo", nullptr, &out, M), 0u);
    EXPECT_EQ(tls_loopback_get(vt::free_port(), "shop.vexo", "/plain", &out, M), 0u);
    // The request as sent.
    auto log = vt::read_file(pem + ".log");
    std::string l(log.begin(), log.end());
    // One contiguous match fixes the order of the headers as well as their values.
    EXPECT_NE(l.find("GET /plain HTTP/1.1\r\nHost: shop.vexo\r\nUser-Agent: vexonet-desktop\r\nAccept: */*\r\n"
                     "Connection: close\n--"),
              std::string::npos)
        << l.substr(0, 300);
}
