// Xlib lives in its own file: its macros clash with the test framework.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

// What a window manager sends when the user clicks the close button.
bool send_wm_delete(const std::string &id) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    Window w = (Window)strtoul(id.c_str(), nullptr, 16);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    Status s = XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return s != 0;
}

