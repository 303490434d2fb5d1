// An X image's pixels as RGB bytes, rows top first (include after <X11/Xlib.h>; Xlib lives in
// files of its own, its macros clash with the test framework).
#pragma once
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> x_image_rgb(XImage *im, int w, int h) {
    auto shift_of = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            s++;
        }
        return s;
    };
    std::vector<uint8_t> rgb((size_t)w * (size_t)h * 3);
    const int rs = shift_of(im->red_mask), gs = shift_of(im->green_mask), bs = shift_of(im->blue_mask);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned long p = XGetPixel(im, x, y);
            uint8_t *o = &rgb[((size_t)y * (size_t)w + (size_t)x) * 3];
            o[0] = (uint8_t)((p & im->red_mask) >> rs);
            o[1] = (uint8_t)((p & im->green_mask) >> gs);
            o[2] = (uint8_t)((p & im->blue_mask) >> bs);
        }
    return rgb;
}
