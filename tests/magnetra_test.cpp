// Magnetra: the replayed particle simulation under three wells, through the
// real module.
#include "support.h"

namespace {

const char* kModule = "QF_Magnetra.AEX";

TEST(Magnetra, DeclaresItsParameterTable) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 17);
    ts::ExpectDeclared(*m, {
                               {"Full Render", PF_Param_CHECKBOX},
                               {"Num. Particles", PF_Param_FIX_SLIDER, 250, 0, 32000, 0, 10000},
                               {"Particle Life", PF_Param_FIX_SLIDER, 50, 0, 1000, 0, 100},
                               {"Show Streaks", PF_Param_CHECKBOX},
                               {"Minimum Size", PF_Param_FIX_SLIDER, 10, 0, 100, 0, 20},
                               {"Maximum Size", PF_Param_FIX_SLIDER, 15, 0, 100, 0, 20},
                               {"Well 1 Source", PF_Param_POINT},
                               {"Well 1 Direction", PF_Param_ANGLE},
                               {"Well 1 Strength", PF_Param_FIX_SLIDER, 50, -500, 500, -100, 100},
                               {"Well 2 Source", PF_Param_POINT},
                               {"Well 2 Direction", PF_Param_ANGLE},
                               {"Well 2 Strength", PF_Param_FIX_SLIDER, -10, -500, 500, -100, 100},
                               {"Well 3 Source", PF_Param_POINT},
                               {"Well 3 Direction", PF_Param_ANGLE},
                               {"Well 3 Strength", PF_Param_FIX_SLIDER, 55, -500, 500, -100, 100},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
    for (int i : {0, 3}) {
        EXPECT_EQ(m->params[i].def.u.bd.dephault, 1);
        EXPECT_EQ(m->params[i].checkbox_label, "Yes");
    }
    const int sources[] = {6, 9, 12}, percent[] = {20, 50, 80}, degrees[] = {10, 50, -10};
    for (int w = 0; w < 3; ++w) {
        const PF_PointDef& source = m->params[sources[w]].def.u.td;
        EXPECT_EQ(source.x_dephault, percent[w] << 16);
        EXPECT_EQ(source.y_dephault, percent[w] << 16);
        EXPECT_EQ(source.restrict_bounds, 0);
        EXPECT_EQ(m->params[sources[w] + 1].def.u.ad.dephault, degrees[w] * 65536);
    }
}

// One particle on a 10 x 8 pattern with Particle Life 9 (L = 12, a sixth of
// it 2) and equal sizes (no size number drawn). Seeded with 0 the generator
// gives 38, 7719, 21238, 2437, 8855, 11797: the particle is born at
// x = 38 / 4000 x 10 = 0.095, y = 3719 / 4000 x 8 = 7.438 with age
// 21238 % 12 + 1 = 11 and the colour of pixel (0, 7), (a248 r35 g77 b3).
// Born above 5L/6 it starts faded out: weight (12 - 11) / 2 = 0.5. Step 0
// ages it to 12 (weight 0); step 1 passes the life and it is reborn at
// x = 2437 / 4000 x 10 = 6.0925, y = 855 / 4000 x 8 = 1.71, age
// 11797 % 12 + 1 = 2, colour of (6, 1), (a236 r107 g17 b45); then it fades in
// by a half a step.
struct OneParticle : ts::Rig {
    explicit OneParticle(bool full_render, const char* size = "10") : Rig(kModule, ts::Pattern(10, 8)) {
        set("Num. Particles", "1");
        set("Particle Life", "9");
        set("Minimum Size", size);
        set("Maximum Size", size);
        set("Full Render", full_render ? "on" : "off");
        set("Show Streaks", "off");
        for (const char* strength : {"Well 1 Strength", "Well 2 Strength", "Well 3 Strength"}) set(strength, "0");
        request.high_quality = false;
    }
    // The picture with no particle: black with the input's alpha.
    hz::Image empty() const {
        hz::Image out = input;
        for (PF_Pixel& p : out.pixels) p = PF_Pixel{p.alpha, 0, 0, 0};
        return out;
    }
    using Changed = std::vector<std::pair<std::pair<int, int>, PF_Pixel>>;
    Changed changed(const hz::Image& out) const {
        Changed found;
        hz::Image base = empty();
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                if (!ts::SamePixel(out.at(x, y), base.at(x, y))) found.push_back({{x, y}, out.at(x, y)});
        return found;
    }
};

using Changed = OneParticle::Changed;

TEST(Magnetra, BirthRebirthAndFadesOfAPlottedParticle) {
    struct Case {
        int frame;
        bool high_quality;
        Changed expected;
    } cases[] = {
        // Frame 0: weight 0.5, each colour channel C x 0.5 cut; alpha stays at
        // the particle's (the working world already holds it).
        {0, false, {{{0, 7}, PF_Pixel{248, 17, 38, 1}}}},
        // At high quality the fade is twice as steep (weight 1) and the 2 x 2
        // block shrinks back to one full-colour pixel.
        {0, true, {{{0, 7}, PF_Pixel{248, 35, 77, 3}}}},
        {1, false, {}},  // age 12: faded out
        {2, false, {}},  // reborn: fade-in from 0
        {3, false, {{{6, 1}, PF_Pixel{236, 53, 8, 22}}}},
        {4, false, {{{6, 1}, PF_Pixel{236, 107, 17, 45}}}},
    };
    for (const Case& c : cases) {
        OneParticle p(false);
        p.request.frame = c.frame;
        p.request.high_quality = c.high_quality;
        hz::Image out;
        hz::CallReport r = ts::Render(*p.m, p.input, p.request, &out);
        ASSERT_EQ(r.err, 0) << c.frame;
        EXPECT_EQ(p.changed(out), c.expected) << "frame " << c.frame << " high " << c.high_quality;
        EXPECT_EQ(r.progress.calls, c.frame);
        EXPECT_EQ(r.calls["checkout_param"], 9 * c.frame) << "nine well values a step";
        EXPECT_EQ(r.calls["checkin_param"], 9 * c.frame);
    }
}

TEST(Magnetra, StampsAddTheBrushAndStreaksAddUp) {
    // Size 2 gives 0.02 x 128 = 2.56: a 2 x 2 stamp whose only lit sample is
    // the brush's centre, 254, at the particle's pixel (6, 1). Each channel
    // gains 254 x C' / 255 with C' = C x weight cut; alpha ten times that.
    struct Case {
        int frame;
        bool streaks;
        PF_Pixel expected;
    } cases[] = {
        {3, false, PF_Pixel{255, 52, 7, 21}},    // C' = 53, 8, 22
        {4, false, PF_Pixel{255, 106, 16, 44}},  // C' = 107, 17, 45
        // Streaks draw after every step: the weights 0, 0, 0.5, 1 of steps 0..3 add up.
        {4, true, PF_Pixel{255, 158, 23, 65}},
    };
    for (const Case& c : cases) {
        OneParticle p(true, "2");
        p.request.frame = c.frame;
        ts::Set(&p.request, *p.m, p.input, "Show Streaks", c.streaks ? "on" : "off");
        hz::Image out;
        ASSERT_EQ(ts::Render(*p.m, p.input, p.request, &out).err, 0);
        EXPECT_EQ(p.changed(out), (Changed{{{6, 1}, c.expected}})) << c.frame << " " << c.streaks;
    }
}

TEST(Magnetra, StreaksShowNothingAtTimeZero) {
    OneParticle p(true, "2");
    ts::Set(&p.request, *p.m, p.input, "Show Streaks", "on");
    hz::Image out;
    ASSERT_EQ(ts::Render(*p.m, p.input, p.request, &out).err, 0);
    EXPECT_TRUE(p.changed(out).empty());
}

TEST(Magnetra, StrengthsAreSampledAtTheLayersOwnTimeScale) {
    // At 15 frames a second step 2 samples the strengths at 2/15 s (frame 2)
    // but the other well values at 2/30 s (frame 1). Well 3's strength jumps
    // to 500 at frame 2: the reborn particle at (6.0925, 1.71) is thrown far
    // off the frame in step 2; sampled at 2/30 s it would still be 0.
    OneParticle p(false);
    p.request.fps = 15;
    p.request.frame = 3;
    hz::RenderRequest strength = p.request;
    ts::Key(&strength, *p.m, p.input, "Well 3 Strength", 1, "0");
    ts::Key(&strength, *p.m, p.input, "Well 3 Strength", 2, "500");
    hz::Image out;
    ASSERT_EQ(ts::Render(*p.m, p.input, strength, &out).err, 0);
    EXPECT_TRUE(p.changed(out).empty());
    ASSERT_EQ(ts::Render(*p.m, p.input, p.request, &out).err, 0);
    EXPECT_EQ(p.changed(out), (Changed{{{6, 1}, PF_Pixel{236, 53, 8, 22}}}));
}

TEST(Magnetra, WellsPushAndTurnTheParticleEveryStep) {
    // On a 40 x 30 pattern the particle is born at (0.38, 27.8925) with age
    // 21238 % 53 + 1 = 39 and the colour of (0, 27), (a228 r135 g41 b3).
    // Well 1 at (-20, 40), strength 50, pushes it away; well 2 at (30, 10),
    // strength -25, pulls it in and turns the pull by 0.5 radians. After five
    // steps it lies at (8.3557, 21.1046), faded in by 5 / (53 / 6): colour
    // channels C x 0.566 cut, alpha raised from the working world's 210 to
    // the particle's 228. The sources are checked out every step, in pixels.
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(40, 30);
    hz::RenderRequest request = ts::Request(*m);
    request.high_quality = false;
    request.frame = 5;
    ts::Set(&request, *m, input, "Num. Particles", "1");
    ts::Set(&request, *m, input, "Maximum Size", "10");
    ts::Set(&request, *m, input, "Full Render", "off");
    ts::Set(&request, *m, input, "Show Streaks", "off");
    ts::Set(&request, *m, input, "Well 1 Source", "-20,40");
    ts::Set(&request, *m, input, "Well 1 Direction", "0");
    ts::Set(&request, *m, input, "Well 1 Strength", "50");
    ts::Set(&request, *m, input, "Well 2 Source", "30,10");
    ts::Set(&request, *m, input, "Well 2 Direction", "50");
    ts::Set(&request, *m, input, "Well 2 Strength", "-25");
    ts::Set(&request, *m, input, "Well 3 Strength", "0");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            PF_Pixel expected = x == 8 && y == 21 ? PF_Pixel{228, 76, 23, 1} : PF_Pixel{input.at(x, y).alpha, 0, 0, 0};
            ASSERT_EQ(out.at(x, y), expected) << x << "," << y;
        }
}

TEST(Magnetra, TheTurnAngleComesFromTheUnroundedOffsets) {
    // Particle Life 4 (L = 7): the particle is born at (0.095, 7.438) with age
    // 21238 % 7 + 1 = 1 and fades in by 1 / (7 / 6) after one step. Well 1 at
    // (-10, 1), strength 77.2, direction 106: x - xw = 10.094999998807907,
    // while its float dx is 10.0950003. The angle atan2(6.438, 10.0949999988)
    // is 0.567709327 as a float (from the float offsets it would be
    // 0.567709267), so the push 5.15819788 turned by -0.492290673 rad moves
    // the particle to (4.64067459, 5): row 5, not row 4.
    OneParticle p(false);
    p.request.frame = 1;
    ts::Set(&p.request, *p.m, p.input, "Particle Life", "4");
    ts::Set(&p.request, *p.m, p.input, "Well 1 Source", "-10,1");
    ts::Set(&p.request, *p.m, p.input, "Well 1 Direction", "106");
    ts::Set(&p.request, *p.m, p.input, "Well 1 Strength", "77.2");
    hz::Image out;
    ASSERT_EQ(ts::Render(*p.m, p.input, p.request, &out).err, 0);
    // Colour 35, 77, 3 x 6/7 cut; alpha 238 + 248 x 6/7 held at the particle's 248.
    EXPECT_EQ(p.changed(out), (Changed{{{4, 5}, PF_Pixel{248, 30, 66, 2}}}));
}

TEST(Magnetra, Blend0CopiesAndBlend50MixesEveryChannel) {
    OneParticle p(false);
    hz::RenderRequest copy = p.request;
    ts::Set(&copy, *p.m, p.input, "Blend", "0");
    ts::ExpectCopyWithoutAWorld(*p.m, p.input, copy);

    ts::Set(&p.request, *p.m, p.input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*p.m, p.input, p.request, &out).err, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const PF_Pixel& in = p.input.at(x, y);
            // (0, 7): the particle (r17 g38 b1) averaged with the input (r35 g77 b3).
            PF_Pixel expected = x == 0 && y == 7
                                    ? PF_Pixel{248, 26, 57, 2}
                                    : PF_Pixel{in.alpha, static_cast<uint8_t>(in.red / 2),
                                               static_cast<uint8_t>(in.green / 2), static_cast<uint8_t>(in.blue / 2)};
            ASSERT_EQ(out.at(x, y), expected) << x << "," << y;
        }
}

TEST(Magnetra, RefusedWorldsFailedBrushAndFailedCopy) {
    struct Case {
        const char* operation;
        int nth;
        PF_Err expected;
        bool output_is_input;
    } cases[] = {
        {"new_world", 1, PF_Err_OUT_OF_MEMORY, true},  // the working world
        {"new_world", 2, -1, false},                   // the brush's world: the brush cannot be loaded
        {"copy", 1, PF_Err_OUT_OF_MEMORY, false},      // the input copy
    };
    for (const Case& c : cases) {
        OneParticle p(true);
        p.request.frame = 3;
        p.request.faults.refusals = {{c.operation, c.nth, PF_Err_OUT_OF_MEMORY}};
        hz::Image out;
        hz::CallReport r = ts::Render(*p.m, p.input, p.request, &out);
        EXPECT_EQ(r.err, c.expected) << c.operation << " " << c.nth;
        EXPECT_TRUE(r.progress.empty());
        if (c.output_is_input) {
            EXPECT_EQ(ts::DifferingPixels(out, p.input), 0);
        }
    }
}

TEST(Magnetra, CancelWhileSteppingDrawsWhereTheParticlesAreAndReturnsTheAnswer) {
    OneParticle p(false);
    p.request.frame = 4;
    p.request.faults.cancel_at_progress = 2;
    hz::Image out;
    hz::CallReport r = ts::Render(*p.m, p.input, p.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 2);
    // One step made: the frame-1 picture.
    OneParticle q(false);
    q.request.frame = 1;
    hz::Image one;
    ASSERT_EQ(ts::Render(*q.m, q.input, q.request, &one).err, 0);
    EXPECT_EQ(ts::DifferingPixels(out, one), 0);
}

TEST(Magnetra, EmptyExtentAndZeroTimeStepSimulateNothing) {
    OneParticle p(false);
    hz::RenderRequest empty = p.request;
    empty.frame = 3;
    empty.set_out_extent = true;
    empty.out_extent = hz::MakeRect(0, 0, 0, 0);
    EXPECT_EQ(ts::ExpectNothingRendered(*p.m, p.input, empty).worlds_created, 0);

    EXPECT_TRUE(p.changed(ts::RenderWithZeroTimeStep(*p.m, p.input, p.request, 3)).empty());
}

TEST(Magnetra, AFrameDependsOnlyOnItsTime) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(64, 48);
    hz::RenderRequest request = ts::Request(*m);
    ts::Key(&request, *m, input, "Well 1 Source", 0, "10,10");
    ts::Key(&request, *m, input, "Well 1 Source", 60, "50,40");
    ts::ExpectFrameDependsOnlyOnItsTime(*m, input, request);
}

}  // namespace

namespace {

// At 16 bits and in float the particles are the 8-bit ones within a level
// once converted back, as stamps and as dots, with and without streaks.
TEST(Magnetra, DeepRendersAgreeWithTheEightBitOnes) {
    const char* frame = ts::kFrameSetting;
    const ts::Settings streaks = {{frame, "10"}};
    const ts::Settings no_streaks = {{frame, "30"}, {"Show Streaks", "off"}};
    const ts::Settings blended = {{frame, "20"}, {"Num. Particles", "60"}, {"Blend", "50"}};
    const std::vector<ts::Settings> settings = {
        {}, streaks, no_streaks, {{frame, "20"}, {"Full Render", "off"}}, blended,
    };
    // In float the stamps' light is kept above 1 where 8 bits hold it at
    // 255; the host's halving of the high-quality working world and Blend's
    // mix with the layer then carry that light into pixels the 8-bit render
    // leaves darker.
    const std::vector<ts::LooseSetting> looser = {
        {ts::DepthSettingName(kModule, "high", "float", streaks), 0.92},
        {ts::DepthSettingName(kModule, "high", "float", no_streaks), 0.98},
        {ts::DepthSettingName(kModule, "low", "float", blended), 0.70},
        {ts::DepthSettingName(kModule, "high", "float", blended), 0.59},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float a particle born on a highlight above 1 carries it, and its
// stamps' light stays above 1.
TEST(Magnetra, FloatParticlesKeepLightAboveOne) {
    ts::LoadedModule m(kModule);
    hz::DeepImage input = hz::ToDepth(ts::Solid(48, 32, PF_Pixel{255, 40, 40, 40}), PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(input.bytes.data());
    const size_t count = input.bytes.size() / sizeof(PF_PixelFloat);
    for (size_t i = 0; i < count; ++i) pixels[i].red = 3.0f;
    hz::RenderRequest request = ts::Request(*m);
    request.frame = 10;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, input, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t red_above = 0;
    for (size_t i = 0; i < count; ++i) {
        red_above += rendered[i].red > 1.0f;
        EXPECT_LE(rendered[i].alpha, 1.0f);  // alpha is held to its range
    }
    EXPECT_GT(red_above, 0u);
}

}  // namespace
