// The contact sheet: its grid, every tile equal to its effect's own render
// over the sheet's backdrop, and tiles smaller than the input rendered from
// the whole input downsampled, as the preview's drafts are.
#include "support.h"

namespace {

// Runs the sheet command and checks the picture it writes. The tests share a fixture that writes a
// 48 x 36 input and removes the pictures afterwards; one test cuts tiles out of the sheet and
// compares them with separate render commands. Expected sizes rest on these two numbers: a column
// takes the tile width plus 4, a row the tile height plus 15, and a last gap of 4 closes each
// direction.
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

// A render as the sheet shows it: laid over a checkerboard of 8-pixel squares (or a colour).
hz::Image OverBackdrop(hz::Image image, const PF_Pixel* colour = nullptr) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            PF_Pixel& p = image.at(x, y);
            uint8_t grey = ((x / 8) + (y / 8)) % 2 ? 102 : 153;
            PF_Pixel under = colour ? *colour : PF_Pixel{255, grey, grey, grey};
            auto over = [&](int c, int b) {
                return static_cast<uint8_t>((c * p.alpha + b * (255 - p.alpha) + 127) / 255);
            };
            p = PF_Pixel{255, over(p.red, under.red), over(p.green, under.green), over(p.blue, under.blue)};
        }
    return image;
}

// The rectangle must lie inside the image, as the shifted coordinates go straight to at().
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
        // Effects named by their module files, as render finds them.
        {"--effects rivad,QF_Zaredo.AEX --frame 3", 2, 1, {"rivad --frame 3", "qf_zaredo --frame 3"}},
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
            EXPECT_EQ(ts::DifferingPixels(tile, OverBackdrop(ts::ReadPicture(f.single))), 0) << c.renders[i];
        }
    }
}

TEST(Sheet, EveryEffectByDefaultAndTilesScaledToTheirWidth) {
    Files f;
    ASSERT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " --tile-width 24 --quality low"), 0);
    hz::Image sheet = ts::ReadPicture(f.sheet);
    // Nineteen tiles of 24 x 18, five a row.
    EXPECT_EQ(sheet.width, 5 * (24 + kGap) + kGap);
    // Four rows of 18 + 15 and the last gap make 136; the fourth row is one tile short.
    EXPECT_EQ(sheet.height, 4 * (18 + kLabel + kGap) + kGap);
}

// A block mean of factor x factor pixels, rounded to the nearest.
hz::Image BoxDownsample(const hz::Image& image, int factor) {
    hz::Image out = hz::MakeImage(image.width / factor, image.height / factor);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sum[4] = {0, 0, 0, 0}, count = factor * factor;
            for (int j = 0; j < factor; ++j)
                for (int i = 0; i < factor; ++i) {
                    const PF_Pixel& p = image.at(x * factor + i, y * factor + j);
                    sum[0] += p.alpha, sum[1] += p.red, sum[2] += p.green, sum[3] += p.blue;
                }
            auto mean = [&](int k) { return static_cast<uint8_t>((sum[k] + count / 2) / count); };
            out.at(x, y) = PF_Pixel{mean(0), mean(1), mean(2), mean(3)};
        }
    return out;
}

// A tile half the input's width is the whole input rendered at half size
// through the host's downsample factors, so a size in pixels (Spin Amount)
// keeps its full-size look; points stay in the input's pixels.
TEST(Sheet, SmallerTilesRenderTheWholeInputDownsampled) {
    std::string input = ts::TempPath("sheet-large.png"), sheet = ts::TempPath("sheet-half.png");
    hz::Image picture = ts::Pattern(96, 72);
    ts::WritePicture(input, picture);
    ASSERT_EQ(ts::RunCli("sheet " + input + " " + sheet +
                         " --tile-width 48 --quality low --effects whirlix --vary 'Power Centroid=30,40;60,20'"),
              0);
    hz::Image shown = ts::ReadPicture(sheet);
    for (int i = 0; i < 2; ++i) {
        ts::Rig rig("QF_Whirlix.AEX", BoxDownsample(picture, 2));
        rig.request.high_quality = false;
        rig.request.downsample_x = rig.request.downsample_y = PF_RationalScale{1, 2};
        rig.set("Spin Amount", "12");
        rig.set("Power Centroid", i == 0 ? "15,20" : "30,10");  // the half-size layer's pixels
        hz::Image tile = Crop(shown, kGap + i * (48 + kGap), kGap, 48, 36);
        EXPECT_EQ(ts::DifferingPixels(tile, OverBackdrop(rig.render())), 0) << i;
    }
    std::remove(input.c_str());
    std::remove(sheet.c_str());
}

// Transparency shows a checkerboard, or the colour --background names.
TEST(Sheet, TransparencyShowsTheBackdrop) {
    Files f;
    PF_Pixel red{255, 255, 0, 0};
    struct Case {
        std::string options;
        const PF_Pixel* colour;
    } cases[] = {{"", nullptr},
                 {"--background checkerboard", nullptr},
                 {"--background '#FF0000'", &red},
                 {"--background 255,0,0", &red}};
    for (const Case& c : cases) {
        ASSERT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " --tile-width 48 --effects pinchex --vary Blend=0 " +
                             c.options),
                  0)
            << c.options;
        hz::Image tile = Crop(ts::ReadPicture(f.sheet), kGap, kGap, 48, 36);
        EXPECT_EQ(ts::DifferingPixels(tile, OverBackdrop(ts::ReadPicture(f.input), c.colour)), 0) << c.options;
    }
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
        {"--background purple", 2, "--background"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(ts::RunCli("sheet " + f.input + " " + f.sheet + " " + c.options, nullptr, &err), c.code) << c.options;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.options << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace
