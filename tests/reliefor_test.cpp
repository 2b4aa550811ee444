// Reliefor: the lit relief texture through the real module.
#include <cmath>

#include "support.h"

namespace {

// Renders small pictures through the loaded module and compares the output with values worked out
// by hand or with a second render. The render tests build a Relief, whose constructor fixes two
// parameters, then call set for what they vary and render for the result. Faults go into the
// request before render, and a CallReport passed to render brings back the host calls that were
// made.
const char* kModule = "QF_Reliefor.AEX";

TEST(Reliefor, DeclaresItsParametersInOrder) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 9);
    ts::ExpectDeclared(*m, {
                               {"Direction", PF_Param_ANGLE},
                               {"Elevation", PF_Param_FIX_SLIDER, 35, 0.1, 100, 0.1, 100},
                               {"Height", PF_Param_FIX_SLIDER, 29, 0.1, 100, 0.1, 100},
                               {"Grain", PF_Param_FIX_SLIDER, 92, 0, 100, 0, 100},
                               {"Random Seed", PF_Param_FIX_SLIDER, 10, 1, 32000, 1, 32000},
                               {"Smoothness", PF_Param_FIX_SLIDER, 47, 0.1, 100, 0.1, 100},
                               {"Tint Color", PF_Param_COLOR},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
    EXPECT_EQ(m->params[0].def.u.ad.dephault, 220 * 65536);
    EXPECT_EQ(m->params[6].def.u.cd.dephault, (PF_Pixel{0, 100, 100, 255}));
}

struct Relief : ts::Rig {
    // These values go in through set, so a test can still replace them afterwards, as the Grain 0
    // case does.
    explicit Relief(hz::Image picture) : Rig(kModule, std::move(picture)) {
        // Smoothness 0.1 blurs with radius 0.01: the host's kernel is then the
        // identity, so the height field is the noise itself.
        set("Smoothness", "0.1");
        set("Grain", "100");
    }
};

// PF_Pixel lists alpha first, then red, green and blue. All four differ and alpha is not 255, so
// swapped channels or a forced opaque alpha would show.
const PF_Pixel kInputPixel = {200, 50, 60, 70};

// Every pixel black with the input's alpha, except those listed.
void ExpectBlackExcept(const hz::Image& out, uint8_t alpha,
                       const std::vector<std::pair<std::pair<int, int>, PF_Pixel>>& lit) {
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            PF_Pixel expected = {alpha, 0, 0, 0};
            for (const auto& l : lit)
                if (l.first == std::make_pair(x, y)) expected = l.second;
            EXPECT_EQ(out.at(x, y), expected) << x << "," << y;
        }
}

// A 3 x 3 layer at the defaults (Direction 220, Elevation 35, Height 29), seed 10.
// Seed 10 draws 71, 16899, 3272, 13694, 13697, 18296, 6722, 3012, 32101;
// mod 255 the heights are
//      71  69 212
//     179 182 191
//      92 207 251
// Light: a = 1.9188889, e = 1.099, Lx = -39.671669, Ly = 109.327972;
// Nz = 1530 / 29 = 52, NzLz = 11853.076.
// Pixel (0, 1), neighbourhood columns 0..2: Nx = -312, Ny = 198, dot = 45877.574,
// |N| = sqrt(139252), I = 122, red 179 x 122/255 = 85.
// Pixel (1, 1), columns 1, 2 and 2 again (nothing past the row), the row below
// read at the same columns: Nx = -196, Ny = 216, dot = 43243.566,
// |N| = sqrt(87776), I = 145, 182 x 145/255 = 103.
// Tint (100, 100, 255): 85 -> (33, 33, 85), 103 -> (40, 40, 103).
TEST(Reliefor, LightsTheSeededNoiseWorkedByHand) {
    Relief r(ts::Solid(3, 3, kInputPixel));
    // Only two pixels are listed, so this also checks that rows 0 and 2 and the last column stay
    // black.
    ExpectBlackExcept(r.render(), 200, {{{0, 1}, PF_Pixel{200, 33, 33, 85}}, {{1, 1}, PF_Pixel{200, 40, 40, 103}}});
    // Random Seed 10.6 acts as 10.
    r.set("Random Seed", "10.6");
    ExpectBlackExcept(r.render(), 200, {{{0, 1}, PF_Pixel{200, 33, 33, 85}}, {{1, 1}, PF_Pixel{200, 40, 40, 103}}});
}

TEST(Reliefor, RandomSeedChangesTheTexture) {
    // The input is one flat colour and just the seed differs (10 by default, 11 in b), so a
    // difference can come only from the noise.
    Relief a(ts::Solid(8, 8, kInputPixel)), b(ts::Solid(8, 8, kInputPixel));
    b.set("Random Seed", "11");
    EXPECT_GT(ts::DifferingPixels(a.render(), b.render()), 0);
}

TEST(Reliefor, HeightBelowOneActsAsHeightOne) {
    Relief below(ts::Solid(6, 5, kInputPixel)), one(ts::Solid(6, 5, kInputPixel)), two(ts::Solid(6, 5, kInputPixel));
    below.set("Height", "0.5");
    one.set("Height", "1.9");
    // 1.9 is cut to 1 and 0.5 is raised to 1, so those two must match. Height 2 has to differ, or
    // the match would prove nothing about Height.
    two.set("Height", "2");
    hz::Image at_one = one.render();
    EXPECT_EQ(ts::DifferingPixels(below.render(), at_one), 0);
    EXPECT_GT(ts::DifferingPixels(two.render(), at_one), 0);
}

// A full turn is not reduced to zero before the light is computed, so the two ends of the same
// turn give different pictures.
TEST(Reliefor, DirectionZeroAnd360Differ) {
    Relief a(ts::Solid(6, 6, kInputPixel)), b(ts::Solid(6, 6, kInputPixel));
    a.set("Direction", "0");
    b.set("Direction", "360");
    EXPECT_GT(ts::DifferingPixels(a.render(), b.render()), 0);
}

TEST(Reliefor, GrainZeroAndTinyBlocksGiveBlackWithTheInputAlpha) {
    Relief flat(ts::Solid(5, 5, kInputPixel));
    flat.set("Grain", "0");
    ExpectBlackExcept(flat.render(), 200, {});
    // One column, or two rows, is too small for the neighbourhood the lighting reads, so nothing
    // is lit.
    for (auto size : {std::make_pair(1, 5), std::make_pair(5, 2)}) {
        Relief tiny(ts::Solid(size.first, size.second, kInputPixel));
        hz::CallReport report;
        ExpectBlackExcept(tiny.render(PF_Err_NONE, &report), 200, {});
        // No progress call means that the row loop never ran.
        EXPECT_TRUE(report.progress.empty());
    }
}

TEST(Reliefor, Blend0CopiesAndComputesNothingBlend50MixesColour) {
    Relief copy(ts::Pattern(5, 4));
    copy.set("Blend", "0");
    hz::CallReport report;
    EXPECT_EQ(ts::DifferingPixels(copy.render(PF_Err_NONE, &report), copy.input), 0);
    // At Blend 0 the input goes straight to the output: no work buffer is made and the output is
    // not cleared first.
    EXPECT_EQ(report.worlds_created, 0);
    EXPECT_EQ(report.calls["fill"], 0);
    // The worked 3 x 3 example mixed half and half with (50, 60, 70).
    Relief half(ts::Solid(3, 3, kInputPixel));
    half.set("Blend", "50");
    hz::Image out = half.render();
    // Each channel is the mean of the worked pixel (40, 40, 103) and the input, cut down: (40 +
    // 50) / 2 = 45, (40 + 60) / 2 = 50, (103 + 70) / 2 = 86.5, giving 86.
    EXPECT_EQ(out.at(1, 1), (PF_Pixel{200, 45, 50, 86}));
    // This pixel is black before the mix, so half the input is left: 25, 30, 35.
    EXPECT_EQ(out.at(0, 0), (PF_Pixel{200, 25, 30, 35}));
}

TEST(Reliefor, CancelLeavesLaterRowsBlackButStillTintsAndMixes) {
    Relief whole(ts::Solid(4, 5, kInputPixel)), cut(ts::Solid(4, 5, kInputPixel));
    cut.request.faults.cancel_at_progress = 1;
    hz::CallReport report;
    hz::Image full = whole.render(), out = cut.render(PF_Interrupt_CANCEL, &report);
    ASSERT_EQ(report.progress.calls, 1);
    EXPECT_EQ(report.progress.first.current, 2);
    EXPECT_EQ(report.progress.first.total, 5);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(out.at(x, 1), full.at(x, 1)) << x;
        EXPECT_EQ(out.at(x, 2), (PF_Pixel{200, 0, 0, 0})) << x;
    }
}

TEST(Reliefor, FailuresReleaseWhatIsHeldAndReturnTheHostsError) {
    struct Case {
        const char* operation;
        // Counts the worlds made before the refusal: the fill and the refused creation come before
        // there is one, the kernel and the convolution after.
        int worlds_created;
    } cases[] = {{"fill", 0}, {"new_world", 0}, {"gaussian_kernel", 1}, {"convolve", 1}};
    for (const Case& c : cases) {
        Relief r(ts::Solid(4, 4, kInputPixel));
        r.request.faults.refusals = {{c.operation, 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
        hz::CallReport report;
        hz::Image out = r.render(PF_Err_INTERNAL_STRUCT_DAMAGED, &report);
        EXPECT_EQ(report.worlds_created, c.worlds_created) << c.operation;
        EXPECT_TRUE(report.progress.empty()) << c.operation;
        if (std::string(c.operation) == "fill") continue;  // the output holds the copied input
        // The output was filled with opaque black before the failing step, and nothing is written
        // over it afterwards.
        for (const PF_Pixel& p : out.pixels) EXPECT_EQ(p, (PF_Pixel{255, 0, 0, 0})) << c.operation;
    }
    Relief r(ts::Solid(4, 4, kInputPixel));
    r.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    hz::CallReport report;
    r.render(PF_Err_OUT_OF_MEMORY, &report);
    // Running out of memory also sets a message for the user, besides the error code.
    EXPECT_EQ(report.return_msg, "Out of memory.");
}

// At 16 bits and in float the relief is the 8-bit one, near: the same draws,
// the same light. The 8-bit relief is a chain of cuts to whole levels (the
// noise, the blurred heights, the light, the lit height, the tint), each
// losing up to a level; at depth each is cut at the depth's far finer step,
// so the deep relief lies mostly a level or two above the 8-bit one. And the
// light follows the slopes of the height field, which at 8 bits are
// differences of heights rounded to whole levels: where the relief is steep
// (a large Height) that rounding moves the light by several levels. No
// setting holds within one level on 99.9 % of the pixels; each keeps the
// share below.
TEST(Reliefor, DeepRendersAgreeWithTheEightBitOnesAsTheirCutsAllow) {
    const std::vector<std::pair<ts::Settings, double>> cases = {
        {{}, 0.75},
        {{{"Grain", "40"}, {"Smoothness", "20"}, {"Random Seed", "321"}}, 0.89},
        {{{"Direction", "45"}, {"Elevation", "70"}, {"Height", "80"}}, 0.73},
        {{{"Tint Color", "255,180,40"}, {"Blend", "60"}}, 0.71},
    };
    std::vector<ts::Settings> settings;
    std::vector<ts::LooseSetting> looser;
    for (const auto& [setting, share] : cases) {
        settings.push_back(setting);
        std::string name;
        for (const ts::Setting& s : setting) name += (name.empty() ? "" : ", ") + std::string(s.name) + "=" + s.value;
        for (const char* quality : {"low", "high"})
            for (const char* depth : {"16", "float"})
                looser.push_back(
                    {std::string(kModule) + " " + quality + " " + depth + " " + (name.empty() ? "defaults" : name),
                     share});
    }
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float the Blend mix keeps the layer's light above 1.
TEST(Reliefor, FloatBlendKeepsTheLayersLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 16;
    plate.height = 8;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    for (int i = 0; i < plate.width * plate.height; ++i) pixels[i] = PF_PixelFloat{1.0f, 4.0f, 4.0f, 4.0f};
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, hz::MakeImage(plate.width, plate.height), "Blend", "50");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, plate, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    for (size_t i = 0; i < out.bytes.size() / sizeof(PF_PixelFloat); ++i) {
        EXPECT_GE(rendered[i].red, 2.0f) << i;
        EXPECT_EQ(rendered[i].alpha, 1.0f) << i;
    }
}

// At 16 bits the relief keeps the depth's steps: of its lit pixels, hardly
// any sit on the 256 levels of 8 bits.
TEST(Reliefor, SixteenBitReliefsKeepTheirSteps) {
    ts::LoadedModule m(kModule);
    const hz::Image input = ts::Pattern(64, 48);
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, hz::ToDepth(input, PixelDepth::kSixteen), ts::Request(*m), &out).err, 0);
    auto on_levels = [](uint16_t v) {
        return DepthTraits<PF_Pixel16>::FromLevel(DepthTraits<PF_Pixel16>::ToLevel(v)) == v;
    };
    const PF_Pixel16* rendered = reinterpret_cast<const PF_Pixel16*>(out.bytes.data());
    size_t lit = 0, on_eight_bits = 0;
    for (size_t i = 0; i < out.bytes.size() / sizeof(PF_Pixel16); ++i) {
        if (rendered[i].blue == 0) continue;  // the unlit border
        lit += 1;
        on_eight_bits += on_levels(rendered[i].blue);
    }
    ASSERT_GT(lit, out.bytes.size() / sizeof(PF_Pixel16) / 2);
    EXPECT_LT(double(on_eight_bits) / double(lit), 0.05) << on_eight_bits << " of " << lit;
}

}  // namespace
