// Pinchex through the real module: its mapping on a small ramp, and the
// render conventions it shares with the other effects (Blend, working scale,
// extent clear, progress and cancel, refused worlds and copies).
#include "support.h"

namespace {

const char* kModule = "QF_Pinchex.AEX";

// Red 40 x, green 40 y: a bilinear sample of it tells the sample point to a
// fortieth of a pixel, round(40 x X / 65536), as long as all four neighbours
// lie inside.
hz::Image Ramp(int width, int height) { return ts::Ramp(width, height, 40); }

struct Fixture : ts::Rig {
    // The centroid defaults to (3, 3).
    explicit Fixture(bool high_quality = false) : Rig(kModule, Ramp(7, 7)) { request.high_quality = high_quality; }
};

// Pixel (5, 3) lies 2 right of the centroid: theta = 0, rho = single(0.02),
// m = 28 x rho = 0.55999999, and with u = P / 100:
//   sx = 5 + cos(sin(u)) x m,  sy = 3 + sin(cos(u)) x m.
TEST(Pinchex, MappingAtLowQuality) {
    struct Case {
        const char* phase;
        PF_Pixel expected;
    } cases[] = {
        // u = 0: (5.56, 3.4712237), the sample point (364380, 227490).
        {"0", {255, 222, 139, 0}},
        // 360 degrees is u = 3.6, not a full turn: (5.5060581, 2.5624676).
        {"360", {255, 220, 102, 0}},
    };
    for (const Case& c : cases) {
        Fixture t;
        t.set("Phase", c.phase);
        hz::Image out;
        hz::CallReport r = t.render(&out);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(out.at(5, 3), c.expected) << c.phase;
        EXPECT_EQ(out.at(3, 3), t.input.at(3, 3)) << "the centroid samples itself";
    }
}

TEST(Pinchex, WrapAroundFoldsTheSourceBySpansWMinus2AndHMinus2) {
    // Strength 100, pixel (6, 3): m = 100 x single(0.03), the source
    // (8.99999993, 5.5244129) lies outside; folded by 5 it is (4, 0.52441311).
    Fixture t;
    t.set("Strength", "100");
    hz::Image plain, wrapped;
    ASSERT_EQ(t.render(&plain).err, 0);
    EXPECT_EQ(plain.at(6, 3), ts::kClear);
    t.set("Wrap Around", "on");
    ASSERT_EQ(t.render(&wrapped).err, 0);
    EXPECT_EQ(wrapped.at(6, 3), (PF_Pixel{255, 160, 21, 0}));
}

TEST(Pinchex, WrapAroundOnATwoPixelLayerLeavesSourcesUnfolded) {
    // W - 2 = H - 2 = 0: there is no span to fold by, and the pass still ends.
    Fixture t;
    t.input = ts::Pattern(2, 2);
    t.set("Strength", "1000");
    hz::Image plain, wrapped;
    ASSERT_EQ(t.render(&plain).err, 0);
    t.set("Wrap Around", "on");
    ASSERT_EQ(t.render(&wrapped).err, 0);
    EXPECT_EQ(ts::DifferingPixels(plain, wrapped), 0);
}

TEST(Pinchex, HighQualityWarpsATwiceAsLargeWorldAndHalvesIt) {
    Fixture t(true);
    std::vector<hz::ProgressCall> calls;
    ts::RecordProgress(&t.request, &calls);
    hz::Image out;
    hz::CallReport r = t.render(&out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.new_world_sizes, (std::vector<std::pair<int, int>>{{14, 14}}));
    // Working pixels (6, 6), (7, 6), (6, 7), (7, 7) sample the layer at
    // (3, 3), (3.6399994, 3.1178131), (3, 3.5756378), (3.6934509, 3.6399994):
    // reds 120, 146, 120, 148 and greens 120, 125, 143, 146, whose means
    // 133.5 and 133.5 round to 134.
    EXPECT_EQ(out.at(3, 3), (PF_Pixel{255, 134, 134, 0}));
    // One report per working row, against the layer's height.
    ASSERT_EQ(r.progress.calls, 14);
    ASSERT_EQ(calls.size(), 14u);
    for (int k = 0; k < 14; ++k) {
        EXPECT_EQ(calls[k].current, k + 1);
        EXPECT_EQ(calls[k].total, 7);
    }
}

TEST(Pinchex, Blend0IsThePlainCopyWithoutAWorkingWorld) {
    Fixture t(true);
    t.input = ts::Pattern(7, 7);
    t.set("Blend", "0");
    t.request.set_in_extent = t.request.set_out_extent = true;
    t.request.in_extent = t.request.out_extent = hz::MakeRect(2, 1, 5, 6);
    hz::Image out;
    hz::CallReport r = t.render(&out);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.worlds_created, 0);
    EXPECT_TRUE(r.progress.empty());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            bool inside = y >= 1 && y < 6 && x >= 2 && x < 5;
            EXPECT_EQ(out.at(x, y), inside ? t.input.at(x, y) : ts::kClear) << x << "," << y;
        }
}

TEST(Pinchex, Blend50IsTheTruncatedAverageOfWarpAndInput) {
    Fixture t;
    t.input = ts::Pattern(7, 7);
    hz::Image warped, mixed;
    ASSERT_EQ(t.render(&warped).err, 0);
    t.set("Blend", "50");
    ASSERT_EQ(t.render(&mixed).err, 0);
    for (size_t k = 0; k < mixed.pixels.size(); ++k) {
        const uint8_t* w = &warped.pixels[k].alpha;
        const uint8_t* in = &t.input.pixels[k].alpha;
        const uint8_t* out = &mixed.pixels[k].alpha;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out[c], (w[c] + in[c]) / 2) << k << " channel " << c;
    }
    // On the ramp: warp (255, 222, 139, 0) over input (255, 200, 120, 0); a
    // source outside (Strength 100 at (6, 3)) gives 0 against 255 and 240.
    Fixture ramp;
    ramp.set("Blend", "50");
    hz::Image out;
    ASSERT_EQ(ramp.render(&out).err, 0);
    EXPECT_EQ(out.at(5, 3), (PF_Pixel{255, 211, 129, 0}));
    ramp.set("Strength", "100");
    ASSERT_EQ(ramp.render(&out).err, 0);
    EXPECT_EQ(out.at(6, 3), (PF_Pixel{127, 120, 60, 0}));
}

TEST(Pinchex, ExtentIsClearedOnlyWhenTheTwoHintsDiffer) {
    Fixture t;
    hz::Image out;
    hz::CallReport same = t.render(&out);
    EXPECT_EQ(same.calls["fill"], 0);
    t.request.set_out_extent = true;
    t.request.out_extent = hz::MakeRect(0, 0, 6, 7);
    // The clear comes before the working world, and its result is ignored.
    t.request.faults.refusals = {{"fill", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::CallReport differ = t.render(&out);
    EXPECT_EQ(differ.err, 0);
    EXPECT_EQ(differ.calls["fill"], 1);
    // The working world follows the output's extent.
    EXPECT_EQ(differ.new_world_sizes, (std::vector<std::pair<int, int>>{{6, 7}}));
    t.request.faults.refusals = {{"new_world", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    EXPECT_EQ(t.render(&out).calls["fill"], 1);
}

TEST(Pinchex, CancelKeepsTheRowsDoneAndTheCopiedInputBelow) {
    Fixture t;
    t.input = ts::Pattern(7, 7);
    hz::Image whole, cancelled;
    ASSERT_EQ(t.render(&whole).err, 0);
    t.set("Blend", "50");
    t.request.faults.cancel_at_progress = 2;
    hz::CallReport r = t.render(&cancelled);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.progress.calls, 2);
    // Rows 0 and 1 are warped and mixed; the rest hold the input, mixed with itself.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            const PF_Pixel& w = whole.at(x, y);
            const PF_Pixel& in = t.input.at(x, y);
            PF_Pixel expected = y < 2 ? PF_Pixel{static_cast<uint8_t>((w.alpha + in.alpha) / 2),
                                                 static_cast<uint8_t>((w.red + in.red) / 2),
                                                 static_cast<uint8_t>((w.green + in.green) / 2),
                                                 static_cast<uint8_t>((w.blue + in.blue) / 2)}
                                      : in;
            EXPECT_EQ(cancelled.at(x, y), expected) << x << "," << y;
        }
}

TEST(Pinchex, RefusedWorkingWorldReturnsTheHostsErrorAndWritesNothing) {
    Fixture t;
    t.set("Blend", "50");
    t.request.faults.refusals = {{"new_world", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(r.progress.empty());
    for (const PF_Pixel& p : out.pixels) EXPECT_EQ(p, ts::kClear);
}

TEST(Pinchex, RefusedCopyIntoTheWorkingWorldSkipsTheWarpButStillMixes) {
    Fixture t;
    t.set("Blend", "50");
    t.request.faults.refusals = {{"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::Image out;
    hz::CallReport r = t.render(&out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(r.calls["copy"], 1) << "no copy back";
    // The untouched (zero) output mixed with the input at one half.
    EXPECT_EQ(out.at(5, 3), (PF_Pixel{127, 100, 60, 0}));
}

TEST(Pinchex, CommandLineRendersAtBothQualities) {
    for (const char* quality : {"high", "low"}) {
        std::string out_path = ts::TempPath(std::string("pinchex-") + quality + ".png");
        std::string err;
        EXPECT_EQ(ts::RunCli(std::string("render pinchex '") + HAZMORA_SOURCE_DIR + "/samples/sample.png' '" +
                                 out_path + "' --quality " + quality,
                             nullptr, &err),
                  0)
            << err;
        std::remove(out_path.c_str());
    }
}

}  // namespace
