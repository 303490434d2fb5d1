// Scenes of the ui_shot test program. Each group of screens adds its scenes in its own
// tests/ui/ui_shot_<group>.cpp with UI_SHOT_SCENE.
#pragma once
#include "ui/winkit.h"

enum { SHOT_CONTINUE = 0, SHOT_TAKE = 1, SHOT_DONE = 2 };

struct ui_shot_scene {
    const char *name;
    // Draws one frame of the scene into the panel (w x h logical units); frame counts from 0.
    // Returns SHOT_TAKE when the picture is ready, SHOT_DONE to end without one.
    int (*draw)(tk_ctx *ctx, float w, float h, int frame);
    // Asked on the window's quit request: 1 lets the window close, 0 cancels. None: it closes.
    int (*quit)();
};

int ui_shot_register(const ui_shot_scene &scene);
const ui_shot_scene *ui_shot_find(const char *name);

#define UI_SHOT_CAT2(a, b) a##b
#define UI_SHOT_CAT(a, b) UI_SHOT_CAT2(a, b)
#define UI_SHOT_SCENE(name, fn) static const int UI_SHOT_CAT(ui_shot_reg_, __LINE__) = ui_shot_register({name, fn, nullptr})
#define UI_SHOT_SCENE_Q(name, fn, quit) \
    static const int UI_SHOT_CAT(ui_shot_reg_, __LINE__) = ui_shot_register({name, fn, quit})
