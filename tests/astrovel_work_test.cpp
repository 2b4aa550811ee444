// Astrovel's extremes: stamps and streak steps that add no light are skipped,
// which leaves every picture as it was (the table's checksums were taken
// before the skip) and brings the all-maximum settings on a long thin
// picture from many minutes to seconds.
#include "support.h"

namespace {

uint64_t Checksum(const hz::Image& image) {
    uint64_t h = 1469598103934665603ull;
    for (const PF_Pixel& p : image.pixels)
        for (uint8_t byte : {p.alpha, p.red, p.green, p.blue}) h = (h ^ byte) * 1099511628211ull;
    return h;
}

const std::vector<std::pair<const char*, const char*>> kAllMaximum = {
    {"Star Shape", "6"},      {"Number of Stars", "32000"}, {"Random Seed", "32000"},
    {"Speed", "2000"},        {"Twist", "32000"},           {"Streak Amount", "30000"},
    {"Birth Fade Up", "200"}, {"Minimum Size", "5000"},     {"Maximum Size", "1000"},
};

struct Case {
    const char* what;
    int width, height, frame;
    bool high;
    std::vector<std::pair<const char*, const char*>> settings;
    uint64_t checksum;
};

TEST(AstrovelWork, SkippingLightlessStampsKeepsEveryPixel) {
    const Case cases[] = {
        {"all maximum, wide", 41, 3, 0, true, kAllMaximum, 0xa3baf24345a91d2full},
        {"all maximum, tall", 3, 41, 12, true, kAllMaximum, 0xd179945c818b05adull},
        {"all maximum, low", 41, 3, 7, false, kAllMaximum, 0x4c2f8f947263fc46ull},
        {"long streaks",
         40,
         30,
         10,
         true,
         {{"Number of Stars", "2000"}, {"Streak Amount", "30000"}},
         0xb72446309bb44316ull},
        {"long streaks, low",
         40,
         30,
         10,
         false,
         {{"Number of Stars", "2000"}, {"Streak Amount", "30000"}},
         0x25ca5ec75447ed41ull},
        {"no fade",
         40,
         30,
         40,
         true,
         {{"Number of Stars", "600"}, {"Streak Amount", "500"}, {"Birth Fade Up", "0"}},
         0x691b38c466fe8726ull},
        {"dots and streaks",
         40,
         30,
         25,
         true,
         {{"Star Shape", "1"}, {"Number of Stars", "3000"}, {"Streak Amount", "1000"}},
         0x9ec67f175b388613ull},
        {"dots, low", 40, 30, 25, false, {{"Star Shape", "1"}, {"Number of Stars", "3000"}}, 0xf67ccf5c78cbba67ull},
        {"random colours",
         40,
         30,
         60,
         true,
         {{"Star Shape", "4"}, {"Number of Stars", "500"}, {"Random Color", "on"}, {"Color Stars", "on"}},
         0xb72446309bb44316ull},
        {"centre far outside, turned",
         40,
         30,
         20,
         true,
         {{"Star Shape", "5"},
          {"Number of Stars", "500"},
          {"Twist", "-32000"},
          {"Warp Center", "-500,-500"},
          {"Streak Amount", "3000"}},
         0xfc2b25e88941ffbcull},
        {"still, quick fade",
         40,
         30,
         30,
         true,
         {{"Star Shape", "3"}, {"Number of Stars", "1000"}, {"Speed", "0"}, {"Birth Fade Up", "1"}},
         0xb72446309bb44316ull},
        {"largest stamps, blend",
         40,
         30,
         15,
         true,
         {{"Star Shape", "6"},
          {"Number of Stars", "800"},
          {"Maximum Size", "1000"},
          {"Minimum Size", "5000"},
          {"Birth Fade Up", "5"},
          {"Blend", "40"}},
         0x659c4d19f51ab02cull},
        {"defaults", 40, 30, 90, true, {}, 0xf641b519129c9664ull},
        // So many long streaks that almost every pixel reaches white: stamps
        // pass over settled pixels and dim brush edges.
        {"white field",
         96,
         54,
         0,
         false,
         {{"Number of Stars", "32000"}, {"Streak Amount", "30000"}},
         0xd8d2d4d7b71c4d19ull},
        {"white field, high",
         64,
         36,
         3,
         true,
         {{"Number of Stars", "32000"}, {"Streak Amount", "30000"}},
         0x8fefeb59c8e05ee6ull},
        {"red field, dim edges",
         80,
         45,
         30,
         false,
         {{"Star Shape", "2"},
          {"Number of Stars", "8000"},
          {"Streak Amount", "300"},
          {"Minimum Color", "200,0,0"},
          {"Maximum Color", "40,0,0"}},
         0x2260965cb20dec0full},
    };
    ts::LoadedModule m("QF_Astrovel.AEX");
    for (const Case& c : cases) {
        hz::Image layer = ts::Pattern(c.width, c.height);
        hz::RenderRequest request = ts::Request(*m);
        request.frame = c.frame;
        request.high_quality = c.high;
        for (const auto& s : c.settings) ts::Set(&request, *m, layer, s.first, s.second);
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, layer, request, &out).err, PF_Err_NONE) << c.what;
        EXPECT_EQ(Checksum(out), c.checksum) << c.what;
    }
}

// Every slider at its maximum on a picture 4099 pixels long and 3 across:
// before the skip this ran for more than ten minutes.
TEST(AstrovelWork, AllMaximumOnALongThinPictureFinishes) {
    ts::LoadedModule m("QF_Astrovel.AEX");
    for (auto [width, height] : {std::pair<int, int>{4099, 3}, {3, 4099}}) {
        hz::Image layer = ts::Pattern(width, height);
        hz::RenderRequest request = ts::Request(*m);
        for (const auto& s : kAllMaximum) ts::Set(&request, *m, layer, s.first, s.second);
        hz::Image out, one_star;
        ASSERT_EQ(ts::Render(*m, layer, request, &out).err, PF_Err_NONE) << width << " x " << height;
        // No star has faded in at the first frame: the picture is the one a single dark star gives.
        ts::Set(&request, *m, layer, "Number of Stars", "1");
        ASSERT_EQ(ts::Render(*m, layer, request, &one_star).err, PF_Err_NONE);
        EXPECT_EQ(ts::DifferingPixels(out, one_star), 0) << width << " x " << height;
    }
}

}  // namespace
