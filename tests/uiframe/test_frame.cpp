// The frame at the draw-list level: bands, tabs, the input lock, the balance chip.
#include "tests/uiframe/frame_fakes.h"
#include "ui/strings.h"
#include "ui/theme.h"

using namespace uif;

namespace {

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
    }
};

int g_view_calls = 0;
tk_rect g_view_area{};
void counting_view(tk_ctx *, tk_rect a) {
    g_view_calls++;
    g_view_area = a;
}

}  // namespace

TEST_F(Frame, BandsAndTitle) {
    ui_view_set(VIEW_DISCOVER, counting_view);
    g_view_calls = 0;
    frame(560, 704);
    EXPECT_EQ(g_view_calls, 1);
    EXPECT_FLOAT_EQ(g_view_area.y, 82);
    EXPECT_FLOAT_EQ(g_view_area.h, 704 - 106);
    EXPECT_FLOAT_EQ(g_view_area.w, 560);
    ASSERT_NE(find_text("VexoNet"), nullptr);
    EXPECT_EQ(find_text("VexoNet")->slot, 2);
    EXPECT_EQ(find_text(ui_str(66)), nullptr);  // demo label only in demo
    M.demo = 1;
    frame();
    ASSERT_NE(find_text(ui_str(66)), nullptr);
}
