// Call recorders in place of every engine and platform call the shell makes.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/shell.h"
#include "common/test_util.h"
#include "ui/ui.h"

namespace sf {

struct World {
    std::vector<std::string> calls;
    int wallet_ok = 1;
    int created = 0;
    int consent_seen = 1;
    int web_wanted = 1;
    int bgstart = 0;
    int tray_host = 1;
    int probe[4] = {1, 1, 1, 1};
    int visible = 1;
    int exited = -1;
    int64_t now = 1700000000;
    int64_t mono = 5000000;  // the frame clock, microseconds
    int draw_shows = 0;      // what a built frame answers: 1 a new picture, 0 the same
    std::vector<int> draw_force;  // the force flag of each built frame
    int chain_news = 0;           // the sync connected blocks since the last frame asked
};
extern World *W;

void rec(const std::string &s);
shell_seams seams();

// Sets up S and UI for one init: a fresh state, the recorders and a db path.
void fresh(const std::string &db, int demo, int background);

// Unsets every hook variable the start rules look at.
void clear_env();

}  // namespace sf
