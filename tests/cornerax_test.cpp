// Cornerax through the real module: the four-corner warp at the output's own
// resolution, with the shared wrap fold and sample rounding.
#include "support.h"

namespace {

const char* kModule = "QF_Cornerax.AEX";

const PF_Pixel kOpaqueBlack = {255, 0, 0, 0};

// Red 20 x, green 20 y: a bilinear sample tells the sample point to a
// twentieth of a pixel.
hz::Image Ramp(int width, int height) { return ts::Ramp(width, height, 20); }

struct Fixture : ts::Rig {
    Fixture() : Rig(kModule, ts::Pattern(10, 7)) {}
};

TEST(Cornerax, DefaultCornersAreTheIdentityAtBothQualities) {
    for (bool high : {true, false}) {
        Fixture t;
        t.request.high_quality = high;
        hz::Image out;
        hz::CallReport r = t.render(&out);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(ts::DifferingPixels(out, t.input), 0) << high;
        EXPECT_EQ(r.worlds_created, 0);
        ASSERT_EQ(r.progress.calls, 7);
        EXPECT_EQ(r.progress.last.current, 7);
        EXPECT_EQ(r.progress.last.total, 7);
    }
}

TEST(Cornerax, SwappingCornersMirrors) {
    // Upper Left and Upper Right swapped: the top row (v = 0) reads column
    // 10 - i, which for i = 0 lies past the last column and is transparent;
    // the rows below bend back toward the unswapped bottom edge.
    Fixture t;
    t.set("Upper Left", "10,0");
    t.set("Upper Right", "0,0");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(0, 0), ts::kClear);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(out.at(i, 0), t.input.at(10 - i, 0)) << i;
    // The lower pair swapped as well: every row is mirrored.
    t.set("Lower Left", "10,7");
    t.set("Lower Right", "0,7");
    ASSERT_EQ(t.render(&out).err, 0);
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(out.at(0, j), ts::kClear);
        for (int i = 1; i < 10; ++i) EXPECT_EQ(out.at(i, j), t.input.at(10 - i, j)) << i << "," << j;
    }
}

TEST(Cornerax, WrapAroundFoldsBySpansWoMinus1AndHoMinus1) {
    // Upper Right at (21, 0): top-row pixel 5 reads 0.5 x 21 = 10.5, which
    // is Wo - 1 + 1.5 and comes back as 1.5.
    Fixture t;
    t.input = Ramp(10, 7);
    t.set("Upper Right", "21,0");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(5, 0), ts::kClear);
    t.set("Wrap Around", "on");
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(5, 0), (PF_Pixel{255, 30, 0, 0}));
}

TEST(Cornerax, WrapAroundOnAnOutputOnePixelWideLeavesSourcesUnfolded) {
    // Wo - 1 = 0: there is no span to fold by, and the pass still ends.
    Fixture t;
    t.input = ts::Pattern(1, 6);
    t.set("Upper Left", "-3,0");  // sources left of the picture
    hz::Image plain, wrapped;
    ASSERT_EQ(t.render(&plain).err, 0);
    t.set("Wrap Around", "on");
    ASSERT_EQ(t.render(&wrapped).err, 0);
    EXPECT_EQ(ts::DifferingPixels(plain, wrapped), 0);
}

TEST(Cornerax, IncludeSourceShowsTheInputWhereTheSourceFallsOutside) {
    Fixture t;
    // Corners pulled inside: every source lies inside, so the option changes nothing.
    t.set("Upper Left", "2,1");
    t.set("Upper Right", "8,1");
    t.set("Lower Left", "2,6");
    t.set("Lower Right", "8,6");
    hz::Image without, with;
    ASSERT_EQ(t.render(&without).err, 0);
    t.set("Include Source", "on");
    ASSERT_EQ(t.render(&with).err, 0);
    EXPECT_EQ(ts::DifferingPixels(without, with), 0);
    // Upper Left dragged to (-10, 0): the top row reads -10 + 2i, outside for
    // i < 5 and inside from i = 5 on.
    t.set("Upper Left", "-10,0");
    t.set("Upper Right", "10,0");
    t.set("Lower Left", "0,7");
    t.set("Lower Right", "10,7");
    ASSERT_EQ(t.render(&with).err, 0);
    t.set("Include Source", "off");
    ASSERT_EQ(t.render(&without).err, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(with.at(i, 0), t.input.at(i, 0)) << i;
        EXPECT_EQ(without.at(i, 0), ts::kClear) << i;
    }
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(with.at(i, 0), t.input.at(2 * i - 10, 0)) << i;
        EXPECT_EQ(without.at(i, 0), t.input.at(2 * i - 10, 0)) << i;
    }
}

TEST(Cornerax, Blend0AndAFailedCopy) {
    // Blend 0: the copy over the extent, opaque black around it. A failed
    // copy is returned at once, at Blend 0 or not, over the black fill.
    struct Case {
        const char* blend;
        bool refuse_copy;
    } cases[] = {{"0", false}, {"0", true}, {"50", true}};
    for (const Case& c : cases) {
        Fixture t;
        t.set("Blend", c.blend);
        t.request.set_in_extent = true;
        t.request.in_extent = hz::MakeRect(2, 1, 8, 6);
        if (c.refuse_copy) t.request.faults.refusals = {{"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
        hz::Image out;
        hz::CallReport r = t.render(&out);
        EXPECT_EQ(r.err, c.refuse_copy ? PF_Err_INTERNAL_STRUCT_DAMAGED : 0);
        EXPECT_TRUE(r.progress.empty());
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 10; ++x) {
                bool inside = !c.refuse_copy && y >= 1 && y < 6 && x >= 2 && x < 8;
                EXPECT_EQ(out.at(x, y), inside ? t.input.at(x, y) : kOpaqueBlack) << c.blend << " " << x << "," << y;
            }
    }
}

TEST(Cornerax, CancelKeepsTheRowsDoneAndStillMixes) {
    Fixture t;
    t.set("Upper Left", "10,0");
    t.set("Upper Right", "0,0");
    t.set("Lower Left", "10,7");
    t.set("Lower Right", "0,7");
    t.set("Blend", "50");
    t.request.faults.cancel_at_progress = 2;
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 2);
    for (int j = 0; j < 7; ++j)
        for (int i = 1; i < 10; ++i) {
            const PF_Pixel& in = t.input.at(i, j);
            const PF_Pixel& w = j < 2 ? t.input.at(10 - i, j) : in;
            PF_Pixel expected = {
                static_cast<uint8_t>((w.alpha + in.alpha) / 2), static_cast<uint8_t>((w.red + in.red) / 2),
                static_cast<uint8_t>((w.green + in.green) / 2), static_cast<uint8_t>((w.blue + in.blue) / 2)};
            EXPECT_EQ(out.at(i, j), expected) << i << "," << j;
        }
}

}  // namespace
