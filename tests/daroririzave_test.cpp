// Daroririzave: the nodule mosaic through the real module.
//
// Nodule Size 3 makes the smallest useful cone: radius 1.5, a 5 x 5 stamp
// whose only heights are at stamp columns and rows 1 and 2, where
// dist = 1.2 x sqrt(0.5) and h = trunc(255 - 255 x 0.8485 / 1.5) = 110; at
// Falloff 100 the height is trunc(110 / 4) = 27. Such a nodule at (cx, cy)
// covers the 2 x 2 square from (cx + 1, cy + 1) and takes the colour there.
//
// Random Seed 93 seeds the generator with 9300; on a 6 x 6 block its first
// draws 30408, 25498, 24272, 18582 give the nodules (1, 2) and (0, 3)
// (trunc(408 / 1000 x 12 - 3) = 1, ...). Both centres lie inside; the squares
// share pixel (2, 4).
#include "support.h"

namespace {

const char* kModule = "QF_Daroririzave.AEX";

const PF_Pixel kBackground = {0, 10, 20, 30};

hz::RenderRequest TwoNodules(const hz::Module& m, const hz::Image& input, const char* falloff) {
    hz::RenderRequest request = ts::Request(m);
    ts::Set(&request, m, input, "Nodule Size", "3");
    ts::Set(&request, m, input, "Nodule Falloff", falloff);
    ts::Set(&request, m, input, "Num. of Nodules", "1");  // i = 0 and 1
    ts::Set(&request, m, input, "Random Seed", "93");
    ts::Set(&request, m, input, "Background Color", "10,20,30");
    return request;
}

// The expected picture: background (or the given colours) under the input's alpha.
hz::Image WithInputAlpha(const hz::Image& input, const std::vector<std::pair<std::pair<int, int>, PF_Pixel>>& pixels) {
    hz::Image expected = input;
    for (PF_Pixel& p : expected.pixels) p = PF_Pixel{p.alpha, kBackground.red, kBackground.green, kBackground.blue};
    for (const auto& [at, colour] : pixels) {
        PF_Pixel& p = expected.at(at.first, at.second);
        p = PF_Pixel{p.alpha, colour.red, colour.green, colour.blue};
    }
    return expected;
}

TEST(Daroririzave, TheFirstOfTwoEqualHeightsKeepsThePixel) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, TwoNodules(*m, input, "100"), &out);
    ASSERT_EQ(r.err, 0);
    // Height 27 over background 0 is more than 5: the colours are taken whole.
    // The first nodule's colour is the input at (2, 3), the second's at (1, 4).
    PF_Pixel first = input.at(2, 3), second = input.at(1, 4);
    hz::Image expected = WithInputAlpha(input, {{{2, 3}, first},
                                                {{3, 3}, first},
                                                {{2, 4}, first},
                                                {{3, 4}, first},
                                                {{1, 4}, second},
                                                {{1, 5}, second},
                                                {{2, 5}, second}});
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(out.at(x, y), expected.at(x, y)) << x << "," << y;
    // Both attempts are visible: progress i out of trunc(N).
    ASSERT_EQ(r.progress.calls, 2);
    EXPECT_EQ(r.progress.first.current, 0);
    EXPECT_EQ(r.progress.last.current, 1);
    EXPECT_EQ(r.progress.last.total, 1);
}

TEST(Daroririzave, ANearlyLevelNoduleBlendsSoftly) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    hz::Image out;
    // Falloff 11: height trunc(11 / 400 x 110) = 3, so w = 3 / 5 and each
    // channel becomes trunc(background x 0.4 + 0.6 x colour), worked in
    // double with w the float nearest 0.6 (green 7.9999995 + 21.0000008 =
    // 29.0000004, where a float product 0.6 x 35 = 21 would give 28). The first
    // colour (49, 35, 45) gives (33, 29, 39), the second (37, 45, 31) gives
    // (26, 35, 30); at (2, 4) the second is level with the first and loses.
    ASSERT_EQ(ts::Render(*m, input, TwoNodules(*m, input, "11"), &out).err, 0);
    ASSERT_EQ(input.at(2, 3), (PF_Pixel{246, 49, 35, 45}));
    ASSERT_EQ(input.at(1, 4), (PF_Pixel{248, 37, 45, 31}));
    const PF_Pixel first = {0, 33, 29, 39}, second = {0, 26, 35, 30};
    hz::Image expected = WithInputAlpha(input, {{{2, 3}, first},
                                                {{3, 3}, first},
                                                {{2, 4}, first},
                                                {{3, 4}, first},
                                                {{1, 4}, second},
                                                {{1, 5}, second},
                                                {{2, 5}, second}});
    EXPECT_EQ(ts::DifferingPixels(out, expected), 0);
}

TEST(Daroririzave, NoNoduleRisesAboveTheBackground) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(20, 16);
    hz::Image background = WithInputAlpha(input, {});
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"Num. of Nodules", "0.9"},  // below 1: none is attempted
        {"Nodule Falloff", "1.5"},   // every height trunc(1.5 / 400 x h) is 0
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, input, "Nodule Size", "8");
        ts::Set(&request, *m, input, "Background Color", "10,20,30");
        ts::Set(&request, *m, input, c.name, c.value);
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
        EXPECT_EQ(ts::DifferingPixels(out, background), 0) << c.name;
    }
}

TEST(Daroririzave, TheSeedIsTruncatedAndRandomizeDrawsAFreshPattern) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(40, 30);
    auto render = [&](const char* seed, bool randomize) {
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, input, "Nodule Size", "6");
        ts::Set(&request, *m, input, "Num. of Nodules", "60");
        ts::Set(&request, *m, input, "Random Seed", seed);
        ts::Set(&request, *m, input, "Randomize Every Frame", randomize ? "on" : "off");
        hz::Image out;
        EXPECT_EQ(ts::Render(*m, input, request, &out).err, 0);
        return out;
    };
    hz::Image three = render("3", false);
    EXPECT_EQ(ts::DifferingPixels(three, render("3.7", false)), 0);
    EXPECT_EQ(ts::DifferingPixels(three, render("3", false)), 0);
    EXPECT_GT(ts::DifferingPixels(three, render("4", false)), 0);
    EXPECT_GT(ts::DifferingPixels(render("3", true), render("3", true)), 0);
}

TEST(Daroririzave, AtHalfResolutionNodulesAreHalfAsLarge) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    hz::RenderRequest request = TwoNodules(*m, input, "100");
    ts::Set(&request, *m, input, "Nodule Size", "6");
    request.downsample_y = PF_RationalScale{1, 2};
    hz::Image half, full;
    ASSERT_EQ(ts::Render(*m, input, request, &half).err, 0);
    ASSERT_EQ(ts::Render(*m, input, TwoNodules(*m, input, "100"), &full).err, 0);
    EXPECT_EQ(ts::DifferingPixels(half, full), 0);

    // A zero denominator is taken as full resolution.
    request = TwoNodules(*m, input, "100");
    request.downsample_y = PF_RationalScale{1, 0};
    hz::Image zero;
    ASSERT_EQ(ts::Render(*m, input, request, &zero).err, 0);
    EXPECT_EQ(ts::DifferingPixels(zero, full), 0);
}

TEST(Daroririzave, BlendMixesWithTheInputAndBlend0CopiesIt) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    hz::RenderRequest request = TwoNodules(*m, input, "100");
    ts::Set(&request, *m, input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    ASSERT_EQ(input.at(0, 0), (PF_Pixel{255, 0, 0, 3}));
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{255, 5, 10, 16}));  // the background (10, 20, 30) half-way

    ts::Set(&request, *m, input, "Blend", "0");
    ts::ExpectCopyWithoutAWorld(*m, input, request);
}

TEST(Daroririzave, CancelStopsTheNodulesAndStillRestoresAlpha) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    hz::RenderRequest request = TwoNodules(*m, input, "100");
    request.faults.cancel_at_progress = 1;
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 1);
    EXPECT_EQ(ts::DifferingPixels(out, WithInputAlpha(input, {})), 0);
}

TEST(Daroririzave, FailuresReturnTheHostsErrorAndLeaveNoWorld) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 6);
    struct Case {
        const char* operation;
        PF_Err code;
        bool background;  // the output holds the background fill
    } cases[] = {
        {"copy", PF_Err_INTERNAL_STRUCT_DAMAGED, false},
        {"fill", PF_Err_INTERNAL_STRUCT_DAMAGED, false},
        {"new_world", PF_Err_OUT_OF_MEMORY, true},
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = TwoNodules(*m, input, "100");
        request.faults.refusals = {{c.operation, 1, c.code}};
        hz::Image out;
        hz::CallReport r = ts::Render(*m, input, request, &out);
        EXPECT_EQ(r.err, c.code) << c.operation;
        EXPECT_TRUE(r.progress.empty()) << c.operation;
        if (c.background) {
            EXPECT_EQ(out.at(3, 3), (PF_Pixel{0, 10, 20, 30})) << c.operation;
        }
    }
}

// At 16 bits and in float the nodules are the 8-bit ones within a level once
// converted back: the same draws place them, the same heights order them.
// Where a nodule rises less than the soft step above the one it covers it
// mixes into it, and at 8 bits each such mix is cut to a whole level; where
// many nearly level nodules overlap (large ones, or a low falloff) those cuts
// add up to two or three levels, while at depth each is cut at the depth's
// far finer step. Those settings keep the share below.
TEST(Daroririzave, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {},
        {{"Nodule Size", "8"}, {"Num. of Nodules", "400"}, {"Background Color", "10,200,30"}},
        {{"Nodule Size", "12"}, {"Nodule Falloff", "20"}, {"Num. of Nodules", "300"}},
        {{"Nodule Size", "6"}, {"Num. of Nodules", "150"}, {"Blend", "40"}},
    };
    std::vector<ts::LooseSetting> looser;
    for (const char* quality : {"low", "high"})
        for (const char* depth : {"16", "float"}) {
            const std::string at = std::string(kModule) + " " + quality + " " + depth + " ";
            looser.push_back({at + "defaults", 0.86});
            looser.push_back({at + "Nodule Size=12, Nodule Falloff=20, Num. of Nodules=300", 0.997});
        }
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float each nodule takes the layer's colour as it is, light above 1 too.
TEST(Daroririzave, FloatNodulesKeepLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 64;
    plate.height = 48;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    for (int i = 0; i < plate.width * plate.height; ++i) pixels[i] = PF_PixelFloat{1.0f, 4.0f, -0.25f, 0.5f};
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, hz::MakeImage(plate.width, plate.height), "Nodule Size", "8");
    ts::Set(&request, *m, hz::MakeImage(plate.width, plate.height), "Num. of Nodules", "400");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, plate, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t kept = 0;
    for (size_t i = 0; i < out.bytes.size() / sizeof(PF_PixelFloat); ++i)
        kept += rendered[i].red == 4.0f && rendered[i].green == -0.25f && rendered[i].alpha == 1.0f;
    // Every pixel a nodule covers at full height keeps the layer's values.
    EXPECT_GT(kept, out.bytes.size() / sizeof(PF_PixelFloat) / 2);
}

}  // namespace
