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

// Whether the window is the topmost of the screen's top-level windows that are mapped (the
// stacking order as the X server holds it, bottom first), so that nothing covers its pixels.
bool x_window_on_top(const std::string &display, unsigned long win) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    bool top = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
        for (unsigned int i = n; i-- > 0;) {
            XWindowAttributes wa{};
            if (!XGetWindowAttributes(d, kids[i], &wa) || wa.map_state != IsViewable) continue;
            // The program's window, or the frame a window manager put around it.
            Window r2 = 0, p2 = 0, *k2 = nullptr;
            unsigned int n2 = 0;
            bool ours = kids[i] == (Window)win;
            if (!ours && XQueryTree(d, kids[i], &r2, &p2, &k2, &n2)) {
                for (unsigned int j = 0; j < n2 && !ours; j++) ours = k2[j] == (Window)win;
            }
            if (k2) XFree(k2);
            top = ours;
            break;
        }
        if (kids) XFree(kids);
    }
    XCloseDisplay(d);
    return top;
}
