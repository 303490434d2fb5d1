// Xlib lives in its own file: its macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <cstdint>
#include <cstdlib>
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

// Where a top-level window lies on the screen, and the screen's size.
bool x_window_box(const std::string &id, int box[4], int screen[2]) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window w = (Window)strtoul(id.c_str(), nullptr, 16), child = 0;
    XWindowAttributes wa{};
    bool ok = XGetWindowAttributes(d, w, &wa) &&
              XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &box[0], &box[1], &child);
    box[2] = wa.width, box[3] = wa.height;
    screen[0] = DisplayWidth(d, DefaultScreen(d)), screen[1] = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    return ok;
}

// The whole screen as a user sees it: RGB rows top first, and written as a PNG.
bool x_screen_png(const std::string &png, std::vector<uint8_t> *rgb, int *w, int *h) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    *w = DisplayWidth(d, DefaultScreen(d)), *h = DisplayHeight(d, DefaultScreen(d));
    bool ok = false;
    if (XImage *im = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)*w, (unsigned)*h, AllPlanes, ZPixmap)) {
        rgb->assign((size_t)*w * (size_t)*h * 3, 0);
        const int rs = shift_of(im->red_mask), gs = shift_of(im->green_mask), bs = shift_of(im->blue_mask);
        for (int y = 0; y < *h; y++)
            for (int x = 0; x < *w; x++) {
                unsigned long p = XGetPixel(im, x, y);
                uint8_t *o = &(*rgb)[((size_t)y * (size_t)*w + (size_t)x) * 3];
                o[0] = (uint8_t)((p & im->red_mask) >> rs);
                o[1] = (uint8_t)((p & im->green_mask) >> gs);
                o[2] = (uint8_t)((p & im->blue_mask) >> bs);
            }
        ok = stbi_write_png(png.c_str(), *w, *h, 3, rgb->data(), *w * 3) != 0;
        XDestroyImage(im);
    }
    XCloseDisplay(d);
    return ok;
}
