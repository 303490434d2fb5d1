// libFuzzer target for the icon decoders (built by run_fuzz.sh where clang is present).
#include <cstdint>
#include <cstdlib>

#include "ui/favicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int w = 0, h = 0;
    uint8_t *px = decode_rgba_at(data, size, &w, &h, 0);
    if (px) {
        if (w < 1 || w > 512 || h < 1 || h > 512) abort();
        free(px);
    }
    return 0;
}
