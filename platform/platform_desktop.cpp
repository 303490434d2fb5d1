// XDG autostart entry text: the login item's stand-in on Linux.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One Exec argument: quoted when it holds a reserved character, with '"', '`', '$' and '\'
// escaped inside the quotes; '%' doubled (field codes). Then the string value's own escape
// of '\'. Line breaks cannot be carried and refuse the argument.
bool exec_arg(const char *a, std::string *out) {
    static const char reserved[] = " \t\"'\\><~|&;$*?#()`";
    bool quote = !*a || strpbrk(a, reserved) != nullptr;
    std::string s;
    if (quote) s += '"';
    for (const char *p = a; *p; p++) {
        char c = *p;
        if (c == '\n' || c == '\r') return false;
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) s += '\\';
        if (c == '%') s += '%';
        s += c;
    }
    if (quote) s += '"';
    for (char c : s) {
        if (c == '\\') out->push_back('\\');
        out->push_back(c);
    }
    return true;
}

// A string value: '\' is the only character of a path that needs its escape.
std::string string_value(const char *a) {
    std::string s;
    for (const char *p = a; *p; p++) {
        if (*p == '\\') s += '\\';
        s += *p;
    }
    return s;
}

}  // namespace

int platform_autostart_entry(const char *exe, const char *arg, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!exe || exe[0] != '/') return 0;
    std::string exec;
    if (!exec_arg(exe, &exec)) return 0;
    if (arg && *arg) {
        exec += ' ';
        if (!exec_arg(arg, &exec)) return 0;
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=VexoNet\n"
                       "Comment=Starts VexoNet in the background at login\n"
                       "Exec=" + exec + "\n"
                       // A program removed since leaves an entry the session skips.
                       "TryExec=" + string_value(exe) + "\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n";
    if (text.size() >= size) return 0;
    memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

char *platform_autostart_path(char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    const char *x = getenv("XDG_CONFIG_HOME");
    const char *h = getenv("HOME");
    int n = x && x[0] == '/' ? snprintf(buf, size, "%s/autostart/vexonet.desktop", x)
                             : snprintf(buf, size, "%s/.config/autostart/vexonet.desktop",
                                        h && *h ? h : ".");
    if (n < 0 || (size_t)n >= size) buf[0] = 0;
    return buf;
}
