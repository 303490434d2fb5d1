// Compiled by the Seams.* tests with one PROBE value each: 0 must compile, every other value
// must be refused by seam_merge's checks with the message the test looks for.
#include "ground/seams.h"

struct table {
    int (*a)();
    void (*b)(int);
    int (*c)();
};

void install(table &dst, const table *src) {
#if PROBE == 0
    seam_merge<&table::a, &table::b, &table::c>(dst, src);
#elif PROBE == 1  // c left out, a named twice: the count alone matches
    seam_merge<&table::a, &table::b, &table::a>(dst, src);
#elif PROBE == 2  // c left out
    seam_merge<&table::a, &table::b>(dst, src);
#endif
}
