// Picture files through the command line: depth, channels, alpha convention,
// colour space, windows and metadata of the output, format by format, with
// the identity (Blend 0) and with a real effect; bad and hostile files.
#include <OpenImageIO/imageio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>

#include "picture_io.h"
#include "support.h"

namespace {

// True for anything stat can reach, a folder as well as a file. The refusal tests use it to show
// that a failed write left nothing under the output's name.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A file as stored: its header and its samples as floats.
struct Stored {
    // The header as the file gives it, so the data window offset, the full window and the
    // attributes can be compared as well as the samples.
    OIIO::ImageSpec spec;
    // Interleaved by channel, row after row: channel c of pixel (x, y) is at (y * width + x) *
    // nchannels + c.
    std::vector<float> samples;
};

// If the file cannot be opened, the test is marked failed and an empty Stored comes back, so a
// caller must check the size before it indexes samples whose number it takes from elsewhere.
Stored ReadStored(const std::string& path) {
    Stored s;
    OIIO::ImageSpec config;
    // Asks OpenImageIO to hand straight alpha over as it is stored. Without it the reader
    // multiplies colour by alpha on the way in, and a comparison of samples would no longer be one
    // of the file's own values.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
    if (!in) return s;
    s.spec = in->spec();
    // image_pixels counts the data window, not the full window: a plate of 8 x 6 in a 40 x 30
    // frame gives 48 pixels. The buffer must have its size before read_image writes through the
    // bare pointer.
    s.samples.resize(s.spec.image_pixels() * s.spec.nchannels);
    // Subimage 0, mip level 0, channels 0 to the end (-1). Integer samples are scaled to 0..1, so
    // a stored 255 of an 8-bit file reads as 1.0.
    EXPECT_TRUE(in->read_image(0, 0, 0, -1, OIIO::TypeDesc::FLOAT, s.samples.data()));
    return s;
}

// An 8 x 6 plate: alpha steps across, colour ramps, one pixel brighter than 1
// for the float formats; `premultiplied` stores colour x alpha.
void WritePlate(const std::string& path, OIIO::TypeDesc type, int channels, bool premultiplied, int bits = 0,
                bool windows = false) {
    const int width = 8, height = 6;
    OIIO::ImageSpec spec(width, height, channels, type);
    if (bits) spec.attribute("oiio:BitsPerSample", bits);
    if (channels == 4 && !premultiplied) spec.attribute("oiio:UnassociatedAlpha", 1);
    if (windows) {
        spec.x = 20;
        spec.y = 10;
        spec.full_width = 40;
        spec.full_height = 30;
        spec.attribute("PixelAspectRatio", 2.0f);
        spec.attribute("XResolution", 72.0f);  // TIFF places the data window in these units
        spec.attribute("YResolution", 144.0f);
        spec.attribute("ResolutionUnit", "inch");
        spec.attribute("Artist", "Ada Quill");
        unsigned timecode[2] = {0x01020304u, 0};
        spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    }
    spec.attribute("DateTime", "2020:02:02 02:02:02");
    spec.attribute("Software", "elsewhere 2");
    spec.attribute("ImageHistory", "graded elsewhere");
    std::vector<float> px(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = &px[(static_cast<size_t>(y) * width + x) * channels];
            float a = channels == 4 ? (x % 4 + 1) / 4.0f : 1.0f;
            float c[3] = {x / 7.0f, y / 5.0f, 0.0232f};
            if (type.is_floating_point() && x == 7 && y == 5) c[0] = 1.5f;
            for (int i = 0; i < 3; ++i) p[i] = premultiplied ? c[i] * a : c[i];
            if (channels == 4) p[3] = a;
        }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close())
        << out->geterror();
}

struct FormatCase {
    const char* name;
    const char* extension;
    OIIO::TypeDesc type;
    int channels;
    bool premultiplied;
    int bits;
    bool windows;
    const char* depth;       // what ReadPictureFile reports
    const char* colorspace;  // what the output is tagged
    bool exact_identity;     // Blend 0 gives back the stored samples
};

// TIFF appears with both alpha conventions, and the windows and extra metadata go with the float
// formats. JPEG alone is not held to exact samples, as its compression is lossy. The three-channel
// rows have no alpha to keep.
const FormatCase kFormats[] = {
    {"png8", "png", OIIO::TypeDesc::UINT8, 4, false, 0, false, "uint8", "sRGB", true},
    {"png16", "png", OIIO::TypeDesc::UINT16, 4, false, 0, false, "uint16", "sRGB", true},
    {"tiff8", "tif", OIIO::TypeDesc::UINT8, 4, true, 0, false, "uint8", "sRGB", true},
    {"tiff16", "tif", OIIO::TypeDesc::UINT16, 4, false, 0, false, "uint16", "sRGB", true},
    {"tifffloat", "tif", OIIO::TypeDesc::FLOAT, 4, true, 0, true, "float", "linear", true},
    {"exrhalf", "exr", OIIO::TypeDesc::HALF, 4, true, 0, true, "half", "linear", true},
    {"exrfloat", "exr", OIIO::TypeDesc::FLOAT, 4, true, 0, true, "float", "linear", true},
    {"dpx10", "dpx", OIIO::TypeDesc::UINT16, 3, false, 10, false, "uint16", "sRGB", true},
    {"jpeg", "jpg", OIIO::TypeDesc::UINT8, 3, false, 0, false, "uint8", "sRGB", false},
};

// The identity keeps every sample, the depth, the channels, the alpha
// convention, the colour space and the metadata, but for saying that this
// program wrote it (Software) and what it did (the effect and its values, a
// line added to ImageHistory where the format keeps one); a real effect's
// output read back is what the effect made of the 8-bit working picture.
// The effect here renders deep pictures through 8 bits, so the work is
// asked at 8 bits, where the identity leaves every pixel as it was.
TEST(Pictures, EveryFormatKeepsItsKindThroughTheIdentityAndARealEffect) {
    ts::LoadedModule rimliner("QF_Rimliner.AEX");
    std::string version;
    ASSERT_EQ(ts::RunCli("--version", &version), 0);
    version = version.substr(0, version.find(" ("));
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        std::string input = ts::TempPath(std::string("plate-") + c.name + "." + c.extension);
        std::string same = ts::TempPath(std::string("same-") + c.name + "." + c.extension);
        std::string looked = ts::TempPath(std::string("looked-") + c.name + "." + c.extension);
        WritePlate(input, c.type, c.channels, c.premultiplied, c.bits, c.windows);
        std::string err;
        ASSERT_EQ(ts::RunCli("render rimliner " + input + " " + same + " --set blend=0 --work-depth 8", nullptr, &err),
                  0)
            << err;
        EXPECT_EQ(err, "");

        Stored in = ReadStored(input), out = ReadStored(same);
        EXPECT_EQ(out.spec.format, in.spec.format);
        EXPECT_EQ(out.spec.nchannels, c.channels);
        EXPECT_EQ(out.spec.get_int_attribute("oiio:BitsPerSample", 0),
                  in.spec.get_int_attribute("oiio:BitsPerSample", 0));
        EXPECT_EQ(out.spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0,
                  in.spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0);
        EXPECT_EQ(out.spec.get_string_attribute("DateTime"), "2020:02:02 02:02:02");
        if (in.spec.find_attribute("Software")) {
            EXPECT_EQ(out.spec.get_string_attribute("Software"), version);
        }
        if (in.spec.find_attribute("ImageHistory")) {
            EXPECT_EQ(out.spec.get_string_attribute("ImageHistory"),
                      "graded elsewhere\n" + version + " render rimliner --set blend=0");
        }
        if (c.exact_identity) {
            ASSERT_EQ(out.samples.size(), in.samples.size());
            int differing = 0;
            for (size_t i = 0; i < in.samples.size(); ++i) differing += out.samples[i] != in.samples[i];
            EXPECT_EQ(differing, 0);
        }
        if (c.windows) {
            EXPECT_EQ(out.spec.x, 20);
            EXPECT_EQ(out.spec.y, 10);
            EXPECT_EQ(out.spec.full_width, 40);
            EXPECT_EQ(out.spec.full_height, 30);
            EXPECT_FLOAT_EQ(out.spec.get_float_attribute("PixelAspectRatio", 1), 2.0f);
            EXPECT_EQ(out.spec.get_string_attribute("Artist"), "Ada Quill");
            if (std::string(c.extension) == "exr") {
                const OIIO::ParamValue* timecode = out.spec.find_attribute("smpte:TimeCode");
                ASSERT_TRUE(timecode);
                EXPECT_EQ(static_cast<const unsigned*>(timecode->data())[0], 0x01020304u);
            }
        }

        hz::Picture plate, result;
        std::string error;
        hz::ReadOptions at_eight;
        at_eight.work_depth = "8";
        ASSERT_TRUE(hz::ReadPictureFile(input, at_eight, &plate, &error)) << error;
        EXPECT_EQ(plate.info.depth, c.depth);
        EXPECT_EQ(plate.info.premultiplied, c.premultiplied && c.channels == 4);
        EXPECT_EQ(plate.info.colorspace, c.colorspace);
        hz::Image expected;
        hz::RenderRequest request = ts::Request(*rimliner);
        ASSERT_EQ(ts::Render(*rimliner, plate.image, request, &expected).err, PF_Err_NONE);
        EXPECT_GT(ts::DifferingPixels(expected, plate.image), 0);
        hz::WriteReport report;
        ASSERT_TRUE(hz::WritePictureFile(looked, expected, plate, hz::WriteOptions(), &report, &error)) << error;
        ASSERT_TRUE(hz::ReadPictureFile(looked, at_eight, &result, &error)) << error;
        EXPECT_EQ(result.info.depth, c.depth);
        EXPECT_EQ(result.info.colorspace, c.colorspace);
        if (c.exact_identity) {
            EXPECT_EQ(ts::DifferingPixels(result.image, expected), 0);
        }
        for (const std::string& p : {input, same, looked}) std::remove(p.c_str());
    }
}

// A sequence of plates keeps its kind frame by frame, through the workers
// (at 8 bits, where the identity of an effect that renders through 8 bits
// leaves every pixel as it was).
TEST(Pictures, SequencesKeepTheirKindThroughTheWorkers) {
    std::string first = ts::TempPath("seq.0001.exr"), second = ts::TempPath("seq.0002.exr");
    WritePlate(first, OIIO::TypeDesc::HALF, 4, true, 0, true);
    WritePlate(second, OIIO::TypeDesc::HALF, 4, true, 0, true);
    std::string err;
    ASSERT_EQ(ts::RunCli("render rimliner " + ts::TempPath("seq.####.exr") + " " + ts::TempPath("seq-out.####.exr") +
                             " --frames 1-2 -j 2 --set blend=0 --work-depth 8",
                         nullptr, &err),
              0)
        << err;
    for (const char* frame : {"0001", "0002"}) {
        std::string out = ts::TempPath(std::string("seq-out.") + frame + ".exr");
        Stored in = ReadStored(first), back = ReadStored(out);
        EXPECT_EQ(back.spec.format, OIIO::TypeDesc::HALF);
        EXPECT_EQ(back.spec.x, 20);
        EXPECT_EQ(back.spec.full_width, 40);
        EXPECT_EQ(back.samples, in.samples);
        std::remove(out.c_str());
    }
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// A linear plate is seen by the effects in the display encoding, and written
// back linear and premultiplied.
TEST(Pictures, LinearPremultipliedPlatesAreUnpremultipliedAndEncodedForTheEffects) {
    std::string input = ts::TempPath("linear.exr");
    WritePlate(input, OIIO::TypeDesc::HALF, 4, true);
    hz::Picture plate;
    std::string error;
    hz::ReadOptions at_eight;
    at_eight.work_depth = "8";
    ASSERT_TRUE(hz::ReadPictureFile(input, at_eight, &plate, &error)) << error;
    // 0.0232 linear is 42/255 in sRGB (not 6/255, its linear code value), at
    // every alpha: the colour was divided by alpha first.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(plate.image.at(x, 0).blue, 42) << x;
    EXPECT_EQ(plate.image.at(3, 0).alpha, 255);
    EXPECT_EQ(plate.image.at(0, 0).alpha, 64);
    EXPECT_EQ(plate.info.pixels_above_one, 1);

    // From a straight 8-bit PNG into an EXR: linear and premultiplied.
    hz::Image straight = ts::Solid(2, 2, PF_Pixel{128, 188, 188, 188});
    std::string png = ts::TempPath("straight.png"), exr = ts::TempPath("from-png.exr");
    ASSERT_TRUE(hz::WriteImage(png, straight, &error)) << error;
    ASSERT_EQ(ts::RunCli("render rimliner " + png + " " + exr + " --set blend=0"), 0);
    Stored out = ReadStored(exr);
    EXPECT_EQ(out.spec.format, OIIO::TypeDesc::HALF);
    float alpha = 128 / 255.0f;
    float linear = std::pow((188 / 255.0f + 0.055f) / 1.055f, 2.4f);
    EXPECT_NEAR(out.samples[3], alpha, 1e-3);
    EXPECT_NEAR(out.samples[0], linear * alpha, 2e-3);
    for (const std::string& p : {input, png, exr}) std::remove(p.c_str());
}

// At 8 bits; the float work says the same wherever an effect clips (work_depth_test.cpp).
TEST(Pictures, ValuesAboveOneAreReportedOnceWhenAnEffectClipsThem) {
    std::string input = ts::TempPath("bright.exr"), out = ts::TempPath("bright-out.exr");
    WritePlate(input, OIIO::TypeDesc::FLOAT, 4, true);
    std::string err;
    ASSERT_EQ(ts::RunCli("render rimliner " + input + " " + out + " --set blend=0 --work-depth 8", nullptr, &err), 0);
    EXPECT_EQ(err, "");  // the identity keeps 1.5
    EXPECT_FLOAT_EQ(ReadStored(out).samples[(5 * 8 + 7) * 4], 1.5f);
    ASSERT_EQ(ts::RunCli("render rimliner " + input + " " + out + " --work-depth 8", nullptr, &err), 0);
    EXPECT_NE(err.find("1 pixels of the input had colour above 1"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::remove(input.c_str());
    std::remove(out.c_str());
}

// Depth and channels as asked; no alpha dropped without being asked.
TEST(Pictures, DepthAndChannelsAsAskedAndAlphaNeverDroppedSilently) {
    hz::Image picture = ts::Pattern(8, 6);  // alpha varies
    std::string error, input = ts::TempPath("choose.png");
    ASSERT_TRUE(hz::WriteImage(input, picture, &error)) << error;
    hz::Picture plate;
    ASSERT_TRUE(hz::ReadPictureFile(input, hz::ReadOptions(), &plate, &error)) << error;
    struct Case {
        std::string depth, channels, extension;
        bool flatten;
        bool written;
        int stored_channels;
        OIIO::TypeDesc type;
    } cases[] = {
        {"", "", "png", false, true, 4, OIIO::TypeDesc::UINT8},
        {"uint16", "", "png", false, true, 4, OIIO::TypeDesc::UINT16},
        {"float", "rgb", "tif", false, true, 3, OIIO::TypeDesc::FLOAT},
        {"", "", "exr", false, true, 4, OIIO::TypeDesc::HALF},
        {"float", "", "exr", false, true, 4, OIIO::TypeDesc::FLOAT},
        {"", "", "jpg", false, false, 0, OIIO::TypeDesc::UINT8},
        {"", "rgba", "jpg", false, false, 0, OIIO::TypeDesc::UINT8},
        {"", "", "jpg", true, true, 3, OIIO::TypeDesc::UINT8},
        {"", "rgb", "hdr", false, true, 3, OIIO::TypeDesc::FLOAT},
        {"", "", "hdr", false, false, 0, OIIO::TypeDesc::FLOAT},
        {"uint8", "", "exr", false, false, 0, OIIO::TypeDesc::UINT8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth + " " + c.channels + " " + c.extension + (c.flatten ? " flatten" : ""));
        std::string out = ts::TempPath("choose-out." + c.extension);
        hz::WriteOptions options;
        options.depth = c.depth;
        options.channels = c.channels;
        options.flatten = c.flatten;
        hz::WriteReport report;
        EXPECT_EQ(hz::WritePictureFile(out, plate.image, plate, options, &report, &error), c.written) << error;
        if (!c.written) {
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_FALSE(Exists(out));
            continue;
        }
        Stored s = ReadStored(out);
        EXPECT_EQ(s.spec.nchannels, c.stored_channels);
        EXPECT_EQ(s.spec.format, c.type);
        std::remove(out.c_str());
    }
    // The command line: the refusal is one line, and a usage error;
    // flattened over green, a transparent pixel comes out green.
    std::string err, flat = ts::TempPath("flat.png");
    EXPECT_EQ(
        ts::RunCli("render rimliner " + input + " " + ts::TempPath("refused.jpg") + " --set blend=0", nullptr, &err),
        2);
    EXPECT_NE(err.find("give --channels rgb to drop the alpha or --flatten COLOUR"), std::string::npos) << err;
    ASSERT_EQ(ts::RunCli("render rimliner " + input + " " + flat + " --set blend=0 --flatten 0,255,0"), 0);
    hz::Image back;
    ASSERT_TRUE(hz::ReadImage(flat, &back, &error));
    PF_Pixel p = picture.at(0, 0), q = back.at(0, 0);
    EXPECT_EQ(q.alpha, 255);
    EXPECT_EQ(q.green, static_cast<int>(std::lround((p.green * p.alpha + 255.0 * (255 - p.alpha)) / 255.0)));
    std::remove(flat.c_str());
    std::remove(input.c_str());
}

// TIFF and EXR outputs carry no write time unless SOURCE_DATE_EPOCH asks.
TEST(Pictures, OutputsAreByteReproducible) {
    std::string error, input = ts::TempPath("stamp.png");
    ASSERT_TRUE(hz::WriteImage(input, ts::Pattern(8, 6), &error)) << error;
    hz::Picture plate;
    ASSERT_TRUE(hz::ReadPictureFile(input, hz::ReadOptions(), &plate, &error)) << error;
    hz::WriteReport report;
    for (const char* extension : {"tif", "exr"}) {
        std::string a = ts::TempPath(std::string("stamp-a.") + extension);
        std::string b = ts::TempPath(std::string("stamp-b.") + extension);
        ASSERT_EQ(ts::RunCli("render rimliner " + input + " " + a), 0);
        EXPECT_FALSE(ReadStored(a).spec.extra_attribs.contains("DateTime")) << extension;
        setenv("SOURCE_DATE_EPOCH", "86400", 1);
        ASSERT_TRUE(hz::WritePictureFile(b, plate.image, plate, hz::WriteOptions(), &report, &error)) << error;
        unsetenv("SOURCE_DATE_EPOCH");
        EXPECT_EQ(ReadStored(b).spec.get_string_attribute("DateTime"), "1970:01:02 00:00:00") << extension;
        ASSERT_TRUE(hz::WritePictureFile(a, plate.image, plate, hz::WriteOptions(), &report, &error)) << error;
        ASSERT_TRUE(hz::WritePictureFile(b, plate.image, plate, hz::WriteOptions(), &report, &error)) << error;
        EXPECT_EQ(ts::FileBytes(a), ts::FileBytes(b)) << extension;
        std::remove(a.c_str());
        std::remove(b.c_str());
    }
    std::remove(input.c_str());
}

// Bad and hostile files: one line, no output, nothing allocated for a size
// the header only claims, nothing leaked (the sanitizer build runs this too).
TEST(Pictures, BadFilesGiveOneLineAndHugeHeadersAreRefusedBeforeAnyPixel) {
    std::string error, good = ts::TempPath("good.png");
    ASSERT_TRUE(hz::WriteImage(good, ts::Pattern(64, 48), &error)) << error;
    std::string bytes = ts::FileBytes(good);
    // A PNG of 100000 x 100000 pixels in 69 bytes: the header and one chunk.
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string c;
        uint32_t n = static_cast<uint32_t>(data.size());
        c += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        c += type + data;
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char b : type + data) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xFFFFFFFFu;
        c += {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
        return c;
    };
    auto huge = [&](uint32_t side) {
        std::string ihdr = {char(side >> 24),
                            char(side >> 16),
                            char(side >> 8),
                            char(side),
                            char(side >> 24),
                            char(side >> 16),
                            char(side >> 8),
                            char(side),
                            8,
                            6,
                            0,
                            0,
                            0};
        // One stored deflate block of one zero byte, with its Adler-32.
        std::string idat("\x78\x01\x01\x01\x00\xfe\xff\x00\x00\x01\x00\x01", 12);
        return bytes.substr(0, 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
    };
    struct Case {
        std::string name, contents, says;
        bool through_cli;
    } cases[] = {
        {"truncated-data.png", bytes.substr(0, bytes.size() / 2), "cannot read", true},
        {"truncated-header.png", bytes.substr(0, 20), "cannot read", false},
        {"bad-chunk.png", bytes.substr(0, 33) + std::string(64, '\x5a'), "cannot read", true},
        {"huge.png", huge(100000), "at most 16383 pixels", true},
        {"large.png", huge(20000), "at most 16383 pixels", false},
        {"truncated.exr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8), "cannot read", true},
        {"garbage.tif", std::string("II*\0garbage", 11), "cannot read", false},
    };
    std::string out = ts::TempPath("bad-out.png");
    for (const Case& c : cases) {
        std::string path = ts::TempPath(c.name);
        std::ofstream(path, std::ios::binary) << c.contents;
        if (c.through_cli) {
            std::string err;
            EXPECT_EQ(ts::RunCli("render rimliner " + path + " " + out, nullptr, &err), 3) << c.name;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
            EXPECT_FALSE(Exists(out));
        }
        hz::Picture picture;
        hz::ReadOptions limits;
        limits.max_width = limits.max_height = 16383;
        EXPECT_FALSE(hz::ReadPictureFile(path, limits, &picture, &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        std::remove(path.c_str());
    }
    std::remove(good.c_str());
}

// Damaged pixel data the decoder can tell: a deflated TIFF with one byte
// flipped in its data, a JPEG cut short. They are unreadable (exit 3, one
// line), not a mostly black or grey frame reported as done.
TEST(Pictures, DamagedTiffAndJpegDataCannotBeRead) {
    std::string error, tiff = ts::TempPath("damage-source.tif"), jpeg = ts::TempPath("damage-source.jpg");
    ASSERT_TRUE(hz::WriteImage(tiff, ts::Pattern(96, 64), &error)) << error;
    ASSERT_TRUE(hz::WriteImage(jpeg, ts::Pattern(96, 64), &error)) << error;
    std::string tiff_bytes = ts::FileBytes(tiff), jpeg_bytes = ts::FileBytes(jpeg);
    // The flip lands in the deflated strips, which fill the middle of the file.
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"flipped-half.tif", flipped(tiff_bytes, tiff_bytes.size() / 2)},
        {"flipped-third.tif", flipped(tiff_bytes, tiff_bytes.size() / 3)},
        {"cut-half.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() / 2)},
        {"cut-late.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() * 3 / 4)},
    };
    std::string out = ts::TempPath("damage-out.png");
    for (const Case& c : cases) {
        std::string path = ts::TempPath(c.name);
        std::ofstream(path, std::ios::binary) << c.contents;
        std::string err;
        EXPECT_EQ(ts::RunCli("render pinchex " + path + " " + out + " --set Blend=0", nullptr, &err), 3) << c.name;
        EXPECT_NE(err.find("cannot read " + path), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_FALSE(Exists(out)) << c.name;
        std::remove(path.c_str());
    }
    // The undamaged files still read.
    for (const std::string& path : {tiff, jpeg}) {
        hz::Image image;
        EXPECT_TRUE(hz::ReadImage(path, &image, &error)) << error;
        std::remove(path.c_str());
    }
}

// What the output's format cannot hold is a usage error (exit 2, one line),
// found before the render where the options alone decide it: an unreadable
// input is then never read. Alpha a warp made on a JPEG is known only once
// rendered; --channels rgb or --flatten settle it.
TEST(Pictures, WhatTheOutputCannotHoldIsAUsageError) {
    ts::Folder folder("output-holds");
    std::string error, jpeg = folder / "in.jpg", damaged = folder / "damaged.png";
    ASSERT_TRUE(hz::WriteImage(jpeg, ts::Pattern(48, 32), &error)) << error;
    std::ofstream(damaged, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(40, 'x');
    struct Case {
        std::string effect_and_input, output, options;
        int code;
        const char* says;  // on stderr, or "" for nothing
        int channels;      // of the output written
    } cases[] = {
        {"whirlix " + jpeg, "out.jpg", "", 2, "jpeg holds no alpha and the picture is not opaque", 0},
        {"whirlix " + jpeg, "out.jpg", "--channels rgb", 0, "", 3},
        {"whirlix " + jpeg, "out.jpg", "--flatten '#204060'", 0, "", 3},
        {"rimliner " + damaged, "out.jpg", "--channels rgba", 2, "jpeg holds no alpha (use --channels rgb", 0},
        {"rimliner " + damaged, "out.png", "--depth half", 2, "png holds uint16, uint8, not half", 0},
        {"rimliner " + damaged, "out.exr", "--out-colorspace nowhere", 2, "unknown colour space \"nowhere\"", 0},
        {"rimliner " + damaged, "out.nosuch", "", 2, "no picture format \"nosuch\"", 0},
        {"rimliner " + damaged, "out.png", "--flatten '#000000' --channels rgba", 2, "--flatten writes no alpha", 0},
    };
    for (const Case& c : cases) {
        std::string out = folder / c.output, arguments = c.effect_and_input + " " + out + " " + c.options, err;
        EXPECT_EQ(ts::RunCli("render " + arguments, nullptr, &err), c.code) << arguments << ": " << err;
        if (*c.says) {
            EXPECT_NE(err.find(c.says), std::string::npos) << arguments << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << arguments << ": " << err;
        } else {
            EXPECT_EQ(err, "") << arguments;
        }
        EXPECT_EQ(Exists(out), c.channels > 0) << arguments;
        if (c.channels > 0) {
            EXPECT_EQ(ReadStored(out).spec.nchannels, c.channels) << arguments;
        }
        std::remove(out.c_str());
    }
}

// An RGB input that a warp gives alpha keeps it, and says so once for the
// whole shot, however many frames and workers write it.
TEST(Pictures, AlphaAddedToAnRgbInputIsSaidOnce) {
    ts::Folder folder("alpha-added");
    std::string error, plate = folder / "plate.png", dpx = folder / "plate.dpx";
    ASSERT_TRUE(hz::WriteImage(plate, ts::Pattern(48, 32), &error)) << error;
    ASSERT_EQ(ts::RunCli("render rimliner " + plate + " " + dpx + " --set Blend=0 --channels rgb"), 0);
    ASSERT_EQ(ReadStored(dpx).spec.nchannels, 3);
    for (const char* jobs : {"1", "3"}) {
        std::string err;
        ASSERT_EQ(ts::RunCli("render whirlix " + dpx + " " + folder / "out.####.dpx --frames 1-6 -j " + jobs +
                                 " --progress none",
                             nullptr, &err),
                  0);
        EXPECT_EQ(err,
                  "hazmora: warning: dpx outputs get alpha: the input had none and the effect made some "
                  "(--channels rgb or --flatten COLOUR writes RGB)\n")
            << jobs;
        EXPECT_EQ(ReadStored(folder / "out.0004.dpx").spec.nchannels, 4) << jobs;
        std::string quiet;
        ASSERT_EQ(ts::RunCli("render whirlix " + dpx + " " + folder / "rgb.dpx --channels rgb", nullptr, &quiet), 0);
        EXPECT_EQ(quiet, "");
        EXPECT_EQ(ReadStored(folder / "rgb.dpx").spec.nchannels, 3);
    }
}

// Channels beyond colour and alpha (a depth pass) are carried through as
// read where the format holds them, and said once; --channels names exactly
// what is written.
TEST(Pictures, ExtraChannelsAreCarriedThroughAndSaidOnce) {
    ts::Folder folder("extra-channels");
    const int width = 8, height = 6;
    OIIO::ImageSpec spec(width, height, 5, OIIO::TypeDesc::HALF);
    spec.channelnames = {"R", "G", "B", "A", "Z"};
    spec.alpha_channel = 3;
    spec.z_channel = 4;
    std::vector<float> px(static_cast<size_t>(width) * height * 5);
    for (size_t i = 0; i < px.size() / 5; ++i) {
        float a = (i % 3 + 1) / 3.0f;
        px[i * 5 + 0] = 0.25f * a;
        px[i * 5 + 1] = (i % 7) / 8.0f * a;
        px[i * 5 + 2] = 0.5f * a;
        px[i * 5 + 3] = a;
        px[i * 5 + 4] = 10.0f + static_cast<float>(i);  // depths far above 1
    }
    std::string input = folder / "plate.exr";
    auto out = OIIO::ImageOutput::create(input);
    ASSERT_TRUE(out && out->open(input, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close());
    Stored in = ReadStored(input);
    ASSERT_EQ(in.spec.nchannels, 5);
    struct Case {
        const char* output;
        const char* options;
        std::vector<std::string> channels;  // of the output
        const char* says;                   // stderr
    } cases[] = {
        {"out.exr",
         "",
         {"R", "G", "B", "A", "Z"},
         "hazmora: warning: the input's channels Z are written as read: the effect does not process them\n"},
        {"out.####.exr",
         "--frames 1-4 -j 2",
         {"R", "G", "B", "A", "Z"},
         "hazmora: warning: the input's channels Z are written as read: the effect does not process them\n"},
        {"rgba.exr", "--channels rgba", {"R", "G", "B", "A"}, ""},
        {"out.png",
         "",
         {"R", "G", "B", "A"},
         "hazmora: warning: the input's channels Z are not written: png outputs here take colour and alpha only\n"},
    };
    for (const Case& c : cases) {
        std::string err, output = folder / c.output;
        ASSERT_EQ(ts::RunCli("render whirlix " + input + " " + output + " " + c.options, nullptr, &err), 0) << err;
        EXPECT_EQ(err, c.says) << c.output;
        std::string written = output.find("####") == std::string::npos ? output : folder / "out.0003.exr";
        Stored back = ReadStored(written);
        EXPECT_EQ(back.spec.channelnames, c.channels) << c.output;
        if (c.channels.size() == 5) {
            for (int i = 0; i < width * height; ++i) EXPECT_EQ(back.samples[i * 5 + 4], in.samples[i * 5 + 4]) << i;
        }
    }
}

// A stream of pictures on stdin (ffmpeg's image2pipe) is refused with one
// line rather than rendered as its first picture alone.
TEST(Pictures, AStreamOfPicturesOnStdinIsRefused) {
    ts::Folder folder("picture-stream");
    std::string error, one = folder / "one.png", stream = folder / "stream.png", out = folder / "out.png";
    ASSERT_TRUE(hz::WriteImage(one, ts::Pattern(16, 8), &error)) << error;
    std::string bytes = ts::FileBytes(one);
    std::ofstream(stream, std::ios::binary) << bytes << bytes << bytes;
    std::string cli = std::string("'") + HAZMORA_CLI + "' --plugins '" + HAZMORA_PLUGIN_DIR + "' ";
    std::string err = folder / "err.txt";
    for (const std::string& output : {out, std::string("-")}) {
        int status = std::system((cli + "render rimliner - " + output + " --format png --set blend=0 <" + stream +
                                  " >" + folder / "stdout.png" + " 2>" + err)
                                     .c_str());
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 3) << output;
        EXPECT_EQ(ts::FileBytes(err),
                  "hazmora: cannot read stdin: it holds more than one picture, and only one is read (give the "
                  "pictures as files, or a video)\n")
            << output;
        EXPECT_FALSE(Exists(out));
        EXPECT_EQ(ts::FileBytes(folder / "stdout.png"), "");
    }
    // One picture still goes through.
    ASSERT_EQ(std::system((cli + "render rimliner - " + out + " --format png --set blend=0 <" + one).c_str()), 0);
    EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(out), ts::ReadPicture(one)), 0);
}

TEST(Pictures, StdinAndStdoutWithAnExplicitFormat) {
    std::string error, input = ts::TempPath("pipe.png"), out = ts::TempPath("pipe-out.png");
    hz::Image picture = ts::Pattern(16, 8);
    ASSERT_TRUE(hz::WriteImage(input, picture, &error)) << error;
    // Built by hand because the test needs the shell's own < and > to connect real files to
    // standard input and output.
    std::string cli = std::string("'") + HAZMORA_CLI + "' --plugins '" + HAZMORA_PLUGIN_DIR + "' ";
    // Neither end has a name to take a format from, so --format supplies it.
    ASSERT_EQ(std::system((cli + "render rimliner - - --format png --set blend=0 <" + input + " >" + out).c_str()), 0);
    hz::Image back;
    ASSERT_TRUE(hz::ReadImage(out, &back, &error)) << error;
    // The whole picture must survive, alpha included. Anything else printed to standard output
    // would land in the same file and spoil the PNG.
    EXPECT_EQ(ts::DifferingPixels(back, picture), 0);
    // --format is the pipe's: a named output keeps the format of its name.
    std::string exr = ts::TempPath("pipe-out.exr");
    ASSERT_EQ(std::system((cli + "render rimliner - " + exr + " --format png --set blend=0 <" + input).c_str()), 0);
    // HALF is what an 8-bit picture becomes as EXR by default, so the name decided and --format
    // png did not.
    EXPECT_EQ(ReadStored(exr).spec.format, OIIO::TypeDesc::HALF);
    std::remove(exr.c_str());
    std::string err;
    // Standard output without --format must be refused with a message, not filled with a guessed
    // format, even though the input's name ends in .png.
    EXPECT_NE(ts::RunCli("render rimliner " + input + " - --set blend=0", nullptr, &err), 0);
    EXPECT_NE(err.find("needs its format"), std::string::npos) << err;
    std::remove(input.c_str());
    std::remove(out.c_str());
}

}  // namespace
