// Video files in and out: exact FFV1 round trips, frame accuracy on H.264
// with B-frames, the output's rate, tags and copied audio, the YUV matrices
// and ranges, and bad files.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "frames.h"
#include "support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using hz::Image;
namespace media = hz::media;

// Every pixel differs, moves with the frame, and alpha ramps across.
Image Moving(int width, int height, int frame) {
    // The width must be at least 2 because of the division by width - 1. Alpha starts at 0 on the
    // left edge, where the colours are still set, so an exact round trip also has to keep colour
    // under full transparency.
    Image image = hz::MakeImage(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at(x, y) =
                PF_Pixel{static_cast<uint8_t>(x * 255 / (width - 1)), static_cast<uint8_t>(x * 5 + frame * 7),
                         static_cast<uint8_t>(y * 5 + frame * 3), static_cast<uint8_t>((x ^ y) * 3 + frame * 11)};
    return image;
}

// Smooth enough for lossy codecs and inside the gamut, frames 4 code values
// of red apart; the alpha ramps.
Image Smooth(int width, int height, int frame) {
    Image image = hz::MakeImage(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Red must not wrap, or the picture would get an edge that lossy codecs blur. Its
            // highest value here is in frame 29 at the right edge: 20 + 110 + 116 = 246, which
            // makes blue 60 + 123 = 183. Both sizes must be at least 2 for the divisions.
            int red = 20 + x * 110 / (width - 1) + frame * 4;
            image.at(x, y) =
                PF_Pixel{static_cast<uint8_t>(x * 255 / (width - 1)), static_cast<uint8_t>(red),
                         static_cast<uint8_t>(40 + y * 150 / (height - 1)), static_cast<uint8_t>(60 + red / 2)};
        }
    return image;
}

// The largest colour difference and the largest alpha difference are kept apart, because a codec
// may keep colour well and drop alpha.
struct Difference {
    double mean = 0;  // over red, green and blue
    int most = 0;
    int most_alpha = 0;
};
Difference Compare(const Image& a, const Image& b) {
    Difference d;
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // Pictures of different sizes, or empty ones after a failed read, count as far apart as can
    // be, so the upper limits in the tests fail instead of the loop running past the shorter one.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return Difference{1e9, 255, 255};
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const PF_Pixel &p = a.pixels[i], &q = b.pixels[i];
        int diffs[3] = {std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)};
        for (int v : diffs) {
            d.mean += v;
            d.most = std::max(d.most, v);
        }
        d.most_alpha = std::max(d.most_alpha, std::abs(p.alpha - q.alpha));
    }
    // The sum runs over three channels a pixel: in a picture of two pixels, a single red value off
    // by 3 gives 3 / 6 = 0.5.
    d.mean /= 3.0 * a.pixels.size();
    return d;
}

// Writes frames 0 to frames - 1 and finishes the file. An ASSERT returns from this helper alone,
// so after a failure the calling test goes on and meets the missing clip when it opens it.
void WriteClip(const std::string& path, int frames, Image (*picture)(int, int, int), int width, int height,
               media::VideoOutputOptions options) {
    std::string error;
    auto sink = media::CreateVideo(path, width, height, options, &error);
    ASSERT_TRUE(sink) << error;
    for (int k = 0; k < frames; k++) ASSERT_TRUE(sink->write(k, picture(width, height, k), &error)) << error;
    ASSERT_TRUE(sink->finish(&error)) << error;
}

media::VideoOutputOptions Rate(int num, int den) {
    media::VideoOutputOptions options;
    options.rate_num = num;
    options.rate_den = den;
    return options;
}

// Debian's ffmpeg command makes the clips the host's writer cannot (other
// encoders' settings, audio, raw YUV).
void Ffmpeg(const std::string& arguments) {
    // The command must not read the terminal the tests run in, and it may overwrite a clip left by
    // an earlier run.
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A failure is recorded but a null pointer is still returned, so callers assert on the result
// before using it.
std::unique_ptr<media::FrameSource> Open(const std::string& path) {
    std::string error;
    auto source = media::OpenVideo(path, &error);
    EXPECT_TRUE(source) << error;
    return source;
}

// Borrows the source; the caller keeps it alive. A failed read is recorded and an image is still
// returned.
Image Read(media::FrameSource* source, int64_t index) {
    Image image;
    std::string error;
    EXPECT_TRUE(source->read(index, &image, &error)) << error;
    return image;
}

// The partial files left in the folder of `path`.
int PartialFilesBeside(const std::string& path) {
    // The path needs a slash, since the folder and the base name are cut at the last one.
    std::string dir = path.substr(0, path.find_last_of('/'));
    std::string base = path.substr(path.find_last_of('/') + 1);
    int count = 0;
    DIR* d = opendir(dir.c_str());
    // An unreadable folder gives -1, which matches neither the 0 nor the 1 the tests expect, so it
    // cannot pass for an empty folder.
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // A partial file is hidden and named after its target: for moving.mkv it starts with
        // .moving.mkv. and ends with .partial. Calling rfind with position 0 tests the start of
        // the name, and 8 is the length of the ending.
        if (name.rfind("." + base + ".", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".partial")
            count++;
    }
    closedir(d);
    return count;
}

TEST(Video, FfV1RoundTripIsExactInAnyOrder) {
    std::string path = ts::TempPath("moving.mkv");
    WriteClip(path, 12, Moving, 64, 48, Rate(24, 1));
    // After finish() the clip stands under its own name alone.
    EXPECT_EQ(PartialFilesBeside(path), 0);
    auto source = Open(path);
    ASSERT_TRUE(source);
    const media::ShotInfo& info = source->info();
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.frame_count, 12);
    EXPECT_EQ(info.rate_num, 24);
    EXPECT_EQ(info.rate_den, 1);
    EXPECT_FALSE(info.has_audio);
    // The order covers the twelve frames with jumps both ways, a step to the next frame and frame
    // 3 read twice, so a reader that could just decode forward would return wrong pictures.
    for (int k : {7, 0, 11, 3, 3, 4, 10, 1, 2, 9, 5, 6, 8})
        EXPECT_EQ(ts::DifferingPixels(Read(source.get(), k), Moving(64, 48, k)), 0) << "frame " << k;
    std::remove(path.c_str());
}

// The lossy codecs: near the frames written, the alpha kept where the codec has it.
TEST(Video, LossyRoundTrips) {
    struct Case {
        const char* file;
        const char* codec;
        double mean;
        int most;
        bool alpha;
        int most_alpha;
    };
    // An empty codec name takes the default for the file's extension. The tolerances follow the
    // codec: H.264 in the mp4 gets more room than ProRes in the mov files.
    const Case cases[] = {
        {"smooth.mp4", "", 1.5, 10, false, 0},
        {"smooth.mov", "", 0.5, 3, false, 0},
        {"smooth4444.mov", "prores4444", 0.5, 3, true, 1},  // 8-bit alpha through 10 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = ts::TempPath(c.file);
        media::VideoOutputOptions options = Rate(25, 1);
        options.codec = c.codec;
        WriteClip(path, 6, Smooth, 64, 48, options);
        auto source = Open(path);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->info().frame_count, 6);
        EXPECT_EQ(source->info().rate_num, 25);
        for (int k : {5, 0, 3}) {
            Image expected = Smooth(64, 48, k);
            // A codec without alpha must read back as opaque. With the expected alpha set to 255
            // and a limit of 0, a single value of 254 would fail.
            if (!c.alpha)
                for (PF_Pixel& p : expected.pixels) p.alpha = 255;
            Difference d = Compare(Read(source.get(), k), expected);
            EXPECT_LE(d.mean, c.mean) << "frame " << k;
            EXPECT_LE(d.most, c.most) << "frame " << k;
            EXPECT_LE(d.most_alpha, c.most_alpha) << "frame " << k;
        }
        std::remove(path.c_str());
    }
}

// An FFV1 source of 30 frames turned into H.264 with B-frames and short
// groups of pictures: in an mp4 with audio, and in an mkv whose times start
// at 3 seconds.
class VideoH264 : public ::testing::Test {
  protected:
    // The clips are encoded once for the whole suite and shared by its tests, which must therefore
    // leave them unchanged.
    static void SetUpTestSuite() {
        source_ = ts::TempPath("source.mkv");
        WriteClip(source_, 30, Smooth, 64, 48, Rate(24, 1));
        mp4_ = ts::TempPath("bframes.mp4");
        mkv_ = ts::TempPath("offset.mkv");
        // A key frame at least every 8 frames and up to 3 B-frames in a row mean that a seek
        // usually lands before the wanted frame and that decoding order differs from display
        // order. The low CRF keeps the loss small enough to tell neighbouring frames apart.
        std::string h264 = " -c:v libx264 -g 8 -bf 3 -crf 10 -pix_fmt yuv420p ";
        // Thirty frames at 24 a second last 1.25 seconds, the length given to the tone.
        Ffmpeg("-i '" + source_ + "' -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.25" + h264 +
               "-c:a aac -b:a 64k '" + mp4_ + "'");
        // Frame k of this clip has the time 3 + k / 24 seconds, so a reader that turned times into
        // frame numbers without taking off the start would be 72 frames out.
        Ffmpeg("-i '" + source_ + "'" + h264 + "-output_ts_offset 3 '" + mkv_ + "'");
    }
    static void TearDownTestSuite() {
        for (const std::string& p : {source_, mp4_, mkv_}) std::remove(p.c_str());
    }
    static std::string source_, mp4_, mkv_;
};
// Static members that are not inline need this one definition outside the class.
std::string VideoH264::source_, VideoH264::mp4_, VideoH264::mkv_;

TEST_F(VideoH264, FrameKIsFrameKInAnyOrder) {
    for (const std::string& path : {mp4_, mkv_}) {
        SCOPED_TRACE(path);
        auto source = Open(path);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->info().frame_count, 30);
        EXPECT_EQ(source->info().rate_num, 24);
        // The mkv was made without a tone, so has_audio must be false for it.
        EXPECT_EQ(source->info().has_audio, path == mp4_);
        std::vector<Image> in_order;
        for (int k = 0; k < 30; k++) in_order.push_back(Read(source.get(), k));
        // Each is the source's frame k, not a neighbour.
        for (int k = 0; k < 30; k++) {
            // Neighbouring frames differ by 4 in red, 2 in blue and 0 in green, a mean of 2. The
            // limit of 1.5 lies below that, and the loop after it also asks that both neighbours
            // be further away than the frame itself.
            double near = Compare(in_order[k], Smooth(64, 48, k)).mean;
            EXPECT_LT(near, 1.5) << "frame " << k;
            for (int other : {k - 1, k + 1}) {
                // The first and last frames have a single neighbour.
                if (other < 0 || other >= 30) continue;
                EXPECT_LT(near, Compare(in_order[k], Smooth(64, 48, other)).mean) << "frame " << k;
            }
        }
        std::vector<int> order(30);
        for (int k = 0; k < 30; k++) order[k] = k;
        // The fixed seed gives the same order in each run with the same library, so a failure can
        // be repeated.
        std::shuffle(order.begin(), order.end(), std::mt19937(12));
        // A newly opened source holds nothing decoded by the pass in order. Its frames must equal
        // that pass exactly, although the codec is lossy, because decoding the same data gives the
        // same pixels.
        auto fresh = Open(path);
        for (int k : order) EXPECT_EQ(ts::DifferingPixels(Read(fresh.get(), k), in_order[k]), 0) << "frame " << k;
        Image image;
        std::string error;
        // Frames count from 0, so 30 is the first index past the end; it is refused with a message
        // and not held to the last frame.
        EXPECT_FALSE(fresh->read(30, &image, &error));
        EXPECT_NE(error.find("outside"), std::string::npos) << error;
    }
}

// The tags start as unspecified, so a file that carries none cannot match an expected value by
// accident.
struct Probe {
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    std::string video_codec, audio_codec;
    double video_seconds = 0, audio_seconds = 0, audio_start = 0;
};
// Reads the container through libavformat, apart from the project's own reader, which would
// otherwise be judging what the project's writer stored.
Probe ProbeFile(const std::string& path) {
    Probe probe;
    AVFormatContext* format = nullptr;
    EXPECT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0) << path;
    // A failed open leaves the pointer null; the default values returned then fail the checks of
    // the caller.
    if (!format) return probe;
    EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
    for (unsigned i = 0; i < format->nb_streams; i++) {
        const AVStream* st = format->streams[i];
        double seconds = st->duration * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            probe.video_codec = avcodec_get_name(st->codecpar->codec_id);
            probe.space = st->codecpar->color_space;
            probe.primaries = st->codecpar->color_primaries;
            probe.transfer = st->codecpar->color_trc;
            probe.range = st->codecpar->color_range;
            probe.video_seconds = seconds;
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            probe.audio_codec = avcodec_get_name(st->codecpar->codec_id);
            probe.audio_seconds = seconds;
            // Start times are in the audio stream's own time base, which need not be that of the
            // video.
            probe.audio_start = st->start_time * av_q2d(st->time_base);
        }
    }
    avformat_close_input(&format);
    return probe;
}

// H.264 out of frames read from the mp4: its rate, its tags, its audio
// copied and cut to the frames written.
TEST_F(VideoH264, OutputKeepsRateAndAudio) {
    auto source = Open(mp4_);
    ASSERT_TRUE(source);
    struct Case {
        int first, last;
    };
    // The first case is the whole clip, 1.25 seconds; the second is twelve frames from the middle,
    // half a second that starts at 0.5.
    for (Case c : {Case{0, 29}, Case{12, 23}}) {
        SCOPED_TRACE(c.first);
        std::string out = ts::TempPath("out.mp4");
        media::VideoOutputOptions options;  // 30 a second, unless copy_from says
        // The rate is not set here, so the 24 checked below can come from this file alone.
        options.copy_from = mp4_;
        std::string error;
        auto sink = media::CreateVideo(out, 64, 48, options, &error);
        ASSERT_TRUE(sink) << error;
        // The frame numbers are those of the source, so the second case begins with 12. The sink
        // starts the video at the first number it gets, and the copied audio has to begin at the
        // matching time.
        for (int k = c.first; k <= c.last; k++) ASSERT_TRUE(sink->write(k, Read(source.get(), k), &error)) << error;
        ASSERT_TRUE(sink->finish(&error)) << error;
        EXPECT_EQ(PartialFilesBeside(out), 0);

        auto written = Open(out);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->info().width, 64);
        EXPECT_EQ(written->info().height, 48);
        EXPECT_EQ(written->info().frame_count, c.last - c.first + 1);
        EXPECT_EQ(written->info().rate_num, 24);
        EXPECT_EQ(written->info().rate_den, 1);
        EXPECT_TRUE(written->info().has_audio);
        // Frame 3 of the output is frame 3 of the first case but frame 15 of the second; a picture
        // one frame off would have a mean difference of about 2.
        EXPECT_LT(Compare(Read(written.get(), 3), Read(source.get(), c.first + 3)).mean, 1.5);

        Probe probe = ProbeFile(out);
        EXPECT_EQ(probe.video_codec, "h264");
        EXPECT_EQ(probe.audio_codec, "aac");
        double seconds = (c.last - c.first + 1) / 24.0;
        EXPECT_NEAR(probe.video_seconds, seconds, 0.01);
        EXPECT_NEAR(probe.audio_seconds, seconds, 0.05);  // whole audio packets of 21 ms
        // In the second case the sound was taken from half a second in, so its times must have
        // been moved back to 0.
        EXPECT_NEAR(probe.audio_start, 0, 0.05);
        EXPECT_EQ(probe.space, AVCOL_SPC_SMPTE170M);  // untagged SD: BT.601
        EXPECT_EQ(probe.range, AVCOL_RANGE_MPEG);
        std::remove(out.c_str());
    }
}

// ProRes and FFV1 take odd sizes too (the chroma planes round up).
TEST(Video, OddSizesWrite) {
    // With chroma at half width, 63 columns need 32 chroma samples; rounding down to 31 would
    // leave the last column without colour.
    for (const char* name : {"odd.mov", "odd.mkv"}) {
        std::string path = ts::TempPath(name);
        WriteClip(path, 2, Smooth, 63, 47, Rate(25, 1));
        auto source = Open(path);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->info().width, 63);
        EXPECT_EQ(source->info().height, 47);
        EXPECT_EQ(source->info().frame_count, 2);
        std::remove(path.c_str());
    }
}

// No tags are asked for, so the writer has to choose them from the picture size; the 64 x 48
// output above gets BT.601 by the same route.
TEST(Video, HdIsTaggedBt709) {
    std::string path = ts::TempPath("hd.mp4");
    WriteClip(path, 2, Smooth, 1280, 720, Rate(30000, 1001));
    Probe probe = ProbeFile(path);
    EXPECT_EQ(probe.space, AVCOL_SPC_BT709);
    EXPECT_EQ(probe.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(probe.transfer, AVCOL_TRC_BT709);
    EXPECT_EQ(probe.range, AVCOL_RANGE_MPEG);
    auto source = Open(path);
    ASSERT_TRUE(source);
    // The rate must come back as the exact fraction, not as a rounded 29.97.
    EXPECT_EQ(source->info().rate_num, 30000);
    EXPECT_EQ(source->info().rate_den, 1001);
    EXPECT_LT(Compare(Read(source.get(), 1),
                      [] {
                          // This mp4 keeps no alpha, so the expected picture is made opaque like
                          // the one that is read.
                          Image i = Smooth(1280, 720, 1);
                          for (PF_Pixel& p : i.pixels) p.alpha = 255;
                          return i;
                      }())
                  .mean,
              1.5);
    std::remove(path.c_str());
}

// Bars of known Y'CbCr, decoded with the matrix and range the file is tagged
// with (or, untagged, BT.601 for SD and BT.709 for HD).
TEST(Video, MatrixAndRange) {
    // kr and kb are the weights of red and blue in luma; green has the rest, 1 - kr - kb. The flag
    // full says whether codes use 0 to 255 or the limited range.
    struct Case {
        const char* name;
        int width, height;
        const char* tags;
        double kr, kb;
        bool full;
    };
    const Case cases[] = {
        {"bt709 limited", 64, 48, "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv", 0.2126,
         0.0722, false},
        {"bt601 limited", 64, 48, "-colorspace smpte170m -color_range tv", 0.299, 0.114, false},
        {"bt709 full", 64, 48, "-colorspace bt709 -color_range pc", 0.2126, 0.0722, true},
        {"untagged SD", 64, 48, "", 0.299, 0.114, false},
        {"untagged HD", 1280, 720, "", 0.2126, 0.0722, false},
    };
    struct Bar {
        int y, cb, cr;
    };
    // The first three bars are greys, with chroma at its middle value 128, so they test the range
    // alone; the other five also depend on the matrix.
    const Bar bars[] = {{16, 128, 128}, {235, 128, 128}, {126, 128, 128}, {81, 90, 240},
                        {145, 54, 34},  {41, 240, 110},  {210, 16, 146},  {170, 166, 16}};
    const int count = sizeof bars / sizeof bars[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int width = c.width, height = c.height;
        // The width has to be a multiple of the eight bars: 64 gives bars of 8 pixels and 1280
        // bars of 160. With a remainder, x / bar_width would run past the table.
        int bar_width = width / count;
        std::string raw = ts::TempPath("bars.yuv"), clip = ts::TempPath("bars.mkv");
        {
            std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3);
            for (int plane = 0; plane < 3; plane++)
                for (int y = 0; y < height; y++)
                    for (int x = 0; x < width; x++) {
                        const Bar& b = bars[x / bar_width];
                        // The planes follow one another at full size, Y then Cb then Cr: at 64 x
                        // 48 the Cb plane begins at byte 3072.
                        planes[(static_cast<size_t>(plane) * height + y) * width + x] =
                            static_cast<uint8_t>(plane == 0   ? b.y
                                                 : plane == 1 ? b.cb
                                                              : b.cr);
                    }
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before ffmpeg reads it.
            std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(planes.data()), planes.size());
        }
        // Raw video has no header, so its format, size and rate must be given. FFV1 is lossless
        // and keeps the bar values as they are.
        Ffmpeg("-f rawvideo -pix_fmt yuv444p -s " + std::to_string(width) + "x" + std::to_string(height) +
               " -r 25 -i '" + raw + "' -c:v ffv1 " + c.tags + " '" + clip + "'");
        auto source = Open(clip);
        ASSERT_TRUE(source);
        Image image = Read(source.get(), 0);
        for (int i = 0; i < count; i++) {
            const Bar& b = bars[i];
            // Limited luma runs from 16 to 235, a span of 219, and limited chroma spans 224 around
            // 128. In full range both divide by 255.
            double luma = c.full ? b.y / 255.0 : (b.y - 16) / 219.0;
            double pb = (b.cb - 128) / (c.full ? 255.0 : 224.0), pr = (b.cr - 128) / (c.full ? 255.0 : 224.0);
            double r = luma + 2 * (1 - c.kr) * pr, bl = luma + 2 * (1 - c.kb) * pb;
            // Green comes last, solved from luma = kr x r + kg x g + kb x b. For the bar 81, 90,
            // 240 in limited BT.601, luma is 0.2968 and pr 0.5, so r is 0.9978, or code 254, while
            // g and bl fall just below 0 and are clamped: (254, 0, 0).
            double g = (luma - c.kr * r - c.kb * bl) / (1 - c.kr - c.kb);
            // Some bars lie outside the RGB cube, so values are clamped before they are rounded to
            // a code.
            auto code = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            // The middle of the bar, away from the chroma filter's reach.
            const PF_Pixel& p = image.at(i * bar_width + bar_width / 2, height / 2);
            EXPECT_NEAR(p.red, code(r), 1) << "bar " << i;
            EXPECT_NEAR(p.green, code(g), 1) << "bar " << i;
            EXPECT_NEAR(p.blue, code(bl), 1) << "bar " << i;
            // The clips have no alpha plane, so pixels must read as opaque.
            EXPECT_EQ(p.alpha, 255);
        }
        std::remove(raw.c_str());
        std::remove(clip.c_str());
    }
}

// Bad files and impossible outputs: an error naming the file, never a crash.
TEST(Video, BadInputIsAnError) {
    std::string good = ts::TempPath("good.mp4");
    // A valid clip is written first so that the damaged cases can be cut from real bytes: one
    // keeps the first third of the file and the other the second half.
    WriteClip(good, 3, Smooth, 64, 48, Rate(24, 1));
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct Case {
        const char* name;
        std::string contents;  // empty: no file at all
    };
    const Case cases[] = {
        {"missing.mp4", ""},
        {"garbage.mp4", std::string(4096, '\x5a')},
        {"text.mkv", "not a video, only words\n"},
        {"truncated.mp4", bytes.substr(0, bytes.size() / 3)},
        {"headless.mp4", bytes.substr(bytes.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = ts::TempPath(c.name);
        // The row with no contents writes nothing, so its path stays missing.
        if (!c.contents.empty()) std::ofstream(path, std::ios::binary) << c.contents;
        std::string error;
        // The refusal must come from opening the file, before a frame is asked for.
        EXPECT_FALSE(media::OpenVideo(path, &error));
        // A result of 0 from rfind means that the message starts with the path, a colon and a
        // space; the check after it keeps the message to one line.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        std::remove(path.c_str());
    }
    std::remove(good.c_str());
}

TEST(Video, ImpossibleOutputIsAnError) {
    struct Case {
        const char* name;
        std::string path;
        int width, height;
        const char* codec;
        int crf;
        // A part of the message belonging to this row, so an output refused for some other reason
        // does not count as a pass.
        const char* says;
    };
    const Case cases[] = {
        {"unknown codec", ts::TempPath("a.mkv"), 64, 48, "vp9000", -1, "unknown video codec"},
        {"crf for ffv1", ts::TempPath("a.mkv"), 64, 48, "", 20, "CRF applies to H.264 only"},
        {"odd size for H.264", ts::TempPath("a.mp4"), 63, 48, "", -1, "even width and height"},
        {"codec the container refuses", ts::TempPath("a.webm"), 64, 48, "h264", -1, "cannot go into a .webm"},
        {"no default codec", ts::TempPath("a.avi"), 64, 48, "", -1, "no default video codec"},
        {"folder missing", ts::TempPath("no-such-folder/a.mp4"), 64, 48, "", -1, "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::VideoOutputOptions options;
        options.codec = c.codec;
        options.crf = c.crf;
        std::string error;
        // The error has to come when the sink is created, before frames have been rendered for it.
        EXPECT_FALSE(media::CreateVideo(c.path, c.width, c.height, options, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(PartialFilesBeside(ts::TempPath("a.mp4")), 0);
    }
}

// A failed or cancelled run leaves nothing, under either name.
TEST(Video, AbandonLeavesNothing) {
    std::string path = ts::TempPath("abandoned.mov");
    std::string error;
    auto sink = media::CreateVideo(path, 64, 48, media::VideoOutputOptions(), &error);
    ASSERT_TRUE(sink) << error;
    // The first frame need not be number 0.
    ASSERT_TRUE(sink->write(1, Smooth(64, 48, 1), &error)) << error;
    // Until finish() the data lies in one partial file beside the target.
    EXPECT_EQ(PartialFilesBeside(path), 1);
    EXPECT_FALSE(sink->write(1, Smooth(64, 48, 1), &error));  // frames come in increasing order
    // Number 2 would be in order after 1, so the width of 32 is the one reason left to refuse this
    // frame.
    EXPECT_FALSE(sink->write(2, Smooth(32, 48, 1), &error));  // of the video's size
    sink->abandon();
    EXPECT_EQ(PartialFilesBeside(path), 0);
    EXPECT_FALSE(std::ifstream(path).good());
    // The first sink is gone before another is made for the same path.
    sink.reset();
    {
        // Here neither finish() nor abandon() is called, so the clean-up has to come from the
        // destructor at the end of the block.
        auto dropped = media::CreateVideo(path, 64, 48, media::VideoOutputOptions(), &error);
        ASSERT_TRUE(dropped) << error;
        ASSERT_TRUE(dropped->write(0, Smooth(64, 48, 0), &error)) << error;
    }  // dropped without finish()
    EXPECT_EQ(PartialFilesBeside(path), 0);
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST(Video, PathsByExtension) {
    // Upper case counts as well, and a dot in a folder's name does not matter. The names are
    // judged as text; none of these files is created here.
    for (const char* path : {"a.mp4", "dir.x/B.MOV", "c.mkv", "d.webm", "e.avi"})
        EXPECT_TRUE(media::IsVideoPath(path)) << path;
    // What decides is the last extension of the last path component: mp4 without a dot, a folder
    // named dir.mp4 and a name ending in .txt are not videos.
    for (const char* path : {"a.png", "plate.####.exr", "mp4", "dir.mp4/file", "a.mp4.txt"})
        EXPECT_FALSE(media::IsVideoPath(path)) << path;
}

}  // namespace
