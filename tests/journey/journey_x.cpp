// Xlib lives in its own file: its macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        s++;
    }
    return s;
}
}  // namespace

// The window's pixels as the X server holds them, written as an RGB PNG.
bool x_window_png(const std::string &display, unsigned long win, const std::string &png) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XWindowAttributes wa{};
    bool ok = false;
    if (XGetWindowAttributes(d, (Window)win, &wa) && wa.width > 0 && wa.height > 0) {
        XImage *im = XGetImage(d, (Window)win, 0, 0, (unsigned)wa.width, (unsigned)wa.height, AllPlanes, ZPixmap);
        if (im) {
            std::vector<uint8_t> rgb((size_t)wa.width * (size_t)wa.height * 3);
            const int rs = shift_of(im->red_mask), gs = shift_of(im->green_mask), bs = shift_of(im->blue_mask);
            for (int y = 0; y < wa.height; y++)
                for (int x = 0; x < wa.width; x++) {
                    unsigned long p = XGetPixel(im, x, y);
                    uint8_t *o = &rgb[((size_t)y * (size_t)wa.width + (size_t)x) * 3];
                    o[0] = (uint8_t)((p & im->red_mask) >> rs);
                    o[1] = (uint8_t)((p & im->green_mask) >> gs);
                    o[2] = (uint8_t)((p & im->blue_mask) >> bs);
                }
            ok = stbi_write_png(png.c_str(), wa.width, wa.height, 3, rgb.data(), wa.width * 3) != 0;
            XDestroyImage(im);
        }
    }
    XCloseDisplay(d);
    return ok;
}
