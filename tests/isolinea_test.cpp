// Isolinea: contour bands of the brightness through the real module.
//
// Smoothness 0 and After Smooth 0 make both host blurs the identity (n = 1),
// so the bands can be worked out from the input pixels themselves.
#include "support.h"

namespace {

const char* kModule = "QF_Isolinea.AEX";

// One row of pixels whose brightness lies at or around the band edges.
hz::Image BandRow() {
    hz::Image image = hz::MakeImage(8, 1);
    const PF_Pixel pixels[8] = {
        {0, 14, 14, 14},   {40, 15, 15, 15},     {80, 25, 25, 25},     {120, 35, 35, 35},
        {160, 36, 36, 36}, {200, 100, 100, 100}, {255, 244, 245, 247}, {255, 243, 245, 246},
    };
    for (int x = 0; x < 8; ++x) image.at(x, 0) = pixels[x];
    return image;
}

hz::RenderRequest BandRequest(const hz::Module& m, const hz::Image& input) {
    hz::RenderRequest request = ts::Request(m);
    ts::Set(&request, m, input, "Smoothness", "0");
    ts::Set(&request, m, input, "After Smooth", "0");
    ts::Set(&request, m, input, "Tolerance", "5");
    ts::Set(&request, m, input, "Countour 1 Depth", "20");   // 15 to 25, red 200
    ts::Set(&request, m, input, "Countour 2 Depth", "30");   // 25 to 35, green 200
    ts::Set(&request, m, input, "Countour 3 Depth", "100");  // blue 200
    ts::Set(&request, m, input, "Countour 4 Depth", "100");  // the same band, magenta
    ts::Set(&request, m, input, "Countour 5 Depth", "250");  // 245 to 255, yellow
    return request;
}

TEST(Isolinea, BandsIncludeBothBoundsAndTheHigherContourWinsWhereTheyOverlap) {
    ts::LoadedModule m(kModule);
    hz::Image input = BandRow();
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, BandRequest(*m, input), &out);
    ASSERT_EQ(r.err, 0);
    const PF_Pixel expected[8] = {
        {0, 0, 0, 0},        // lum 14: below the first band; alpha 0 stays 0
        {40, 200, 0, 0},     // 15: the first band's lower bound
        {80, 0, 200, 0},     // 25: both bands, the second wins
        {120, 0, 200, 0},    // 35: the second band's upper bound
        {160, 0, 0, 0},      // 36: no band
        {200, 200, 0, 200},  // 100: contours 3 and 4 alike, 4 wins
        {255, 200, 200, 0},  // 736 / 3 = 245
        {255, 0, 0, 0},      // 734 / 3 = 244, truncated
    };
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out.at(x, 0), expected[x]) << "pixel " << x;
    EXPECT_EQ(r.calls["convolve"], 2);
    ASSERT_EQ(r.progress.calls, 1);
    EXPECT_EQ(r.progress.first.current, 1);
    EXPECT_EQ(r.progress.first.total, 1);
}

TEST(Isolinea, BlendMixesWithTheInputAndBlend0CopiesIt) {
    ts::LoadedModule m(kModule);
    hz::Image input = BandRow();
    hz::RenderRequest request = BandRequest(*m, input);
    ts::Set(&request, *m, input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    EXPECT_EQ(out.at(1, 0), (PF_Pixel{40, 107, 7, 7}));  // (200 + 15) / 2, (0 + 15) / 2, truncated

    ts::Set(&request, *m, input, "Blend", "0");
    ts::ExpectCopyWithoutAWorld(*m, input, request);
}

TEST(Isolinea, AnEmptyExtentIsTheCopyWithoutAWorld) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 5);
    hz::RenderRequest request = ts::Request(*m);
    request.set_out_extent = true;
    request.out_extent = hz::MakeRect(1, 1, 5, 1);
    ts::ExpectCopyWithoutAWorld(*m, input, request);
}

TEST(Isolinea, CancelLeavesTheRemainingRowsTransparent) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(4, 3, PF_Pixel{255, 15, 15, 15});
    hz::RenderRequest request = BandRequest(*m, input);
    request.faults.cancel_at_progress = 1;
    hz::Image out;
    hz::CallReport r = ts::Render(*m, input, request, &out);
    EXPECT_EQ(r.err, PF_Interrupt_CANCEL);
    EXPECT_EQ(r.calls["convolve"], 2) << "the second blur still runs";
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(out.at(x, 0), (PF_Pixel{255, 200, 0, 0}));
        EXPECT_EQ(out.at(x, 1), ts::kClear);
        EXPECT_EQ(out.at(x, 2), ts::kClear);
    }
}

TEST(Isolinea, FailuresReleaseWhatIsHeldAndReturnTheHostsError) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(6, 5);
    struct Case {
        const char* operation;
        int nth;
        PF_Err code;
        bool cleared;  // the output holds the transparent fill
    } cases[] = {
        {"copy", 1, PF_Err_INTERNAL_STRUCT_DAMAGED, false},
        {"fill", 1, PF_Err_INTERNAL_STRUCT_DAMAGED, false},
        {"new_world", 1, PF_Err_OUT_OF_MEMORY, true},
        {"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED, true},
        {"gaussian_kernel", 1, PF_Err_BAD_CALLBACK_PARAM, true},
        {"convolve", 2, PF_Err_OUT_OF_MEMORY, false},  // the second blur, after the contours
    };
    for (const Case& c : cases) {
        hz::RenderRequest request = ts::Request(*m);
        request.faults.refusals = {{c.operation, c.nth, c.code}};
        hz::Image out;
        hz::CallReport r = ts::Render(*m, input, request, &out);
        EXPECT_EQ(r.err, c.code) << c.operation << " " << c.nth;
        if (c.cleared) {
            EXPECT_EQ(out.at(2, 2), ts::kClear) << c.operation << " " << c.nth;
        }
    }
    hz::RenderRequest request = ts::Request(*m);
    request.faults.refusals = {{"new_world", 1, PF_Err_OUT_OF_MEMORY}};
    EXPECT_EQ(ts::Render(*m, input, request, nullptr).return_msg, "Out of memory.");
}

// At 16 bits and in float the bands are the 8-bit ones within a level once
// converted back: without the blurs exactly. With them, the 8-bit blur puts
// each channel on a whole level before the bands are tested, while at depth
// the blurred channels lie between levels: a pixel whose blurred brightness
// lies within about half a level of a band's edge can fall on the edge's
// other side, and the After Smooth spreads the contour colour it gains or
// loses (up to 200 levels) over its neighbours. The more the blur flattens
// the brightness, the more pixels lie that near an edge; those settings keep
// the share below.
TEST(Isolinea, DeepRendersAgreeWithTheEightBitOnes) {
    const char* const smooth = "Smoothness=60, After Smooth=20, Countour 2 Depth=60, Countour 5 Depth=120";
    const std::vector<ts::Settings> settings = {
        {},
        {{"Smoothness", "0"}, {"After Smooth", "0"}, {"Tolerance", "12.5"}},
        {{"Smoothness", "60"}, {"After Smooth", "20"}, {"Countour 2 Depth", "60"}, {"Countour 5 Depth", "120"}},
        {{"Tolerance", "30"}, {"Blend", "45"}},
    };
    std::vector<ts::LooseSetting> looser;
    for (const char* quality : {"low", "high"})
        for (const char* depth : {"16", "float"}) {
            const std::string at = std::string(kModule) + " " + quality + " " + depth + " ";
            looser.push_back({at + "defaults", 0.998});
            looser.push_back({at + smooth, 0.95});
            looser.push_back({at + "Tolerance=30, Blend=45", 0.998});
        }
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float a band reaches brightness above 1 (255 levels) when its depth and
// tolerance do, and the Blend mix keeps the layer's light above 1.
TEST(Isolinea, FloatBandsAndBlendKeepLightAboveOne) {
    hz::DeepImage plate;
    plate.width = 16;
    plate.height = 8;
    plate.depth = PixelDepth::kFloat;
    plate.bytes.resize(static_cast<size_t>(plate.width) * plate.height * sizeof(PF_PixelFloat));
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(plate.bytes.data());
    for (int i = 0; i < plate.width * plate.height; ++i) pixels[i] = PF_PixelFloat{1.0f, 1.2f, 1.2f, 1.2f};
    ts::LoadedModule m(kModule);
    const hz::Image shape = hz::MakeImage(plate.width, plate.height);
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, shape, "Smoothness", "0");
    ts::Set(&request, *m, shape, "After Smooth", "0");
    ts::Set(&request, *m, shape, "Tolerance", "60");
    ts::Set(&request, *m, shape, "Countour 5 Depth", "255");  // 195 to 315 levels: 1.2 is 306
    ts::Set(&request, *m, shape, "Blend", "50");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, plate, request, &out).err, 0);
    const PF_PixelFloat& p = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data())[3 * plate.width + 5];
    const float yellow = 200.0f / 255.0f;
    EXPECT_FLOAT_EQ(p.red, static_cast<float>(0.5 * yellow + 0.5 * 1.2f));
    EXPECT_FLOAT_EQ(p.blue, static_cast<float>(0.5 * 1.2f));
    EXPECT_FLOAT_EQ(p.alpha, 1.0f);
}

}  // namespace
