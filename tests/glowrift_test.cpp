// Glowrift: the host blur and the brush stamps through the real module,
// checked against the stamping worked out here from the brush pictures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support.h"

namespace {

const char* kModule = "QF_Glowrift.AEX";

// A brush picture as the build stores it for the module (8-bit, grey colour
// table), read as the loader lays it out: world row k is stored row k.
ts::BrushPicture ReadBrush(int shape) { return ts::ReadBrushPicture("QF_Glowrift.BRUSH" + std::to_string(shape)); }

// The stamp's extent e and strength g for a Bloom Size, a Bloom Brightness and
// a vertical downsample d.
struct StampSize {
    int e;
    float g;
};
StampSize StampFor(double size, double brightness, unsigned d) {
    float s = static_cast<float>(size * 0.5 * 3 / 100);
    float q = static_cast<float>(1.0 / d);
    return {static_cast<int16_t>(128 * s * static_cast<double>(q)),
            static_cast<float>(brightness / 1000 / (static_cast<double>(q) * q))};
}

// The bloom onto `out` (which holds the blurred layer) over the extent
// `extent` of the layer: every pixel of `input` in the extent's first `rows`
// rows whose channel sum reaches `threshold_sum` adds brush value x its
// colour fraction x g around itself, one stamp after the other, clamped and
// cut at every addition; the extent's rows and columns 0, those beyond it
// and those beyond the layer are not stamped.
void ModelBloomIn(const hz::Image& input, const ts::BrushPicture& brush, StampSize st, int threshold_sum, int rows,
                  PF_Rect extent, hz::Image* out) {
    int h = st.e / 2, W = extent.right - extent.left, H = extent.bottom - extent.top;
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < input.width && y < input.height; };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < W; ++c) {
            if (!inside(extent.left + c, extent.top + r)) continue;
            PF_Pixel src = input.at(extent.left + c, extent.top + r);
            if (src.red + src.green + src.blue < threshold_sum) continue;
            float fraction[3] = {static_cast<float>(src.red / 255.0), static_cast<float>(src.green / 255.0),
                                 static_cast<float>(src.blue / 255.0)};
            for (int y = r - h; y < r + h; ++y)
                for (int x = c - h; x < c + h; ++x) {
                    if (y <= 0 || y >= H || x <= 0 || x >= W || !inside(extent.left + x, extent.top + y)) continue;
                    int v = brush.at(128 * (x - (c - h)) / st.e, 128 * (y - (r - h)) / st.e);
                    PF_Pixel& p = out->at(extent.left + x, extent.top + y);
                    uint8_t* channel[3] = {&p.red, &p.green, &p.blue};
                    for (int k = 0; k < 3; ++k) {
                        double sum = *channel[k] + v * static_cast<double>(fraction[k]) * st.g;
                        *channel[k] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, sum)));
                    }
                }
        }
}

// The same over the whole layer.
void ModelBloom(const hz::Image& input, const ts::BrushPicture& brush, StampSize st, int threshold_sum, int rows,
                hz::Image* out) {
    ModelBloomIn(input, brush, st, threshold_sum, rows, hz::MakeRect(0, 0, input.width, input.height), out);
}

// A black 40 x 36 layer with a few coloured pixels, rendered with the blur
// made a plain copy (radius 0.01: a kernel of 3 taps, 0 beside the centre).
struct Glow : ts::Rig {
    Glow() : Rig(kModule, ts::Solid(40, 36, PF_Pixel{255, 0, 0, 0})) { set("Blur Amount", "0.1"); }
};

TEST(Glowrift, DeclaresItsParameters) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->effect_name, "QF Glowrift");
    EXPECT_EQ(m->num_params, 7);
    ASSERT_EQ(m->params.size(), 6u);
    EXPECT_EQ(m->params[0].choices, (std::vector<std::string>{"Normal", "Narrow", "Hexagonal", "Circular", "Flares"}));
    struct Slider {
        const char* name;
        double dflt, low, high;
        int precision;
    } sliders[] = {{"Bloom Size", 15, 0.1, 100, 1},
                   {"Bloom Threshold", 76, 0.1, 255, 0},
                   {"Bloom Brightness", 52, 0.1, 100, 1},
                   {"Blur Amount", 56, 0.1, 100, 1},
                   {"Blend", 100, 0, 100, 1}};
    for (int i = 0; i < 5; ++i) {
        const hz::ParamInfo& p = m->params[i + 1];
        EXPECT_EQ(p.name, sliders[i].name);
        EXPECT_EQ(p.kind, PF_Param_FIX_SLIDER);
        EXPECT_EQ(p.def.u.fd.dephault, std::lround(sliders[i].dflt * 65536)) << p.name;
        EXPECT_EQ(p.def.u.fd.valid_min, std::lround(sliders[i].low * 65536)) << p.name;
        EXPECT_EQ(p.def.u.fd.slider_max, std::lround(sliders[i].high * 65536)) << p.name;
        EXPECT_EQ(p.def.u.fd.precision, sliders[i].precision) << p.name;
    }
}

TEST(Glowrift, EachShapeStampsItsBrushTintedWithThePixelsColour) {
    StampSize st = StampFor(15, 52, 1);
    ASSERT_EQ(st.e, 28);
    for (int shape = 1; shape <= 5; ++shape) {
        Glow glow;
        glow.set("Bloom Shape", std::to_string(shape));
        glow.input.at(20, 18) = PF_Pixel{200, 255, 128, 40};
        hz::Image expected = glow.input;
        ModelBloom(glow.input, ReadBrush(shape), st, 228, 36, &expected);
        hz::Image out = glow.render();
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << "shape " << shape;
        EXPECT_GT(ts::DifferingPixels(out, glow.input), 200) << "shape " << shape;
    }
}

TEST(Glowrift, ThresholdClippingAndStampsAddingUp) {
    // Sums against T3 = trunc(3 x threshold): 76 gives 228, 76.4 gives 229.
    // The stamps near the corners are cut at rows and columns 0 and at the
    // far edges; the two close white pixels add up and clamp at 255.
    struct Case {
        const char* threshold;
        int threshold_sum;
    } cases[] = {{"76", 228}, {"76.4", 229}, {"255", 765}, {"0.1", 0}};
    for (const Case& c : cases) {
        Glow glow;
        glow.set("Bloom Threshold", c.threshold);
        glow.set("Bloom Brightness", "100");
        glow.input.at(2, 1) = PF_Pixel{9, 100, 100, 28};   // 228
        glow.input.at(37, 3) = PF_Pixel{9, 100, 100, 27};  // 227
        glow.input.at(38, 34) = PF_Pixel{9, 255, 255, 254};
        glow.input.at(16, 20) = PF_Pixel{9, 255, 255, 255};
        glow.input.at(19, 22) = PF_Pixel{9, 255, 255, 255};
        glow.input.at(5, 30) = PF_Pixel{9, 1, 0, 0};
        glow.input.at(25, 8) = PF_Pixel{9, 30, 20, 10};  // dim: most of its light is cut away
        glow.input.at(27, 9) = PF_Pixel{9, 90, 20, 10};
        hz::Image expected = glow.input;
        ModelBloom(glow.input, ReadBrush(1), StampFor(15, 100, 1), c.threshold_sum, 36, &expected);
        hz::Image out = glow.render();
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << c.threshold;
        for (int x = 0; x < 40; ++x) EXPECT_EQ(out.at(x, 0), glow.input.at(x, 0)) << "row 0, " << c.threshold;
        for (int y = 0; y < 36; ++y) EXPECT_EQ(out.at(0, y), glow.input.at(0, y)) << "column 0, " << c.threshold;
    }
}

TEST(Glowrift, RunsOfOneColourAndExtentHintsStampAsPixelByPixel) {
    // Runs of one colour from 1 to 61 pixels long, some across the layer's
    // edges, bright enough to saturate where they overlap; runs of one
    // channel's byte, changing by one and by far; stamps wider than the
    // layer, gathering more than 16 bits of units; extent hints inside the
    // layer and reaching past it.
    struct Case {
        const char* size;
        PF_Rect extent;
    } cases[] = {
        {"15", hz::MakeRect(0, 0, 64, 40)},  {"50", hz::MakeRect(0, 0, 64, 40)},    {"15", hz::MakeRect(5, 3, 57, 33)},
        {"50", hz::MakeRect(5, 3, 57, 33)},  {"15", hz::MakeRect(-7, -4, 75, 47)},  {"4", hz::MakeRect(-7, -4, 75, 47)},
        {"100", hz::MakeRect(0, 0, 64, 40)}, {"100", hz::MakeRect(-7, -4, 75, 47)},
    };
    for (const Case& c : cases) {
        Glow glow;
        glow.input = ts::Solid(64, 40, PF_Pixel{255, 0, 0, 0});
        glow.set("Bloom Size", c.size);
        glow.set("Bloom Brightness", "100");
        for (int x = 0; x < 64; ++x) glow.input.at(x, 2) = PF_Pixel{7, 250, 240, 90};
        for (int x = 3; x < 64; ++x) glow.input.at(x, 37) = PF_Pixel{7, 90, 255, 200};
        int y = 5;
        for (int length = 1; length <= 23; length += 2, y += 3)
            for (int x = 0; x < length; ++x) glow.input.at((x + 5 * length) % 64, y) = PF_Pixel{7, 200, 120, 250};
        for (int x = 10; x < 30; ++x) glow.input.at(x, 20) = PF_Pixel{7, 90, 60, 120};
        // One channel's byte lasting while the others change, and a run of
        // one byte broken by a pixel below the threshold.
        for (int x = 0; x < 64; ++x) {
            glow.input.at(x, 3) = PF_Pixel{7, 240, static_cast<uint8_t>(x * 53 % 256), 200};
            if (x % 13 == 6) glow.input.at(x, 3) = PF_Pixel{7, 240, 0, 0};
            if (x % 13 == 9) glow.input.at(x, 3) = PF_Pixel{7, 100, 50, 50};
            glow.input.at(x, 4) = PF_Pixel{7, static_cast<uint8_t>(x % 2 ? 10 : 250), 255, static_cast<uint8_t>(x * 4)};
            glow.input.at(x, 25) =
                PF_Pixel{7, static_cast<uint8_t>(200 + x / 3), static_cast<uint8_t>(160 - x / 2), 90};
        }
        glow.input.at(31, 20) = glow.input.at(32, 21) = PF_Pixel{7, 255, 255, 255};
        glow.request.set_in_extent = true;
        glow.request.in_extent = c.extent;
        hz::Image expected = glow.input;
        StampSize st = StampFor(atof(c.size), 100, 1);
        ModelBloomIn(glow.input, ReadBrush(1), st, 228, c.extent.bottom - c.extent.top, c.extent, &expected);
        hz::Image out = glow.render();
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << "size " << c.size << ", extent " << c.extent.left;
    }
}

TEST(Glowrift, NeighboursOfFarApartBytesStampExactlyWhereLittleSaturates) {
    // Faint stamps, so that few sums reach 255: neighbouring pixels whose
    // bytes lie far apart, and bytes that light nothing or a few cells
    // between ones that light many; at Bloom Size 100 the sums take 32 bits.
    for (const char* size : {"15", "100"}) {
        Glow glow;
        glow.input = ts::Solid(64, 40, PF_Pixel{255, 0, 0, 0});
        glow.set("Bloom Size", size);
        glow.set("Bloom Brightness", "30");
        for (int x = 28; x < 36; ++x)
            glow.input.at(x, 20) = x % 2 ? PF_Pixel{7, 250, 90, 30} : PF_Pixel{7, 60, 240, 200};
        for (int x = 5; x < 12; ++x)
            glow.input.at(x, 9) = x % 3 == 0   ? PF_Pixel{7, 255, 255, 0}
                                  : x % 3 == 1 ? PF_Pixel{7, 3, 255, 255}
                                               : PF_Pixel{7, 255, 12, 240};
        hz::Image expected = glow.input;
        ModelBloom(glow.input, ReadBrush(1), StampFor(atof(size), 30, 1), 228, 40, &expected);
        EXPECT_EQ(ts::DifferingPixels(glow.render(), expected), 0) << "size " << size;
    }
}

// A busy layer: grains of random colour over blobs, most of them bright,
// so that nearly every pixel stamps and the stamps' sums mostly pass 255,
// the picture's edges and its dark blob excepted.
hz::Image BusyLayer(int width, int height) {
    hz::Image image = hz::MakeImage(width, height);
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<int>(state >> 16 & 0xff);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool dark = (x - 20) * (x - 20) + (y - 30) * (y - 30) < 100;
            int base = dark ? 10 : 150, grain = next() % 200 - 100;
            auto channel = [&](int offset) { return static_cast<uint8_t>(std::clamp(base + offset + grain, 0, 255)); };
            image.at(x, y) = PF_Pixel{255, channel(next() % 60), channel(next() % 60 - 30), channel(-next() % 40)};
        }
    return image;
}

TEST(Glowrift, BusyPicturesThatMostlySaturateStampAsPixelByPixel) {
    // Stamps whose sums pass 255 nearly everywhere, and faint ones that pass
    // it in a few places; with extent hints inside the layer and past it,
    // half resolution, and a cancel that leaves the stamps of the first
    // rows only.
    struct Case {
        const char* brightness;
        const char* size;
        PF_Rect extent;
        unsigned downsample;
        int cancel_at;  // the progress call that cancels, 0 for none
    } cases[] = {
        {"52", "15", hz::MakeRect(0, 0, 72, 56), 1, 0},  {"6", "15", hz::MakeRect(0, 0, 72, 56), 1, 0},
        {"52", "15", hz::MakeRect(5, 3, 61, 50), 1, 0},  {"52", "15", hz::MakeRect(-7, -4, 80, 63), 1, 0},
        {"52", "40", hz::MakeRect(0, 0, 72, 56), 1, 0},  {"52", "15", hz::MakeRect(0, 0, 72, 56), 2, 0},
        {"52", "15", hz::MakeRect(0, 0, 72, 56), 1, 20}, {"20", "15", hz::MakeRect(0, 0, 72, 56), 1, 31},
    };
    for (const Case& c : cases) {
        Glow glow;
        glow.input = BusyLayer(72, 56);
        glow.set("Bloom Size", c.size);
        glow.set("Bloom Brightness", c.brightness);
        glow.request.set_in_extent = true;
        glow.request.in_extent = c.extent;
        glow.request.downsample_y = PF_RationalScale{1, c.downsample};
        glow.request.faults.cancel_at_progress = c.cancel_at;
        int rows = c.cancel_at ? c.cancel_at : c.extent.bottom - c.extent.top;
        hz::Image expected = glow.input;
        ModelBloomIn(glow.input, ReadBrush(1), StampFor(atof(c.size), atof(c.brightness), c.downsample), 228, rows,
                     c.extent, &expected);
        hz::Image out;
        hz::CallReport r = ts::Render(*glow.m, glow.input, glow.request, &out);
        EXPECT_EQ(r.err, c.cancel_at ? PF_Interrupt_CANCEL : PF_Err_NONE);
        std::string what = std::string("brightness ") + c.brightness + ", size " + c.size + ", extent " +
                           std::to_string(c.extent.left) + ", cancel " + std::to_string(c.cancel_at);
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << what;
        int white = 0;
        for (const PF_Pixel& p : out.pixels) white += p.red == 255;
        EXPECT_GT(white, c.brightness == std::string("6") ? 0 : 500) << what;
    }
}

TEST(Glowrift, HalfResolutionStampsAreHalfAsWideAndFourTimesAsStrong) {
    Glow glow;
    glow.request.downsample_y = PF_RationalScale{1, 2};
    glow.input.at(20, 18) = PF_Pixel{200, 200, 30, 90};
    StampSize st = StampFor(15, 52, 2);
    ASSERT_EQ(st.e, 14);
    hz::Image expected = glow.input;
    ModelBloom(glow.input, ReadBrush(1), st, 228, 36, &expected);
    EXPECT_EQ(ts::DifferingPixels(glow.render(), expected), 0);
}

// The layer blurred by the host as the module asks for it: radius r, a
// kernel of 2 ceil(r) + 1 taps, the same kernel for all four channels.
hz::Image HostBlurred(const hz::Image& image, double radius) {
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData in_data = hz::SessionInData(session);
    hz::OwnedWorld src, dst;
    hz::MakeWorld(&src, image.width, image.height, 0);
    hz::MakeWorld(&dst, image.width, image.height, 0);
    hz::ImageToWorld(image, &src.world);
    int32_t n = 2 * static_cast<int32_t>(std::ceil(radius)) + 1;
    std::vector<int32_t> kernel(2 * n * n, 0);
    EXPECT_EQ(
        in_data.utils->gaussian_kernel(in_data.effect_ref, radius, PF_KernelFlag_NORMALIZED, 1.0, &n, kernel.data()),
        0);
    EXPECT_EQ(in_data.utils->convolve(in_data.effect_ref, &src.world, nullptr, PF_KernelFlag_NORMALIZED, n,
                                      kernel.data(), kernel.data(), kernel.data(), kernel.data(), &dst.world),
              0);
    hz::CloseSession(session);
    return hz::WorldToImage(dst.world);
}

TEST(Glowrift, BelowTheThresholdOrWithATinyStampOnlyTheBlurShows) {
    // Blur Amount 56 is a radius of 5.6 pixels. Bloom Size 1 gives e = 1, so
    // no stamp at all even though the pixels pass the threshold.
    hz::Image layer = ts::Pattern(30, 24);
    hz::Image blurred = HostBlurred(layer, 5.6);
    ASSERT_GT(ts::DifferingPixels(blurred, layer), 0);
    for (const char* size : {"15", "1"}) {
        ts::LoadedModule m(kModule);
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, layer, "Bloom Size", size);
        if (std::string(size) == "15") ts::Set(&request, *m, layer, "Bloom Threshold", "255");
        else ts::Set(&request, *m, layer, "Bloom Threshold", "0.1");
        hz::Image out;
        hz::CallReport r = ts::Render(*m, layer, request, &out);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(ts::DifferingPixels(out, blurred), 0) << "Bloom Size " << size;
        EXPECT_EQ(r.progress.calls, 24);
    }
}

TEST(Glowrift, Blend0CopiesTheInputAndBlend50MixesTheBloomWithIt) {
    Glow glow;
    glow.input.at(20, 18) = PF_Pixel{200, 255, 128, 40};
    glow.set("Blend", "0");
    hz::CallReport r = ts::Render(*glow.m, glow.input, glow.request, nullptr);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.worlds_created, 0);
    EXPECT_EQ(ts::DifferingPixels(glow.render(), glow.input), 0);

    glow.set("Blend", "50");
    hz::Image bloom = glow.input;
    ModelBloom(glow.input, ReadBrush(1), StampFor(15, 52, 1), 228, 36, &bloom);
    hz::Image out = glow.render();
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 40; ++x) {
            PF_Pixel in = glow.input.at(x, y), full = bloom.at(x, y);
            PF_Pixel mixed = {in.alpha, static_cast<uint8_t>((in.red + full.red) / 2),
                              static_cast<uint8_t>((in.green + full.green) / 2),
                              static_cast<uint8_t>((in.blue + full.blue) / 2)};
            ASSERT_EQ(out.at(x, y), mixed) << x << "," << y;
        }
}

TEST(Glowrift, CancelLeavesTheRemainingRowsUnbloomedAndStillReleasesTheBrush) {
    Glow glow;
    glow.input.at(20, 1) = PF_Pixel{200, 255, 128, 40};
    for (int x = 2; x < 14; ++x) glow.input.at(x, 1) = PF_Pixel{200, 40, 128, 255};
    glow.input.at(20, 2) = PF_Pixel{200, 40, 255, 255};
    glow.request.faults.cancel_at_progress = 2;
    hz::Image expected = glow.input;
    ModelBloom(glow.input, ReadBrush(1), StampFor(15, 52, 1), 228, 2, &expected);
    hz::Image out;
    hz::CallReport r = ts::Render(*glow.m, glow.input, glow.request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    ASSERT_EQ(r.progress.calls, 2);
    EXPECT_EQ(r.progress.last.current, 2);
    EXPECT_EQ(r.progress.last.total, 36);
    EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << "only the stamps of row 1";
}

TEST(Glowrift, FailuresBeforeTheBloomAreReturned) {
    struct Case {
        const char* what;
        hz::HostFaults::Refusal refusal;
        bool smaller_out_extent;
        PF_Err err;
        bool copied;  // the output holds the plain copy
    } cases[] = {
        {"copy refused", {"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED}, false, PF_Err_INTERNAL_STRUCT_DAMAGED, false},
        {"clearing fill refused", {"fill", 1, PF_Err_BAD_CALLBACK_PARAM}, true, PF_Err_BAD_CALLBACK_PARAM, true},
        {"brush world refused", {"new_world", 1, PF_Err_OUT_OF_MEMORY}, false, -1, true},
    };
    for (const Case& c : cases) {
        Glow glow;
        glow.input = ts::Pattern(40, 36);
        glow.set("Bloom Threshold", "0.1");
        glow.request.faults.refusals = {c.refusal};
        if (c.smaller_out_extent) {
            glow.request.set_out_extent = true;
            glow.request.out_extent = hz::MakeRect(1, 1, 30, 30);
        }
        hz::Image out;
        hz::CallReport r = ts::Render(*glow.m, glow.input, glow.request, &out);
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.calls["convolve"], 0) << c.what;
        EXPECT_TRUE(r.progress.empty()) << c.what;
        if (c.copied) {
            EXPECT_EQ(ts::DifferingPixels(out, glow.input), 0) << c.what;
        } else
            for (const PF_Pixel& p : out.pixels) ASSERT_EQ(p, ts::kClear) << c.what;
    }
}

TEST(Glowrift, TheModuleUnderAnotherFileNameFindsNoBrush) {
    std::string renamed = ts::TempPath("QF_Renamed.AEX");
    {
        std::ifstream from(ts::PluginPath(kModule), std::ios::binary);
        std::ofstream to(renamed, std::ios::binary);
        to << from.rdbuf();
    }
    hz::Module m;
    ASSERT_EQ(hz::LoadModule(renamed, &m), "");
    hz::Image layer = ts::Pattern(12, 10);
    hz::RenderRequest request = ts::Request(m);
    hz::Image out;
    hz::CallReport r = ts::Render(m, layer, request, &out);
    EXPECT_EQ(r.err, -1);
    EXPECT_EQ(ts::DifferingPixels(out, layer), 0) << "the plain copy";
    hz::UnloadModule(&m);
    std::remove(renamed.c_str());
}

}  // namespace

// At 16 bits and in float the bloom is the 8-bit one kept finer: the blur,
// the threshold and the whole levels of every stamp agree within a level
// with the 8-bit render, whatever blooms and however much light piles up.
TEST(Glowrift, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {},
        {{"Bloom Threshold", "0.1"}, {"Bloom Brightness", "100"}},
        {{"Bloom Threshold", "40"}, {"Bloom Size", "40"}, {"Bloom Shape", "3"}},
        {{"Bloom Threshold", "150"}, {"Bloom Brightness", "20"}, {"Bloom Shape", "5"}},
        {{"Bloom Size", "100"}, {"Blur Amount", "100"}, {"Bloom Shape", "4"}},
        {{"Blur Amount", "0.1"}, {"Bloom Shape", "2"}},
        {{"Blend", "50"}, {"Bloom Brightness", "5"}, {"Bloom Threshold", "200"}},
        {{"Blend", "50"}},
    };
    // Where the bloom takes a pixel past white, 8 bits stop it at white
    // before Blend mixes it with the layer; float keeps the light and Blend
    // mixes all of it. On this picture nearly every pixel blooms past white.
    const std::vector<ts::LooseSetting> looser = {{"QF_Glowrift.AEX low float Blend=50", 0.03},
                                                  {"QF_Glowrift.AEX high float Blend=50", 0.03}};
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
    // A noisy picture, where every channel changes at every pixel.
    hz::Image noise = hz::MakeImage(64, 48);
    uint32_t state = 12345;
    for (PF_Pixel& p : noise.pixels) {
        uint8_t* channels[4] = {&p.alpha, &p.red, &p.green, &p.blue};
        for (uint8_t* channel : channels) *channel = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    }
    ts::ExpectDeepAgreesWithEightBit(kModule, noise, {{}, {{"Bloom Brightness", "10"}, {"Bloom Threshold", "120"}}});
}

// In float the bloom's light is kept beyond 1: a highlight of 4.0 in a grey
// plate stays above 1 through the blur, and the light its stamps add around
// it goes past 1 where 8 bits stop at white.
TEST(Glowrift, FloatBloomKeepsLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 64;
    plate.height = 48;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    auto bright = [](int x, int y) { return std::abs(x - 32) < 4 && std::abs(y - 24) < 4; };
    for (int y = 0; y < plate.height; ++y)
        for (int x = 0; x < plate.width; ++x) {
            float v = bright(x, y) ? 4.0f : 0.18f;
            pixels[y * plate.width + x] = PF_PixelFloat{1.0f, v, v, v};
        }
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, hz::MakeImage(plate.width, plate.height), "Blur Amount", "10");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, plate, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    auto at = [&](int x, int y) { return rendered[y * plate.width + x]; };
    // The highlight's centre: blurred by one pixel it is still near 4, and
    // the stamps of its neighbours add more.
    EXPECT_GT(at(32, 24).red, 4.0f);
    EXPECT_EQ(at(32, 24).alpha, 1.0f);
    // Beside it, where the blur alone stays near the grey, the bloom goes past 1.
    int above_one = 0;
    for (int y = 0; y < plate.height; ++y)
        for (int x = 0; x < plate.width; ++x)
            if (!bright(x, y) && std::abs(x - 32) < 12 && std::abs(y - 24) < 12) above_one += at(x, y).green > 1.0f;
    EXPECT_GT(above_one, 100);
    // Red, green and blue alike: the grey's tint is white.
    EXPECT_EQ(at(30, 20).red, at(30, 20).blue);
}
