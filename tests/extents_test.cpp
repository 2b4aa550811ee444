// Extent hints that disagree with the worlds: in_data's and the output's,
// larger than, smaller than and offset from the worlds, at both qualities and
// Blend 100 and 60. Every effect keeps its reads and writes inside the worlds
// (the sanitizer build checks every byte) and ends without error or leak.
#include "support.h"

namespace {

struct ExtentCase {
    const char* name;
    bool set_in, set_out;
    int left, top, right, bottom;  // of the hint, on a 12 x 9 layer
};

const ExtentCase kExtents[] = {
    {"in_larger", true, false, 0, 0, 20, 15},    {"out_larger", false, true, 0, 0, 20, 15},
    {"both_larger", true, true, 0, 0, 20, 15},   {"in_smaller", true, false, 0, 0, 6, 4},
    {"out_smaller", false, true, 0, 0, 6, 4},    {"both_smaller", true, true, 0, 0, 6, 4},
    {"in_offset", true, false, 4, 3, 16, 12},    {"out_offset", false, true, 4, 3, 16, 12},
    {"both_offset", true, true, 4, 3, 16, 12},   {"in_inside", true, false, 2, 2, 8, 6},
    {"out_inside", false, true, 2, 2, 8, 6},     {"in_negative", true, false, -5, -4, 7, 5},
    {"out_negative", false, true, -5, -4, 7, 5},
};

class ExtentHints : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtentHints, KeepEveryEffectInsideTheWorlds) {
    ts::LoadedModule m(GetParam());
    hz::Image layer = ts::Pattern(12, 9);
    for (const ExtentCase& c : kExtents) {
        for (bool high : {true, false}) {
            for (const char* blend : {"100", "60"}) {
                hz::RenderRequest request = ts::Request(*m);
                request.frame = 6;
                request.high_quality = high;
                ts::Set(&request, *m, layer, "Blend", blend);
                PF_Rect hint;
                hint.left = static_cast<int16_t>(c.left);
                hint.top = static_cast<int16_t>(c.top);
                hint.right = static_cast<int16_t>(c.right);
                hint.bottom = static_cast<int16_t>(c.bottom);
                request.set_in_extent = c.set_in;
                request.in_extent = hint;
                request.set_out_extent = c.set_out;
                request.out_extent = hint;
                hz::Image out;
                hz::CallReport r = ts::Render(*m, layer, request, &out);
                // Some effects refuse a hint they cannot draw in; none may fail otherwise.
                EXPECT_TRUE(r.err == PF_Err_NONE || r.err == PF_Err_BAD_CALLBACK_PARAM)
                    << GetParam() << " " << c.name << (high ? " high" : " low") << " blend " << blend << ": " << r.err;
                EXPECT_EQ(out.width, layer.width);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, ExtentHints, ::testing::ValuesIn(ts::EveryModuleFile()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(3, name.size() - 7);
                         });

}  // namespace
