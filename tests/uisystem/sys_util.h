// Headless frames for the Discover, Settings and Peers screens and the wallet and system
// dialogs, with every system call of the screens replaced by a recording fake.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dns/dirscan.h"
#include "indexer/snapshot.h"
#include "model/model.h"
#include "text/strings.h"
#include "tls/sysinstall.h"
#include "ui/drawkit.h"
#include "ui/winkit.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

int discover_icon_count();
void discover_icons_reset();
int discover_columns(float inner_w);
int settings_web_works(const integration_probe *p);
int conn_cmp(const void *a, const void *b);
void peers_cut_agent(const char *agent, size_t cap, float room, char *out, size_t out_size);
void peers_age(int64_t a, char *out, size_t size);

namespace sys {

struct Fakes {
    std::vector<directory_row> rows;
    int64_t built_at = 1;
    int32_t scan_ms = 37;
    integration_probe probe{};
    int probes = 0;
    int install_ok = 1, uninstall_ok = 1;
    int installs = 0, uninstalls = 0, consent_marks = 0;
    std::vector<int> web_sets;
    int wanted = -1;
    int login = 0, bg = 0;
    int tray_absent = 0;  // 1: no tray host shows the indicator
    std::vector<int> login_sets, bg_sets;
    std::string data_dir = "/home/user/.vexonet";
    std::string picked;
    std::vector<std::string> config, revealed, opened;
    int has_phrase = 1;
    std::string mnemonic;
    int restore_ok = 1;
    std::vector<std::string> restored;
    int locked = 0, retry_ok = 0, retries = 0, quits = 0;
    std::vector<conn_record> conns;
    crawl_status crawl{};
    int busy = 0, crawl_starts = 0, crawl_stops = 0;
    int helper_missing = 0;
    sysinstall_failure failure{};
};
extern Fakes F;

tk_ctx *ctx();
bool themed();
void install_fakes();  // resets F, M, Ui and the table
void move(float x, float y);
void down();
void up();
// One frame of fn (a view drawn into 0,0,w,h or dialogs_draw over the window).
void frame(const std::function<void(tk_ctx *, tk_rect)> &fn, float w, float h);
void view_frame(ui_view_fn v, float w, float h);
void dialog_frame(float w = 960, float h = 700);
void click_at(float x, float y, const std::function<void()> &redraw);
std::vector<tk_log_entry> log_all();
const tk_log_entry *find_text(const std::string &s, bool prefix = false);
const tk_log_entry *find_button(const std::string &s);
// A letter-spaced text (drawn one character at a time on one line).
bool has_spaced(const std::string &s);
int count_kind(int kind);
directory_row row(const char *name, int known, int a, int tlsa, const char *desc = "");

}  // namespace sys
