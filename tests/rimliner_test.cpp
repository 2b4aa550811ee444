// Rimliner: the per-channel threshold through the real module.
#include <cmath>

#include "support.h"

namespace {

// Renders small images through the loaded module and compares the output pixels with values worked
// out by hand. The threshold cases go through two helpers: Row turns a pixel list into a one-row
// image, and Thresholded loads the module, applies settings over the default request and renders.
// The failure and cancel tests build their own request instead, because they must plant host
// faults before the render and then read the error or progress from its report. The last test
// compares deeper renders with the 8-bit one.
const char* kModule = "QF_Rimliner.AEX";

TEST(Rimliner, DeclaresItsParametersInOrder) {
    ts::LoadedModule m(kModule);
    // One more than the seven entries below, because After Effects counts the input layer as
    // parameter 0.
    EXPECT_EQ(m->num_params, 8);
    ts::ExpectDeclared(*m, {
                               {"Red Edge", PF_Param_FIX_SLIDER, 150, 0, 255, 0, 255},
                               {"Red Softness", PF_Param_FIX_SLIDER, 1, 0, 128, 0, 64},
                               {"Green Edge", PF_Param_FIX_SLIDER, 160, 0, 255, 0, 255},
                               {"Green Softness", PF_Param_FIX_SLIDER, 1, 0, 128, 0, 64},
                               {"Blue Edge", PF_Param_FIX_SLIDER, 170, 0, 255, 0, 255},
                               {"Blue Softness", PF_Param_FIX_SLIDER, 1, 0, 128, 0, 64},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
}

// One row of pixels; alpha is kept apart so that it shows passing through.
hz::Image Row(const std::vector<PF_Pixel>& pixels) {
    hz::Image image = hz::MakeImage(static_cast<int>(pixels.size()), 1);
    image.pixels = pixels;
    return image;
}

// Holds a parameter by its declared name and its value as text. Both are bare pointers, so the
// strings must outlive the call; literals do.
struct Setting {
    const char* name;
    const char* value;
};

hz::Image Thresholded(const hz::Image& input, const std::vector<Setting>& settings, hz::CallReport* report = nullptr) {
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    for (const Setting& s : settings) ts::Set(&request, *m, input, s.name, s.value);
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value. After a failed render the caller's pixel checks therefore still run.
    EXPECT_EQ(r.err, 0);
    if (report) *report = r;
    return out;
}

TEST(Rimliner, DefaultEdgesThresholdEachChannel) {
    // Edges 150, 160, 170, softness 1: a value at edge - 1 is trunc(255 x 0) = 0.
    hz::Image input = Row({{7, 149, 160, 200}, {90, 150, 159, 169}, {255, 0, 255, 170}});
    hz::Image out = Thresholded(input, {});
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{7, 0, 255, 255}));
    EXPECT_EQ(out.at(1, 0), (PF_Pixel{90, 255, 0, 0}));
    EXPECT_EQ(out.at(2, 0), (PF_Pixel{255, 0, 255, 255}));
}

TEST(Rimliner, SoftnessRampsBelowTheEdge) {
    // Red edge 150, softness 10: 255 x ((L - 150) / 10 + 1), cut toward zero.
    struct Case {
        // 140 is where the ramp reaches 0; 139 would give -25.5 and is held at 0. 145 gives 127.5,
        // cut to 127, and 255 would give 2932.5, held at 255.
        uint8_t red, expected;
    } cases[] = {{139, 0}, {140, 0}, {145, 127}, {149, 229}, {150, 255}, {255, 255}};
    std::vector<PF_Pixel> pixels;
    for (const Case& c : cases) pixels.push_back(PF_Pixel{200, c.red, 0, 0});
    hz::Image out = Thresholded(Row(pixels), {{"Red Softness", "10"}});
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out.at(static_cast<int>(i), 0).red, cases[i].expected) << int(cases[i].red);
}

TEST(Rimliner, SoftnessZeroIsAHardThresholdAndEdgesCutToWholeValues) {
    // Green edge 160.9 acts as 160.
    hz::Image input = Row({{1, 149, 159, 169}, {2, 150, 160, 170}});
    // With softness 0 the ramp formula would divide by zero, so a plain comparison is expected.
    // Green 160 in the second pixel shows the cut: against an uncut 160.9 it would fall below the
    // edge and give 0.
    hz::Image out = Thresholded(
        input, {{"Red Softness", "0"}, {"Green Softness", "0"}, {"Blue Softness", "0"}, {"Green Edge", "160.9"}});
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{1, 0, 0, 0}));
    EXPECT_EQ(out.at(1, 0), (PF_Pixel{2, 255, 255, 255}));
}

TEST(Rimliner, EdgeZeroMakesEveryValue255) {
    hz::Image input = Row({{3, 0, 0, 0}, {4, 1, 128, 255}});
    // Softness stays at 1, so even a channel at 0 gives 255 x ((0 - 0) / 1 + 1) = 255.
    hz::Image out = Thresholded(input, {{"Red Edge", "0"}, {"Green Edge", "0"}, {"Blue Edge", "0"}});
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{3, 255, 255, 255}));
    EXPECT_EQ(out.at(1, 0), (PF_Pixel{4, 255, 255, 255}));
}

TEST(Rimliner, Blend0ShowsTheInputAndBlend50AveragesColourOnly) {
    hz::Image input = ts::Pattern(6, 4);
    EXPECT_EQ(ts::DifferingPixels(Thresholded(input, {{"Blend", "0"}}), input), 0);
    // (9, 149, 160, 200) thresholds to (9, 0, 255, 255): trunc(149 / 2), trunc(415 / 2), trunc(455 / 2).
    hz::Image out = Thresholded(Row({{9, 149, 160, 200}}), {{"Blend", "50"}});
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{9, 74, 207, 227}));
}

TEST(Rimliner, RefusedWorldLeavesTheOutputOpaqueBlack) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(5, 3);
    hz::RenderRequest request = ts::Request(*m);
    // A refusal names the host call, which occurrence of it fails, and the error it returns.
    request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    for (const PF_Pixel& p : out.pixels) EXPECT_EQ(p, (PF_Pixel{255, 0, 0, 0}));
}

TEST(Rimliner, FailedCopyStillSendsTheClearedWorldOutAndReturnsTheError) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(5, 3);
    hz::RenderRequest request = ts::Request(*m);
    request.faults.refusals = {{"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    // At 50 the input shows through the cleared world, so the check below can tell that the mix
    // still ran after the failed copy.
    ts::Set(&request, *m, input, "Blend", "50");
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(r.progress.empty());
    // The cleared world reaches the output; the mix keeps the input's alpha.
    const PF_Pixel in = input.at(2, 1), got = out.at(2, 1);
    // Halving a uint8_t yields an int, and braces reject the narrowing without the casts.
    EXPECT_EQ(got, (PF_Pixel{in.alpha, uint8_t(in.red / 2), uint8_t(in.green / 2), uint8_t(in.blue / 2)}));
}

TEST(Rimliner, CancelLeavesLaterRowsAsTheInput) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(5, 3);
    hz::RenderRequest request = ts::Request(*m);
    request.faults.cancel_at_progress = 1;
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    ASSERT_EQ(r.progress.calls, 1);
    // Progress 1 of 3 comes after row 0 is finished, so cancelling there leaves row 0 thresholded
    // and rows 1 and 2 untouched.
    EXPECT_EQ(r.progress.first.current, 1);
    EXPECT_EQ(r.progress.first.total, 3);
    for (int x = 0; x < 5; ++x) {
        const PF_Pixel& p = out.at(x, 0);
        // At softness 1 whole values have no step between 0 and 255, so either one proves the row
        // was thresholded.
        for (uint8_t c : {p.red, p.green, p.blue}) EXPECT_TRUE(c == 0 || c == 255) << x;
        EXPECT_EQ(out.at(x, 1), input.at(x, 1));
        EXPECT_EQ(out.at(x, 2), input.at(x, 2));
    }
}

// At 16 bits and in float the edges stay at their 8-bit levels: hard and
// soft thresholds, edges at the ends of the range and a mix agree with the
// 8-bit render.
TEST(Rimliner, DeepRendersAgreeWithTheEightBitOnes) {
    // The third set starts green's ramp below zero: edge 60 with softness 128 turns 0 into
    // trunc(255 x 0.53125) = 135.
    const std::vector<ts::Settings> settings = {
        {},
        {{"Red Softness", "0"}, {"Green Softness", "0"}, {"Blue Softness", "0"}},
        {{"Red Softness", "40"}, {"Green Edge", "60"}, {"Green Softness", "128"}, {"Blue Softness", "7"}},
        {{"Red Edge", "0"}, {"Green Edge", "255"}, {"Blend", "50"}},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings);
}

}  // namespace
