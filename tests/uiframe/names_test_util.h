// Shared set-up of the name and market screen and dialog tests: a live-mode model with a
// known clock, rent rate and balance, rows added by the test, and button look-ups.
#pragma once
#include <cstdio>
#include <string>

#include "tests/uiframe/frame_fakes.h"
#include "tests/uiframe/names_fakes.h"
#include "text/strings.h"
#include "ui/theme.h"

namespace nt {

constexpr int64_t NOW = 1780000000;
constexpr int64_t DAY = 86400;
constexpr int64_t COIN = 100000000;

class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!uif::themed()) GTEST_SKIP() << "face files absent";
        uif::reset();
        names_fakes_reset();
        Ui.expanded_row = -1;
        M.now = NOW;
        M.mtp = NOW;  // a live model knows its tip's median time with its rate
        M.rate28 = 280;
        M.rate_year = 280 * 13;
        M.balance = 1000 * COIN;
        M.synced = 1;
        M.wallet_ready = 1;
        snprintf(M.address, sizeof M.address, "%s", names_addr(0x11).c_str());
    }
    void TearDown() override {
        uif::reset();
        names_fakes_reset();
    }
};

inline ModelName &add_name(const char *name, int state = MS_OWNED, int64_t lease = NOW + 200 * DAY, int pending = 0) {
    ModelName &r = M.names[M.name_count++];
    r = ModelName{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.state = state;
    r.lease_expiry = lease;
    r.pending = pending;
    r.value = 50000;
    return r;
}

inline ModelListing &add_listing(const char *name, int64_t price, int64_t end = NOW + 3 * DAY) {
    ModelListing &l = M.listings[M.listing_count++];
    l = ModelListing{};
    snprintf(l.name, sizeof l.name, "%s", name);
    l.price = price;
    l.window_end = end;
    return l;
}

inline ModelOffer &add_offer(const char *name, int64_t price, int64_t expiry = NOW + 5000) {
    ModelOffer &o = M.offers[M.offer_count++];
    o = ModelOffer{};
    snprintf(o.name, sizeof o.name, "%s", name);
    o.price = price;
    o.expiry = expiry;
    return o;
}

// Buttons of the last frame with this text (later ones last).
inline std::vector<tk_log_entry> buttons(const std::string &text) {
    std::vector<tk_log_entry> out;
    for (auto &e : uif::log_all())
        if (e.kind == TKL_BUTTON && text == e.text) out.push_back(e);
    return out;
}
inline std::vector<tk_log_entry> all_buttons() {
    std::vector<tk_log_entry> out;
    for (auto &e : uif::log_all())
        if (e.kind == TKL_BUTTON) out.push_back(e);
    return out;
}
inline std::vector<tk_log_entry> badges() {
    std::vector<tk_log_entry> out;
    for (auto &e : uif::log_all())
        if (e.kind == TKL_BADGE) out.push_back(e);
    return out;
}
inline void click_rect(tk_rect r) { uif::click(r.x + r.w / 2, r.y + r.h / 2); }
// Draws a frame and clicks the last button with this text; false when absent or disabled.
inline bool press(const std::string &text) {
    uif::frame();
    auto b = buttons(text);
    if (b.empty() || !b.back().enabled) return false;
    click_rect(b.back().r);
    return true;
}
// Clicks the last logged text s (its rectangle's centre).
inline bool press_text(const std::string &s) {
    uif::frame();
    tk_rect r{};
    bool hit = false;
    for (auto &e : uif::texts())
        if (s == e.text) r = e.r, hit = true;  // the last one: dialogs draw last
    if (!hit) return false;
    click_rect(r);
    return true;
}
inline std::string fmt(const char *f, long long v) {
    char b[200];
    snprintf(b, sizeof b, f, v);
    return b;
}
// The confirm button of the open dialog (the last button drawn).
inline tk_log_entry confirm_button() {
    uif::frame();
    auto b = all_buttons();
    return b.empty() ? tk_log_entry{} : b.back();
}
// The reason line of the open dialog: the warning-coloured slot-11 text 16 above the footer.
inline std::string reason_line() {
    uif::frame();
    auto b = all_buttons();
    if (b.empty()) return "";
    const float fy = b.back().r.y;
    std::string r;
    for (auto &e : uif::texts())
        if (e.slot == FONT_SMALL && e.col == COL_WARN && e.r.y >= fy - 17 && e.r.y < fy) r = e.text;
    return r;
}

}  // namespace nt
