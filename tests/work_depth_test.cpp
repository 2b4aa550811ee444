// `hazmora render` at the input's depth: half and float files in float, 16-bit
// files at 16 bits, 8-bit files at 8 bits as before, and --work-depth to
// choose; the output is written from the deep render, through chains, pads
// and worker processes alike.
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "frames.h"
#include "picture_io.h"
#include "support.h"

namespace {

// A file's samples as floats, and its sample type.
struct Samples {
    OIIO::TypeDesc type;
    int channels = 0;
    std::vector<float> values;
};

Samples ReadSamples(const std::string& path) {
    Samples s;
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
    if (!in) return s;
    s.type = in->spec().format;
    s.channels = in->spec().nchannels;
    s.values.resize(in->spec().image_pixels() * s.channels);
    EXPECT_TRUE(in->read_image(0, 0, 0, -1, OIIO::TypeDesc::FLOAT, s.values.data()));
    return s;
}

void WriteSamples(const std::string& path, int width, int height, int channels, OIIO::TypeDesc type,
                  const std::vector<float>& values) {
    OIIO::ImageSpec spec(width, height, channels, type);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, values.data()) && out->close())
        << out->geterror();
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr int kWidth = 64, kHeight = 48;

// An opaque half-float plate: 0.18 grey with a square of 4.0 in the middle.
std::string WriteBrightPlate(const std::string& name) {
    std::vector<float> values(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            bool bright = x >= 24 && x < 40 && y >= 16 && y < 32;
            float* p = &values[(static_cast<size_t>(y) * kWidth + x) * 4];
            p[0] = p[1] = p[2] = bright ? 4.0f : 0.18f;
            p[3] = 1;
        }
    std::string path = ts::TempPath(name);
    WriteSamples(path, kWidth, kHeight, 4, OIIO::TypeDesc::HALF, values);
    return path;
}

// Of the pixels the render changed, how many were bright in the plate and
// how many of those still are (above 1).
struct Highlights {
    int changed_bright = 0, kept_above_one = 0, changed = 0;
};

Highlights CountHighlights(const Samples& in, const Samples& out) {
    Highlights h;
    for (size_t i = 0; i + 3 < in.values.size() && i + 3 < out.values.size(); i += 4) {
        bool changed = in.values[i] != out.values[i] || in.values[i + 1] != out.values[i + 1];
        if (!changed) continue;
        ++h.changed;
        if (in.values[i] > 1) ++h.changed_bright;
        if (out.values[i] > 1) ++h.kept_above_one;
    }
    return h;
}

// A 16-bit ramp that uses the levels between the 256 of 8 bits.
std::string WriteRamp(const std::string& name) {
    std::vector<float> values(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            float* p = &values[(static_cast<size_t>(y) * kWidth + x) * 3];
            p[0] = static_cast<float>(300 * x + 7 * y) / 65535.0f;
            p[1] = static_cast<float>(500 * y + 3 * x) / 65535.0f;
            p[2] = 12345 / 65535.0f;
        }
    std::string path = ts::TempPath(name);
    WriteSamples(path, kWidth, kHeight, 3, OIIO::TypeDesc::UINT16, values);
    return path;
}

// The share of a 16-bit file's samples that sit on one of the 256 8-bit levels.
double OnEightBitLevels(const Samples& s) {
    int on = 0;
    for (float v : s.values) {
        long level = std::lround(v * 65535.0f);
        on += level % 257 == 0;
    }
    return s.values.empty() ? 1 : static_cast<double>(on) / s.values.size();
}

TEST(WorkDepth, FloatPlatesKeepTheirHighlightsThroughAWarp) {
    std::string plate = WriteBrightPlate("bright-plate.exr"), out = ts::TempPath("bright-whirled.exr");
    std::string err;
    ASSERT_EQ(ts::RunCli("render whirlix " + plate + " " + out + " --set 4=on", nullptr, &err), 0) << err;
    EXPECT_EQ(err, "");  // nothing clipped, nothing to say
    Samples in = ReadSamples(plate), whirled = ReadSamples(out);
    EXPECT_EQ(whirled.type, OIIO::TypeDesc::HALF);
    Highlights h = CountHighlights(in, whirled);
    EXPECT_GT(h.changed_bright, 20);
    EXPECT_GT(h.kept_above_one, 20);
    // The highlights moved keep their light: none is held to 1.
    int at_one = 0;
    for (size_t i = 0; i < whirled.values.size(); i += 4) at_one += whirled.values[i] == 1.0f;
    EXPECT_EQ(at_one, 0);

    // At 8 bits, as before: what is moved is clipped and said so.
    ASSERT_EQ(ts::RunCli("render whirlix " + plate + " " + out + " --set 4=on --work-depth 8", nullptr, &err), 0)
        << err;
    EXPECT_NE(err.find("clipped to 1"), std::string::npos) << err;
    for (const std::string& p : {plate, out}) std::remove(p.c_str());
}

// In float, light above 1 survives where an effect moves it; an effect that
// renders through 8 bits holds it to 1, and that is said, with the count.
TEST(WorkDepth, LightAboveOneIsKeptOrItsClipIsSaid) {
    std::string plate = WriteBrightPlate("said-plate.exr"), out = ts::TempPath("said-out.exr");
    for (const char* effect : {"whirlix --set 4=on", "rimliner", "glowrift"}) {
        SCOPED_TRACE(effect);
        std::string err;
        ASSERT_EQ(ts::RunCli(std::string("render ") + effect + " " + plate + " " + out, nullptr, &err), 0) << err;
        Samples in = ReadSamples(plate), rendered = ReadSamples(out);
        int held = 0;
        for (size_t i = 0; i < in.values.size(); i += 4) held += in.values[i] > 1 && rendered.values[i] == 1.0f;
        if (held == 0) EXPECT_EQ(err.find("clipped"), std::string::npos) << err;
        else
            EXPECT_NE(err.find(std::to_string(held) + " pixels of the input had colour above 1"), std::string::npos)
                << held << " " << err;
    }
    for (const std::string& p : {plate, out}) std::remove(p.c_str());
}

// A chain passes the float picture from effect to effect, with a margin too.
TEST(WorkDepth, ChainsKeepTheDepthBetweenEffects) {
    std::string plate = WriteBrightPlate("chain-plate.exr"), out = ts::TempPath("chain-out.exr");
    std::string err;
    ASSERT_EQ(ts::RunCli("render whirlix " + plate + " " + out + " --set 4=on --pad 4 --then pinchex --set 4=on",
                         nullptr, &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    Highlights h = CountHighlights(ReadSamples(plate), ReadSamples(out));
    EXPECT_GT(h.changed_bright, 20);
    EXPECT_GT(h.kept_above_one, 20);
    for (const std::string& p : {plate, out}) std::remove(p.c_str());
}

// A preset applies at the depth of the picture: the same values as --set.
TEST(WorkDepth, PresetsApplyAtDepth) {
    std::string plate = WriteBrightPlate("preset-plate.exr"), look = ts::TempPath("preset-look.json");
    std::string by_preset = ts::TempPath("preset-out.exr"), by_set = ts::TempPath("preset-set.exr");
    std::ofstream(look) << R"({"effect": "QF Whirlix", "params": {"Wrap Around": true, "Strength": 40}})";
    std::string err;
    ASSERT_EQ(ts::RunCli("render whirlix " + plate + " " + by_preset + " --preset " + look, nullptr, &err), 0) << err;
    ASSERT_EQ(ts::RunCli("render whirlix " + plate + " " + by_set + " --set 4=on --set Strength=40", nullptr, &err), 0)
        << err;
    Samples a = ReadSamples(by_preset), b = ReadSamples(by_set);
    EXPECT_EQ(a.values, b.values);
    EXPECT_GT(CountHighlights(ReadSamples(plate), a).kept_above_one, 20);
    for (const std::string& p : {plate, look, by_preset, by_set}) std::remove(p.c_str());
}

// A 16-bit ramp keeps its steps through a warp, in TIFF and in PNG, where
// 8 bits put nearly every pixel the warp moved on 256 levels.
TEST(WorkDepth, SixteenBitRampsKeepTheirSteps) {
    for (const char* extension : {"tif", "png"}) {
        SCOPED_TRACE(extension);
        std::string ramp = WriteRamp(std::string("ramp16.") + extension);
        std::string out = ts::TempPath(std::string("ramp16-out.") + extension);
        std::string err;
        ASSERT_EQ(ts::RunCli("render pinchex " + ramp + " " + out + " --set 4=on", nullptr, &err), 0) << err;
        Samples deep = ReadSamples(out);
        EXPECT_EQ(deep.type, OIIO::TypeDesc::UINT16);
        EXPECT_LT(OnEightBitLevels(deep), 0.05);
        ASSERT_EQ(ts::RunCli("render pinchex " + ramp + " " + out + " --set 4=on --work-depth 8", nullptr, &err), 0)
            << err;
        EXPECT_GT(OnEightBitLevels(ReadSamples(out)), 0.5);
        for (const std::string& p : {ramp, out}) std::remove(p.c_str());
    }
}

// --work-depth 8 is the 8-bit render: the picture read at 8 bits, rendered
// through RENDER and written as before; an 8-bit file is worked at 8 bits
// unless asked, and deeper on request within a level of it.
TEST(WorkDepth, EightBitsAsBeforeAndDeeperOnRequest) {
    std::string plate = WriteBrightPlate("eight-plate.exr"), out = ts::TempPath("eight-out.exr");
    std::string expected_path = ts::TempPath("eight-expected.exr");
    ASSERT_EQ(ts::RunCli("render pinchex " + plate + " " + out + " --work-depth 8"), 0);
    hz::Picture picture;
    hz::ReadOptions options;
    options.work_depth = "8";
    std::string error;
    ASSERT_TRUE(hz::ReadPictureFile(plate, options, &picture, &error)) << error;
    ts::LoadedModule pinchex("QF_Pinchex.AEX");
    hz::Image rendered;
    ASSERT_EQ(ts::Render(*pinchex, picture.image, ts::Request(*pinchex), &rendered).err, PF_Err_NONE);
    hz::WriteReport report;
    ASSERT_TRUE(hz::WritePictureFile(expected_path, rendered, picture, hz::WriteOptions(), &report, &error)) << error;
    EXPECT_EQ(ReadSamples(out).values, ReadSamples(expected_path).values);

    hz::Image pattern = ts::Pattern(kWidth, kHeight);
    std::string png = ts::TempPicture("eight.png", pattern), as_is = ts::TempPath("eight-as-is.png");
    std::string at_eight = ts::TempPath("eight-at-8.png"), at_float = ts::TempPath("eight-at-float.png");
    ASSERT_EQ(ts::RunCli("render whirlix " + png + " " + as_is), 0);
    ASSERT_EQ(ts::RunCli("render whirlix " + png + " " + at_eight + " --work-depth 8"), 0);
    ASSERT_EQ(ts::RunCli("render whirlix " + png + " " + at_float + " --work-depth float"), 0);
    EXPECT_EQ(Bytes(as_is), Bytes(at_eight));
    hz::Image eight = ts::ReadPicture(at_eight), floating = ts::ReadPicture(at_float);
    ASSERT_EQ(eight.pixels.size(), floating.pixels.size());
    int apart = 0;
    for (size_t i = 0; i < eight.pixels.size(); ++i) {
        const PF_Pixel &a = eight.pixels[i], &b = floating.pixels[i];
        apart += std::abs(a.red - b.red) > 1 || std::abs(a.green - b.green) > 1 || std::abs(a.blue - b.blue) > 1 ||
                 std::abs(a.alpha - b.alpha) > 1;
    }
    EXPECT_LE(apart, static_cast<int>(eight.pixels.size() / 1000));
    for (const std::string& p : {plate, out, expected_path, png, as_is, at_eight, at_float}) std::remove(p.c_str());
}

// A sequence rendered by two worker processes at depth is, frame by frame,
// the single render of each frame.
TEST(WorkDepth, WorkersRenderAtDepthAsOneProcessDoes) {
    ts::Folder folder("depth-shot");
    std::string ramp = WriteRamp("depth-shot-ramp.tif");
    std::string plate = WriteBrightPlate("depth-shot-plate.exr");
    for (const char* frame : {"0001", "0002"}) {
        std::string ramp_frame = folder.path + "/ramp." + frame + ".tif";
        std::string plate_frame = folder.path + "/plate." + frame + ".exr";
        std::ofstream(ramp_frame, std::ios::binary) << Bytes(ramp);
        std::ofstream(plate_frame, std::ios::binary) << Bytes(plate);
    }
    for (const char* kind : {"ramp.####.tif", "plate.####.exr"}) {
        SCOPED_TRACE(kind);
        std::string in = folder.path + "/" + kind;
        std::string shot = folder.path + "/shot-" + kind, single = folder.path + "/single-" + kind;
        std::string err;
        ASSERT_EQ(ts::RunCli("render undulor " + in + " " + shot + " --frames 1-2 -j 2", nullptr, &err), 0) << err;
        for (int frame : {1, 2}) {
            ASSERT_EQ(
                ts::RunCli("render undulor " + in + " " + single + " --frame " + std::to_string(frame), nullptr, &err),
                0)
                << err;
            std::string name =
                std::string(kind).replace(std::string(kind).find("####"), 4, frame == 1 ? "0001" : "0002");
            EXPECT_EQ(Bytes(folder.path + "/shot-" + name), Bytes(folder.path + "/single-" + name)) << frame;
            EXPECT_FALSE(Bytes(folder.path + "/shot-" + name).empty());
        }
    }
    for (const std::string& p : {ramp, plate}) std::remove(p.c_str());
}

// The share of a video's 16-bit samples (frame 0, at the depth it is read)
// that sit on one of the 256 8-bit levels; 1 for a video read at 8 bits.
double VideoOnEightBitLevels(const std::string& path) {
    std::string error;
    auto video = hz::media::OpenVideo(path, &error);
    EXPECT_TRUE(video) << error;
    if (!video) return 1;
    hz::media::FrameView frame;
    EXPECT_TRUE(video->view_at_depth(0, &frame, &error)) << error;
    if (!frame.deep) return 1;
    const PF_Pixel16* pixels = reinterpret_cast<const PF_Pixel16*>(frame.deep->bytes.data());
    size_t count = static_cast<size_t>(frame.deep->width) * frame.deep->height, on = 0;
    for (size_t i = 0; i < count; ++i)
        for (uint16_t v : {pixels[i].red, pixels[i].green, pixels[i].blue}) {
            int level = (v * 255 + 16384) / 32768;
            on += (level * 32768 + 128) / 255 == v;
        }
    return static_cast<double>(on) / (3 * count);
}

// A 10-bit ProRes clip through a warp keeps more than 8 bits, into ProRes
// and into FFV1 (at 16 bits, losslessly); an 8-bit codec stays 8-bit.
TEST(WorkDepth, DeepVideoKeepsItsBits) {
    ts::Folder folder("depth-video");
    std::string ramp = WriteRamp("depth-video-ramp.tif");
    std::ofstream(folder / "ramp.0001.tif", std::ios::binary) << ts::FileBytes(ramp);
    std::string clip = folder / "clip.mov", err;
    ASSERT_EQ(ts::RunCli("encode " + folder / "ramp.####.tif" + " " + clip + " -j 1", nullptr, &err), 0) << err;
    EXPECT_LT(VideoOnEightBitLevels(clip), 0.5);
    for (const char* extension : {"mov", "mkv"}) {
        SCOPED_TRACE(extension);
        std::string out = folder / (std::string("warped.") + extension);
        ASSERT_EQ(ts::RunCli("render pinchex " + clip + " " + out + " --set 4=on", nullptr, &err), 0) << err;
        EXPECT_LT(VideoOnEightBitLevels(out), 0.5);
    }
    // At 8 bits FFV1 holds the 8-bit frames as they are.
    std::string mkv = folder / "warped-8.mkv";
    ASSERT_EQ(ts::RunCli("render pinchex " + clip + " " + mkv + " --set 4=on --work-depth 8", nullptr, &err), 0) << err;
    EXPECT_EQ(VideoOnEightBitLevels(mkv), 1);
    std::string mp4 = folder / "warped.mp4";
    ASSERT_EQ(ts::RunCli("render pinchex " + clip + " " + mp4 + " --set 4=on", nullptr, &err), 0) << err;
    EXPECT_EQ(VideoOnEightBitLevels(mp4), 1);
    std::remove(ramp.c_str());
}

}  // namespace
