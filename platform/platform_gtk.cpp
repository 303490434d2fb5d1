// The process's one GTK thread and the folder chooser on it. GTK is not thread-safe: the
// thread that started it runs its loop and makes every GTK call (the tray's indicator, the
// chooser); other threads hand it work and wait.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_state = 0;  // 0 not started, 1 starting, 2 running, -1 GTK cannot start
std::thread::id g_gtk_id;
std::thread g_gtk;  // joined when GTK cannot start: its ending must not race the process's exit

void gtk_thread() {
    int ok = gtk_init_check(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_state = ok ? 2 : -1;
        g_gtk_id = std::this_thread::get_id();
    }
    g_cv.notify_all();
    if (ok) gtk_main();
}

struct job {
    int (*fn)(void *);
    void *arg;
    int result = 0;
    bool done = false;
};

gboolean run_job(gpointer p) {
    job *j = static_cast<job *>(p);
    int r = j->fn(j->arg);
    {
        std::lock_guard<std::mutex> g(g_mu);
        j->result = r;
        j->done = true;
    }
    g_cv.notify_all();
    return G_SOURCE_REMOVE;
}

// The chooser's answer: an absolute path that fits, or nothing.
struct pick {
    char *buf;
    size_t size;
};

int run_chooser(void *p) {
    pick *k = static_cast<pick *>(p);
    GtkFileChooserNative *dlg = gtk_file_chooser_native_new(
        "Choose a folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    // Open in the home folder, not the recent-files list, where no folder can be chosen.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), g_get_home_dir());
    int ok = 0;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char *f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        if (f && f[0] == '/' && !strchr(f, '\n') && strlen(f) < k->size) {
            snprintf(k->buf, k->size, "%s", f);
            ok = 1;
        }
        g_free(f);
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dlg));
    g_object_unref(dlg);
    return ok;
}

}  // namespace

int platform_gtk_call(int (*fn)(void *), void *arg) {
    if (!fn) return -1;
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_state == 0) {
        g_state = 1;
        g_gtk = std::thread(gtk_thread);
    }
    g_cv.wait(lk, [] { return g_state != 1; });
    if (g_state < 0) {
        // The thread takes no lock after saying so.
        if (g_gtk.joinable()) g_gtk.join();
        return -1;
    }
    if (g_gtk.joinable()) g_gtk.detach();  // GTK's loop runs for the life of the process
    if (std::this_thread::get_id() == g_gtk_id) {
        lk.unlock();
        return fn(arg);
    }
    job j;
    j.fn = fn;
    j.arg = arg;
    // Queued, never run here: g_main_context_invoke would run it on this thread whenever the
    // GTK thread is between iterations of its loop.
    g_idle_add(run_job, &j);
    g_cv.wait(lk, [&] { return j.done; });
    return j.result;
}

int platform_choose_directory(char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    pick k{buf, size};
    int r = platform_gtk_call(run_chooser, &k);
    if (r < 0) fprintf(stderr, "platform: no folder chooser (GTK cannot open the display)\n");
    if (r != 1) buf[0] = 0;
    return r == 1;
}
