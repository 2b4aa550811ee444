// Undulor through the real module: the ripple mapping on a small ramp and the
// places where its pass differs from Pinchex's.
#include "support.h"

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
        {"0.1", "30", {255, 135, 120, 0}},    // sin(0.52333333) = 0.4997705: x 4.4998007
        {"0.1", "90", {255, 150, 120, 0}},    // sin(1.57): x 5.0000606
        {"0.1", "-30", {255, 105, 120, 0}},   // x 3.5001994
        {"0.1", "360", {255, 120, 120, 0}},   // a full turn
        {"-0.1", "90", {255, 90, 120, 0}},    // a negative Strength ripples the other way: x 2.9999392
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
    ASSERT_EQ(r.progress.size(), 3u);
    EXPECT_EQ(r.progress[2].current, 3);
    EXPECT_EQ(r.progress[2].total, 6);
    // Rows 6 to 8, outside the output extent, are neither copied back nor
    // mixed: they keep the prologue's copy of the input.
    for (int y = 6; y < 9; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(out.at(x, y), t.input.at(x, y)) << x << "," << y;
}

}  // namespace
