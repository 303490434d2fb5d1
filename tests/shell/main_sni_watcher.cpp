// A stand-in StatusNotifierWatcher on the session bus: owns the watcher's name, takes item
// and host registrations, and prints "ITEM <sender> <service-or-path>" for each item.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming calls against this description before it hands them on, so on_call can
// unpack one string without testing the type. A method added here with other arguments needs its
// own unpacking there.
const char kXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

GVariantBuilder *g_items = nullptr;

void on_call(GDBusConnection *conn, const gchar *sender, const gchar *path, const gchar *iface,
             const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer) {
    const gchar *arg = nullptr;
    // The & borrows the string from params: it must not be freed, nor kept after the call.
    g_variant_get(params, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        printf("ITEM %s %s\n", sender, arg);
        // Into a pipe stdout is block-buffered, so without the flush a waiting reader would not
        // see the line.
        fflush(stdout);
        // The null destination broadcasts the signal. A host registration prints and signals
        // nothing.
        g_dbus_connection_emit_signal(conn, nullptr, path, iface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", arg), nullptr);
    }
    // Both methods need this empty reply, or the caller would wait until its call times out.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant *on_get(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *prop, GError **,
                 gpointer) {
    if (g_strcmp0(prop, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(nullptr, 0);
    // Always true, so an item that asks is told a host is there.
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVt = {on_call, on_get, nullptr, {nullptr}};

// Runs once the bus is connected and before the name is requested, so the object is in place when
// others see the name.
void on_bus(GDBusConnection *conn, const gchar *, gpointer) {
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &kVt, nullptr, nullptr,
                                      nullptr);
}
void on_name(GDBusConnection *, const gchar *, gpointer) {
    printf("READY\n");
    fflush(stdout);
}
// GIO also calls this when no bus connection can be made, so that case ends with status 1 instead
// of an idle loop.
void on_lost(GDBusConnection *, const gchar *, gpointer) {
    fprintf(stderr, "sni_watcher: name lost\n");
    _exit(1);
}

}  // namespace

int main() {
    (void)g_items;
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, nullptr, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
