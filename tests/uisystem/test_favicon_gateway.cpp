// The real path of a site icon: an s_server origin serving a fixture ICO as /favicon.ico,
// the gateway's TLS proxy checking the origin's DANE pin, tls_loopback_get, the decoders,
// the cache and the Discover card's texture.
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/uisystem/sys_util.h"
#include "tls/proxy_fixture.h"
#include "tls/loopget.h"
#include "ui/favicon.h"

using namespace sys;

namespace {

int g_proxy_port = 0;

// The fetcher's own request, aimed at the test's proxy instead of the fixed port 8443.
size_t via_test_proxy(const char *host, const char *path, uint8_t **out, size_t max_len) {
    return tls_loopback_get(g_proxy_port, host, path, out, max_len);
}

std::vector<uint8_t> fixture(const char *name) {
    std::ifstream f(std::string(VEXONET_SOURCE_DIR) + "/tests/uisystem/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(FaviconGateway, OriginIconShowsOnTheDiscoverCard) {
    if (!gwt::have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
    if (!themed()) GTEST_SKIP() << "fonts missing";
    gwt::FileOrigin o;
    auto ico = fixture("icon256.ico");
    ASSERT_FALSE(ico.empty());
    {
        std::ofstream f(o.tmp.path + "/favicon.ico", std::ios::binary);
        f.write((const char *)ico.data(), (std::streamsize)ico.size());
    }
    ASSERT_TRUE(o.start());
    gwt::stub_set("shop.vexo", o.port, o.pin);
    gwt::Proxy p;
    ASSERT_GT(p.port, 0);
    g_proxy_port = p.port;

    install_fakes();
    favicon_stop();
    discover_icons_reset();
    favicon_set_fetch(via_test_proxy);
    F.rows = {row("shop", 1, 1, 1, "the shop"), row("notes", 1, 0, 0)};
    auto t0 = std::chrono::steady_clock::now();
    while (discover_icon_count() < 1 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
        view_frame(view_discover, 960, 640);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    view_frame(view_discover, 960, 640);
    EXPECT_EQ(discover_icon_count(), 1);
    EXPECT_EQ(count_kind(TKL_IMAGE), 1);
    const uint8_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(favicon_query("shop", &px, &w, &h), FAV_READY);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    auto png = fixture("png256.png");
    int pw = 0, ph = 0;
    uint8_t *ref = decode_rgba_at(png.data(), png.size(), &pw, &ph, 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(0, memcmp(ref, px, 256 * 256 * 4));
    free(ref);
    std::lock_guard<std::mutex> lk(p.events.mu);
    ASSERT_FALSE(p.events.verdicts.empty());
    EXPECT_EQ(std::get<1>(p.events.verdicts[0]), 1);  // the origin's pin matched
    favicon_stop();
    favicon_set_fetch(nullptr);
    discover_icons_reset();
}
