// Orbiflex through the real module: the shear mapping on a small ramp and the
// places where its pass differs from Pinchex's.
#include "support.h"

namespace {

const char* kModule = "QF_Orbiflex.AEX";

// Red 30 x, green 30 y: a bilinear sample tells the sample point to a
// thirtieth of a pixel.
hz::Image Ramp() { return ts::Ramp(9, 9, 30); }

const PF_Pixel kOpaqueBlack = {255, 0, 0, 0};

struct Fixture : ts::Rig {
    // The centroid defaults to (4, 4).
    explicit Fixture(bool high_quality = false) : Rig(kModule, Ramp()) { request.high_quality = high_quality; }
    void differing_extents() {
        request.set_out_extent = true;
        request.out_extent = hz::MakeRect(0, 0, 8, 9);
    }
};

// Strength 1, Num. of Waves 2: A = 10, N2 = 1; the shift is 10 x single(r / 100)
// along (cos phase, sin phase), phase = (whole degrees mod 360) / 360 x 6.28 in
// single precision. Pixel (6, 4) is r = 2 from the centroid, (4, 6) too.
TEST(Orbiflex, MappingShiftsAlongThePhaseDirection) {
    struct Case {
        const char* phase;
        PF_Pixel right, below;  // pixels (6, 4) and (4, 6)
    } cases[] = {
        // Sources (6.2, 4) and (4.2, 6).
        {"0", {255, 186, 120, 0}, {255, 126, 180, 0}},
        // 1.57: (6.0001593, 4.2) and (4.0001593, 6.2).
        {"90", {255, 180, 126, 0}, {255, 120, 186, 0}},
        // The remainder keeps the sign: -1.57, (6.0001593, 3.8) and (4.0001593, 5.8).
        {"-90", {255, 180, 114, 0}, {255, 120, 174, 0}},
        // 3.14 rather than pi: (5.8, 4.0003185) and (3.8, 6.0003185).
        {"180", {255, 174, 120, 0}, {255, 114, 180, 0}},
        {"360", {255, 186, 120, 0}, {255, 126, 180, 0}},
        {"450.9", {255, 180, 126, 0}, {255, 120, 186, 0}},
    };
    for (const Case& c : cases) {
        Fixture t;
        t.set("Strength", "1");
        t.set("Num. of Waves", "2");
        t.set("Phase", c.phase);
        hz::Image out;
        ASSERT_EQ(t.render(&out).err, 0);
        EXPECT_EQ(out.at(6, 4), c.right) << c.phase;
        EXPECT_EQ(out.at(4, 6), c.below) << c.phase;
        EXPECT_EQ(out.at(4, 4), t.input.at(4, 4)) << "the centroid samples itself";
    }
}

TEST(Orbiflex, Phase360GivesThePictureOfPhase0) {
    Fixture t(true);
    t.input = ts::Pattern(9, 9);
    hz::Image zero, full_turn;
    ASSERT_EQ(t.render(&zero).err, 0);
    t.set("Phase", "360");
    ASSERT_EQ(t.render(&full_turn).err, 0);
    EXPECT_EQ(ts::DifferingPixels(zero, full_turn), 0);
}

TEST(Orbiflex, WrapAroundIsOnAndFoldsBySpanWMinus2) {
    // Pixel (7, 4): the source (7.3, 4) is past the span 7 and comes back as 0.3.
    Fixture t;
    t.set("Strength", "1");
    t.set("Num. of Waves", "2");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(7, 4), (PF_Pixel{255, 9, 120, 0}));
    t.set("Wrap Around", "off");
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(7, 4), (PF_Pixel{255, 219, 120, 0}));
}

TEST(Orbiflex, HighQuality) {
    // Working pixels (12, 8), (13, 8), (12, 9), (13, 9) sample at (6.2, 4),
    // (6.75, 4), (6.2061553, 4.5), (6.754951, 4.5): reds 186, 203, 186, 203,
    // greens 120, 120, 135, 135; means 194.5 and 127.5 round up.
    Fixture t(true);
    t.set("Strength", "1");
    t.set("Num. of Waves", "2");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 4), (PF_Pixel{255, 195, 128, 0}));
}

TEST(Orbiflex, TheCentroidIsTakenFromTheOutputExtentsCorner) {
    // With both extents starting at column 2 the centroid (4, 4) acts as
    // (2, 4): working pixel (2, 4), shown at output pixel (2, 4), samples itself.
    Fixture t;
    t.set("Strength", "1");
    t.set("Num. of Waves", "2");
    t.request.set_in_extent = t.request.set_out_extent = true;
    t.request.in_extent = t.request.out_extent = hz::MakeRect(2, 0, 9, 9);
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(2, 4), t.input.at(2, 4));
    // Pixel (4, 4) is now 2 right of it: (4.2, 4).
    EXPECT_EQ(out.at(4, 4), (PF_Pixel{255, 126, 120, 0}));
}

TEST(Orbiflex, Blend0AndARefusedWorldLeaveOpaqueBlackWithTheInput) {
    for (bool refuse : {false, true}) {
        Fixture t;
        t.set("Blend", refuse ? "50" : "0");
        t.request.set_in_extent = t.request.set_out_extent = true;
        t.request.in_extent = t.request.out_extent = hz::MakeRect(2, 1, 8, 7);
        if (refuse) t.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
        hz::Image out;
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, refuse ? PF_Interrupt_CANCEL : 0);
        EXPECT_TRUE(r.progress.empty());
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                bool inside = y >= 1 && y < 7 && x >= 2 && x < 8;
                EXPECT_EQ(out.at(x, y), inside ? t.input.at(x, y) : kOpaqueBlack) << refuse << " " << x << "," << y;
            }
    }
}

TEST(Orbiflex, ExtentClearAfterTheCopyIntoTheWorldDecidesTheWarp) {
    hz::Image out;
    {
        // A refused clear: no warp, the prologue's output mixed, the fill's error.
        Fixture t;
        t.differing_extents();
        hz::Image prologue;
        t.set("Blend", "0");
        ASSERT_EQ(t.render(&prologue).err, 0);
        t.set("Blend", "50");
        t.request.faults.refusals = {{"fill", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
        EXPECT_TRUE(r.progress.empty());
        for (size_t k = 0; k < out.pixels.size(); ++k)
            EXPECT_EQ(out.pixels[k].red, (prologue.pixels[k].red + t.input.pixels[k].red) / 2) << k;
    }
    {
        // A refused copy into the world is overridden by the clear: the warp runs.
        Fixture t;
        t.differing_extents();
        t.request.faults.refusals = {{"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.calls["fill"], 2);
        EXPECT_EQ(r.progress.calls, 9);
    }
    {
        // With equal extents the refused copy stands.
        Fixture t;
        t.request.faults.refusals = {{"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
        EXPECT_EQ(r.calls["fill"], 1);
        EXPECT_TRUE(r.progress.empty());
    }
}

}  // namespace
