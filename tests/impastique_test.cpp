// Impastique: the oil-paint mode filter through the real module.
//
// The blur before painting is the host's: 1-D taps (217, 6365, 19604, 6365,
// 217) out of 32768 for radius 2, zero outside the block. Across a vertical
// step from a to b (a within 75 of b) the blurred columns read
// a, a, a + round(6582 (b - a) / 32768), b - (the same), b, b; pixels at least
// two from the block's edge keep a flat picture's value.
#include <cmath>
#include <random>

#include "support.h"

namespace {

const char* kModule = "QF_Impastique.AEX";

// Columns 0 to 5 one colour, 6 to 11 another; rows alike.
hz::Image Step(PF_Pixel left, PF_Pixel right) {
    hz::Image image = hz::MakeImage(12, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) image.at(x, y) = x < 6 ? left : right;
    return image;
}

TEST(Impastique, EqualCountsGiveTheLowestValueAndRaisedPixelsAreSoftened) {
    ts::LoadedModule m(kModule);
    // Blurred columns 3 to 9: red 100 100 112 148 160 160 160, green 200 200
    // 188 152 140 140 140. With Diameter 1 (3 x 3 windows) the paint at
    // column 5 sees red 100, 112, 148 three times each and takes 100; green
    // 200, 188, 152 three times each and takes 152; at column 6 red 112 and
    // green 140. Paint columns 3 to 9: red 100 100 100 112 160 160 160, green
    // 200 200 152 140 140 140 140.
    // The highlight (on a row-constant paint L = 6 p - 3 (left + right)):
    // red at column 7, 6 x 160 - 3 x 272 > 0, becomes (5 x 160 + 3 x 272) / 11
    // = 146; green at column 4, 6 x 200 - 3 x 352 > 0, becomes 2056 / 11 = 186.
    hz::Image input = Step(PF_Pixel{255, 100, 200, 50}, PF_Pixel{255, 160, 140, 50});
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, input, "Diameter", "1");
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    ASSERT_EQ(r.err, 0);
    const PF_Pixel expected[] = {
        {255, 100, 186, 50}, {255, 100, 152, 50}, {255, 112, 140, 50}, {255, 146, 140, 50}, {255, 160, 140, 50}};
    for (int x = 4; x <= 8; ++x) EXPECT_EQ(out.at(x, 4), expected[x - 4]) << "column " << x;
    // Rows 1 to 7 are painted, each reported out of twice the height.
    ASSERT_EQ(r.progress.calls, 7);
    EXPECT_EQ(r.progress.first.current, 2);
    EXPECT_EQ(r.progress.last.current, 8);
    EXPECT_EQ(r.progress.first.total, 18);
}

TEST(Impastique, SmootherPaintClampsTheModesInItsOrder) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(9, 9, PF_Pixel{255, 0, 100, 200});
    struct Case {
        const char* smoother;
        const char* range;
        const char* blend;
        PF_Pixel centre;
    } cases[] = {
        // k 30: red 0 -> 70 (green) -> 170 (blue); green 100 -> 140 -> 170; blue stays 200.
        {"on", "30", "100", {255, 170, 170, 200}},
        {"on", "30.9", "100", {255, 170, 170, 200}},  // k is truncated
        {"on", "128", "100", {255, 72, 100, 200}},    // only blue is more than k from red
        {"off", "30", "100", {255, 0, 100, 200}},
        {"on", "30", "50", {255, 85, 135, 200}},  // the truncated mean with the input
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, input, "Diameter", "1");
        ts::Set(&request, *m, input, "Smoother Paint", c.smoother);
        ts::Set(&request, *m, input, "Smoothness Range", c.range);
        ts::Set(&request, *m, input, "Blend", c.blend);
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
        EXPECT_EQ(out.at(4, 4), c.centre) << c.smoother << " " << c.range << " " << c.blend;
    }
}

TEST(Impastique, TheBlockEdgesKeepTheInputOrTurnTransparent) {
    ts::LoadedModule m(kModule);
    const PF_Pixel colour = {200, 30, 60, 90};
    hz::Image input = ts::Solid(9, 9, colour);
    hz::RenderRequest request = ts::Request(*m);  // Diameter 2: painted rows and columns 2 to 6
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    const PF_Pixel faded = {0, 30, 60, 90};
    struct Case {
        int x, y;
        PF_Pixel pixel;
    } cases[] = {
        {4, 4, colour},     {0, 4, colour},      // the interior; the left column keeps the input
        {4, 0, faded},      {4, 8, faded},       // top and bottom rows: the input without alpha
        {8, 4, faded},      {7, 4, ts::kClear},  // the two right columns lose alpha; 7 is unpainted
        {1, 1, ts::kClear},                      // within D of the edge: the cleared paint
    };
    for (const Case& c : cases) EXPECT_EQ(out.at(c.x, c.y), c.pixel) << c.x << "," << c.y;
}

TEST(Impastique, ANarrowBlockClearsOnlyItsOwnColumnsAndAnEmptyOneIsTheCopy) {
    ts::LoadedModule m(kModule);
    const PF_Pixel colour = {200, 30, 60, 90};
    // One column: its alpha is cleared as the last column; nothing left of it is written.
    hz::Image input = ts::Solid(1, 5, colour);
    hz::RenderRequest request = ts::Request(*m);
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    for (int y = 0; y < 5; ++y) EXPECT_EQ(out.at(0, y), (PF_Pixel{0, 30, 60, 90})) << y;

    // An empty output extent: the copy of the input is the result, no world is made.
    input = ts::Pattern(6, 5);
    request.set_out_extent = true;
    request.out_extent = hz::MakeRect(2, 2, 4, 2);
    ts::ExpectCopyWithoutAWorld(*m, input, request);
}

TEST(Impastique, Blend0CopiesTheInputAndMakesNoWorld) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(10, 8);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, input, "Blend", "0");
    ts::ExpectCopyWithoutAWorld(*m, input, request);
}

TEST(Impastique, CancelStopsThePaintButTheHighlightAndEdgesStillRun) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(9, 9, PF_Pixel{255, 0, 100, 200});
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, input, "Diameter", "1");
    request.faults.cancel_at_progress = 1;
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 1);
    // Only row 1 was painted. Its windows hold blurred rows 0, 1 and 2, three
    // pixels each: green 80, 99, 100 (the blur reads zero above row 0), so the
    // paint takes 80, and blue 160. With painted neighbours only to the left
    // and right, each channel p becomes (3 p + 2 p) / 11: alpha 1275 / 11,
    // green 400 / 11, blue 800 / 11.
    EXPECT_EQ(out.at(4, 1), (PF_Pixel{115, 0, 36, 72}));
    EXPECT_EQ(out.at(4, 4), ts::kClear);
}

TEST(Impastique, FailuresReleaseWhatIsHeldAndReturnTheHostsError) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(10, 8);
    struct Case {
        const char* operation;
        int nth;
        PF_Err code;
        int worlds;
    } cases[] = {
        {"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED, 0},  // the first copy: nothing else is done
        {"new_world", 1, PF_Err_OUT_OF_MEMORY, 0},
        {"new_world", 2, PF_Err_OUT_OF_MEMORY, 1},
        {"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED, 2},  // into the blurred copy
        {"gaussian_kernel", 1, PF_Err_BAD_CALLBACK_PARAM, 2},
        {"convolve", 1, PF_Err_OUT_OF_MEMORY, 2},
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = ts::Request(*m);
        request.faults.refusals = {{c.operation, c.nth, c.code}};
        hz::Image out;
        hz::CallReport r = ts::Render(*m, input, request, &out);
        EXPECT_EQ(r.err, c.code) << c.operation << " " << c.nth;
        EXPECT_EQ(r.worlds_created, c.worlds) << c.operation << " " << c.nth;
        EXPECT_TRUE(r.progress.empty()) << c.operation << " " << c.nth;
    }
}

// --- The sliding window against the plain full count ---

// The whole effect at Blend 100, written as plainly as possible: every
// window counted afresh and scanned from 0 to 255. The blur is the host's,
// called here directly.
hz::Image ReferenceImpastique(const hz::Image& input, double D, bool smoother, int k) {
    int W = input.width, H = input.height;
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData in_data = hz::SessionInData(session);
    hz::OwnedWorld blurred_world;
    hz::MakeWorld(&blurred_world, W, H, 0);
    hz::ImageToWorld(input, &blurred_world.world);
    int32_t kernel[50] = {};
    int32_t n = 5;
    EXPECT_EQ(in_data.utils->gaussian_kernel(in_data.effect_ref, 2.0, 2, 1.0, &n, kernel), 0);
    EXPECT_EQ(in_data.utils->convolve(in_data.effect_ref, &blurred_world.world, nullptr, 2, n, kernel, kernel, kernel,
                                      kernel, &blurred_world.world),
              0);
    hz::Image B = hz::WorldToImage(blurred_world.world);
    hz::CloseSession(session);

    hz::Image P = hz::MakeImage(W, H);
    int d0 = static_cast<int>(D);
    for (int y = d0; y < H - D; ++y)
        for (int x = d0; x < W - D; ++x) {
            int hist[3][256] = {};
            for (int r = static_cast<int>(y - D); r <= static_cast<int>(std::floor(y + D)); ++r)
                for (int c = static_cast<int>(x - D); c <= static_cast<int>(std::floor(x + D)); ++c) {
                    hist[0][B.at(c, r).red] += 1;
                    hist[1][B.at(c, r).green] += 1;
                    hist[2][B.at(c, r).blue] += 1;
                }
            int mode[3];
            for (int ch = 0; ch < 3; ++ch) {
                int best = 0, best_count = 0;
                for (int v = 0; v < 256; ++v)
                    if (hist[ch][v] > best_count) {
                        best = v;
                        best_count = hist[ch][v];
                    }
                mode[ch] = best;
            }
            if (smoother) {
                auto clamp = [k](int v, int centre) {
                    return v < centre - k ? centre - k : (v > centre + k ? centre + k : v);
                };
                mode[0] = clamp(mode[0], mode[1]);
                mode[0] = clamp(mode[0], mode[2]);
                mode[1] = clamp(mode[1], mode[0]);
                mode[1] = clamp(mode[1], mode[2]);
                mode[2] = clamp(mode[2], mode[1]);
                mode[2] = clamp(mode[2], mode[0]);
            }
            P.at(x, y) = PF_Pixel{input.at(x, y).alpha, static_cast<uint8_t>(mode[0]), static_cast<uint8_t>(mode[1]),
                                  static_cast<uint8_t>(mode[2])};
        }

    hz::Image out = input;
    for (int y = 1; y <= H - 2; ++y)
        for (int x = 1; x <= W - 2; ++x) {
            auto channel = [&](uint8_t PF_Pixel::*c) {
                int centre = P.at(x, y).*c, sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx || dy) sum += P.at(x + dx, y + dy).*c;
                return static_cast<uint8_t>(8 * centre - sum > 0 ? (3 * centre + sum) / 11 : centre);
            };
            out.at(x, y) = PF_Pixel{channel(&PF_Pixel::alpha), channel(&PF_Pixel::red), channel(&PF_Pixel::green),
                                    channel(&PF_Pixel::blue)};
        }
    for (int x = 0; x < W; ++x) out.at(x, 0).alpha = out.at(x, H - 1).alpha = 0;
    for (int y = 0; y < H; ++y) out.at(W - 1, y).alpha = out.at(W - 2, y).alpha = 0;
    return out;
}

TEST(Impastique, TheSlidingWindowMatchesTheFullCountOnRandomPictures) {
    ts::LoadedModule m(kModule);
    std::mt19937 random(7);
    struct Case {
        double diameter;
        int spread;  // a narrow spread of values makes equal counts common
        bool smoother;
        int k;
        int width, height;
    } cases[] = {
        {1, 6, false, 30, 23, 17},    {1.5, 256, true, 20, 23, 17}, {2, 8, false, 30, 31, 19},
        {2.5, 40, true, 5, 31, 19},   {3.7, 4, false, 30, 29, 23},  {7, 12, true, 60, 40, 30},
        {15, 256, false, 30, 45, 38}, {50, 10, true, 1, 112, 106},
    };
    for (const Case& c : cases) {
        hz::Image input = hz::MakeImage(c.width, c.height);
        int base = static_cast<int>(random() % (257 - c.spread));
        for (PF_Pixel& p : input.pixels)
            p = PF_Pixel{static_cast<uint8_t>(random() % 256), static_cast<uint8_t>(base + random() % c.spread),
                         static_cast<uint8_t>(base + random() % c.spread),
                         static_cast<uint8_t>(base + random() % c.spread)};
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, input, "Diameter", std::to_string(c.diameter));
        ts::Set(&request, *m, input, "Smoother Paint", c.smoother ? "on" : "off");
        ts::Set(&request, *m, input, "Smoothness Range", std::to_string(c.k));
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
        double D = std::lround(c.diameter * 65536) / 65536.0;  // as the slider holds it
        EXPECT_EQ(ts::DifferingPixels(out, ReferenceImpastique(input, D, c.smoother, c.k)), 0)
            << "Diameter " << c.diameter << " spread " << c.spread;
    }
}

// At 16 bits and in float the paint is counted at 8-bit levels and takes
// the mean of the mode's level: defaults, a wider window, the modes pulled
// together, and Blend agree with the 8-bit render. The test picture's
// pixels all differ, so its windows' counts tie everywhere and one value
// counted at the next level turns a mode. A 16-bit picture converted from
// 8 bits is off its levels by up to 1/256 of one, and the blur's 16-bit
// result by as much again, so a blurred value within 1/128 of a level's
// half is counted at the other level than at 8 bits: in the wider window
// that turns a few modes more (float keeps the blur's sum and counts as 8
// bits do).
TEST(Impastique, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {},
        {{"Diameter", "4.5"}},
        {{"Smoother Paint", "on"}, {"Smoothness Range", "6"}},
        {{"Blend", "50"}},
    };
    ts::ExpectDeepAgreesWithEightBit(
        kModule, ts::Pattern(64, 48), settings,
        {{"QF_Impastique.AEX low 16 Diameter=4.5", 0.997}, {"QF_Impastique.AEX high 16 Diameter=4.5", 0.997}});
}

// In float a highlight keeps its light: values above 1 are counted at the
// top level and each pixel takes their mean, so a picture at 4.0 comes out
// above 1 wherever the paint reaches.
TEST(Impastique, FloatHighlightsStayBeyondOne) {
    const hz::Image grey = ts::Solid(12, 9, PF_Pixel{255, 128, 128, 128});
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    hz::DeepImage bright = hz::ToDepth(grey, PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(bright.bytes.data());
    for (size_t i = 0; i < bright.bytes.size() / sizeof(PF_PixelFloat); ++i)
        pixels[i].red = pixels[i].green = pixels[i].blue = 4.0f;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, bright, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    // The paint covers the pixels at least the window's half-width from the edges.
    for (int y = 2; y < 7; ++y)
        for (int x = 2; x < 10; ++x) {
            EXPECT_GT(rendered[y * 12 + x].red, 1.0f) << x << "," << y;
            EXPECT_GT(rendered[y * 12 + x].blue, 1.0f) << x << "," << y;
        }
}

}  // namespace
