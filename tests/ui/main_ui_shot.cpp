// ui_shot OUTDIR SCENE... [--scale S] [--audit]: opens the real window (under Xvfb in tests),
// draws each scene for a few frames, reads the back buffer into OUTDIR/SCENE.png and prints
// "SHOT <scene> <w>x<h>". The pixel scale is the display's DPI scale x 1.25 (Xvfb: 1.25),
// or S, with a window of 560 x 704 units either way. With --audit it also prints, per scene,
// the text that reads worst on what lies under it: "AUDIT <scene> <contrast> fg=RRGGBB
// bg=RRGGBB <text>" (WCAG contrast ratio; texts that a later layer covers are left out), and
// the control whose edge stands out least: "AUDITC <scene> <contrast> edge=RRGGBB bg=RRGGBB
// <what>" (check boxes, switches, fields, steppers, choices; scenes without one print none),
// and the same edges as drawn, read from the pixels: "AUDITP <scene> <contrast> edge=RRGGBB
// bg=RRGGBB <side> <what>", the worst of each kind of control on each side (left, right,
// top, bottom).
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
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
    int audit = 0;
} R;

// ---- Contrast audit over the frame's draw-call log ---------------------------------------

double lin(int c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double luminance(tk_col c) { return 0.2126 * lin(c & 255) + 0.7152 * lin((c >> 8) & 255) + 0.0722 * lin((c >> 16) & 255); }
double contrast(tk_col a, tk_col b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// c over under, by c's alpha.
tk_col over(tk_col c, tk_col under) {
    const int a = (int)(c >> 24);
    auto ch = [&](int sh) { return (((c >> sh) & 255) * a + ((under >> sh) & 255) * (255 - a) + 127) / 255; };
    return tk_rgb((int)ch(0), (int)ch(8), (int)ch(16));
}
bool inside(const tk_rect &r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }
tk_rect meet(const tk_rect &a, const tk_rect &b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// Each visible text against the fills drawn before it under its middle (within their own
// clip), blended in order over the window's fill; the worst one.
// The drawn pixels of the frame (RGBA rows top first) and their scale.
struct Pixels {
    const uint8_t *p;
    int w, h;
    float s;
    bool has(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    tk_col at(int x, int y) const {
        const uint8_t *q = p + ((size_t)y * (size_t)w + (size_t)x) * 4;
        return tk_rgb(q[0], q[1], q[2]);
    }
};

// A control's edge as drawn: on each side, across the middle of that side, the pixel of the
// edge (from half a unit outside the shape to two units inside it) that stands out most
// from the pixel 1.5 units outside it. An edge spread over two device pixels at part
// strength measures as drawn, not as its colour.
struct Side {
    double ratio;
    tk_col edge, bg;
};
const char *const SIDE_NAMES[4] = {"left", "right", "top", "bottom"};
// The device pixel a shape that starts at v covers first (its centre lies at or after v).
int first_px(float v) { return (int)std::ceil(v - 0.5f); }
// seg: the measured pixels in logical units (for telling whether a later layer covers them).
bool side_of(const Pixels &px, const tk_rect &r, const tk_rect &clip, int side, Side *out, tk_rect *seg) {
    const float s = px.s;
    const int out_d = (int)std::ceil(1.5f * s) + 1, in_d = (int)std::ceil(2 * s), pre = (int)std::ceil(0.5f * s);
    const int vertical = side < 2;  // left, right: along a row; top, bottom: along a column
    const int across = vertical ? (int)std::floor((r.y + r.h / 2) * s) : (int)std::floor((r.x + r.w / 2) * s);
    const float lo = vertical ? r.x : r.y, hi = vertical ? r.x + r.w : r.y + r.h;
    const int dir = side % 2 == 0 ? 1 : -1;  // inward
    const int first = dir > 0 ? first_px(lo * s) : first_px(hi * s) - 1;
    const int ref = first - dir * out_d;
    const int c0 = first_px(clip.x * s), c1 = first_px((clip.x + clip.w) * s);
    const int r0 = first_px(clip.y * s), r1 = first_px((clip.y + clip.h) * s);
    auto usable = [&](int along) {
        const int x = vertical ? along : across, y = vertical ? across : along;
        return px.has(x, y) && x >= c0 && x < c1 && y >= r0 && y < r1;
    };
    auto get = [&](int along) { return vertical ? px.at(along, across) : px.at(across, along); };
    if (!usable(ref) || !usable(first + dir * in_d)) return false;
    const int a = std::min(ref, first + dir * in_d), b = std::max(ref, first + dir * in_d) + 1;
    *seg = vertical ? tk_rect{a / s, across / s, (b - a) / s, 1 / s} : tk_rect{across / s, a / s, 1 / s, (b - a) / s};
    out->bg = get(ref);
    out->ratio = 1;
    out->edge = out->bg;
    for (int k = -pre; k <= in_d; k++) {
        const tk_col c = get(first + dir * k);
        const double q = contrast(c, out->bg);
        if (q > out->ratio) {
            out->ratio = q;
            out->edge = c;
        }
    }
    return true;
}

void audit(const char *scene, float w, float h, const Pixels &px) {
    const tk_rect all = {0, 0, w, h};
    struct Fill {
        tk_rect r;
        tk_col c;
        int at;
    };
    std::vector<Fill> fills;
    tk_rect clip = all;
    const int n = tk_log_count(R.ctx);
    for (int i = 0; i < n; i++) {
        const tk_log_entry *e = tk_log_at(R.ctx, i);
        if (e->kind == TKL_SCISSOR) clip = meet(e->r, all);
        if (e->kind == TKL_FILL || e->kind == TKL_IMAGE)
            fills.push_back({meet(e->r, clip), e->kind == TKL_IMAGE ? 0u : e->col, i});
    }
    double worst = 1e9;
    tk_col wf = 0, wb = 0;
    std::string wt;
    clip = all;
    for (int i = 0; i < n; i++) {
        const tk_log_entry *e = tk_log_at(R.ctx, i);
        if (e->kind == TKL_SCISSOR) clip = meet(e->r, all);
        if (e->kind != TKL_TEXT) continue;
        const tk_rect vis = meet({e->r.x, e->r.y, e->r.w - 2, e->r.h}, clip);
        bool blank = true;
        for (const char *p = e->text; *p; p++) blank &= *p == ' ';
        if (vis.w < 2 || vis.h < 2 || blank || (e->col >> 24) == 0) continue;
        const float cx = vis.x + vis.w / 2, cy = vis.y + vis.h / 2;
        tk_col bg = COL_BG;
        bool covered = false, on_image = false;
        for (const Fill &f : fills) {
            if (!inside(f.r, cx, cy)) continue;
            if (f.at > i) {
                covered = true;  // a popup, a scrim or a dialog lies over it
                break;
            }
            if (f.c == 0) on_image = true;
            else bg = over(f.c, bg);
        }
        if (covered || on_image) continue;
        const tk_col fg = over(e->col, bg);
        const double c = contrast(fg, bg);
        if (c < worst) {
            worst = c;
            wf = fg;
            wb = bg;
            wt = e->text;
        }
    }
    if (worst < 1e8)
        printf("AUDIT %s %.2f fg=%02X%02X%02X bg=%02X%02X%02X %s\n", scene, worst, wf & 255, (wf >> 8) & 255,
               (wf >> 16) & 255, wb & 255, (wb >> 8) & 255, (wb >> 16) & 255, wt.c_str());

    // Controls: the edge of each (the stroke or fill of exactly its shape, whichever stands
    // out more) against the fills drawn before it under its middle; and each side of it as
    // drawn, the worst of every kind of control and side.
    worst = 1e9;
    clip = all;
    struct Drawn {
        std::string what;
        int side;
        Side m;
    };
    std::vector<Drawn> drawn;
    auto same = [](const tk_rect &a, const tk_rect &b) {
        return std::fabs(a.x - b.x) < 0.5f && std::fabs(a.y - b.y) < 0.5f && std::fabs(a.w - b.w) < 0.5f &&
               std::fabs(a.h - b.h) < 0.5f;
    };
    // A fill within a control's shape is the control's own.
    auto own = [&](const tk_rect &f, const tk_rect &c) {
        return same(f, c) || (f.x >= c.x && f.x + f.w <= c.x + c.w + 0.5f && f.y >= c.y && f.y + f.h <= c.y + c.h + 0.5f);
    };
    for (int i = 0; i < n; i++) {
        const tk_log_entry *e = tk_log_at(R.ctx, i);
        if (e->kind == TKL_SCISSOR) clip = meet(e->r, all);
        if (e->kind != TKL_CONTROL) continue;
        const tk_rect vis = meet(e->r, clip);
        if (vis.w < 2 || vis.h < 2) continue;
        const float cx = e->r.x + e->r.w / 2, cy = e->r.y + e->r.h / 2;
        tk_col bg = COL_BG;
        bool covered = false;
        for (const Fill &f : fills) {
            if (!inside(f.r, cx, cy)) continue;
            if (f.at > i) {
                // a later fill over the middle: the control's own, or a layer over it
                if (!own(f.r, e->r)) {
                    covered = true;
                    break;
                }
                continue;
            }
            bg = f.c == 0 ? bg : over(f.c, bg);
        }
        if (covered) continue;
        for (int side = 0; side < 4; side++) {
            Side m;
            tk_rect seg;
            if (!side_of(px, e->r, clip, side, &m, &seg)) continue;
            // a layer drawn later over this side (a popup over a field's end): not this edge
            bool over_it = false;
            for (const Fill &f : fills)
                over_it |= f.at > i && !own(f.r, e->r) && meet(f.r, seg).w > 0 && meet(f.r, seg).h > 0;
            if (over_it) continue;
            auto it = std::find_if(drawn.begin(), drawn.end(),
                                   [&](const Drawn &d) { return d.side == side && d.what == e->text; });
            if (it == drawn.end()) drawn.push_back({e->text, side, m});
            else if (m.ratio < it->m.ratio) it->m = m;
        }
        double best = 1;  // a control that draws no edge of its shape reads as nothing
        tk_col edge = bg;
        for (int j = i + 1; j < n; j++) {
            const tk_log_entry *d = tk_log_at(R.ctx, j);
            if (d->kind == TKL_CONTROL) break;
            if ((d->kind != TKL_STROKE && d->kind != TKL_FILL) || !same(d->r, e->r)) continue;
            const tk_col c = over(d->col, bg);
            if (contrast(c, bg) > best) {
                best = contrast(c, bg);
                edge = c;
            }
        }
        if (best < worst) {
            worst = best;
            wf = edge;
            wb = bg;
            wt = e->text;
        }
    }
    if (worst < 1e8)
        printf("AUDITC %s %.2f edge=%02X%02X%02X bg=%02X%02X%02X %s\n", scene, worst, wf & 255, (wf >> 8) & 255,
               (wf >> 16) & 255, wb & 255, (wb >> 8) & 255, (wb >> 16) & 255, wt.c_str());
    for (const Drawn &d : drawn)
        printf("AUDITP %s %.2f edge=%02X%02X%02X bg=%02X%02X%02X %s %s\n", scene, d.m.ratio, d.m.edge & 255,
               (d.m.edge >> 8) & 255, (d.m.edge >> 16) & 255, d.m.bg & 255, (d.m.bg >> 8) & 255, (d.m.bg >> 16) & 255,
               SIDE_NAMES[d.side], d.what.c_str());
}

float px_scale() { return R.scale_opt > 0 ? R.scale_opt : winkit_dpi_scale() * 1.25f; }

void init_cb() {
    R.ctx = tk_setup(WINKIT_MAX_VERTICES, px_scale());
    tk_log_enable(R.ctx, R.audit);
}

void frame_cb() {
    if (R.cur >= R.todo.size()) {
        winkit_quit();
        return;
    }
    const float scale = px_scale();
    const int fw = winkit_width(), fh = winkit_height();
    const float w = (float)fw / scale, h = (float)fh / scale;
    tk_frame_begin(R.ctx, w, h, scale, (float)winkit_frame_seconds());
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
    winkit_pass_begin(fw, fh, COL_BG);
    tk_render(R.ctx, fw, fh);
    winkit_pass_end();
    R.frame++;
    if (verdict == SHOT_TAKE) {
        std::vector<uint8_t> px((size_t)fw * (size_t)fh * 4);
        std::string path = R.outdir + "/" + R.todo[R.cur]->name + ".png";
        if (winkit_read_pixels(px.data(), fw, fh) && stbi_write_png(path.c_str(), fw, fh, 4, px.data(), fw * 4)) {
            printf("SHOT %s %dx%d\n", R.todo[R.cur]->name, fw, fh);
            if (R.audit) audit(R.todo[R.cur]->name, w, h, Pixels{px.data(), fw, fh, scale});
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

void input_cb(const winkit_event *ev) {
    if (ev->type == WINKIT_EV_QUIT_REQUESTED && R.cur < R.todo.size() && R.todo[R.cur]->quit) {
        if (!R.todo[R.cur]->quit()) winkit_cancel_quit();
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
        } else if (strcmp(argv[i], "--audit") == 0) {
            R.audit = 1;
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
    winkit_desc d{};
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
    int rc = winkit_run(&d);
    return rc ? rc : R.status;
}
