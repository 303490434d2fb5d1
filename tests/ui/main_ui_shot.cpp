// ui_shot OUTDIR SCENE... [--scale S]: opens the real window (under Xvfb in tests), draws each
// scene for a few frames, reads the back buffer into OUTDIR/SCENE.png and prints
// "SHOT <scene> <w>x<h>". The pixel scale is the display's DPI scale x 1.25 (Xvfb: 1.25),
// or S, with a window of 560 x 704 units either way.
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ui_calls.h"
#include "tests/ui/ui_shot.h"
#include "ui/drawkit.h"
#include "ui/theme.h"

namespace {

std::vector<ui_shot_scene> &scenes() {
    static std::vector<ui_shot_scene> s;
    return s;
}

struct Run {
    std::string outdir;
    std::vector<const ui_shot_scene *> todo;
    size_t cur = 0;
    int frame = 0;
    float scale_opt = 0;
    tk_ctx *ctx = nullptr;
    int themed = 0;
    int status = 0;
} R;

float px_scale() { return R.scale_opt > 0 ? R.scale_opt : layer_dpi_scale() * 1.25f; }

void init_cb() { R.ctx = tk_setup(LAYER_MAX_VERTICES, px_scale()); }

void frame_cb() {
    if (R.cur >= R.todo.size()) {
        layer_quit();
        return;
    }
    const float scale = px_scale();
    const int fw = layer_width(), fh = layer_height();
    const float w = (float)fw / scale, h = (float)fh / scale;
    tk_frame_begin(R.ctx, w, h, scale, (float)layer_frame_seconds());
    if (!R.themed) {
        theme_init(R.ctx, scale);
        R.themed = 1;
    }
    int verdict = SHOT_CONTINUE;
    if (tk_panel_begin(R.ctx)) {
        dk_frame_begin();
        verdict = R.todo[R.cur]->draw(R.ctx, w, h, R.frame);
        tk_panel_end(R.ctx);
    }
    layer_pass_begin(fw, fh, COL_BG);
    tk_render(R.ctx, fw, fh);
    layer_pass_end();
    R.frame++;
    if (verdict == SHOT_TAKE) {
        std::vector<uint8_t> px((size_t)fw * (size_t)fh * 4);
        std::string path = R.outdir + "/" + R.todo[R.cur]->name + ".png";
        if (layer_read_pixels(px.data(), fw, fh) && stbi_write_png(path.c_str(), fw, fh, 4, px.data(), fw * 4)) {
            printf("SHOT %s %dx%d\n", R.todo[R.cur]->name, fw, fh);
        } else {
            fprintf(stderr, "ui_shot: cannot write %s\n", path.c_str());
            R.status = 1;
        }
        fflush(stdout);
    }
    if (verdict != SHOT_CONTINUE) {
        R.cur++;
        R.frame = 0;
    }
}

void cleanup_cb() {
    tk_destroy(R.ctx);
    R.ctx = nullptr;
}

void input_cb(const layer_event *ev) {
    if (ev->type == LAYER_EV_QUIT_REQUESTED && R.cur < R.todo.size() && R.todo[R.cur]->quit) {
        if (!R.todo[R.cur]->quit()) layer_cancel_quit();
        return;
    }
    if (R.ctx) tk_feed(R.ctx, ev);
}

}  // namespace

int ui_shot_register(const ui_shot_scene &scene) {
    scenes().push_back(scene);
    return (int)scenes().size();
}

const ui_shot_scene *ui_shot_find(const char *name) {
    for (const ui_shot_scene &s : scenes())
        if (strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

int main(int argc, char **argv) {
    std::vector<const char *> pos;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            R.scale_opt = strtof(argv[++i], nullptr);
        } else if (strncmp(argv[i], "--scale=", 8) == 0) {
            R.scale_opt = strtof(argv[i] + 8, nullptr);
        } else {
            pos.push_back(argv[i]);
        }
    }
    if (pos.size() < 2) {
        fprintf(stderr, "usage: ui_shot OUTDIR SCENE... [--scale S]\nscenes:");
        for (const ui_shot_scene &s : scenes()) fprintf(stderr, " %s", s.name);
        fprintf(stderr, "\n");
        return 2;
    }
    R.outdir = pos[0];
    app_ui_bind();  // the screens call what the application gives them
    for (size_t i = 1; i < pos.size(); i++) {
        const ui_shot_scene *s = ui_shot_find(pos[i]);
        if (!s) {
            fprintf(stderr, "ui_shot: no scene %s\n", pos[i]);
            return 2;
        }
        R.todo.push_back(s);
    }
    layer_desc d{};
    d.init = init_cb;
    d.frame = frame_cb;
    d.cleanup = cleanup_cb;
    d.input = input_cb;
    // 700 x 880 pixels at the default 1.25 are 560 x 704 units; another scale keeps the units.
    d.width = R.scale_opt > 0 ? (int)(560 * R.scale_opt + 0.5f) : 700;
    d.height = R.scale_opt > 0 ? (int)(704 * R.scale_opt + 0.5f) : 880;
    d.title = "VexoNet";
    d.high_dpi = 1;
    d.enable_clipboard = 1;
    int rc = layer_run(&d);
    return rc ? rc : R.status;
}
