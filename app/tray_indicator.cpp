// The tray's indicator: libayatana-appindicator3 on the process's GTK thread
// (platform_gtk_call), built only when a StatusNotifierWatcher owns its name on the session
// bus. Every GTK call stays on that thread: rows arrive as copies through g_idle_add, menu
// actions leave as atomic requests that the main thread's frame picks up (tray_poll).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/tray.h"
#include "platform/platform.h"
#include "text/strings.h"

namespace {

// Touched only on the GTK thread, so there is no lock; entries are null until build_indicator has
// run.
GtkWidget *g_row_items[TRAY_ROWS];
std::string g_icon;
std::atomic<int> g_failed{0};

int watcher_present() { return platform_bus_name_has_owner("org.kde.StatusNotifierWatcher"); }

void on_open(GtkMenuItem *, gpointer) { tray_request_open(); }
void on_quit(GtkMenuItem *, gpointer) { tray_request_quit(); }

struct rows_copy {
    char rows[TRAY_ROWS][TRAY_ROW_BYTES];
};

// Owns the copy and frees it. G_SOURCE_REMOVE makes the callback run once; a repeat would use
// freed memory.
gboolean set_rows(gpointer p) {
    rows_copy *c = static_cast<rows_copy *>(p);
    for (int i = 0; i < TRAY_ROWS; i++)
        if (g_row_items[i]) gtk_menu_item_set_label(GTK_MENU_ITEM(g_row_items[i]), c->rows[i]);
    delete c;
    return G_SOURCE_REMOVE;
}

int build_indicator(void *) {
    const std::string &icon = g_icon;
    AppIndicator *ind = app_indicator_new("vexonet", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    size_t slash = icon.rfind('/');
    if (!icon.empty() && slash != std::string::npos) {
        // AppIndicator takes a theme directory and an icon name without its extension:
        // /opt/x/vexonet-tray.png becomes /opt/x and vexonet-tray. A name without a dot is kept
        // whole, as substr then gets npos.
        std::string dir = icon.substr(0, slash), file = icon.substr(slash + 1);
        size_t dot = file.rfind('.');
        app_indicator_set_icon_theme_path(ind, dir.c_str());
        app_indicator_set_icon_full(ind, file.substr(0, dot).c_str(), "VexoNet");
    } else {
        app_indicator_set_label(ind, "◆", "◆");
    }
    app_indicator_set_title(ind, "VexoNet");
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *open = gtk_menu_item_new_with_label(ui_str(STR_TRAY_OPEN));
    g_signal_connect(open, "activate", G_CALLBACK(on_open), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    for (int i = 0; i < TRAY_ROWS; i++) {
        g_row_items[i] = gtk_menu_item_new_with_label("…");
        // The status rows are for reading only, so they cannot be clicked.
        gtk_widget_set_sensitive(g_row_items[i], FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), g_row_items[i]);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget *quit = gtk_menu_item_new_with_label(ui_str(STR_TRAY_QUIT));
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    // GTK 3 widgets start hidden, so without this the menu would come up empty.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // A new indicator starts passive and stays out of the tray until it is set active.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    fprintf(stderr, "tray: indicator on the status-notifier host\n");
    return 1;
}

}  // namespace

// The variable's presence is enough, even with an empty value.
int tray_host_present() { return !getenv("VEXONET_TRAY_HEADLESS") && watcher_present(); }

int tray_indicator_start(const char *icon_path) {
    if (getenv("VEXONET_TRAY_HEADLESS") || !watcher_present()) {
        fprintf(stderr, "tray: no status-notifier host; running headless\n");
        return 0;
    }
    // Set before platform_gtk_call, because build_indicator reads it on the GTK thread.
    g_icon = icon_path ? icon_path : "";
    if (platform_gtk_call(build_indicator, nullptr) < 0) {
        // The answer stays 1 here; the failure reaches the tray model through
        // tray_indicator_alive.
        g_failed.store(1);
        fprintf(stderr, "tray: GTK cannot start; the tray runs headless\n");
    }
    return 1;
}

int tray_indicator_alive() { return !g_failed.load(); }

void tray_indicator_rows(const char rows[TRAY_ROWS][TRAY_ROW_BYTES]) {
    // The callback runs later on another thread, when the caller may already be rewriting its
    // rows, so it gets a heap copy that set_rows frees. g_idle_add may be called from any thread.
    rows_copy *c = new rows_copy;
    memcpy(c->rows, rows, sizeof c->rows);
    g_idle_add(set_rows, c);
}
