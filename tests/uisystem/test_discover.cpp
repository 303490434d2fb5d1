// The Discover screen at draw-list level: grid, sites, the ready rule, the footer and icons.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "tests/uisystem/sys_util.h"
#include "ui/favicon.h"

using namespace sys;

namespace {

// Draws the Discover view against faked rows, probes and network status, then checks the draw log
// and what the clicks did. Icons come from a background fetcher that calls icon_fetch, so the body
// it serves and the hosts it records sit behind g_mu. A test sets the fakes, draws a frame, reads
// the log and clicks at positions taken from it. Tests that wait for icons have to keep drawing,
// since textures are made as frames are drawn.
std::mutex g_mu;
std::vector<std::string> g_hosts;
std::vector<uint8_t> g_png;

// Serves the same PNG for each host and path, in a malloc'ed buffer handed to the caller. Only the
// .ico path is recorded, so a host that is also asked for its .png still counts once.
size_t icon_fetch(const char *host, const char *path, uint8_t **out, size_t) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (strcmp(path, "/favicon.ico") == 0) g_hosts.push_back(host);
    *out = (uint8_t *)malloc(g_png.size());
    memcpy(*out, g_png.data(), g_png.size());
    return g_png.size();
}

class Discover : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "fonts missing";
        install_fakes();
        // The fetcher has to be stopped first: g_png is filled below without the lock, and the
        // fetch function is swapped.
        favicon_stop();
        discover_icons_reset();
        std::ifstream f(std::string(VEXONET_SOURCE_DIR) + "/tests/uisystem/fixtures/png1.png", std::ios::binary);
        g_png.assign(std::istreambuf_iterator<char>(f), {});
        favicon_set_fetch(icon_fetch);
        std::lock_guard<std::mutex> lk(g_mu);
        g_hosts.clear();
    }
    void TearDown() override {
        // Stopping before the fetch function is taken away keeps the thread from calling it
        // halfway through the change.
        favicon_stop();
        favicon_set_fetch(nullptr);
        discover_icons_reset();
    }
    void draw(float w = 960, float h = 640) { view_frame(view_discover, w, h); }
    // Left edges of the site names, told apart by their font; the ".vexo" suffix shares that font
    // and would add edges of its own. The size of the set is the number of columns, provided there
    // are enough rows to fill one line of cards.
    std::set<float> name_columns() {
        std::set<float> xs;
        for (auto &e : log_all())
            if (e.kind == TKL_TEXT && e.slot == FONT_MONO_MEDIUM && strcmp(e.text, ".vexo") != 0) xs.insert(e.r.x);
        return xs;
    }
    size_t hosts() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_hosts.size();
    }
};

}  // namespace

// The thresholds lie 212 apart (624 for three columns, 836 for four), and the result is held
// between 2 and 4 however narrow or wide the view gets.
TEST_F(Discover, ColumnsFollowTheInnerWidth) {
    EXPECT_EQ(discover_columns(623), 2);
    EXPECT_EQ(discover_columns(624), 3);
    EXPECT_EQ(discover_columns(836), 4);
    EXPECT_EQ(discover_columns(3000), 4);
    EXPECT_EQ(discover_columns(100), 2);
    for (int i = 0; i < 9; i++) F.rows.push_back(row(("site" + std::to_string(i)).c_str(), 1, 1, 1));
    struct {
        float inner;
        size_t cols;
    } cases[] = {{623, 2}, {624, 3}, {836, 4}, {1400, 4}, {300, 2}};
    for (auto &c : cases) {
        // The view's width is the inner width plus 32, so 623 is drawn at 655 and must still give
        // two columns.
        draw(c.inner + 32, 900);
        EXPECT_EQ(name_columns().size(), c.cols) << c.inner;
    }
}

TEST_F(Discover, DemoAndScanningBoxes) {
    M.demo = 1;
    draw();
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_DEMO_EMPTY)), nullptr);
    M.demo = 0;
    F.built_at = 0;
    draw();
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_SCANNING_NAMES)), nullptr);
    // built_at is still 0 here, so this also shows that the chain message wins over the names
    // message.
    M.synced = 0;
    draw();
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_SCANNING_CHAIN)), nullptr);
    EXPECT_EQ(find_text("%d site", true), nullptr);
}

TEST_F(Discover, TlsaWithoutApexAIsNoSite) {
    // Everything the ready rule asks for is present, so a click that opens nothing is down to the
    // row and not to the setup.
    F.probe = {1, 1, 1, 1};
    F.rows = {row("half", 1, 0, 1, "a description")};
    for (int i = 0; i < 5; i++) draw();
    EXPECT_NE(find_text("half"), nullptr);
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_INFO)), nullptr);  // INFO: registered without an apex A
    for (auto &e : log_all()) EXPECT_NE(e.kind, TKL_CIRCLE) << "no site dot";
    const tk_log_entry *t = find_text("half");
    click_at(t->r.x, t->r.y + 4, [&] { draw(); });
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(F.opened.empty());
    // Leaves the fetcher time to make a request, so that the zero below means none was queued
    // rather than none yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(hosts(), 0u);
    EXPECT_NE(find_text("0 sites · directory rebuilt in 37 ms"), nullptr);
}

// Across the cases, a click opens the browser when the root is trusted, the gateway is up, and
// either PAC is on or the resolver file, the route and a running resolver are all there. Otherwise
// the consent dialog opens. The first two cases differ only in the running resolver.
TEST_F(Discover, ReadyRuleDecidesBetweenConsentAndBrowser) {
    F.rows = {row("shop", 1, 1, 1, "a shop")};
    struct {
        integration_probe p;
        int resolver_running;
        int gateway;
        int expect_dialog;
    } cases[] = {
        {{1, 1, 1, 0}, 0, 1, 1},  // PAC off, resolver file and route present, resolver down
        {{1, 1, 1, 0}, 1, 1, 0},  // the same with the resolver up
        {{1, 0, 0, 1}, 0, 1, 0},  // PAC on is enough
        {{0, 1, 1, 1}, 1, 1, 1},  // root not trusted
        {{1, 1, 1, 1}, 1, 0, 1},  // gateway down
    };
    for (auto &c : cases) {
        // Two cases expect exactly one opened address, so the record of the case before has to go;
        // the rows are then set again.
        install_fakes();
        F.rows = {row("shop", 1, 1, 1, "a shop")};
        F.probe = c.p;
        ui_net_status net{1, 3, c.resolver_running, 15353, c.gateway, 8443};
        ui_net_standin_set(&net);
        // Set to a value the click could overwrite, so the check below can tell that opening the
        // dialog here leaves the variant alone.
        Ui.consent_variant = 1;
        draw();
        const tk_log_entry *t = find_text("shop");
        ASSERT_NE(t, nullptr);
        click_at(t->r.x, t->r.y + 4, [&] { draw(); });
        if (c.expect_dialog) {
            EXPECT_EQ(Ui.dialog, DLG_CONSENT);
            EXPECT_EQ(Ui.consent_variant, 1);  // untouched
            EXPECT_TRUE(F.opened.empty());
        } else {
            EXPECT_EQ(Ui.dialog, 0);
            ASSERT_EQ(F.opened.size(), 1u);
            EXPECT_EQ(F.opened[0], "https://shop.vexo/");
        }
    }
}

TEST_F(Discover, ProbeIsTakenAtMostEveryFiveSeconds) {
    F.rows = {row("shop", 1, 1, 1)};
    draw();
    draw();
    EXPECT_EQ(F.probes, 1);
    // Four seconds after the first probe the old answer still serves; one more makes five, and the
    // limit itself is already enough for a new probe.
    M.now += 4;
    draw();
    EXPECT_EQ(F.probes, 1);
    M.now += 1;
    draw();
    EXPECT_EQ(F.probes, 2);
}

TEST_F(Discover, SearchFiltersCardsButNotTheSiteCount) {
    F.rows = {row("alpha", 1, 1, 1, "bakery in town"), row("beta", 1, 1, 1, "garden tools"),
              row("gamma", 1, 1, 1, "music"), row("lapsed", 0, 0, 0)};
    // "garden" occurs only in beta's description, so this covers searching descriptions as well as
    // names. The footer still says 3: alpha, beta and gamma, without the lapsed row.
    ui_text_set(Ui.discover_search, &Ui.discover_search_n, sizeof Ui.discover_search, "garden");
    draw();
    EXPECT_NE(find_text("beta"), nullptr);
    EXPECT_EQ(find_text("alpha"), nullptr);
    EXPECT_NE(find_text("3 sites · directory rebuilt in 37 ms"), nullptr);
    ui_text_set(Ui.discover_search, &Ui.discover_search_n, sizeof Ui.discover_search, "zzz");
    draw();
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_NO_MATCH)), nullptr);
    EXPECT_NE(find_text("3 sites", true), nullptr);
    ui_text_set(Ui.discover_search, &Ui.discover_search_n, sizeof Ui.discover_search, "");
    F.rows = {row("one", 1, 1, 1)};
    draw();
    EXPECT_NE(find_text("1 site · directory rebuilt in 37 ms"), nullptr);
    F.rows.clear();
    draw();
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_NO_ZONES)), nullptr);
}

TEST_F(Discover, LapsedAndDescriptionTexts) {
    F.rows = {row("old", 0, 0, 0), row("plain", 1, 1, 1), row("bare", 1, 0, 0)};
    draw();
    EXPECT_TRUE(has_spaced(ui_str(STR_DISCOVER_LAPSED)));
    EXPECT_NE(find_text(ui_str(STR_DISCOVER_NO_DESCRIPTION)), nullptr);
    EXPECT_NE(find_text("registered,", true), nullptr);
}

// A width of 960 leaves 928 inside, so four columns. With rows 96 apart, the 346 below the top
// reach into a fourth row: 16 cards, s100 to s115. Numbering from 100 keeps the names equally
// long, so comparing them as strings follows their order.
TEST_F(Discover, OnlyVisibleCardsAskForIcons) {
    for (int i = 0; i < 100; i++) F.rows.push_back(row(("s" + std::to_string(100 + i)).c_str(), 1, 1, 1));
    // Frames until every icon asked for has been fetched and made a texture.
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60);) {
        draw(960, 400);
        size_t asked = hosts();
        // Without asked > 0 the loop could end on the first frame, where 0 icons already match 0
        // requests.
        if (asked > 0 && (size_t)discover_icon_count() >= asked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 400 - 54 high: four card rows of four are at least partly visible.
    size_t n = hosts();
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 16u);
    // Taken only after hosts() has returned, because hosts() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto &h : g_hosts) EXPECT_LT(h, std::string("s116.vexo"));
}

TEST_F(Discover, IdenticonsAfter128Textures) {
    for (int i = 0; i < 140; i++) F.rows.push_back(row(("s" + std::to_string(1000 + i)).c_str(), 1, 1, 1));
    // High enough for every card to be visible: 140 sites in four columns make 35 rows of 96, 3478
    // in all with the space above and below.
    const float tall = 54 + 4 + 35 * 96 + 60;
    for (auto t0 = std::chrono::steady_clock::now();
         discover_icon_count() < 128 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60);) {
        draw(960, tall);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more frame once the count has reached its limit, so that the log read below shows all
    // the textures in use.
    draw(960, tall);
    EXPECT_EQ(discover_icon_count(), 128);
    EXPECT_EQ(count_kind(TKL_IMAGE), 128);
    // The other twelve sites draw identicons: nine cells each.
    int cells = 0;
    // Identicon cells are recognised by their size alone, 13 by 13; twelve sites with nine cells
    // each make 108.
    for (auto &e : log_all())
        if (e.kind == TKL_FILL && e.r.w == 13 && e.r.h == 13) cells++;
    EXPECT_EQ(cells, 12 * 9);
}
