// Whirlix through the real module: the spin mapping on a small ramp and the
// places where its pass differs from Pinchex's.
#include "support.h"

namespace {

const char* kModule = "QF_Whirlix.AEX";

// Red 30 x, green 30 y: a bilinear sample tells the sample point to a
// thirtieth of a pixel.
hz::Image Ramp() { return ts::Ramp(9, 9, 30); }

const PF_Pixel kOpaqueBlack = {255, 0, 0, 0};

struct Fixture : ts::Rig {
    // The centroid defaults to (4, 4).
    explicit Fixture(bool high_quality = false) : Rig(kModule, Ramp()) { request.high_quality = high_quality; }
    void sub_extent() {
        request.set_in_extent = request.set_out_extent = true;
        request.in_extent = request.out_extent = hz::MakeRect(2, 1, 8, 7);
    }
    // Opaque black with the input over the sub extent.
    void expect_prologue(const hz::Image& out) const {
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                bool inside = y >= 1 && y < 7 && x >= 2 && x < 8;
                EXPECT_EQ(out.at(x, y), inside ? input.at(x, y) : kOpaqueBlack) << x << "," << y;
            }
    }
};

// Low quality, no downsampling, Strength 2, Spin 3: A = 15 x 2 = 30,
// D = 1.3, K = 0.3. Pixel (6, 4): rf = 2, theta = 0, phi = 10 K / 2 = 1.5,
// the turned point (4 + 2 cos 1.5, 4 + 2 sin 1.5) = (4.1414744, 5.9949899),
// the source 1.3 x (6, 4) - 0.3 x that = (6.5575577, 3.401503).
TEST(Whirlix, MappingAtLowQuality) {
    Fixture t;
    t.set("Strength", "2");
    t.set("Spin Amount", "3");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 4), (PF_Pixel{255, 197, 102, 0}));
    // Pixel (4, 6), a quarter turn on: source (4.598497, 6.5575577).
    EXPECT_EQ(out.at(4, 6), (PF_Pixel{255, 138, 197, 0}));
    EXPECT_EQ(out.at(4, 4), t.input.at(4, 4)) << "the centroid samples itself";
}

// Low quality with a vertical downsample of 1/2 (d = 2): no half again, so
// A = 20, D = (120 / 100) / (1 / 2) = 2.4, K = 3 / 10 x 1/2 = 0.15. Pixel
// (6, 4): rf = 2, rho = 4, phi = 10 K / 4 = 0.375, the turned point
// (5.8610152, 4.7325451), the source 2.4 x (6, 4) - 1.4 x that =
// (6.1945787, 2.9744369). Pixel (4, 6): source (5.0255632, 6.1945787).
TEST(Whirlix, VerticalDownsampleDropsTheLowQualityBoost) {
    Fixture t;
    t.set("Strength", "2");
    t.set("Spin Amount", "3");
    t.request.downsample_y = PF_RationalScale{1, 2};
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 4), (PF_Pixel{255, 186, 89, 0}));
    EXPECT_EQ(out.at(4, 6), (PF_Pixel{255, 151, 186, 0}));
}

TEST(Whirlix, HighQualityPushesSixTimesAsHardAndTurnsAQuarterAsFar) {
    // Strength 0.5, Spin 3 at f = 2: A = 60 x 0.5 = 30, D = 1.3, K = 0.15.
    // Working pixels (10, 8), (11, 8), (10, 9), (11, 9) sample the layer at
    // (5.0804933, 3.7955084), (5.5550878, 3.7842585), (5.1582507, 4.3460146),
    // (5.6181958, 4.3110222): reds 152, 167, 155, 169 (mean 160.75) and greens
    // 114, 114, 130, 129 (mean 121.75).
    Fixture t(true);
    t.set("Strength", "0.5");
    t.set("Spin Amount", "3");
    hz::Image out;
    hz::CallReport r = t.render(&out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(out.at(5, 4), (PF_Pixel{255, 161, 122, 0}));
    EXPECT_EQ(r.new_world_sizes, (std::vector<std::pair<int, int>>{{18, 18}}));
}

TEST(Whirlix, Strength0AtLowQualityReproducesTheInput) {
    Fixture t;
    t.input = ts::Pattern(9, 9);
    t.set("Strength", "0");
    t.set("Spin Amount", "-40");
    hz::Image out;
    ASSERT_EQ(t.render(&out).err, 0);
    EXPECT_EQ(ts::DifferingPixels(out, t.input), 0);
}

TEST(Whirlix, Blend0IsOpaqueBlackWithTheInputOverTheExtent) {
    Fixture t;
    t.sub_extent();
    t.set("Blend", "0");
    hz::Image out;
    hz::CallReport r = t.render(&out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.worlds_created, 0);
    t.expect_prologue(out);
}

TEST(Whirlix, RefusedWorkingWorldReturnsCancelWithThePrologueLeft) {
    Fixture t;
    t.sub_extent();
    t.set("Blend", "50");
    t.request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_TRUE(r.progress.empty());
    t.expect_prologue(out);
}

TEST(Whirlix, RefusedCopyIntoTheWorldSkipsTheWarp) {
    Fixture t;
    t.sub_extent();
    t.request.faults.refusals = {{"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(r.progress.empty());
    t.expect_prologue(out);
}

TEST(Whirlix, ExtentClearFollowsTheBlendTestAndThePrologueCopyErrorOnlyShowsAtBlend0) {
    Fixture t;
    hz::Image out;
    EXPECT_EQ(t.render(&out).calls["fill"], 1) << "the prologue only";
    t.request.set_out_extent = true;
    t.request.out_extent = hz::MakeRect(0, 0, 8, 9);
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.calls["fill"], 2);
    // The working world and rectangle follow the output's extent.
    EXPECT_EQ(r.new_world_sizes, (std::vector<std::pair<int, int>>{{8, 9}}));
    t.request.faults.refusals = {{"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    EXPECT_EQ(t.render(&out).err, 0) << "later steps set the result";
    t.set("Blend", "0");
    r = t.render(&out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(r.calls["fill"], 1);
}

}  // namespace
