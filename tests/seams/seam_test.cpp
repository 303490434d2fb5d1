// seam_merge: a table handed in replaces the defaults only where it sets an entry.
#include <gtest/gtest.h>

#include "ground/seams.h"

namespace {

// Installs a three-entry function table through seam_merge and calls the entries, whose distinct
// return values show whether a default or an override ended up in each slot.
struct table {
    int (*a)();
    int (*b)();
    int (*c)();
};
int one() { return 1; }
int two() { return 2; }
int three() { return 3; }
int nine() { return 9; }

void install(table &dst, const table *src) {
    // All defaults are written again on each call, so an override from an earlier install does not
    // carry over.
    dst = {.a = one, .b = two, .c = three};
    seam_merge<&table::a, &table::b, &table::c>(dst, src);
}

TEST(Seams, NullKeepsTheDefault) {
    table t{};
    install(t, nullptr);
    EXPECT_EQ(t.a(), 1);
    EXPECT_EQ(t.b(), 2);
    EXPECT_EQ(t.c(), 3);
    const table part = {.a = nullptr, .b = nine, .c = nullptr};
    install(t, &part);
    EXPECT_EQ(t.a(), 1);
    EXPECT_EQ(t.b(), 9);
    EXPECT_EQ(t.c(), 3);
    const table all = {.a = nine, .b = nine, .c = nine};
    install(t, &all);
    EXPECT_EQ(t.a() + t.b() + t.c(), 27);
}

}  // namespace
