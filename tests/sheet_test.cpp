// The contact sheet: its grid, and every tile equal to its effect's own render.
#include "support.h"

namespace {

constexpr int kGap = 4, kLabel = 11;  // the sheet's layout: gaps around tiles, a label band below each

struct Files {
    std::string input = ts::TempPath("sheet-in.png"), sheet = ts::TempPath("sheet.png"),
                single = ts::TempPath("tile.png");
    Files() {
        std::string error;
        EXPECT_TRUE(hz::WriteImage(input, ts::Pattern(48, 36), &error)) << error;
    }
    ~Files() {
        for (const std::string& p : {input, sheet, single}) std::remove(p.c_str());
    }
};

hz::Image Crop(const hz::Image& image, int left, int top, int width, int height) {
    hz::Image out = hz::MakeImage(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.at(x, y) = image.at(left + x, top + y);
    return out;
}

TEST(Sheet, EveryTileEqualsItsEffectsOwnRender) {
    Files f;
    struct Case {
        std::string options;
        int columns, rows;
        std::vector<std::string> renders;  // the render options of each tile, in order
    } cases[] = {
        {"--effects pinchex,rimliner,Staticor,redureda --columns 3 --frame 2",
         3,
         2,
         {"pinchex --frame 2", "rimliner --frame 2", "staticor --frame 2", "redureda --frame 2"}},
        {"--effects pinchex --vary 'Strength=10,50' --quality low",
         2,
         1,
         {"pinchex --set Strength=10 --quality low", "pinchex --set Strength=50 --quality low"}},
        {"--effects whirlix --vary 'Power Centroid=10,10;30,20'",
         2,
         1,
         {"whirlix --set 'Power Centroid=10,10'", "whirlix --set 'Power Centroid=30,20'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string err;
        // Tiles as wide as the input: no scaling between the render and the tile.
        ASSERT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " --tile-width 48 " + c.options, nullptr, &err), 0)
            << err;
        hz::Image sheet = ts::ReadPicture(f.sheet);
        EXPECT_EQ(sheet.width, c.columns * (48 + kGap) + kGap);
        EXPECT_EQ(sheet.height, c.rows * (36 + kLabel + kGap) + kGap);
        for (size_t i = 0; i < c.renders.size(); ++i) {
            std::string effect = c.renders[i].substr(0, c.renders[i].find(' '));
            std::string options = c.renders[i].substr(effect.size());
            ASSERT_EQ(ts::RunCli("render " + effect + " " + f.input + " " + f.single + options), 0) << c.renders[i];
            int column = static_cast<int>(i) % c.columns, row = static_cast<int>(i) / c.columns;
            hz::Image tile = Crop(sheet, kGap + column * (48 + kGap), kGap + row * (36 + kLabel + kGap), 48, 36);
            EXPECT_EQ(ts::DifferingPixels(tile, ts::ReadPicture(f.single)), 0) << c.renders[i];
        }
    }
}

TEST(Sheet, EveryEffectByDefaultAndTilesScaledToTheirWidth) {
    Files f;
    ASSERT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " --tile-width 24 --quality low"), 0);
    hz::Image sheet = ts::ReadPicture(f.sheet);
    // Nineteen tiles of 24 x 18, five a row.
    EXPECT_EQ(sheet.width, 5 * (24 + kGap) + kGap);
    EXPECT_EQ(sheet.height, 4 * (18 + kLabel + kGap) + kGap);
}

TEST(Sheet, BadRequestsAreRefusedWithOneLine) {
    Files f;
    struct Case {
        std::string options;
        int code;
        std::string says;
    } cases[] = {
        {"--effects pinchex,whirlix --vary Strength=1,2", 2, "--vary needs exactly one effect"},
        {"--effects pinchex --vary Strength", 2, "--vary takes NAME=VALUE,VALUE"},
        {"--effects pinchex --vary Strength=1,5000", 2, "\"Strength\" must lie from 0.1 to 1000"},
        {"--effects nosuch", 4, "no effect \"nosuch\""},
        {"--tile-width 2", 2, "--tile-width must lie from 8 to 4096"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " " + c.options, nullptr, &err), c.code) << c.options;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.options << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace
