// Astrovel: the replayed star field, through the real module.
#include "support.h"

namespace {

const char* kModule = "QF_Astrovel.AEX";

TEST(Astrovel, DeclaresItsParameterTable) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 16);
    ts::ExpectDeclared(*m, {
                               {"Star Shape", PF_Param_POPUP},
                               {"Number of Stars", PF_Param_FIX_SLIDER, 10, 1, 32000, 1, 600},
                               {"Random Seed", PF_Param_FIX_SLIDER, 10, 1, 32000, 1, 32000},
                               {"Speed", PF_Param_FIX_SLIDER, 20, 0, 2000, 0, 100},
                               {"Twist", PF_Param_FIX_SLIDER, 10, -32000, 32000, -100, 100},
                               {"Warp Center", PF_Param_POINT},
                               {"Streak Amount", PF_Param_FIX_SLIDER, 0, 0, 30000, 0, 1000},
                               {"Birth Fade Up", PF_Param_FIX_SLIDER, 20, 0, 200, 0, 100},
                               {"Minimum Size", PF_Param_FIX_SLIDER, 20, 1, 5000, 1, 2000},
                               {"Maximum Size", PF_Param_FIX_SLIDER, 310, 1, 1000, 1, 1000},
                               {"Random Color", PF_Param_CHECKBOX},
                               {"Color Stars", PF_Param_CHECKBOX},
                               {"Minimum Color", PF_Param_COLOR},
                               {"Maximum Color", PF_Param_COLOR},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
    EXPECT_EQ(m->params[0].choices,
              (std::vector<std::string>{"Single Dot", "Soft", "Glowing", "Star", "Explosion", "Alt. Star"}));
    EXPECT_EQ(m->params[0].def.u.pd.dephault, 3);
    EXPECT_EQ(m->params[5].def.u.td.x_dephault, 50 << 16);
    EXPECT_EQ(m->params[5].def.u.td.y_dephault, 50 << 16);
    for (int i : {10, 11}) {
        EXPECT_EQ(m->params[i].def.u.bd.dephault, 0);
        EXPECT_EQ(m->params[i].checkbox_label, "Yes");
    }
    EXPECT_EQ(m->params[12].def.u.cd.dephault, (PF_Pixel{0, 255, 255, 255}));
    EXPECT_EQ(m->params[13].def.u.cd.dephault, (PF_Pixel{0, 0, 0, 255}));
}

using Changed = std::vector<std::pair<std::pair<int, int>, PF_Pixel>>;

// Three stars (Number of Stars 1) over a 40 x 30 opaque black layer, drawn
// as single dots at low quality; the warp centre is (20, 15).
struct ThreeStars : ts::Rig {
    ThreeStars(const char* seed, const char* speed, const char* fade)
        : Rig(kModule, ts::Solid(40, 30, PF_Pixel{255, 0, 0, 0})) {
        set("Star Shape", "Single Dot");
        set("Number of Stars", "1");
        set("Random Seed", seed);
        set("Speed", speed);
        set("Twist", "0");
        set("Birth Fade Up", fade);
        request.high_quality = false;
    }
    Changed changed(const hz::Image& out) const {
        Changed found;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                if (!ts::SamePixel(out.at(x, y), input.at(x, y))) found.push_back({{x, y}, out.at(x, y)});
        return found;
    }
};

// Seed 10, Speed 0, Twist 0: the stars stand still. Each star draws x, y, z,
// a colour number t and an age: 2840 % 1000 / 1000 x 40 = 2.84 and
// 26.97 for star 0 (t 0.94, age 22), (11.84, 21.66) for star 1 (t 0.26, age
// 24), (14.96, 16.23) for star 2 (t 0.04, age 8). White to blue: red = green
// = trunc(255 x (1 - t)), blue 255. After the 100 run-in steps the ages are
// 122, 124, 108; with Birth Fade Up 100 the fades are 0.22, 0.24, 0.08.
TEST(Astrovel, SeededStarsFadeInAsTheyAge) {
    struct Case {
        bool high_quality;
        Changed expected;
    } cases[] = {
        {false,
         {{{14, 16}, PF_Pixel{255, 19, 19, 20}},
          {{11, 21}, PF_Pixel{255, 45, 45, 61}},
          {{2, 26}, PF_Pixel{255, 3, 3, 56}}}},
        // At high quality each dot is a 2 x 2 work block at (2 sx, 2 sy):
        // (29, 32) for star 2 puts half of it into each of two output pixels,
        // (23, 43) and (5, 53) a quarter into each of four; the host's
        // shrinking copy averages them, rounded to nearest.
        {true,
         {{{14, 16}, PF_Pixel{255, 10, 10, 10}},
          {{15, 16}, PF_Pixel{255, 10, 10, 10}},
          {{11, 21}, PF_Pixel{255, 11, 11, 15}},
          {{12, 21}, PF_Pixel{255, 11, 11, 15}},
          {{11, 22}, PF_Pixel{255, 11, 11, 15}},
          {{12, 22}, PF_Pixel{255, 11, 11, 15}},
          {{2, 26}, PF_Pixel{255, 1, 1, 14}},
          {{3, 26}, PF_Pixel{255, 1, 1, 14}},
          {{2, 27}, PF_Pixel{255, 1, 1, 14}},
          {{3, 27}, PF_Pixel{255, 1, 1, 14}}}},
    };
    for (const Case& c : cases) {
        ThreeStars s("10", "0", "100");
        s.request.high_quality = c.high_quality;
        std::vector<hz::ProgressCall> calls;
        ts::RecordProgress(&s.request, &calls);
        hz::Image out;
        hz::CallReport r = ts::Render(*s.m, s.input, s.request, &out);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(s.changed(out), c.expected) << c.high_quality;
        // 100 run-in steps of F + N = 3, then the three stars of 3.
        ASSERT_EQ(r.progress.calls, 103);
        ASSERT_EQ(calls.size(), 103u);
        EXPECT_EQ(calls[99].current, 99);
        EXPECT_EQ(calls[99].total, 3);
        EXPECT_EQ(calls[102].current, 2);
        EXPECT_EQ(r.progress.last.current, 2);
        EXPECT_EQ(r.progress.max_current, 99);
        EXPECT_EQ(r.calls["checkout_param"], 300) << "warp centre, speed and twist at every step";
    }
    // 100 frames later every star is past twice its fade: full colour.
    ThreeStars s("10", "0", "100");
    s.request.frame = 100;
    hz::Image out;
    ASSERT_EQ(ts::Render(*s.m, s.input, s.request, &out).err, 0);
    EXPECT_EQ(s.changed(out), (Changed{{{14, 16}, PF_Pixel{255, 244, 244, 255}},
                                       {{11, 21}, PF_Pixel{255, 188, 188, 255}},
                                       {{2, 26}, PF_Pixel{255, 15, 15, 255}}}));
}

// Seed 12 at Speed 100 (10 depth units a step): star 0 passes the viewer at
// step 15, then leaves the limits at steps 17 and 83 and is reborn each time
// with new x, y, z and colour but no age number. At frame 0 it is 16 steps
// old at (11.96, 8.82), colour t 0.52: (28, 28, 255); with Birth Fade Up 10
// its fade is 0.6. Stars 1 and 2 lie outside the frame.
TEST(Astrovel, RebornStarsAndStreaks) {
    ThreeStars s("12", "100", "10");
    hz::Image out;
    ASSERT_EQ(ts::Render(*s.m, s.input, s.request, &out).err, 0);
    EXPECT_EQ(s.changed(out), (Changed{{{11, 8}, PF_Pixel{255, 16, 16, 153}}}));

    // Streak 290: the tail lies (290 + 596 + 10) / 596 times as far out, at
    // (7.91, 5.71). The line from (11, 8) to (7, 5) is 5 long and runs along
    // x; its n-th point gets n / 10 of the colour (16, 16, 153).
    ts::Set(&s.request, *s.m, s.input, "Streak Amount", "290");
    ASSERT_EQ(ts::Render(*s.m, s.input, s.request, &out).err, 0);
    EXPECT_EQ(s.changed(out), (Changed{{{7, 5}, PF_Pixel{255, 8, 8, 76}},
                                       {{8, 6}, PF_Pixel{255, 6, 6, 61}},
                                       {{9, 6}, PF_Pixel{255, 4, 4, 45}},
                                       {{10, 7}, PF_Pixel{255, 3, 3, 30}},
                                       {{11, 8}, PF_Pixel{255, 1, 1, 15}}}));
}

TEST(Astrovel, BrushStampAddsLight) {
    // "Soft" with both sizes 1: 0.02 + 0.001 + 16 / 100000 = 0.02116 gives a
    // 2-pixel stamp whose only lit sample is the cone's (64, 64), 250: the
    // pixel gains 250 x colour / 255.
    ThreeStars s("12", "100", "10");
    ts::Set(&s.request, *s.m, s.input, "Star Shape", "Soft");
    ts::Set(&s.request, *s.m, s.input, "Minimum Size", "1");
    ts::Set(&s.request, *s.m, s.input, "Maximum Size", "1");
    hz::Image out;
    hz::CallReport r = ts::Render(*s.m, s.input, s.request, &out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(s.changed(out), (Changed{{{11, 8}, PF_Pixel{255, 15, 15, 150}}}));
    EXPECT_EQ(r.worlds_created, 2) << "the work world and the brush";
}

TEST(Astrovel, Blend0CopiesAndBlend50KeepsTheInputAlpha) {
    ThreeStars s("10", "0", "100");
    s.input = ts::Pattern(40, 30);
    s.request.frame = 100;
    hz::RenderRequest copy = s.request;
    ts::Set(&copy, *s.m, s.input, "Blend", "0");
    ts::ExpectCopyWithoutAWorld(*s.m, s.input, copy);

    ts::Set(&s.request, *s.m, s.input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*s.m, s.input, s.request, &out).err, 0);
    // Star 2 at (14, 16) adds (244, 244, 255) to the pattern, clamped at 255;
    // the mix then halves the gain.
    const PF_Pixel& in = s.input.at(14, 16);
    auto mixed = [](int in, int add) { return static_cast<uint8_t>((std::min(255, in + add) + in) / 2); };
    EXPECT_EQ(out.at(14, 16), (PF_Pixel{in.alpha, mixed(in.red, 244), mixed(in.green, 244), mixed(in.blue, 255)}));
    EXPECT_EQ(out.at(0, 0), s.input.at(0, 0));
}

TEST(Astrovel, RefusedWorldsFailedBrushAndFailedWorkCopy) {
    ThreeStars s("10", "0", "100");
    ts::Set(&s.request, *s.m, s.input, "Star Shape", "Glowing");
    s.input = ts::Pattern(40, 30);
    hz::Image out;

    s.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    hz::CallReport r = ts::Render(*s.m, s.input, s.request, &out);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(ts::DifferingPixels(out, s.input), 0) << "the plain copy";

    // The brush's world refused: the brush cannot be loaded; the output holds opaque black.
    s.request.faults.refusals = {{"new_world", 2, PF_Err_OUT_OF_MEMORY}};
    r = ts::Render(*s.m, s.input, s.request, &out);
    EXPECT_EQ(r.err, -1);
    EXPECT_TRUE(r.progress.empty());
    for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, (PF_Pixel{255, 0, 0, 0}));

    // The input's copy into the work world fails: no brush, no stars, the
    // empty work world reaches the output.
    s.request.faults.refusals = {{"copy", 2, PF_Err_OUT_OF_MEMORY}};
    r = ts::Render(*s.m, s.input, s.request, &out);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(r.worlds_created, 1);
    EXPECT_TRUE(r.progress.empty());
    for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear);
}

TEST(Astrovel, CancelWhileSteppingAndWhileDrawing) {
    // Birth Fade Up 1: every star of age 2 or more shows in full colour.
    struct Case {
        int cancel_at;
        int64_t progress_calls;
        Changed expected;
    } cases[] = {
        // Step 4 is cancelled; the first star is drawn, then its report is
        // cancelled too and ends the drawing.
        {5, 6, {{{2, 26}, PF_Pixel{255, 15, 15, 255}}}},
        // The second star's report is cancelled: the third is not drawn.
        {102, 102, {{{11, 21}, PF_Pixel{255, 188, 188, 255}}, {{2, 26}, PF_Pixel{255, 15, 15, 255}}}},
    };
    for (const Case& c : cases) {
        ThreeStars s("10", "0", "1");
        s.request.faults.cancel_at_progress = c.cancel_at;
        hz::Image out;
        hz::CallReport r = ts::Render(*s.m, s.input, s.request, &out);
        EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
        EXPECT_EQ(r.progress.calls, c.progress_calls);
        EXPECT_EQ(s.changed(out), c.expected) << c.cancel_at;
    }
}

TEST(Astrovel, EmptyExtentAndZeroTimeStepSimulateNothing) {
    ThreeStars s("10", "0", "1");
    hz::RenderRequest empty = s.request;
    empty.set_out_extent = true;
    empty.out_extent = hz::MakeRect(0, 0, 0, 0);
    ts::ExpectNothingRendered(*s.m, s.input, empty);

    EXPECT_TRUE(s.changed(ts::RenderWithZeroTimeStep(*s.m, s.input, s.request, 3)).empty());
}

TEST(Astrovel, HugeOldStarsAreClippedAndAFrameDependsOnlyOnItsTime) {
    // Standing stars keep growing: after 13100 steps the largest sizes give
    // about 136 x 2 x 128 pixels, beyond the 16-bit range. Clipped to it, the
    // three stamps cover the whole world (wrapped, they would vanish).
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(64, 48, PF_Pixel{255, 0, 0, 0});
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, input, "Number of Stars", "1");
    ts::Set(&request, *m, input, "Speed", "0");
    ts::Set(&request, *m, input, "Twist", "0");
    ts::Set(&request, *m, input, "Minimum Size", "5000");
    ts::Set(&request, *m, input, "Maximum Size", "1000");
    request.frame = 13000;
    hz::Image big;
    ASSERT_EQ(ts::Render(*m, input, request, &big).err, 0);
    EXPECT_GT(ts::DifferingPixels(big, input), 64 * 48 / 2);

    hz::RenderRequest moving = ts::Request(*m);
    ts::Key(&moving, *m, input, "Warp Center", 0, "10,10");
    ts::Key(&moving, *m, input, "Warp Center", 60, "50,40");
    ts::Key(&moving, *m, input, "Speed", 0, "10");
    ts::Key(&moving, *m, input, "Speed", 80, "60");
    ts::Set(&moving, *m, input, "Streak Amount", "200");
    ts::ExpectFrameDependsOnlyOnItsTime(*m, input, moving);
}

}  // namespace

// The picture with red, green and blue at a quarter: room for the stars' light below white.
hz::Image Dimmed(hz::Image picture) {
    for (PF_Pixel& p : picture.pixels) {
        p.red = static_cast<uint8_t>(p.red / 4);
        p.green = static_cast<uint8_t>(p.green / 4);
        p.blue = static_cast<uint8_t>(p.blue / 4);
    }
    return picture;
}

// At 16 bits and in float the stars are the 8-bit stars: the same draws, the
// same whole levels of light from every dot and stamp, on the finer layer.
// Dim stars over a dim picture seldom reach white, and there every depth
// agrees within a level.
TEST(Astrovel, DeepRendersAgreeWithTheEightBitOnes) {
    const ts::Setting dim[] = {{"Minimum Color", "#303030"}, {"Maximum Color", "#101040"}};
    std::vector<ts::Settings> settings = {
        {},
        {{"Star Shape", "Single Dot"}, {"Number of Stars", "200"}},
        {{"Star Shape", "Explosion"}, {"Number of Stars", "1"}, {"Maximum Size", "1000"}},
        {{"Star Shape", "Star"}, {"Streak Amount", "300"}, {"Number of Stars", "3"}},
        {{"Star Shape", "Soft"}, {"Speed", "100"}, {"Twist", "-50"}, {"Random Seed", "7"}},
        {{"Blend", "50"}, {"Number of Stars", "3"}},
    };
    for (ts::Settings& setting : settings) setting.insert(setting.begin(), std::begin(dim), std::end(dim));
    ts::ExpectDeepAgreesWithEightBit(kModule, Dimmed(ts::Pattern(64, 48)), settings);
}

// Where stars take a pixel past white, float keeps the light and what mixes
// pixels afterwards mixes all of it: the halving copy at high quality and
// Blend. 8 bits mix the white they stopped at. The default stars over the
// test picture pile far past white, so those renders agree only where
// nothing mixes.
TEST(Astrovel, FloatLightPastWhiteIsMixedWhereEightBitsClip) {
    const std::vector<ts::Settings> settings = {
        {}, {{"Star Shape", "Single Dot"}, {"Number of Stars", "200"}}, {{"Blend", "50"}}};
    const std::vector<ts::LooseSetting> looser = {
        {"QF_Astrovel.AEX high float defaults", 0.85},
        {"QF_Astrovel.AEX high float Star Shape=Single Dot, Number of Stars=200", 0.75},
        {"QF_Astrovel.AEX low float Blend=50", 0.2},
        {"QF_Astrovel.AEX high float Blend=50", 0.15},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float the stars' light is kept beyond 1: over a plate at 0.9 big
// bright stamps take many pixels past 1, where 8 bits stop at white, and
// the plate's own values above 1 pass through.
TEST(Astrovel, FloatStarsAddLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 64;
    plate.height = 48;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    for (int i = 0; i < plate.width * plate.height; ++i) pixels[i] = PF_PixelFloat{1.0f, 0.9f, 0.9f, 0.9f};
    pixels[5 * plate.width + 7] = PF_PixelFloat{1.0f, 3.0f, 3.0f, 3.0f};
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    request.high_quality = false;
    const hz::Image layer = hz::MakeImage(plate.width, plate.height);
    ts::Set(&request, *m, layer, "Number of Stars", "30");
    ts::Set(&request, *m, layer, "Maximum Size", "1000");
    ts::Set(&request, *m, layer, "Speed", "0");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, plate, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    int above_one = 0;
    for (int i = 0; i < out.width * out.height; ++i) above_one += rendered[i].blue > 1.0f;
    EXPECT_GT(above_one, 20);
    EXPECT_GE(rendered[5 * plate.width + 7].red, 3.0f);
}
