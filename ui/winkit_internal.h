// Between the two halves of the window kit (toolkit and window); nothing outside the kit uses it.
#pragma once
#include <cstdint>

struct ImDrawData;

void winkit_gl_toolkit_init();
void winkit_gl_set_max_vertices(int n);  // <= 0 or above WINKIT_MAX_VERTICES: WINKIT_MAX_VERTICES
void winkit_gl_toolkit_shutdown();
void winkit_gl_toolkit_new_frame();
void winkit_gl_toolkit_render(ImDrawData *dd, int fb_w, int fb_h);

// One glyph of a font file at px pixels: its box relative to the baseline and its advance.
int winkit_ttf_glyph(const uint8_t *ttf, float px, uint32_t cp, int *x0, int *y0, int *x1, int *y1, float *adv);
void winkit_ttf_raster(const uint8_t *ttf, float px, uint32_t cp, uint8_t *out, int w, int h, int stride);
