// Xlib lives in its own file: its macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include "ui/x_rgb.h"

#include <cstdint>
#include <string>
#include <vector>

// The window's pixels as the X server holds them, written as an RGB PNG.
bool x_window_png(const std::string &display, unsigned long win, const std::string &png) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XWindowAttributes wa{};
    bool ok = false;
    if (XGetWindowAttributes(d, (Window)win, &wa) && wa.width > 0 && wa.height > 0) {
        XImage *im = XGetImage(d, (Window)win, 0, 0, (unsigned)wa.width, (unsigned)wa.height, AllPlanes, ZPixmap);
        if (im) {
            std::vector<uint8_t> rgb = x_image_rgb(im, wa.width, wa.height);
            ok = stbi_write_png(png.c_str(), wa.width, wa.height, 3, rgb.data(), wa.width * 3) != 0;
            XDestroyImage(im);
        }
    }
    XCloseDisplay(d);
    return ok;
}
