// The error page over a memory BIO pair, and its escaping.
#include <openssl/err.h>

#include "tls/errpage.h"
#include "tls/tls_fixture.h"

namespace {

// A finished TLS handshake between two SSL objects over a BIO pair.
struct Pair {
    // The certificate is made from key, so key must be declared first. The client context keeps
    // OpenSSL's default of not verifying the peer, so this certificate needs no trusted root.
    tls_pkey_ptr key{tls_p256_key()};
    tls_x509_ptr cert{gwt::make_cert(key.get(), "shop.vexo", "DNS:shop.vexo", nullptr, nullptr)};
    tls_ctx_ptr sctx{SSL_CTX_new(TLS_server_method())}, cctx{SSL_CTX_new(TLS_client_method())};
    SSL *s = nullptr, *c = nullptr;
    bool ok = false;
    Pair() {
        SSL_CTX_use_certificate(sctx.get(), cert.get());
        SSL_CTX_use_PrivateKey(sctx.get(), key.get());
        s = SSL_new(sctx.get());
        c = SSL_new(cctx.get());
        BIO *b1 = nullptr, *b2 = nullptr;
        // Each direction holds 131072 bytes. Everything runs in one thread, so the server has to
        // be able to write a whole page before the client reads any of it.
        BIO_new_bio_pair(&b1, 1 << 17, &b2, 1 << 17);
        // With one BIO for both reading and writing, the SSL takes over a single reference.
        // SSL_free later releases it, which is why the destructor frees no BIO.
        SSL_set_bio(s, b1, b1);
        SSL_set_bio(c, b2, b2);
        SSL_set_accept_state(s);
        SSL_set_connect_state(c);
        // Each call goes as far as the bytes at hand allow and returns -1 while it waits for the
        // peer. A side that has finished returns 1 again, so both results are 1 in the round where
        // the slower side completes. After 20 rounds ok stays false and the tests stop on it.
        for (int i = 0; i < 20 && !ok; i++) {
            int a = SSL_do_handshake(c), b = SSL_do_handshake(s);
            ok = a == 1 && b == 1;
        }
    }
    // Collects what the server has already written. The loop ends on a close as well as on an
    // empty BIO, so it cannot block, but it must run after serve_error.
    std::string read_client() {
        std::string out;
        char buf[4096];
        int n;
        while ((n = SSL_read(c, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        return out;
    }
    // The SSL objects go first; the contexts are members and are destroyed after this body.
    ~Pair() {
        SSL_free(s);
        SSL_free(c);
    }
};

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string &h, const std::string &n) {
    size_t k = 0;
    for (size_t p = h.find(n); p != std::string::npos; p = h.find(n, p + 1)) k++;
    return k;
}

// Renders the body without TLS. The string is built from the returned length, not from the
// terminator, so a length that is too long would show up as extra bytes.
std::string page(int status, const char *title, const char *expl, const page_details *d) {
    std::vector<char> b(16384);
    size_t n = errpage_body(b.data(), b.size(), status, title, expl, d);
    return std::string(b.data(), n);
}

}  // namespace

TEST(ErrorPage, SentOverTlsWithExactHeaderAndEscapedHost) {
    Pair p;
    ASSERT_TRUE(p.ok);
    // Zeroing leaves every field not set here null or 0, which the page has to cope with.
    page_details d{};
    d.host = "a<script>b.vexo";
    d.diag = "no zone published for this name";
    serve_error(p.s, 404, ERR_404_TITLE, ERR_404_EXPL, &d);
    std::string r = p.read_client();
    size_t he = r.find("\r\n\r\n");
    ASSERT_NE(he, std::string::npos);
    // The 4 skips the blank line that ends the header. The expected Content-Length below comes
    // from the size of the bytes received, so a wrong length in the header fails the comparison.
    std::string body = r.substr(he + 4);
    EXPECT_EQ(r.substr(0, he + 4),
              "HTTP/1.0 404 No such name on the chain\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body.rfind("<!doctype html><html lang=en><meta charset=utf-8><meta name=viewport "
                         "content='width=device-width,initial-scale=1'><title>404 No such name on the chain</title><style>",
                         0),
              0u);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    // Two places show the host, the request line and the SNI row, and each is checked by itself
    // below. A count of exactly 2 also catches a third, unexpected copy.
    EXPECT_EQ(count(body, "a&lt;script&gt;b.vexo"), 2u);
    EXPECT_NE(body.find("<p class=req>Requested name <span class=nm>a&lt;script&gt;b.vexo</span></p>"),
              std::string::npos);
    EXPECT_NE(body.find("<dt>name (SNI)</dt><dd>a&lt;script&gt;b.vexo</dd>"), std::string::npos);
    for (const char *id : {"id='vnG'", "id='vnW'", "id='vnWp'", "id='vnGu'", "prefers-color-scheme:dark",
                           "<div class=ft>vexonet-tls 0.2.3</div></main>"})
        EXPECT_NE(body.find(id), std::string::npos) << id;
}

TEST(ErrorPage, NoServerNameShowsNoneSent) {
    Pair p;
    ASSERT_TRUE(p.ok);
    page_details d{};
    d.diag = "the client sent no SNI, so no name could be resolved";
    serve_error(p.s, 404, ERR_404_TITLE, ERR_404_EXPL, &d);
    std::string r = p.read_client();
    // The host is null here, and both places that show it must say so. The origin and TLSA rows
    // fall back in the same way because no record was filled in.
    EXPECT_EQ(count(r, "(none sent)"), 2u);
    EXPECT_NE(r.find("<dt>published origin (A record)</dt><dd>none published</dd>"), std::string::npos);
    EXPECT_NE(r.find("<dt>published TLSA (pinned key)</dt><dd>none published</dd>"), std::string::npos);
}

TEST(ErrorPage, SyncBannersAndTheNote) {
    // h is this node's height and n the network's. With n at 0 the tip is unknown; with both at 0
    // nothing is synced. At 1234567 against 1234600 the node is 33 blocks behind: a 404 then
    // carries the note, a 502 does not. A height of -5 is shown as 0.
    struct Case {
        int status;
        int64_t h, n;
        const char *banner;
        bool note;
        const char *tip;
    } cases[] = {
        {404, 0, 0, "<div class='sync behind'><span class=pill>NOT SYNCED</span><span class=nums>this node has not downloaded the chain yet</span></div>", true, "unknown"},
        {404, 500, 0, "<div class='sync'><span class=pill>CHAIN</span><span class=nums>this node <b>500</b></span></div>", false, "unknown"},
        {404, 1234600, 1234600, "<div class='sync'><span class=pill>AT TIP</span><span class=nums>block <b>1,234,600</b></span></div>", false, "1,234,600"},
        {404, 1234567, 1234600, "<div class='sync behind'><span class=pill>CATCHING UP</span><span class=nums>this node <b>1,234,567</b> \xC2\xB7 network <b>1,234,600</b></span></div>", true, "1,234,600"},
        {502, 1234567, 1234600, "CATCHING UP", false, "1,234,600"},
        {504, -5, 7, "this node <b>0</b> \xC2\xB7 network <b>7</b>", false, "7"},
    };
    for (auto &c : cases) {
        page_details d{};
        d.host = "shop.vexo";
        d.node = c.h;
        d.net = c.n;
        std::string b = page(c.status, "T", "E", &d);
        EXPECT_NE(b.find(c.banner), std::string::npos) << c.status << " " << c.h << " " << c.n;
        // Comparing two booleans checks both directions: the note has to be present where expected
        // and absent elsewhere.
        EXPECT_EQ(b.find("class=syncnote") != std::string::npos, c.note) << c.status << " " << c.h;
        EXPECT_NE(b.find(std::string("<dt>network tip</dt><dd>") + c.tip + "</dd>"), std::string::npos);
    }
}

TEST(ErrorPage, OriginPinAndDiagnostic) {
    uint8_t pin[32];
    // The bytes run from A0 to BF and are all different, so a swapped, repeated or dropped byte
    // changes the expected hex.
    for (int i = 0; i < 32; i++) pin[i] = (uint8_t)(0xA0 + i);
    page_details d{};
    d.host = "shop.vexo";
    d.addr = "203.0.113.10";
    d.port = 443;
    d.origin_present = 1;
    d.usage = 3;
    d.selector = 1;
    d.mtype = 1;
    d.data = pin;
    d.len = 32;
    // 31 and 32 characters around a newline make 64 in all. The newline must come out as a space,
    // with nothing lost on either side.
    std::string diag(31, 'x');
    diag += "\n";
    diag += std::string(32, 'y');
    d.diag = diag.c_str();
    std::string b = page(502, ERR_MISMATCH_TITLE, ERR_MISMATCH_EXPL, &d);
    EXPECT_NE(b.find("<dd>203.0.113.10:443</dd>"), std::string::npos);
    EXPECT_NE(b.find("<dd>3 1 1 " + vt::to_hex(pin, 32) + "</dd>"), std::string::npos);
    EXPECT_NE(b.find("<dt>DANE verdict</dt><dd>" + std::string(31, 'x') + " " + std::string(32, 'y') + "</dd>"),
              std::string::npos);
    EXPECT_NE(b.find("impersonating this name, or its operator rotated keys"), std::string::npos);
    // The data pointer stays set while the length drops to 0, so the length alone has to decide
    // that the record is empty. A null diagnostic has its own placeholder.
    d.len = 0;
    d.diag = nullptr;
    b = page(502, ERR_TLS_TITLE, ERR_TLS_EXPL, &d);
    EXPECT_NE(b.find("<dd>3 1 1 (empty)</dd>"), std::string::npos);
    EXPECT_NE(b.find("<dt>DANE verdict</dt><dd>(no detail)</dd>"), std::string::npos);
}

TEST(ErrorPage, BodyIsCutToTheBuffer) {
    // Escaped in full, a single one of these strings takes 25000 bytes, more than the whole
    // 16384-byte page buffer.
    std::string big(5000, '&');  // each becomes five bytes, more than the escape buffers hold
    page_details d{};
    d.host = big.c_str();
    d.diag = big.c_str();
    std::vector<char> b(16384);
    size_t n = errpage_body(b.data(), b.size(), 404, big.c_str(), big.c_str(), &d);
    // 16383 leaves one byte for the terminator. The strlen check then shows that the result is the
    // length written, not the length the full text would have needed.
    EXPECT_LE(n, 16383u);
    EXPECT_EQ(strlen(b.data()), n);
}

TEST(Esc, Table) {
    // cap is handed to esc in place of the real buffer size, so cuts can be tried exactly. "ab<"
    // needs 2 + 4 + 1 = 7 bytes; at 6 the entity is dropped whole, never split. Tab, 0x7f and 0x01
    // become spaces, while UTF-8 bytes pass unchanged. The literal is broken after \x7f because
    // the e of "end" would otherwise be read as another hex digit.
    struct Case {
        const char *in;
        size_t cap;
        const char *out;
    } cases[] = {
        {"<a href=\"x\">&'</a>", 100, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
        {"tab\there\x7f" "end\x01", 100, "tab here end "},
        {"caf\xC3\xA9", 100, "caf\xC3\xA9"},
        {"ab<", 6, "ab"},  // "&lt;" would not leave room for the NUL
        {"ab<", 7, "ab&lt;"},
        {"", 10, ""},
    };
    for (auto &c : cases) {
        char out[128];
        size_t n = esc(out, c.cap, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out));
    }
    // The old content shows that a null input still writes an empty string over the buffer.
    char out[8] = "junk";
    EXPECT_EQ(esc(out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
}
