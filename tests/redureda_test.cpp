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
    request.in_extent = hz::MakeRect(2, 1, 10, 7);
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

namespace {

// One flake of size 1 on a 12 x 14 grey layer. Seeded with 0, the generator
// gives 38, 7719, 21238, 2437, 8855, 11797, 8365: x = 38 % 24 + 7719 % 3 - 12
// = 2, y = 21238 % 28 + 2437 % 3 - 14 = 1 (drawn at pixel 4, 2); the size is 1
// (no draw), its lilt 8855 % 1 = 0, speed (11797 % 20 / 20 + 1) x 20 / 300 =
// 0.12333334, age 8365 % 200. Each step adds the wind / 10 = 0.2 to x and the
// speed to y: after 10 steps x = 4.0000005 and y = 2.2333336, pixel (8, 4).
struct OneFlake : ts::Rig {
    OneFlake(const char* opacity, bool brighten) : Rig(kModule, ts::Solid(12, 14, PF_Pixel{200, 100, 100, 100})) {
        set("Number of Flakes", "0.1");
        set("Minimum Size", "1");
        set("Maximum Size", "1");
        set("Opacity", opacity);
        set("Brighten or Solid", brighten ? "on" : "off");
    }
    // The pixels the render changed, as (x, y) -> pixel.
    std::vector<std::pair<std::pair<int, int>, PF_Pixel>> changed(const hz::Image& out) const {
        std::vector<std::pair<std::pair<int, int>, PF_Pixel>> found;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                if (!ts::SamePixel(out.at(x, y), input.at(x, y))) found.push_back({{x, y}, out.at(x, y)});
        return found;
    }
};

using Changed = std::vector<std::pair<std::pair<int, int>, PF_Pixel>>;

TEST(Redureda, OneFlakeIsDrawnWhereSeedingPutsIt) {
    // Brighten at opacity 50: 100 + 127.5 cut to 227. Solid: 100 x 0.5 + 127.5 cut to 177.
    for (bool brighten : {true, false}) {
        OneFlake f("50", brighten);
        hz::Image out;
        hz::CallReport r = ts::Render(*f.m, f.input, f.request, &out);
        ASSERT_EQ(r.err, 0);
        uint8_t v = brighten ? 227 : 177;
        EXPECT_EQ(f.changed(out), (Changed{{{4, 2}, PF_Pixel{200, v, v, v}}})) << brighten;
        ASSERT_EQ(r.progress.calls, 1);
        EXPECT_EQ(r.progress.first.current, 0);
        EXPECT_EQ(r.progress.first.total, 1);
    }
}

TEST(Redureda, StepsReplayTheFallAndTheDrift) {
    OneFlake f("100", true);
    f.request.frame = 10;
    std::vector<hz::ProgressCall> calls;
    ts::RecordProgress(&f.request, &calls);
    hz::Image out;
    hz::CallReport r = ts::Render(*f.m, f.input, f.request, &out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(f.changed(out), (Changed{{{8, 4}, PF_Pixel{200, 255, 255, 255}}}));
    // Ten steps report i of S + N, then the flake 0 of N.
    ASSERT_EQ(r.progress.calls, 11);
    ASSERT_EQ(calls.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(calls[i].current, i);
        EXPECT_EQ(calls[i].total, 11);
    }
    EXPECT_EQ(calls[10].total, 1);
    EXPECT_EQ(r.progress.last.total, 1);
    EXPECT_EQ(r.progress.max_total, 11);
    EXPECT_EQ(r.calls["checkout_param"], 70) << "seven settings sampled at every step";
    EXPECT_EQ(r.calls["checkin_param"], 70);
}

TEST(Redureda, Blend50MixesColourAndKeepsTheInputAlpha) {
    OneFlake f("50", true);
    ts::Set(&f.request, *f.m, f.input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*f.m, f.input, f.request, &out).err, 0);
    // trunc(100 x 0.5 + 227 x 0.5) = 163; the other pixels stay 100.
    EXPECT_EQ(f.changed(out), (Changed{{{4, 2}, PF_Pixel{200, 163, 163, 163}}}));
}

TEST(Redureda, SampledSettingsDriveTheStepsAndAFailedCheckoutKeepsTheRunningValue) {
    OneFlake f("100", true);
    f.request.frame = 10;
    // The wind rises from 0 at step 0 by 0.2 a step: x gains 0.02 x i at step
    // i, 0.9 in all (x 2.9, pixel 5), while the fall is as before.
    hz::RenderRequest still = f.request;
    ts::Key(&still, *f.m, f.input, "Wind Amount", 0, "0");
    ts::Key(&still, *f.m, f.input, "Wind Amount", 10, "2");
    hz::Image out;
    ASSERT_EQ(ts::Render(*f.m, f.input, still, &out).err, 0);
    EXPECT_EQ(f.changed(out), (Changed{{{5, 4}, PF_Pixel{200, 255, 255, 255}}}));
    // With every checkout failing, the render-time values run throughout.
    still.faults.fail_checkout = true;
    hz::Image plain, failed;
    ASSERT_EQ(ts::Render(*f.m, f.input, f.request, &plain).err, 0);
    ASSERT_EQ(ts::Render(*f.m, f.input, still, &failed).err, 0);
    EXPECT_EQ(ts::DifferingPixels(plain, failed), 0);
}

TEST(Redureda, CancelWhileSteppingStopsAtOnceWithoutMixing) {
    OneFlake f("100", true);
    f.request.frame = 10;
    ts::Set(&f.request, *f.m, f.input, "Blend", "50");
    f.request.faults.cancel_at_progress = 4;
    hz::Image out;
    hz::CallReport r = ts::Render(*f.m, f.input, f.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 4);
    EXPECT_EQ(ts::DifferingPixels(out, f.input), 0) << "the output holds the plain copy";
}

TEST(Redureda, CancelWhileDrawingStillMixes) {
    OneFlake f("100", true);
    ts::Set(&f.request, *f.m, f.input, "Number of Flakes", "0.2");  // two flakes
    ts::Set(&f.request, *f.m, f.input, "Blend", "50");
    f.request.faults.cancel_at_progress = 1;
    hz::Image out;
    hz::CallReport r = ts::Render(*f.m, f.input, f.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 1) << "the second flake is not drawn";
    // The first flake, mixed: trunc(100 x 0.5 + 255 x 0.5) = 177.
    EXPECT_EQ(f.changed(out), (Changed{{{4, 2}, PF_Pixel{200, 177, 177, 177}}}));
}

TEST(Redureda, FailedCopyIsReturnedAndNothingIsDrawn) {
    OneFlake f("100", true);
    f.request.faults.refusals = {{"copy", 1, PF_Err_OUT_OF_MEMORY}};
    hz::Image out;
    hz::CallReport r = ts::Render(*f.m, f.input, f.request, &out);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_TRUE(r.progress.empty());
    for (const PF_Pixel& p : out.pixels) EXPECT_EQ(p, ts::kClear);
}

TEST(Redureda, EmptyExtentAndZeroTimeStepRenderNothingAndEnd) {
    OneFlake f("100", true);
    hz::RenderRequest empty = f.request;
    empty.frame = 5;
    empty.set_out_extent = true;
    empty.out_extent = hz::MakeRect(0, 0, 0, 0);
    ts::ExpectNothingRendered(*f.m, f.input, empty);
    hz::Image out = ts::RenderWithZeroTimeStep(*f.m, f.input, f.request, 10);
    EXPECT_EQ(f.changed(out), (Changed{{{4, 2}, PF_Pixel{200, 255, 255, 255}}}));
}

TEST(Redureda, AnExtentBeyondTheWorldKeepsToTheWorld) {
    // A 40 x 40 extent over a 10 x 10 world: the one flake of size 1 is seeded
    // at x = 38 % 80 + 7719 % 3 - 40 = -2, y = 21238 % 80 + 2437 % 3 - 40 = -1,
    // off the picture, and the Blend 50 mix of equal pictures gives the input.
    OneFlake f("100", true);
    hz::Image input = ts::Pattern(10, 10);
    ts::Set(&f.request, *f.m, input, "Blend", "50");
    f.request.set_out_extent = true;
    f.request.out_extent = hz::MakeRect(0, 0, 40, 40);
    hz::Image out;
    ASSERT_EQ(ts::Render(*f.m, input, f.request, &out).err, 0);
    EXPECT_EQ(ts::DifferingPixels(out, input), 0);
}

TEST(Redureda, AFrameDependsOnlyOnItsTime) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(64, 48);
    hz::RenderRequest request = ts::Request(*m);
    ts::Key(&request, *m, input, "Wind Amount", 0, "-20");
    ts::Key(&request, *m, input, "Wind Amount", 40, "20");
    hz::Image first40 = ts::ExpectFrameDependsOnlyOnItsTime(*m, input, request);
    EXPECT_GT(ts::DifferingPixels(first40, input), 0) << "snow was drawn";
}

TEST(Redureda, EqualSizesDrawOneNumberFewerPerFlake) {
    // Sizes 5 to 5 and 5 to 6 both give size 5, but the second draws a number for it.
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(40, 40);
    hz::RenderRequest equal = ts::Request(*m);
    ts::Set(&equal, *m, input, "Minimum Size", "5");
    ts::Set(&equal, *m, input, "Maximum Size", "5");
    hz::RenderRequest spread = equal;
    ts::Set(&spread, *m, input, "Maximum Size", "6");
    hz::RenderRequest below = equal;
    ts::Set(&below, *m, input, "Maximum Size", "2");  // raised to 6 at render time
    hz::Image a, b, c;
    ASSERT_EQ(ts::Render(*m, input, equal, &a).err, 0);
    ASSERT_EQ(ts::Render(*m, input, spread, &b).err, 0);
    ASSERT_EQ(ts::Render(*m, input, below, &c).err, 0);
    EXPECT_GT(ts::DifferingPixels(a, b), 0);
    EXPECT_EQ(ts::DifferingPixels(b, c), 0);
}

}  // namespace

namespace {

// At 16 bits and in float the snow is the 8-bit snow within a level once
// converted back, at a few frame times, brightening and solid.
TEST(Redureda, DeepRendersAgreeWithTheEightBitOnes) {
    const char* frame = ts::kFrameSetting;
    const ts::Settings brighten_blended = {
        {frame, "25"}, {"Number of Flakes", "3"}, {"Brighten or Solid", "on"}, {"Opacity", "100"}, {"Blend", "60"}};
    const std::vector<ts::Settings> settings = {
        {},
        {{frame, "12"}},
        {{frame, "40"}, {"Number of Flakes", "20"}, {"Opacity", "80"}},
        {{frame, "12"}, {"Brighten or Solid", "on"}, {"Flake Color", "250,120,30"}},
        {{frame, "25"}, {"Brighten or Solid", "on"}, {"Opacity", "100"}},
        brighten_blended,
    };
    std::vector<ts::LooseSetting> looser;
    // In float the flakes' light stays above 1 where the 8-bit snow is held
    // at 255, and Blend then mixes that brighter light with the layer.
    for (const char* quality : {"low", "high"})
        looser.push_back({ts::DepthSettingName(kModule, quality, "float", brighten_blended), 0.93});
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float the flakes' light is kept above 1, and a picture above 1 under
// brightening flakes stays above it and grows brighter.
TEST(Redureda, FloatKeepsTheFlakesLightAboveOne) {
    ts::LoadedModule m(kModule);
    hz::DeepImage input = hz::ToDepth(ts::Solid(32, 24, PF_Pixel{255, 230, 230, 230}), PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(input.bytes.data());
    const size_t count = input.bytes.size() / sizeof(PF_PixelFloat);
    for (size_t i = 0; i < count; ++i) pixels[i].red = 3.0f;  // a highlight all over
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, hz::MakeImage(32, 24), "Brighten or Solid", "on");
    ts::Set(&request, *m, hz::MakeImage(32, 24), "Opacity", "100");
    request.frame = 5;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, input, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t green_above = 0, red_brighter = 0, red_below = 0;
    for (size_t i = 0; i < count; ++i) {
        green_above += rendered[i].green > 1.0f;
        red_brighter += rendered[i].red > 3.0f;
        red_below += rendered[i].red < 3.0f;
    }
    EXPECT_GT(green_above, 0u);
    EXPECT_GT(red_brighter, 0u);
    EXPECT_EQ(red_below, 0u);
}

// A 16-bit ramp under brightening flakes keeps its steps: the flakes add
// whole levels, and the picture between them stays as fine as it came.
TEST(Redureda, SixteenBitPicturesKeepTheirStepsUnderBrighteningFlakes) {
    ts::LoadedModule m(kModule);
    const hz::DeepImage ramp = ts::SixteenBitRamp(96, 64);
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high" : "low");
        hz::RenderRequest request = ts::Request(*m);
        request.high_quality = high;
        request.frame = 10;
        ts::Set(&request, *m, hz::MakeImage(96, 64), "Brighten or Solid", "on");
        ts::Set(&request, *m, hz::MakeImage(96, 64), "Number of Flakes", "5");  // few enough to leave white aside
        hz::DeepImage out;
        ASSERT_EQ(ts::RenderSmart(*m, ramp, request, &out).err, 0);
        EXPECT_NE(out.bytes, ramp.bytes);  // the effect drew something
        EXPECT_LT(ts::ShareOnEightBitLevels(out).on_eight_bits, 0.05);
    }
}

}  // namespace
