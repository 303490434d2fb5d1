// Xlib lives in its own file: its macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include "ui/x_rgb.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
        *rgb = x_image_rgb(im, *w, *h);
        ok = stbi_write_png(png.c_str(), *w, *h, 3, rgb->data(), *w * 3) != 0;
        XDestroyImage(im);
    }
    XCloseDisplay(d);
    return ok;
}
