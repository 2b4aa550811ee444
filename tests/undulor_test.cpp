// Undulor through the real module: the ripple mapping on a small ramp and the
// places where its pass differs from Pinchex's.
#include <cmath>

#include "support.h"
#include "../effects/distort/warp_sampling.h"

namespace {

const char* kModule = "QF_Undulor.AEX";

// Red 30 x, green 30 y: a bilinear sample tells the sample point to a
// thirtieth of a pixel.
hz::Image Ramp() { return ts::Ramp(9, 9, 30); }

struct Fixture : ts::Rig {
    // The centroid defaults to (4, 4).
    explicit Fixture(bool high_quality = false) : Rig(kModule, Ramp()) { request.high_quality = high_quality; }
};

TEST(Undulor, TheCentroidSamplesASinPhaseToItsRight) {
    // Strength 0.1 (the 16.16 value 6554): A = 1.0000610; phase = (whole
    // degrees mod 360) / 360 x 6.28, in double precision.
    struct Case {
        const char* strength;
        const char* phase;
        PF_Pixel expected;
    } cases[] = {
        {"0.1", "0", {255, 120, 120, 0}},
        {"0.1", "30", {255, 135, 120, 0}},   // sin(0.52333333) = 0.4997705: x 4.4998007
        {"0.1", "90", {255, 150, 120, 0}},   // sin(1.57): x 5.0000606
        {"0.1", "-30", {255, 105, 120, 0}},  // x 3.5001994
        {"0.1", "360", {255, 120, 120, 0}},  // a full turn
        {"-0.1", "90", {255, 90, 120, 0}},   // a negative Strength ripples the other way: x 2.9999392
    };
    for (const Case& c : cases) {
        Fixture t;
        t.set("Strength", c.strength);
        t.set("Phase", c.phase);
        hz::Image out;
        ASSERT_EQ(t.render(&out).err, 0);
        EXPECT_EQ(out.at(4, 4), c.expected) << c.strength << " at " << c.phase;
    }
}

TEST(Undulor, VerticalDownsampleScalesTheRippleHeight) {
    // d = 2: A = 10 x 0.1000061 x 1/2 = 0.5000305; at Phase 90 the centroid
    // samples 4 + A x sin(1.57) = 4.5000304.
    Fixture t;
    t.set("Strength", "0.1");
    t.set("Phase", "90");
    t.request.downsample_y = PF_RationalScale{1, 2};
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(4, 4), (PF_Pixel{255, 135, 120, 0}));
}

TEST(Undulor, Strength0LeavesTheOutwardPushOfAHundredthOfTheDistance) {
    // r = 2: the source (6.02, 4); r = 2 sqrt 2 on the diagonal: (6.02, 6.02).
    // r = 3 at (7, 4): 7.03 lies past the span 7 and folds to 0.03.
    Fixture t;
    t.set("Strength", "0");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 4), (PF_Pixel{255, 181, 120, 0}));
    EXPECT_EQ(out.at(6, 6), (PF_Pixel{255, 181, 181, 0}));
    EXPECT_EQ(out.at(7, 4), (PF_Pixel{255, 1, 120, 0}));
}

TEST(Undulor, MappingAwayFromTheCentroid) {
    // Strength 0.1, 12 waves, Phase 0, pixel (6, 4): q = single(0.02), B = 6,
    // u = 0.12, rho = 0.02 + 1.000061 x sin(0.12) = 0.1397195: (6.1397195, 4).
    Fixture t;
    t.set("Strength", "0.1");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 4), (PF_Pixel{255, 184, 120, 0}));
}

TEST(Undulor, HighQuality) {
    // Strength 0.1, Phase 90 at f = 2: A = 2.000122 working pixels, B = 3.
    // Working pixels (8, 8), (9, 8), (8, 9), (9, 9) sample at (5, 4),
    // (5.5045736, 4), (4, 5.5045736), (5.2114941, 5.2114942): reds 150, 165,
    // 120, 156 (mean 147.75), greens 120, 120, 165, 156 (mean 140.25).
    Fixture t(true);
    t.set("Strength", "0.1");
    t.set("Phase", "90");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(4, 4), (PF_Pixel{255, 148, 140, 0}));
}

TEST(Undulor, Blend0AndARefusedWorldLeaveTransparentBlackWithTheInput) {
    for (bool refuse : {false, true}) {
        Fixture t;
        t.set("Blend", refuse ? "50" : "0");
        t.request.set_in_extent = true;
        t.request.in_extent = hz::MakeRect(2, 1, 8, 7);
        if (refuse) t.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
        hz::Image out;
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, refuse ? PF_Interrupt_CANCEL : 0);
        EXPECT_EQ(r.calls["fill"], 1);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                bool inside = y >= 1 && y < 7 && x >= 2 && x < 8;
                EXPECT_EQ(out.at(x, y), inside ? t.input.at(x, y) : ts::kClear) << refuse << " " << x << "," << y;
            }
    }
}

TEST(Undulor, TheOutputExtentSetsRowsProgressAndFinishWithNoClear) {
    Fixture t;
    t.input = ts::Pattern(9, 9);
    t.set("Blend", "50");
    t.request.set_out_extent = true;
    t.request.out_extent = hz::MakeRect(0, 0, 9, 6);
    t.request.faults.cancel_at_progress = 3;
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.calls["fill"], 1) << "no extent clear";
    EXPECT_EQ(r.new_world_sizes, (std::vector<std::pair<int, int>>{{9, 6}}));
    ASSERT_EQ(r.progress.calls, 3);
    EXPECT_EQ(r.progress.last.current, 3);
    EXPECT_EQ(r.progress.last.total, 6);
    // Rows 6 to 8, outside the output extent, are neither copied back nor
    // mixed: they keep the prologue's copy of the input.
    for (int y = 6; y < 9; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(out.at(x, y), t.input.at(x, y)) << x << "," << y;
}

// The host's sample at 16.16 (x, y): bilinear, the weights' products rounded
// at 2^31, pixels outside as zero.
PF_Pixel Bilinear(const hz::Image& image, PF_Fixed x, PF_Fixed y) {
    const int x0 = x >> 16, y0 = y >> 16;
    const uint64_t fx = static_cast<uint32_t>(x) & 0xFFFF, fy = static_cast<uint32_t>(y) & 0xFFFF;
    const uint64_t weights[4] = {(65536 - fx) * (65536 - fy), fx * (65536 - fy), (65536 - fx) * fy, fx * fy};
    uint64_t sums[4] = {};
    for (int n = 0; n < 4; ++n) {
        const int px = x0 + (n & 1), py = y0 + (n >> 1);
        if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
        const PF_Pixel& p = image.at(px, py);
        const uint8_t channels[4] = {p.alpha, p.red, p.green, p.blue};
        for (int c = 0; c < 4; ++c) sums[c] += weights[n] * channels[c];
    }
    auto round = [&](int c) { return static_cast<uint8_t>((sums[c] + (uint64_t(1) << 31)) >> 32); };
    return PF_Pixel{round(0), round(1), round(2), round(3)};
}

TEST(Undulor, EveryPixelFollowsTheMappingWhereverTheCentroidLies) {
    // Pixels at the same |dx| and |dy| from the centroid, or the two swapped,
    // share one ripple; wherever the centroid lies (mirrors on both sides, on
    // one, at a corner or edge, none when outside) each pixel must be the
    // mapping taken for it alone. Strength 0.5, 12 waves, Phase 45: A = 5,
    // B = 6, phase = 45 / 360 x 6.28.
    const struct Case {
        int cx, cy;
        bool wrap;
    } cases[] = {{11, 8, true},  {11, 8, false}, {7, 11, true}, {16, 3, false}, {0, 0, true},
                 {22, 15, true}, {22, 6, false}, {5, 0, true},  {-4, 30, true}, {40, 7, false}};
    const hz::Image picture = ts::Pattern(23, 16);
    const double ripple_height = 5, ripple_frequency = 6, phase = 45 / 360.0 * 6.28;
    for (const Case& c : cases) {
        ts::Rig t(kModule, picture);
        t.request.high_quality = false;
        t.set("Strength", "0.5");
        t.set("Phase", "45");
        t.set("Power Centroid", std::to_string(c.cx) + "," + std::to_string(c.cy));
        t.set("Wrap Around", c.wrap ? "on" : "off");
        const hz::Image out = t.render();
        const float span_x = picture.width - 2, span_y = picture.height - 2;
        for (int j = 0; j < picture.height; ++j)
            for (int i = 0; i < picture.width; ++i) {
                const double dx = i - c.cx, dy = j - c.cy;
                const float x = static_cast<float>(dx), y = static_cast<float>(dy);
                const float xx = x * x, yy = y * y;
                const float q = static_cast<float>(std::sqrt(double(xx) + double(yy)) / 100);
                const float theta = static_cast<float>(std::atan2(dy, dx));
                const double rho = q + ripple_height * std::sin(q * ripple_frequency + phase);
                double sx = i + rho * std::cos(double(theta)), sy = j + rho * std::sin(double(theta));
                if (c.wrap) {
                    sx = WrapFold(static_cast<float>(sx), span_x);
                    sy = WrapFold(static_cast<float>(sy), span_y);
                }
                ASSERT_TRUE(ts::SamePixel(out.at(i, j), Bilinear(picture, SampleCoordinate(sx), SampleCoordinate(sy))))
                    << "centroid " << c.cx << "," << c.cy << " wrap " << c.wrap << " at " << i << "," << j;
            }
    }
}

}  // namespace
