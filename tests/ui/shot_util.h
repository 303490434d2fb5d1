// Small helpers of the screenshot tests: whether a tool is installed, and a pixel of a
// written picture.
#pragma once
#include <stb_image.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace uit {

// How long one ui_shot run may take: a loaded machine's software renderer draws a list of
// scenes slowly under the sanitizers, so this only bounds a hang.
constexpr int SHOT_HANG_S = 900;

inline bool have(const char *tool) {
    return vt::run_cmd({"sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

// RGB of a pixel at logical (x, y); empty when the picture cannot be read.
inline std::vector<int> px(const std::string &png, float x, float y, float scale) {
    int w, h, n;
    unsigned char *d = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!d) return {};
    int ix = (int)(x * scale), iy = (int)(y * scale);
    std::vector<int> out = {d[(iy * w + ix) * 3], d[(iy * w + ix) * 3 + 1], d[(iy * w + ix) * 3 + 2]};
    stbi_image_free(d);
    return out;
}

// The command that runs ui_shot for scenes into dir at a scale. LeakSanitizer is off for it:
// the GL driver leaves bytes in modules it unloads.
template <class Scenes>
inline std::vector<std::string> shot_args(const std::string &dir, const Scenes &scenes, const char *scale) {
    const char *o = getenv("ASAN_OPTIONS");
    std::vector<std::string> args = {"env",
                                     std::string("ASAN_OPTIONS=") + (o && *o ? std::string(o) + ":" : "") +
                                         "detect_leaks=0",
                                     vt::program("tests/ui_shot"), dir};
    for (const char *s : scenes) args.push_back(s);
    args.push_back("--scale");
    args.push_back(scale);
    return args;
}

}  // namespace uit
