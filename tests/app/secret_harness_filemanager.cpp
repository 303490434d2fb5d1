// secret_harness fake-filemanager OUT   owns org.freedesktop.FileManager1 on the session bus
//                                       and writes the URIs of the first ShowItems call to OUT
// secret_harness reveal PATH OUT        platform_reveal_file(PATH), then waits (bounded) for OUT
#include "secret_harness.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Plays both ends of a request to show a file in its folder. One command registers an object on
// the session bus, takes the file manager name and runs a main loop until on_call has handled a
// ShowItems call or give_up fires. The other calls platform_reveal_file and polls for an output
// file, which is the signal between the two when both get the same path.
const char *XML =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

struct Fm {
    GMainLoop *loop;
    std::string out;
};

void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
             GVariant *params, GDBusMethodInvocation *inv, gpointer user) {
    Fm *fm = (Fm *)user;
    if (strcmp(method, "ShowItems") == 0) {
        GVariantIter *it = nullptr;
        const gchar *startup = nullptr;
        // "as" allocates the iterator, hence the free below; "&s" only borrows from params, so
        // each URI is copied into text.
        g_variant_get(params, "(as&s)", &it, &startup);
        std::string text;
        const gchar *uri;
        while (g_variant_iter_loop(it, "&s", &uri)) text += std::string(uri) + "\n";
        g_variant_iter_free(it);
        FILE *f = fopen(fm->out.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        // Quitting takes effect once this callback returns, so the reply below is still issued.
        g_main_loop_quit(fm->loop);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

gboolean give_up(gpointer loop) {
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

int fake_filemanager(const char *out) {
    GError *err = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return 1;
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(XML, &err);
    // Lives in this stack frame while on_call holds its address, so the object is unregistered
    // before returning.
    Fm fm{g_main_loop_new(nullptr, FALSE), out};
    GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {nullptr}};
    // Registered before the name is requested, so a caller that finds the name also finds the
    // object.
    guint reg = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                  info->interfaces[0], &vt, &fm, nullptr, &err);
    guint own = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                             nullptr, nullptr);
    // Four minutes without a call end the loop too, also with status 0: the exit status does not
    // tell the two apart.
    g_timeout_add(240000, give_up, fm.loop);
    g_main_loop_run(fm.loop);
    g_bus_unown_name(own);
    g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(fm.loop);
    g_object_unref(bus);
    return 0;
}

int reveal(const char *path, const char *out) {
    platform_reveal_file(path);
    struct stat st;
    for (int i = 0; i < 2400; i++) {  // two minutes bound a hang
        // A file left at this path by an earlier run would end the wait at once.
        if (stat(out, &st) == 0) break;
        usleep(50000);
    }
    usleep(200000);  // a fallback to the folder after the call would show within this window
    return 0;
}

}  // namespace

int harness_filemanager(int argc, char **argv, const char *cmd) {
    if (!strcmp(cmd, "fake-filemanager") && argc == 1) return fake_filemanager(argv[0]);
    if (!strcmp(cmd, "reveal") && argc == 2) return reveal(argv[0], argv[1]);
    return 2;
}
