// Rararidar: the halftone screen through the real module, its sampler, and
// the wrap fold over the screen's period.
#include <cmath>
#include <cstdio>
#include <limits>

#include "support.h"

// The sampler is compiled into the module, not into this program: the tests
// compile a copy of their own, in a namespace of its own.
namespace own_copy {
#include "../effects/stylize/screen_sampling.cpp"
}
#include "wrap_fold.h"

namespace {

const char* kModule = "QF_Rararidar.AEX";

// The fold as a loop, rounding to float after each step; *exact tells whether
// every step was (which is where the closed form must agree with it).
float SteppedFold(float a, float p, bool* exact) {
    *exact = true;
    if (a > 0 && a < p) return a;
    for (;;) {
        if (a > p) {
            double next = static_cast<double>(a) - p;
            a = static_cast<float>(next);
            if (a != next) *exact = false;
        } else if (a < 0) {
            double next = static_cast<double>(a) + p;
            a = static_cast<float>(next);
            if (a != next) *exact = false;
        } else {
            return a;
        }
    }
}

TEST(Rararidar, ClosedFormFoldMatchesTheSteppedFoldWhereverItsStepsAreExact) {
    std::vector<float> values;
    // Every float step of 1/64 from -1000 to 1000, the floats on either side
    // of each multiple of the period, tiny values and a spread of large ones.
    for (int i = -64000; i <= 64000; ++i) values.push_back(i / 64.0f);
    for (int k = -300; k <= 300; ++k) {
        float m = 126.0f * k;
        values.push_back(m);
        values.push_back(std::nextafter(m, -1e30f));
        values.push_back(std::nextafter(m, 1e30f));
    }
    for (float tiny : {1e-30f, -1e-30f, 1e-7f, -1e-7f, 1e-45f, -1e-45f}) values.push_back(tiny);
    for (float big = 1000; big < 1.6e7f; big *= 1.37f) {
        values.push_back(big + 0.25f);
        values.push_back(-big - 0.75f);
    }
    int compared = 0;
    for (float a : values) {
        bool exact;
        float stepped = SteppedFold(a, 126, &exact);
        if (!exact) continue;
        ++compared;
        float closed = WrapFold(a, 126);
        ASSERT_EQ(closed, stepped) << "WrapFold(" << a << ")";
    }
    EXPECT_GT(compared, static_cast<int>(values.size()) - 10) << "nearly every value steps exactly";
    // The ends of the range: 0 and 126 stay, multiples of the period go to
    // 126 from above and to 0 from below.
    EXPECT_EQ(WrapFold(0, 126), 0.0f);
    EXPECT_EQ(WrapFold(126, 126), 126.0f);
    EXPECT_EQ(WrapFold(252, 126), 126.0f);
    EXPECT_EQ(WrapFold(-126, 126), 0.0f);
    EXPECT_EQ(WrapFold(127.5f, 126), 1.5f);
    EXPECT_EQ(WrapFold(-0.5f, 126), 125.5f);
}

TEST(Rararidar, FoldEndsForValuesTheSteppedFoldCouldNotBring) {
    // Beyond 2^31 a step of 126 is lost in rounding and the loop would never
    // end; the closed form lands in the range at once.
    for (float a : {3e9f, -3e9f, 1e30f, -1e30f, std::numeric_limits<float>::max()}) {
        float folded = WrapFold(a, 126);
        EXPECT_GE(folded, 0.0f) << a;
        EXPECT_LE(folded, 126.0f) << a;
    }
    EXPECT_TRUE(std::isnan(WrapFold(std::nanf(""), 126)));
}

TEST(Rararidar, SampleMixesFourNeighboursAndIsZeroWhereTheyAreNotAllInside) {
    hz::OwnedWorld w;
    hz::MakeWorld(&w, 3, 2, ts::kTestRowPadding);
    hz::Image picture = hz::MakeImage(3, 2);
    picture.at(0, 0) = PF_Pixel{10, 0, 100, 255};
    picture.at(1, 0) = PF_Pixel{20, 100, 0, 255};
    picture.at(2, 0) = PF_Pixel{30, 7, 7, 7};
    picture.at(0, 1) = PF_Pixel{50, 0, 0, 0};
    picture.at(1, 1) = PF_Pixel{60, 200, 51, 0};
    picture.at(2, 1) = PF_Pixel{70, 9, 9, 9};
    hz::ImageToWorld(picture, &w.world);
    // At (0.25, 0.5): upper = 0.75 x P(0,0) + 0.25 x P(1,0), lower likewise,
    // then their mean: alpha (12.5 + 52.5) / 2 = 32.5, red (25 + 50) / 2 =
    // 37.5, green (75 + 12.75) / 2 = 43.875, blue 255 / 2 = 127.5, each cut.
    EXPECT_EQ(own_copy::sample(&w.world, 0.25, 0.5), (PF_Pixel{32, 37, 43, 127}));
    EXPECT_EQ(own_copy::sample(&w.world, 1, 0), (PF_Pixel{20, 100, 0, 255}));
    // The last position whose neighbours are all inside: x + 1 < 3, y + 1 < 2.
    EXPECT_EQ(own_copy::sample(&w.world, 1.5, 0.5), (PF_Pixel{45, 79, 16, 67}));
    const PF_Pixel zero = {0, 0, 0, 0};
    for (auto xy : std::vector<std::pair<double, double>>{{-0.01, 0}, {0, -0.01}, {2, 0}, {0, 1}, {1.9, 1}})
        EXPECT_EQ(own_copy::sample(&w.world, xy.first, xy.second), zero) << xy.first << "," << xy.second;
    EXPECT_EQ(own_copy::sample(&w.world, std::nan(""), 0), zero);
    EXPECT_EQ(own_copy::sample(&w.world, 0, std::nan("")), zero);
}

TEST(Rararidar, DeclaresItsParameters) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->effect_name, "QF Rararidar");
    EXPECT_EQ(m->num_params, 8);
    ASSERT_EQ(m->params.size(), 7u);
    const char* names[] = {"Halftone Shape", "Offset", "Size", "Angle", "Dark Color", "Light Color", "Blend"};
    PF_ParamType kinds[] = {PF_Param_POPUP, PF_Param_POINT, PF_Param_FIX_SLIDER, PF_Param_ANGLE,
                            PF_Param_COLOR, PF_Param_COLOR, PF_Param_FIX_SLIDER};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(m->params[i].name, names[i]);
        EXPECT_EQ(m->params[i].kind, kinds[i]);
    }
    EXPECT_EQ(m->params[0].choices, (std::vector<std::string>{"Dot", "Line", "Square"}));
    EXPECT_EQ(m->params[0].def.u.pd.dephault, 1);
    EXPECT_EQ(m->params[1].def.u.td.x_dephault, 50 << 16);
    EXPECT_EQ(m->params[1].def.u.td.restrict_bounds, 0);
    const PF_FixedSliderDef& size = m->params[2].def.u.fd;
    EXPECT_EQ(size.dephault, 6 << 16);
    EXPECT_EQ(size.valid_max, 50 << 16);
    EXPECT_EQ(size.slider_max, 17 << 16);
    EXPECT_EQ(size.precision, 2);
    EXPECT_EQ(m->params[4].def.u.cd.dephault, (PF_Pixel{0, 0, 0, 0}));
    EXPECT_EQ(m->params[5].def.u.cd.dephault, (PF_Pixel{0, 255, 255, 255}));
}

const PF_Pixel kDark = {0, 10, 20, 30};
const PF_Pixel kLight = {0, 200, 150, 100};

// A request with the line screen (each row r of it has the value
// max(0, 4 min(r, 127 - r) - 1)), the colours above and the settings given.
struct Halftone : ts::Rig {
    explicit Halftone(hz::Image layer, const char* shape = "Line") : Rig(kModule, std::move(layer)) {
        set("Halftone Shape", shape);
        set("Dark Color", "10,20,30");
        set("Light Color", "200,150,100");
    }
};

// What the pixel `in` becomes against a screen value t in all three channels.
PF_Pixel Printed(const PF_Pixel& in, int t) {
    const PF_Pixel& c = in.red + in.green + in.blue > 3 * t + 1 ? kLight : kDark;
    return PF_Pixel{in.alpha, c.red, c.green, c.blue};
}

TEST(Rararidar, SizeZeroIsOneThresholdAtTheFoldedOffset) {
    // Every pixel samples the screen at (fold(ox), fold(oy)), each raised to
    // at least 1; the offset counts in whole pixels.
    struct Case {
        const char* offset;
        int t;
    } cases[] = {
        {"10,20", 79},      // row 20: 4 x 20 - 1
        {"10.9,20.7", 79},  // whole pixels
        {"-5,200", 211},    // row fold(200) = 74: 4 x 53 - 1
        {"3,-130", 19},     // row fold(-130) = 122: 4 x 5 - 1
        {"0,0", 3},         // row 0 raised to 1
        {"130,126", 3},     // row 126
        {"7,63", 251},
    };
    // Greys from 0 to 255, alpha varying.
    hz::Image layer = hz::MakeImage(10, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            uint8_t g = static_cast<uint8_t>((x + 10 * y) * 255 / 79);
            layer.at(x, y) = PF_Pixel{static_cast<uint8_t>(255 - 3 * x - y), g, static_cast<uint8_t>(g ^ 1), g};
        }
    for (const Case& c : cases) {
        Halftone h(layer);
        h.set("Size", "0");
        h.set("Offset", c.offset);
        hz::Image out = h.render();
        int light = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                ASSERT_EQ(out.at(x, y), Printed(layer.at(x, y), c.t)) << c.offset << " at " << x << "," << y;
                light += out.at(x, y).red == kLight.red;
            }
        EXPECT_GT(light, 0) << c.offset;
        EXPECT_LT(light, 80) << c.offset;
    }
}

TEST(Rararidar, AWhitePixelIsDarkOnlyWhereTheScreenIsWhite) {
    // 765 > 3 t + 1 fails only for t = 255 (the dot screen's peak at 96, 31);
    // the line screen's brightest rows (251) leave it light. A sum of 764
    // against 251 is light too, and 754 dark.
    hz::Image layer = hz::MakeImage(3, 1);
    layer.at(0, 0) = PF_Pixel{255, 255, 255, 255};
    layer.at(1, 0) = PF_Pixel{9, 255, 255, 254};
    layer.at(2, 0) = PF_Pixel{77, 251, 251, 252};
    struct Case {
        const char* shape;
        const char* offset;
        PF_Pixel expected[3];
    } cases[] = {
        {"Dot", "96,31", {{255, 10, 20, 30}, {9, 10, 20, 30}, {77, 10, 20, 30}}},
        {"Line", "5,63", {{255, 200, 150, 100}, {9, 200, 150, 100}, {77, 10, 20, 30}}},
    };
    for (const Case& c : cases) {
        Halftone h(layer, c.shape);
        h.set("Size", "0");
        h.set("Offset", c.offset);
        hz::Image out = h.render();
        for (int x = 0; x < 3; ++x) EXPECT_EQ(out.at(x, 0), c.expected[x]) << c.shape << " " << x;
    }
}

TEST(Rararidar, TheScreenIsScaledFoldedAndSampledBetweenRows) {
    // Column 40 below the offset (40, -3) with Size 0.5: the pixel in row y
    // is r = y + 3 from the offset, straight down, so it samples row
    // fold(-3 + r / 2) of the line screen (raised to at least 1), mixing two
    // rows at half steps. A grey of t is then dark and one of t + 1 light.
    const int expected_t[10] = {
        9,  // -1.5 folds to 124.5: rows 124 and 125 (11 and 7)
        7,  // -1 folds to 125
        5,  // 125.5: rows 125 and 126 (7 and 3)
        3,  // about 0 (a rounding below it folds to 126, also 3)
        3,  // 0.5 raised to 1
        3,  // 1
        5,  // 1.5: rows 1 and 2 (3 and 7)
        7, 9, 11,
    };
    for (int brighter : {0, 1}) {
        hz::Image layer = ts::Solid(44, 10, PF_Pixel{200, 0, 0, 0});
        for (int y = 0; y < 10; ++y) {
            uint8_t g = static_cast<uint8_t>(expected_t[y] + brighter);
            layer.at(40, y) = PF_Pixel{static_cast<uint8_t>(100 + y), g, g, g};
        }
        Halftone h(layer);
        h.set("Size", "0.5");
        h.set("Offset", "40,-3");
        hz::Image out = h.render();
        for (int y = 0; y < 10; ++y) {
            const PF_Pixel& c = brighter ? kLight : kDark;
            EXPECT_EQ(out.at(40, y), (PF_Pixel{static_cast<uint8_t>(100 + y), c.red, c.green, c.blue}))
                << "row " << y << (brighter ? ", one brighter" : "");
        }
    }
}

TEST(Rararidar, AnglesCountInWholeDegreesModulo360) {
    hz::Image layer = ts::Pattern(40, 30);
    auto render_at = [&](const char* angle) {
        Halftone h(layer);
        h.set("Size", "2");
        h.set("Offset", "17,11");
        h.set("Angle", angle);
        return h.render();
    };
    hz::Image zero = render_at("0"), ninety = render_at("90");
    EXPECT_EQ(ts::DifferingPixels(zero, render_at("360")), 0);
    EXPECT_EQ(ts::DifferingPixels(zero, render_at("0.9")), 0);
    EXPECT_EQ(ts::DifferingPixels(ninety, render_at("450")), 0);
    EXPECT_EQ(ts::DifferingPixels(ninety, render_at("90.99")), 0);
    EXPECT_GT(ts::DifferingPixels(zero, ninety), 0);
    EXPECT_GT(ts::DifferingPixels(ninety, render_at("-90")), 0);
}

TEST(Rararidar, EveryShapePrintsBothColoursAndKeepsAlpha) {
    hz::Image layer = ts::Pattern(48, 40);
    for (const char* shape : {"Dot", "Line", "Square"}) {
        Halftone h(layer, shape);
        hz::Image out = h.render();
        int light = 0, dark = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 48; ++x) {
                PF_Pixel p = out.at(x, y);
                ASSERT_EQ(p.alpha, layer.at(x, y).alpha);
                bool is_light = p.red == kLight.red && p.green == kLight.green && p.blue == kLight.blue;
                bool is_dark = p.red == kDark.red && p.green == kDark.green && p.blue == kDark.blue;
                ASSERT_TRUE(is_light || is_dark) << shape << " " << x << "," << y;
                light += is_light;
                dark += is_dark;
            }
        EXPECT_GT(light, 0) << shape;
        EXPECT_GT(dark, 0) << shape;
    }
}

TEST(Rararidar, Blend0CopiesTheInputAndBlend50Mixes) {
    hz::Image layer = ts::Pattern(10, 8);
    Halftone h(layer);
    h.set("Blend", "0");
    hz::CallReport r = ts::Render(*h.m, h.input, h.request, nullptr);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.worlds_created, 0);
    hz::Image out = h.render();
    EXPECT_EQ(ts::DifferingPixels(out, layer), 0);

    h.set("Size", "0");
    h.set("Offset", "10,20");
    h.set("Blend", "50");
    out = h.render();
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            PF_Pixel in = layer.at(x, y), full = Printed(in, 79);
            PF_Pixel mixed = {in.alpha, static_cast<uint8_t>((in.red + full.red) / 2),
                              static_cast<uint8_t>((in.green + full.green) / 2),
                              static_cast<uint8_t>((in.blue + full.blue) / 2)};
            ASSERT_EQ(out.at(x, y), mixed) << x << "," << y;
        }
}

TEST(Rararidar, CancelKeepsTheCopiedInputInTheRowsNotDone) {
    hz::Image layer = ts::Pattern(10, 8);
    Halftone h(layer);
    h.set("Size", "0");
    h.set("Offset", "10,20");
    h.request.faults.cancel_at_progress = 3;
    hz::Image out;
    hz::CallReport r = ts::Render(*h.m, h.input, h.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    ASSERT_EQ(r.progress.calls, 3);
    EXPECT_EQ(r.progress.last.current, 3);
    EXPECT_EQ(r.progress.last.total, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(out.at(x, y), y < 3 ? Printed(layer.at(x, y), 79) : layer.at(x, y)) << x << "," << y;
}

TEST(Rararidar, RefusedImageWorldReturnsCancelOverTheClearedExtent) {
    Halftone h(ts::Pattern(10, 8));
    h.request.faults.refusals = {{"new_world", 1}};
    hz::Image out = h.render(PF_Interrupt_CANCEL);
    for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear);
}

TEST(Rararidar, FailedCopyIntoTheImageSkipsTheHalftoneAndIsReturned) {
    Halftone h(ts::Pattern(10, 8));
    h.request.faults.refusals = {{"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::Image out;
    hz::CallReport r = ts::Render(*h.m, h.input, h.request, &out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(r.calls["new_world"], 1) << "no screen is loaded";
    EXPECT_TRUE(r.progress.empty());
    for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear);
}

TEST(Rararidar, FailedCopyBackIsReturnedNotSuccess) {
    Halftone h(ts::Pattern(10, 8));
    h.request.faults.refusals = {{"copy", 3, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::Image out;
    hz::CallReport r = ts::Render(*h.m, h.input, h.request, &out);
    EXPECT_EQ(r.err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(r.calls["copy"], 3);
    for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear) << "the halftone never reached the output";
}

TEST(Rararidar, AScreenThatCannotBeLoadedIsReportedAndReturnsMinusOne) {
    hz::Image layer = ts::Pattern(10, 8);
    // The screen's world refused.
    {
        Halftone h(layer);
        h.request.faults.refusals = {{"new_world", 2}};
        hz::Image out;
        hz::CallReport r = ts::Render(*h.m, h.input, h.request, &out);
        EXPECT_EQ(r.err, -1);
        EXPECT_EQ(r.return_msg, "Error loading stain image.");
        for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear);
    }
    // The module stored under another file name finds no screen at all.
    std::string renamed = ts::TempPath("QF_Renamed.AEX");
    ts::CopyModuleFile(kModule, renamed);
    hz::Module m;
    ASSERT_EQ(hz::LoadModule(renamed, &m), "");
    for (int shape = 1; shape <= 3; ++shape) {
        hz::RenderRequest request = ts::Request(m);
        ts::Set(&request, m, layer, "Halftone Shape", std::to_string(shape));
        hz::CallReport r = ts::Render(m, layer, request, nullptr);
        EXPECT_EQ(r.err, -1) << shape;
        EXPECT_EQ(r.return_msg, "Error loading stain image.") << shape;
    }
    hz::UnloadModule(&m);
    std::remove(renamed.c_str());
}

// At 16 bits and in float a pixel is parted from the screen as at 8 bits
// and printed in the same inks: each shape, a turned and enlarged screen,
// other inks and Blend.
TEST(Rararidar, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {},
        {{"Halftone Shape", "Line"}, {"Angle", "30"}, {"Size", "2.5"}},
        {{"Halftone Shape", "Square"}, {"Dark Color", "20,40,200"}, {"Light Color", "250,230,10"}},
        {{"Blend", "50"}},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings);
}

}  // namespace
