// Small helpers of the screenshot tests: whether a tool is installed, and a pixel of a
// written picture.
#pragma once
#include <stb_image.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace uit {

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

}  // namespace uit
