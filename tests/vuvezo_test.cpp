// Vuvezo: the replayed drifting nodules, through the real module.
#include "support.h"

namespace {

const char* kModule = "QF_Zaredo.AEX";

TEST(Vuvezo, DeclaresItsParameterTable) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->effect_name, "QF Vuvezo");
    EXPECT_EQ(m->num_params, 14);
    ts::ExpectDeclared(*m, {
                               {"Include Source", PF_Param_CHECKBOX},
                               {"Number of Nodules", PF_Param_FIX_SLIDER, 100, 0, 5000, 0, 500},
                               {"Seed Value", PF_Param_FIX_SLIDER, 30, 0, 32000, 0, 32000},
                               {"Min Size", PF_Param_FIX_SLIDER, 80, 0, 500, 0, 100},
                               {"Max Size", PF_Param_FIX_SLIDER, 150, 0, 500, 0, 100},
                               {"Min Brightness", PF_Param_FIX_SLIDER, 60, 0, 100, 0, 100},
                               {"Max Brightness", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                               {"Min Speed Hor.", PF_Param_FIX_SLIDER, 10, -100, 100, -50, 50},
                               {"Max Speed Hor.", PF_Param_FIX_SLIDER, -10, -100, 100, -50, 50},
                               {"Min Speed Vert.", PF_Param_FIX_SLIDER, -10, -100, 100, -50, 50},
                               {"Max Speed Vert.", PF_Param_FIX_SLIDER, 10, -100, 100, -50, 50},
                               {"Tint Color", PF_Param_COLOR},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
    EXPECT_EQ(m->params[0].def.u.bd.dephault, 0);
    EXPECT_EQ(m->params[0].checkbox_label, "Yes");
    EXPECT_EQ(m->params[11].def.u.cd.dephault, (PF_Pixel{0, 127, 127, 255}));
}

using Changed = std::vector<std::pair<std::pair<int, int>, PF_Pixel>>;

// One nodule of size 2 and brightness 100 over an 8 x 6 layer, untinted,
// over the layer. Seed 756 gives 2507, 7050, ...: x = 2507 % 4000 / 4000 x 16
// - 8 = 2.028, y = 3050 / 4000 x 12 - 6 = 3.15. Its square starts at
// (trunc(1.028), trunc(2.15)) = (1, 2); the cone brush is sampled at rows and
// columns 0 and 128: 0 at (0, 0) and (0, 128), 1 at row 0, column 128, and
// 253 at (128, 128).
struct OneNodule : ts::Rig {
    explicit OneNodule(const char* horizontal_speed = "0") : Rig(kModule, ts::Solid(8, 6, PF_Pixel{200, 100, 50, 10})) {
        set("Include Source", "on");
        set("Number of Nodules", "1");
        set("Seed Value", "756");
        for (const char* size : {"Min Size", "Max Size"}) set(size, "2");
        for (const char* b : {"Min Brightness", "Max Brightness"}) set(b, "100");
        for (const char* speed : {"Min Speed Hor.", "Max Speed Hor."}) set(speed, horizontal_speed);
        for (const char* speed : {"Min Speed Vert.", "Max Speed Vert."}) set(speed, "0");
        set("Tint Color", "255,255,255");
    }
    Changed changed(const hz::Image& out, PF_Pixel base) const {
        Changed found;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                if (!ts::SamePixel(out.at(x, y), base)) found.push_back({{x, y}, out.at(x, y)});
        return found;
    }
};

TEST(Vuvezo, ANoduleIsStampedInDifferenceMode) {
    struct Case {
        bool include_source;
        PF_Pixel base;
        Changed expected;
    } cases[] = {
        // Over the layer: |1 - channel| and |253 - channel|.
        {true,
         PF_Pixel{200, 100, 50, 10},
         {{{2, 2}, PF_Pixel{200, 99, 49, 9}}, {{2, 3}, PF_Pixel{200, 153, 203, 243}}}},
        // Over transparent black; the alpha is the input's after the tint.
        {false, PF_Pixel{200, 0, 0, 0}, {{{2, 2}, PF_Pixel{200, 1, 1, 1}}, {{2, 3}, PF_Pixel{200, 253, 253, 253}}}},
    };
    for (const Case& c : cases) {
        OneNodule n;
        ts::Set(&n.request, *n.m, n.input, "Include Source", c.include_source ? "on" : "off");
        hz::Image out;
        hz::CallReport r = ts::Render(*n.m, n.input, n.request, &out);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(n.changed(out, c.base), c.expected) << c.include_source;
        ASSERT_EQ(r.progress.calls, 1);
        EXPECT_EQ(r.progress.first.current, 0);
        EXPECT_EQ(r.progress.first.total, 1);
    }
}

TEST(Vuvezo, ANoduleThatLeavesComesBackFromTheOtherEdge) {
    // At one pixel a step to the right the nodule is more than its size past
    // the right edge after 8 steps (x 10.028). It is drawn again from 2082,
    // 14721, ...: y = 10721 / 4000 x 12 - 6 = 2.163, and, moving right, put
    // at the left edge, x = 0 - 2. Three steps later x = 1: its square starts
    // at (0, 1).
    OneNodule n("1");
    n.request.frame = 11;
    std::vector<hz::ProgressCall> calls;
    ts::RecordProgress(&n.request, &calls);
    hz::Image out;
    hz::CallReport r = ts::Render(*n.m, n.input, n.request, &out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(n.changed(out, n.input.at(0, 0)),
              (Changed{{{1, 1}, PF_Pixel{200, 99, 49, 9}}, {{1, 2}, PF_Pixel{200, 153, 203, 243}}}));
    ASSERT_EQ(r.progress.calls, 12);
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[10].total, 12);
    EXPECT_EQ(calls[11].current, 11);
    EXPECT_EQ(r.progress.last.current, 11);
    EXPECT_EQ(r.calls["checkout_param"], 88) << "the eight ranges at every step";
}

TEST(Vuvezo, TintAndBlend) {
    // No nodule: the default tint (127, 127, 255) scales the colour,
    // trunc(100 x 127 / 255) = 49, trunc(50 x 127 / 255) = 24, 10 stays.
    OneNodule n;
    ts::Set(&n.request, *n.m, n.input, "Number of Nodules", "0");
    ts::Set(&n.request, *n.m, n.input, "Tint Color", "127,127,255");
    hz::Image out;
    ASSERT_EQ(ts::Render(*n.m, n.input, n.request, &out).err, 0);
    EXPECT_TRUE(n.changed(out, PF_Pixel{200, 49, 24, 10}).empty());
    // Blend 50 mixes every channel: trunc((49 + 100) / 2) = 74, 37, 10.
    ts::Set(&n.request, *n.m, n.input, "Blend", "50");
    ASSERT_EQ(ts::Render(*n.m, n.input, n.request, &out).err, 0);
    EXPECT_TRUE(n.changed(out, PF_Pixel{200, 74, 37, 10}).empty());
    // Blend 0: the plain copy, no brush.
    ts::Set(&n.request, *n.m, n.input, "Blend", "0");
    ts::Set(&n.request, *n.m, n.input, "Include Source", "off");
    ts::ExpectCopyWithoutAWorld(*n.m, n.input, n.request);
}

TEST(Vuvezo, FailedBrushAndFailedCopy) {
    OneNodule n;
    n.request.frame = 2;
    n.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    hz::Image out;
    hz::CallReport r = ts::Render(*n.m, n.input, n.request, &out);
    EXPECT_EQ(r.err, -1);
    EXPECT_EQ(ts::DifferingPixels(out, n.input), 0) << "the copy, untinted";

    // The copy fails: no nodule, no tint; the finish mixes what there is.
    n.request.faults.refusals = {{"copy", 1, PF_Err_OUT_OF_MEMORY}};
    r = ts::Render(*n.m, n.input, n.request, &out);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(r.worlds_created, 0);
}

TEST(Vuvezo, CancelWhileSteppingAndWhileDrawing) {
    // Stepping: nothing is drawn or tinted.
    OneNodule n;
    ts::Set(&n.request, *n.m, n.input, "Tint Color", "0,0,0");
    n.request.frame = 5;
    n.request.faults.cancel_at_progress = 3;
    hz::Image out;
    hz::CallReport r = ts::Render(*n.m, n.input, n.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 3);
    EXPECT_EQ(ts::DifferingPixels(out, n.input), 0);
    EXPECT_EQ(r.worlds_created, 0);

    // Drawing: the first of two nodules is drawn, the tint still runs.
    OneNodule two;
    ts::Set(&two.request, *two.m, two.input, "Number of Nodules", "2");
    two.request.faults.cancel_at_progress = 1;
    r = ts::Render(*two.m, two.input, two.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 1);
    EXPECT_EQ(two.changed(out, two.input.at(0, 0)),
              (Changed{{{2, 2}, PF_Pixel{200, 99, 49, 9}}, {{2, 3}, PF_Pixel{200, 153, 203, 243}}}));
}

TEST(Vuvezo, EmptyExtentAndZeroTimeStepDrawNoNodule) {
    OneNodule n;
    hz::RenderRequest empty = n.request;
    empty.set_in_extent = true;
    empty.in_extent = hz::MakeRect(0, 0, 0, 0);
    ts::ExpectNothingRendered(*n.m, n.input, empty);

    hz::RenderRequest no_step = n.request;
    ts::Set(&no_step, *n.m, n.input, "Tint Color", "127,127,255");
    hz::Image out = ts::RenderWithZeroTimeStep(*n.m, n.input, no_step, 3);
    EXPECT_TRUE(n.changed(out, PF_Pixel{200, 49, 24, 10}).empty()) << "tinted, no nodule";
}

TEST(Vuvezo, HalfResolutionHalvesSizesAndAFrameDependsOnlyOnItsTime) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(64, 48);
    hz::RenderRequest request = ts::Request(*m);
    ts::Key(&request, *m, input, "Max Speed Hor.", 0, "-10");
    ts::Key(&request, *m, input, "Max Speed Hor.", 60, "30");
    ts::Key(&request, *m, input, "Min Speed Vert.", 0, "-10");
    ts::Key(&request, *m, input, "Min Speed Vert.", 60, "20");
    hz::Image first40 = ts::ExpectFrameDependsOnlyOnItsTime(*m, input, request);
    hz::Image half;
    request.frame = 40;
    request.downsample_y = PF_RationalScale{1, 2};
    ASSERT_EQ(ts::Render(*m, input, request, &half).err, 0);
    EXPECT_GT(ts::DifferingPixels(first40, half), 0);
}

}  // namespace

namespace {

// At 16 bits and in float the nodules are the 8-bit ones within a level
// once converted back, over black and over the layer, at a few frame times.
TEST(Vuvezo, DeepRendersAgreeWithTheEightBitOnes) {
    const char* frame = ts::kFrameSetting;
    const ts::Settings tinted_over_layer = {
        {frame, "20"}, {"Include Source", "on"}, {"Tint Color", "255,200,90"}, {"Blend", "70"}};
    const std::vector<ts::Settings> settings = {
        {},
        {{frame, "15"}},
        {{frame, "8"}, {"Include Source", "on"}},
        tinted_over_layer,
        {{frame, "5"}, {"Number of Nodules", "400"}, {"Min Size", "20"}, {"Max Size", "60"}},
    };
    // Over the layer, the 8-bit render cuts the tinted pixel to a whole level
    // and then its mix with the layer again: two cuts, which fall more than a
    // level short of the depth's value on a few pixels in a hundred.
    std::vector<ts::LooseSetting> looser;
    for (const char* quality : {"low", "high"})
        for (const char* depth : {"16", "float"})
            looser.push_back({ts::DepthSettingName(kModule, quality, depth, tinted_over_layer), 0.97});
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float a highlight above 1 under a nodule's difference stays above 1:
// 4 less the cone's value, and 4 where the cone is 0 or does not reach.
TEST(Vuvezo, FloatKeepsHighlightsUnderTheNodules) {
    OneNodule f;
    hz::DeepImage input = hz::ToDepth(f.input, PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(input.bytes.data());
    const size_t count = input.bytes.size() / sizeof(PF_PixelFloat);
    for (size_t i = 0; i < count; ++i) pixels[i].blue = 4.0f;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*f.m, input, f.request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t changed = 0, kept = 0;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_GE(rendered[i].blue, 3.0f);
        changed += rendered[i].blue < 4.0f;
        kept += rendered[i].blue == 4.0f;
    }
    EXPECT_GT(changed, 0u);
    EXPECT_GT(kept, 0u);
}

// A 16-bit ramp under the nodules keeps its steps: the cone's whole levels
// and the tint leave the picture's finer part where it was.
TEST(Vuvezo, SixteenBitPicturesKeepTheirSteps) {
    ts::LoadedModule m(kModule);
    const hz::DeepImage ramp = ts::SixteenBitRamp(96, 64);
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high" : "low");
        hz::RenderRequest request = ts::Request(*m);
        request.high_quality = high;
        request.frame = 5;
        ts::Set(&request, *m, hz::MakeImage(96, 64), "Include Source", "on");
        ts::Set(&request, *m, hz::MakeImage(96, 64), "Tint Color", "255,230,200");
        hz::DeepImage out;
        ASSERT_EQ(ts::RenderSmart(*m, ramp, request, &out).err, 0);
        EXPECT_NE(out.bytes, ramp.bytes);  // the effect drew something
        EXPECT_LT(ts::ShareOnEightBitLevels(out).on_eight_bits, 0.05);
    }
}

}  // namespace
