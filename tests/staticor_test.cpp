// Staticor: still grey noise through the real module.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support.h"

namespace {

// Renders small pictures through the module and compares them with noise worked out by hand or by
// a copy of the generator. One draw per pixel, in reading order, gives a shift that is added to
// red, green and blue alike, while alpha passes through. Later tests cover the limits of Amount,
// Seed and Blend, then a refused fill and a cancelled render.
const char* kModule = "QF_Staticor.AEX";

TEST(Staticor, DeclaresItsParametersInOrder) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 4);
    ts::ExpectDeclared(*m, {
                               {"Amount", PF_Param_FIX_SLIDER, 50, 0.1, 255, 0.1, 255},
                               {"Seed", PF_Param_FIX_SLIDER, 12, 0.1, 100, 0.1, 100},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
}

// Ties the shared rig to this module, so a test supplies only a picture. Sliders left unset keep
// their defaults, and several expected values rely on that: Amount 50, Seed 12, Blend 100.
struct Noise : ts::Rig {
    explicit Noise(hz::Image picture) : Rig(kModule, std::move(picture)) {}
};

TEST(Staticor, EachPixelMovesByOneDrawOfTheSeededGenerator) {
    // Seeded with 12 the generator gives 77, 5628, 6232, 29052, 1558, 26150;
    // mod 255: 77, 18, 112, 237, 28, 140. At Amount 100, v = trunc(r - 127.5):
    // -50, -109, -15, 109, -99, 12, added to grey 100 and clamped.
    Noise n(ts::Solid(3, 2, PF_Pixel{77, 100, 100, 100}));
    n.set("Amount", "100");
    hz::Image out = n.render();
    // In reading order; the second pixel is 100 - 109 = -9, clamped to 0.
    const uint8_t expected[2][3] = {{50, 0, 85}, {209, 1, 112}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            uint8_t v = expected[y][x];
            EXPECT_EQ(out.at(x, y), (PF_Pixel{77, v, v, v})) << x << "," << y;
        }
    // At the default Amount 50, a = 0.5 and c = 63.75: trunc(38.5 - 63.75) = -25.
    Noise half(ts::Solid(1, 1, PF_Pixel{77, 100, 100, 100}));
    EXPECT_EQ(half.render().at(0, 0), (PF_Pixel{77, 75, 75, 75}));
}

TEST(Staticor, EveryChannelOfAWidePictureFollowsTheDrawsInReadingOrder) {
    // Rows of 11 pixels (four-pixel groups and a rest), varied channels, and
    // at Amount 255 shifts past 255 either way, each channel clamped alone.
    for (const char* amount : {"50", "255"}) {
        Noise n(ts::Pattern(11, 5));
        n.set("Amount", amount);
        n.set("Seed", "37");
        hz::Image out = n.render();
        const double a = std::atof(amount) / 100.0;
        uint32_t state = 37;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 11; ++x) {
                // The state advances before its first use and wraps at 32 bits, so it must stay
                // unsigned. Seed 37 gives 10449492, whose upper bits are 159.
                state = state * 214013u + 2531011u;
                const int r = static_cast<int>((state >> 16) & 0x7FFF) % 255;
                // The difference is truncated towards zero once, not each term: r = 159 at Amount
                // 50 gives 79.5 - 63.75 = 15.75, so 15, where separate cuts would give 79 - 63 =
                // 16.
                const int shift = static_cast<int>(r * a - a * 255.0 * 0.5);
                const PF_Pixel in = n.input.at(x, y);
                // The sum is an int, so it can leave the byte range before the clamp; at Amount
                // 255 shifts run from -325 to 322.
                auto moved = [&](uint8_t c) { return static_cast<uint8_t>(std::clamp(c + shift, 0, 255)); };
                EXPECT_EQ(out.at(x, y), (PF_Pixel{in.alpha, moved(in.red), moved(in.green), moved(in.blue)}))
                    << amount << ": " << x << "," << y;
            }
    }
}

TEST(Staticor, Amount100ShiftsFromMinus127To126) {
    // Among the first 1024 draws after seed 12 every residue 0..254 occurs,
    // so grey 128 spreads over exactly 1 to 254.
    Noise n(ts::Solid(32, 32, PF_Pixel{255, 128, 128, 128}));
    n.set("Amount", "100");
    hz::Image out = n.render();
    int lowest = 255, highest = 0;
    for (const PF_Pixel& p : out.pixels) {
        lowest = std::min<int>(lowest, p.red);
        highest = std::max<int>(highest, p.red);
    }
    // r = 0 gives trunc(-127.5) = -127 and r = 254 gives trunc(126.5) = 126. From 128 neither end
    // reaches the clamp, so both limits show exactly.
    EXPECT_EQ(lowest, 1);
    EXPECT_EQ(highest, 254);
}

// With a = 0.001 the shift lies between -0.1275 and 0.1265 before truncation, so it is 0 for every
// draw.
TEST(Staticor, SmallestAmountChangesNothing) {
    Noise n(ts::Pattern(7, 5));
    n.set("Amount", "0.1");
    EXPECT_EQ(ts::DifferingPixels(n.render(), n.input), 0);
}

TEST(Staticor, SeedIsCutToAWholeNumber) {
    // b keeps the default seed 12 as the reference; c shows that a whole step of the seed does
    // change the picture.
    Noise a(ts::Pattern(9, 6)), b(ts::Pattern(9, 6)), c(ts::Pattern(9, 6));
    a.set("Seed", "12.7");
    c.set("Seed", "13");
    hz::Image at12 = b.render();
    EXPECT_EQ(ts::DifferingPixels(a.render(), at12), 0);
    EXPECT_GT(ts::DifferingPixels(c.render(), at12), 0);
}

TEST(Staticor, Blend0CopiesTheInputAndBlend50Averages) {
    Noise n(ts::Pattern(6, 4));
    n.set("Blend", "0");
    hz::CallReport r;
    EXPECT_EQ(ts::DifferingPixels(n.render(PF_Err_NONE, &r), n.input), 0);
    // No fill means that Blend 0 takes a path of its own instead of making the noise and mixing it
    // in with no weight.
    EXPECT_EQ(r.calls["fill"], 0);
    // Grey 100 at v = -50 becomes 50; mixed half and half: 75, alpha trunc(77).
    Noise half(ts::Solid(1, 1, PF_Pixel{77, 100, 100, 100}));
    half.set("Amount", "100");
    half.set("Blend", "50");
    EXPECT_EQ(half.render().at(0, 0), (PF_Pixel{77, 75, 75, 75}));
}

TEST(Staticor, FailedFillIsReturnedAtOnce) {
    Noise n(ts::Pattern(4, 3));
    n.request.faults.refusals = {{"fill", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::CallReport r;
    n.render(PF_Err_INTERNAL_STRUCT_DAMAGED, &r);
    // No progress was reported, so the render stopped before its rows.
    EXPECT_TRUE(r.progress.empty());
}

TEST(Staticor, CancelLeavesLaterRowsOpaqueBlack) {
    Noise n(ts::Solid(4, 3, PF_Pixel{77, 100, 100, 100}));
    n.request.faults.cancel_at_progress = 1;
    hz::CallReport r;
    hz::Image out = n.render(PF_Interrupt_CANCEL, &r);
    EXPECT_EQ(r.progress.calls, 1);
    EXPECT_EQ(out.at(0, 0).alpha, 77);
    for (int y = 1; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(x, y), (PF_Pixel{255, 0, 0, 0})) << x << "," << y;
}

// At 16 bits and in float the noise is the same draws by the same levels:
// small and large amounts (clamped at both ends), another seed and a mix
// agree with the 8-bit render.
TEST(Staticor, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {}, {{"Amount", "3"}}, {{"Amount", "255"}, {"Seed", "71"}}, {{"Amount", "100"}, {"Blend", "50"}}};
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings);
}

// In float the noise moves a highlight without cutting it to 1: grey 4.0
// moves by each draw's levels over 255, the draws that move 8-bit grey 128
// (whose noise at Amount 100 stays within 0..255).
TEST(Staticor, FloatKeepsHighlightsAndMovesThemByTheSameDraws) {
    const hz::Image grey = ts::Solid(11, 3, PF_Pixel{255, 128, 128, 128});
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, grey, "Amount", "100");
    hz::Image eight;
    ASSERT_EQ(ts::Render(*m, grey, request, &eight).err, 0);
    hz::DeepImage bright = hz::ToDepth(grey, PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(bright.bytes.data());
    const size_t count = bright.bytes.size() / sizeof(PF_PixelFloat);
    for (size_t i = 0; i < count; ++i) pixels[i].red = pixels[i].green = pixels[i].blue = 4.0f;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, bright, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    for (size_t i = 0; i < count; ++i) {
        const float expected = 4.0f + static_cast<float>(eight.pixels[i].red - 128) / 255.0f;
        EXPECT_EQ(rendered[i].red, expected) << i;
        EXPECT_EQ(rendered[i].blue, expected) << i;
        EXPECT_EQ(rendered[i].alpha, 1.0f) << i;
    }
}

}  // namespace
