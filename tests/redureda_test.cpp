// Redureda: the replayed snow simulation through the real module.
#include "support.h"

namespace {

const char* kModule = "QF_Redureda.AEX";

TEST(Redureda, Blend0CopiesTheInputAndLeavesTheRestTransparent) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(12, 9);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, input, "Blend", "0");
    request.set_in_extent = true;
    request.in_extent = PF_Rect{1, 2, 7, 10};
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    ASSERT_EQ(r.err, 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            bool inside = y >= 1 && y < 7 && x >= 2 && x < 10;
            EXPECT_EQ(out.at(x, y), inside ? input.at(x, y) : ts::kClear) << x << "," << y;
        }
}

}  // namespace
