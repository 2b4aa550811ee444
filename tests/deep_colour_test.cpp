// Renders at 16 bits and in float through SmartFX: 8-bit worlds through
// SmartFX give RENDER's bytes, deep renders agree with the 8-bit ones within
// a level once converted back, keep what 8 bits would cut (finer steps,
// light above 1), and a host that lacks what a deep render needs gets its
// error with the output untouched.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char* const kWarps[] = {"QF_Pinchex.AEX", "QF_Whirlix.AEX", "QF_Orbiflex.AEX", "QF_Undulor.AEX",
                              "QF_Cornerax.AEX"};

using ts::DepthName;
using ts::RenderSmart;

TEST(DeepColour, EightBitWorldsThroughSmartRenderGiveRendersBytes) {
    const hz::Image input = ts::Pattern(40, 30);
    for (const char* file : ts::EveryModuleFile()) {
        ts::LoadedModule m(file);
        for (bool high : {false, true}) {
            SCOPED_TRACE(std::string(file) + (high ? " high" : " low"));
            hz::RenderRequest request = ts::Request(*m);
            request.high_quality = high;
            request.frame = 2;
            hz::Image classic;
            ASSERT_EQ(ts::Render(*m, input, request, &classic).err, 0);
            hz::DeepImage smart;
            ASSERT_EQ(RenderSmart(*m, hz::ToDepth(input, PixelDepth::kEight), request, &smart).err, 0);
            EXPECT_EQ(ts::DifferingPixels(hz::ToEightBits(smart), classic), 0);
        }
    }
}

// The depth is the definition's: each warp at 16 bits and in float is its
// 8-bit render within a level once converted back.
TEST(DeepColour, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {{}, {{"Wrap Around", "on"}}, {{"Blend", "50"}}};
    for (const char* file : kWarps) ts::ExpectDeepAgreesWithEightBit(file, ts::Pattern(64, 48), settings);
}

// A 16-bit ramp through a warp keeps its steps: of the pixels it moves, no
// more sit on the 256 levels of 8 bits than chance puts there. The warps
// wrap, so that every pixel takes some part of the ramp.
TEST(DeepColour, SixteenBitRampsKeepTheirSteps) {
    const hz::DeepImage ramp = ts::SixteenBitRamp(96, 64);
    for (const char* file : kWarps) {
        ts::LoadedModule m(file);
        for (bool high : {false, true}) {
            SCOPED_TRACE(std::string(file) + (high ? " high" : " low"));
            hz::RenderRequest request = ts::Request(*m);
            request.high_quality = high;
            ts::Set(&request, *m, hz::MakeImage(ramp.width, ramp.height), "Wrap Around", "on");
            hz::DeepImage out;
            ASSERT_EQ(RenderSmart(*m, ramp, request, &out).err, 0);
            const ts::LevelShare share = ts::ShareOnEightBitLevels(out);
            ASSERT_GT(share.counted, out.bytes.size() / sizeof(PF_Pixel16) / 2);
            printf("%s %s: %.2f %% of the ramp's pixels on 8-bit levels\n", file, high ? "high" : "low",
                   100.0 * share.on_eight_bits);
            EXPECT_LT(share.on_eight_bits, 0.05);
        }
    }
}

// In float, light above 1 survives wherever a warp moves it: a highlight of
// 4.0 in a grey plate comes out at 4.0, and nothing is clipped to 1.
TEST(DeepColour, FloatWarpsKeepLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 64;
    plate.height = 48;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    for (int y = 0; y < plate.height; ++y)
        for (int x = 0; x < plate.width; ++x) {
            bool bright = std::abs(x - 36) < 10 && std::abs(y - 20) < 8;
            float v = bright ? 4.0f : 0.18f;
            pixels[y * plate.width + x] = PF_PixelFloat{1.0f, v, v, v};
        }
    for (const char* file : kWarps) {
        ts::LoadedModule m(file);
        SCOPED_TRACE(file);
        hz::RenderRequest request = ts::Request(*m);
        ts::Set(&request, *m, hz::MakeImage(plate.width, plate.height), "Wrap Around", "on");
        hz::DeepImage out;
        ASSERT_EQ(RenderSmart(*m, plate, request, &out).err, 0);
        const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
        float brightest = 0;
        size_t above_one = 0, at_one = 0;
        for (size_t i = 0; i < out.bytes.size() / sizeof(PF_PixelFloat); ++i) {
            brightest = std::max(brightest, rendered[i].red);
            above_one += rendered[i].red > 1.0f;
            at_one += rendered[i].red == 1.0f;
        }
        EXPECT_GE(brightest, 3.99f);
        EXPECT_GT(above_one, 0u);
        EXPECT_EQ(at_one, 0u) << "a value clipped to 1";
    }
}

// What a deep render needs and does not get: the host's error comes back,
// the output stays as the host handed it, and nothing is left behind.
TEST(DeepColour, AHostLackingWhatADeepRenderNeedsGetsItsError) {
    struct Case {
        const char* what;
        PixelDepth depth;
        std::vector<std::string> withheld;
        bool fail_layer_checkout;
        int16_t bitdepth;
        PF_Err expected;
    };
    const Case cases[] = {
        {"no world suite, 16 bits", PixelDepth::kSixteen, {"PF World Suite"}, false, 0, PF_Err_INVALID_CALLBACK},
        {"no world suite, float", PixelDepth::kFloat, {"PF World Suite"}, false, 0, PF_Err_INVALID_CALLBACK},
        {"no float sampler", PixelDepth::kFloat, {"PF SamplingFloat Suite"}, false, 0, PF_Err_INVALID_CALLBACK},
        {"no 16-bit sampler", PixelDepth::kSixteen, {"PF Sampling16 Suite"}, false, 0, PF_Err_INVALID_CALLBACK},
        {"a depth of 12 bits", PixelDepth::kSixteen, {}, false, 12, PF_Err_BAD_CALLBACK_PARAM},
        {"a failed layer checkout", PixelDepth::kFloat, {}, true, 0, PF_Err_BAD_CALLBACK_PARAM},
    };
    const hz::Image input = ts::Pattern(24, 16);
    for (const char* file : {"QF_Whirlix.AEX", "QF_Cornerax.AEX", "QF_Rimliner.AEX"}) {
        ts::LoadedModule m(file);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file) + ": " + c.what);
            hz::RenderRequest request = ts::Request(*m);
            request.faults.withheld_suites = c.withheld;
            request.faults.fail_layer_checkout = c.fail_layer_checkout;
            request.faults.smart_bitdepth = c.bitdepth;
            hz::DeepImage out;
            hz::CallReport report = RenderSmart(*m, hz::ToDepth(input, c.depth), request, &out);
            EXPECT_EQ(report.err, c.expected);
            EXPECT_EQ(report.worlds_created, 0);
            EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

// A module that renders 8-bit worlds only renders deeper ones through 8
// bits: converted back, they are its 8-bit render exactly. Every effect now
// renders at its depth; the test module, copying its input, still goes
// through 8 bits.
TEST(DeepColour, EightBitEffectsRenderDeepWorldsThroughEightBits) {
    const hz::Image input = ts::Pattern(40, 30);
    hz::Module module;
    ASSERT_EQ(hz::LoadModule(std::string(HAZMORA_TEST_PLUGIN_DIR) + "/QF_Faultline.AEX", &module), "");
    hz::RenderRequest request = ts::Request(module);
    ts::Set(&request, module, input, "Mode", "0");
    request.frame = 3;
    hz::Image eight;
    ASSERT_EQ(ts::Render(module, input, request, &eight).err, 0);
    for (PixelDepth depth : {PixelDepth::kSixteen, PixelDepth::kFloat}) {
        SCOPED_TRACE(DepthName(depth));
        hz::DeepImage deep;
        ASSERT_EQ(RenderSmart(module, hz::ToDepth(input, depth), request, &deep).err, 0);
        EXPECT_EQ(ts::DifferingPixels(hz::ToEightBits(deep), eight), 0);
    }
    hz::UnloadModule(&module);
}

// The host's conversions of levels go there and back unchanged.
TEST(DeepColour, LevelsGoToEveryDepthAndBackUnchanged) {
    for (int level = 0; level < 256; ++level) {
        const uint8_t v = static_cast<uint8_t>(level);
        EXPECT_EQ(DepthTraits<PF_Pixel16>::ToLevel(DepthTraits<PF_Pixel16>::FromLevel(v)), v);
        EXPECT_EQ(DepthTraits<PF_PixelFloat>::ToLevel(DepthTraits<PF_PixelFloat>::FromLevel(v)), v);
    }
    EXPECT_EQ(DepthTraits<PF_Pixel16>::FromLevel(255), 32768);
    EXPECT_EQ(DepthTraits<PF_Pixel16>::FromLevel(128), 16448);
    EXPECT_EQ(DepthTraits<PF_PixelFloat>::ToLevel(4.0f), 255);
    EXPECT_EQ(DepthTraits<PF_PixelFloat>::ToLevel(-0.5f), 0);
    EXPECT_EQ(DepthTraits<PF_PixelFloat>::ToLevel(std::nanf("")), 0);
}

}  // namespace
