// Stand-ins for the engines the frame, the popups and the dialog frame reach (the op queue's
// status, acknowledgement and gate, the model's pending badges, the release check, the URL
// opener, the web-access wish and check, the DNS engine's and gateway's status), recording
// the calls, put in the UI's tables by uif::reset; and a headless frame driver with the real
// fonts.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "ui/ui.h"
#include "wallet/ops.h"

struct FrameFakes {
    op_status st{};
    const char *gate = nullptr;
    std::string update;  // newer version, empty none
    std::string release_url = "https://example.invalid/releases/latest";
    int web_wanted = 1;
    int web_ok = 1;
    ui_net_status net{};
    // calls
    int status_calls = 0, ack_calls = 0, gate_calls = 0, update_calls = 0, refresh_calls = 0;
    int wanted_calls = 0, web_ok_calls = 0;
    std::vector<std::string> opened;
};
extern FrameFakes FF;

namespace uif {

tk_ctx *ctx();
// Real fonts at scale 1 (skips the test when the face files are absent).
bool themed();
void reset();  // M, Ui, the frame statics, the fakes (installed) and the input
// Mouse: move, and a full click (press on one frame, release on the next)
void move(float x, float y);
void down();
void up();
// One frame of the whole window, w x h units, draw-call log on.
void frame(float w = 560, float h = 704);
// Press and release at (x, y) over two frames (the release frame is the click).
void click(float x, float y, float w = 560, float h = 704);
std::vector<tk_log_entry> log_all();
std::vector<tk_log_entry> texts();
// The first logged text of the last frame equal to s (or starting with it when prefix), or
// null; valid until the next frame.
const tk_log_entry *find_text(const std::string &s, bool prefix = false);

}  // namespace uif
