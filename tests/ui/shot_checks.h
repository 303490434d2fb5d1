// What every screenshot test asserts about its pictures: the picture is drawn (enough
// colours), its texts read at 4.5:1 or better on what lies under them (ui_shot --audit),
// and what the scene shows: a dialog's card over the scrim, or a screen with its tab lit, its
// title strip and status bar, and pixels of what the scene is about.
#pragma once
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ui/winkit.h"
#include "ui/theme.h"

namespace uit {

// A written picture, read at logical coordinates.
struct Shot {
    int w = 0, h = 0;
    float sc = 1;
    std::vector<unsigned char> rgb;
    Shot(const std::string &path, float scale) : sc(scale) {
        int n;
        if (unsigned char *d = stbi_load(path.c_str(), &w, &h, &n, 3)) {
            rgb.assign(d, d + (size_t)w * h * 3);
            stbi_image_free(d);
        }
    }
    bool ok() const { return !rgb.empty(); }
    tk_col at(float x, float y) const {
        const int ix = (int)(x * sc), iy = (int)(y * sc);
        if (!ok() || ix < 0 || iy < 0 || ix >= w || iy >= h) return 0;
        const unsigned char *p = &rgb[((size_t)iy * w + ix) * 3];
        return tk_rgb(p[0], p[1], p[2]);
    }
    int colours() const {
        std::set<uint32_t> c;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) c.insert(rgb[i] | rgb[i + 1] << 8 | rgb[i + 2] << 16);
        return (int)c.size();
    }
    // 1 when a pixel of the rectangle is within tol of c in every channel; the share of them.
    bool has(tk_col c, tk_rect r, int tol) const { return share(c, r, tol) > 0; }
    double share(tk_col c, tk_rect r, int tol) const;
    // The brightest pixel (sum of channels) on the row y between x0 and x1.
    int brightest(float y, float x0, float x1) const {
        int best = 0;
        for (float x = x0; x < x1; x += 1 / sc) {
            const tk_col c = at(x, y);
            best = std::max(best, (int)(c & 255) + (int)((c >> 8) & 255) + (int)((c >> 16) & 255));
        }
        return best;
    }
};

inline bool near(tk_col a, tk_col b, int tol);
inline double Shot::share(tk_col c, tk_rect r, int tol) const {
    int n = 0, hit = 0;
    for (float y = r.y; y < r.y + r.h; y += 1 / sc)
        for (float x = r.x; x < r.x + r.w; x += 1 / sc, n++) hit += near(at(x, y), c, tol);
    return n ? (double)hit / n : 0;
}

// 1 when c is the colour `over` blended over `under` (an edge a line covers in part): the
// same share of over in every channel that differs enough to tell, and at least min of it.
inline bool blend_of(tk_col c, tk_col over, tk_col under, double min = 0.15) {
    double lo = 2, hi = -1;
    for (int sh = 0; sh < 24; sh += 8) {
        const int o = (over >> sh) & 255, u = (under >> sh) & 255, v = (c >> sh) & 255;
        if (std::abs(o - u) < 24) continue;
        const double a = (double)(v - u) / (o - u);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    return hi >= 0 && lo >= min && hi - lo <= 0.1;
}

inline std::string hex(tk_col c) {
    char b[8];
    snprintf(b, sizeof b, "%02X%02X%02X", c & 255, (c >> 8) & 255, (c >> 16) & 255);
    return b;
}
inline bool near(tk_col a, tk_col b, int tol) {
    for (int sh = 0; sh < 24; sh += 8)
        if (std::abs((int)((a >> sh) & 255) - (int)((b >> sh) & 255)) > tol) return false;
    return true;
}
#define EXPECT_PX(shot, x, y, col, tol) \
    EXPECT_TRUE(uit::near((shot).at(x, y), col, tol)) << "at (" << (x) << "," << (y) << ") " << uit::hex((shot).at(x, y)) << " not " << uit::hex(col)

constexpr float SHOT_W = 560, SHOT_H = 704;

// A dialog card of width cw over the scrim: the card's fill inside its left edge at the
// window's middle height, its border (when given) on that edge, and the window's fill under
// the scrim beside it.
inline void expect_dialog(const Shot &s, float cw, tk_col border = 0) {
    const float x = (SHOT_W - cw) / 2;
    EXPECT_PX(s, x + 6, SHOT_H / 2, tk_rgb(33, 35, 27), 2);
    if (border) {  // the 1-unit outline covers its edge pixel in part
        const tk_col edge = s.at(x + 0.5f, SHOT_H / 2);
        EXPECT_TRUE(blend_of(edge, border, tk_rgb(26, 27, 22))) << hex(edge) << " is not " << hex(border) << " in part";
    }
    const tk_col under = s.at(4, SHOT_H / 2);  // (25,26,22) darkened by the scrim
    EXPECT_TRUE(near(under, tk_rgb(19, 19, 16), 3)) << hex(under);
}

// A screen: the title strip and the status bar in their fills, and the tab that is lit
// (-1 none) with its green underline, the others without.
inline void expect_screen(const Shot &s, int tab) {
    EXPECT_PX(s, 4, 10, COL_BG, 1);
    EXPECT_PX(s, 4, SHOT_H - 3, COL_STATUS, 1);
    const float under[3] = {48, 128, 220};
    for (int t = 0; t < 3; t++) {
        const tk_col c = s.at(under[t], 80);
        if (t == tab)
            EXPECT_TRUE(near(c, COL_ACCENT, 6)) << "tab " << t << " " << hex(c);
        else
            EXPECT_FALSE(near(c, COL_ACCENT, 40)) << "tab " << t << " " << hex(c);
    }
}

// "AUDIT <scene> <ratio> ..." lines of a ui_shot --audit run (texts), or with kind "AUDITC"
// (controls' edges) or "AUDITP" (controls' edges as drawn, one line per kind and side): the
// lowest ratio of each scene.
inline std::map<std::string, double> audits(const std::string &out, const std::string &kind = "AUDIT") {
    std::map<std::string, double> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(kind + " ", 0) != 0) continue;
        std::istringstream l(line.substr(kind.size() + 1));
        std::string scene;
        double r = 0;
        l >> scene >> r;
        auto it = m.find(scene);
        if (it == m.end() || r < it->second) m[scene] = r;
    }
    return m;
}

// What each scene of a run shows.
struct SceneCheck {
    const char *scene;
    float dialog;  // card width of the open dialog, 0 for a screen
    int tab;       // for a screen: the lit tab (-1 none)
    tk_col border = 0;
    std::function<void(const Shot &)> more = nullptr;
};

// Every check of every scene: the picture read, drawn, its texts readable, its controls'
// edges visible (3:1) in their colours and in the drawn pixels, what it shows.
inline void check_scenes(const std::string &dir, const std::string &out, float sc,
                         const std::vector<SceneCheck> &checks) {
    const auto a = audits(out);
    const auto ac = audits(out, "AUDITC");
    const auto ap = audits(out, "AUDITP");
    for (const SceneCheck &c : checks) {
        SCOPED_TRACE(std::string(c.scene) + " at " + std::to_string(sc));
        const Shot s(dir + "/" + c.scene + ".png", sc);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s.w, (int)(SHOT_W * sc + 0.5f));
        EXPECT_GE(s.colours(), 12);
        auto it = a.find(c.scene);
        ASSERT_NE(it, a.end()) << "no audit line";
        EXPECT_GE(it->second, 4.5) << "a text reads worse than 4.5:1: " << out.substr(out.find("AUDIT " + std::string(c.scene)), 200);
        auto itc = ac.find(c.scene);  // none: the scene shows no control
        if (itc != ac.end()) {
            EXPECT_GE(itc->second, 3.0) << "a control's edge stands out less than 3:1: "
                                        << out.substr(out.find("AUDITC " + std::string(c.scene) + " "), 200);
        }
        auto itp = ap.find(c.scene);
        if (itp != ap.end()) {
            EXPECT_GE(itp->second, 3.0) << "a control's edge is drawn fainter than 3:1:\n" << out;
        }
        if (c.dialog > 0)
            expect_dialog(s, c.dialog, c.border);
        else
            expect_screen(s, c.tab);
        if (c.more) c.more(s);
    }
}

}  // namespace uit
