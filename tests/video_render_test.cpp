// Video through the command line and the real modules: video in and a
// sequence out, a sequence in and video out, mp4 in and mp4 out.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "frames.h"
#include "support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
namespace media = hz::media;
using hz::Image;

using ts::Folder;
using ts::ReadPicture;

// Every pixel differs and moves with the frame; the alpha ramps.
Image Moving(int width, int height, int frame) {
    // The width must be at least 2, since the alpha divides by width - 1. Alpha runs from 40 at
    // the left edge to 255 at the right, so no pixel is fully transparent. The colours wrap at
    // 256: at x = 47 in frame 4 red is 235 + 28 = 263, stored as 7.
    Image image = hz::MakeImage(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.at(x, y) =
                PF_Pixel{static_cast<uint8_t>(40 + x * 215 / (width - 1)), static_cast<uint8_t>(x * 5 + frame * 7),
                         static_cast<uint8_t>(y * 5 + frame * 3), static_cast<uint8_t>((x ^ y) * 3 + frame * 11)};
    return image;
}

// The effect's render of one still at one layer frame: what every frame of a
// shot must equal.
Image RenderStill(const Folder& folder, const Image& layer, int frame) {
    // Both file names are fixed, so a call overwrites the pictures of the one before; calls that
    // share a folder must run one after another.
    std::string in = folder / "still.png", out = folder / "still-out.png", error;
    EXPECT_TRUE(hz::WriteImage(in, layer, &error)) << error;
    std::string err;
    EXPECT_EQ(ts::RunCli("render undulor '" + in + "' '" + out + "' --frame " + std::to_string(frame), nullptr, &err),
              0)
        << err;
    return ReadPicture(out);
}

// The whole path serves as the printf format, so it must hold one integer conversion and no other
// percent sign. A pattern ending in out.%04d.png with frame 5 ends in out.0005.png; a result over
// 511 characters would be cut.
std::string Name(const std::string& pattern, int frame) {
    char text[512];
    std::snprintf(text, sizeof text, pattern.c_str(), frame);
    return text;
}

// FFV1 in, PNG frames out: frame k of the video is the layer's frame k.
TEST(VideoRender, VideoInSequenceOut) {
    Folder folder("video-in");
    std::string clip = folder / "clip.mkv", error;
    {
        // The sink lives in its own block so that it is finished and destroyed before the command
        // opens the clip.
        media::VideoOutputOptions options;
        options.rate_num = 24;
        auto sink = media::CreateVideo(clip, 48, 32, options, &error);
        ASSERT_TRUE(sink) << error;
        for (int k = 0; k < 5; k++) ASSERT_TRUE(sink->write(k, Moving(48, 32, k), &error)) << error;
        ASSERT_TRUE(sink->finish(&error)) << error;
    }
    std::string err;
    // The hashes stand for the frame number padded to four digits. A video's frames count from 0,
    // so the files are out.0000.png to out.0004.png.
    ASSERT_EQ(
        ts::RunCli("render undulor '" + clip + "' '" + folder / "out.####.png' -j 2 --progress none", nullptr, &err), 0)
        << err;
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(ts::DifferingPixels(ReadPicture(Name(folder / "out.%04d.png", k)),
                                      RenderStill(folder, Moving(48, 32, k), k)),
                  0)
            << "frame " << k;
    // Five frames in must give five out, with no sixth file from reading past the end.
    EXPECT_FALSE(fs::exists(Name(folder / "out.%04d.png", 5)));
}

// PNG frames 1001-1005 in, FFV1 out: lossless, alpha and all.
TEST(VideoRender, SequenceInVideoOut) {
    Folder folder("video-out");
    std::string error;
    // The files are numbered from 1001 but hold the pictures of frames 0 to 4, and the comparison
    // below renders the stills at 0 to 4: the layer's time starts at the first file, whatever its
    // number.
    for (int k = 0; k < 5; k++)
        ASSERT_TRUE(hz::WriteImage(Name(folder / "plate.%04d.png", 1001 + k), Moving(48, 32, k), &error)) << error;
    std::string out = folder / "out.mkv", err;
    ASSERT_EQ(ts::RunCli("render undulor '" + folder / "plate.####.png' '" + out + "' --fps 25 -j 2 --progress none",
                         nullptr, &err),
              0)
        << err;
    auto video = media::OpenVideo(out, &error);
    ASSERT_TRUE(video) << error;
    EXPECT_EQ(video->info().frame_count, 5);
    EXPECT_EQ(video->info().rate_num, 25);
    EXPECT_EQ(video->info().rate_den, 1);
    // Reading out of order makes the reader seek backwards and forwards instead of just decoding
    // on.
    for (int k : {4, 0, 2, 1, 3}) {
        Image frame;
        ASSERT_TRUE(video->read(k, &frame, &error)) << error;
        EXPECT_EQ(ts::DifferingPixels(frame, RenderStill(folder, Moving(48, 32, k), k)), 0) << "frame " << k;
    }
}

// A stream that is absent leaves its seconds at 0 and its codec name empty, which fails the checks
// made on them.
struct Streams {
    std::string audio_codec;
    double video_seconds = 0, audio_seconds = 0;
};
// Asks libavformat directly, so that the durations and the codec name do not depend on the
// project's own video reader.
Streams ProbeStreams(const std::string& path) {
    Streams s;
    AVFormatContext* format = nullptr;
    EXPECT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0) << path;
    // avformat_open_input leaves the pointer null when it fails, so there is nothing to close
    // here.
    if (!format) return s;
    EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
    for (unsigned i = 0; i < format->nb_streams; i++) {
        const AVStream* st = format->streams[i];
        // Durations are counted in the stream's time base: 12012 units of 1/30000 are 0.4004
        // seconds.
        double seconds = st->duration * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) s.video_seconds = seconds;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.audio_codec = avcodec_get_name(st->codecpar->codec_id);
            s.audio_seconds = seconds;
        }
    }
    avformat_close_input(&format);
    return s;
}

// H.264 at 29.97 with AAC in, H.264 out: the rate and the audio stay, the
// audio cut to the frames rendered.
TEST(VideoRender, Mp4InMp4OutKeepsRateAndAudio) {
    Folder folder("video-mp4");
    std::string in = folder / "in.mp4";
    // The limit of 0.4 seconds gives 12 frames: frame 11 starts at 11 x 1001 / 30000 = 0.367 and
    // frame 12 would start at 0.4004. The same limit cuts the one-second tone.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc2=size=64x48:rate=30000/1001 -f lavfi -i sine=sample_rate=48000:duration=1 "
        "-t 0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
        in + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string error;
    auto source = media::OpenVideo(in, &error);
    ASSERT_TRUE(source) << error;
    ASSERT_EQ(source->info().frame_count, 12);
    ASSERT_TRUE(source->info().has_audio);
    struct Case {
        const char* frames;
        int count;
    };
    // Frame ranges include both ends, so 3-8 is six frames.
    for (Case c : {Case{"", 12}, Case{"--frames 3-8", 6}}) {
        SCOPED_TRACE(c.frames);
        std::string out = folder / "out.mp4", err;
        // Without this, the file of the first case could satisfy the checks of the second.
        fs::remove(out);
        ASSERT_EQ(ts::RunCli("render undulor '" + in + "' '" + out + "' " + c.frames + " -j 2 --progress none", nullptr,
                             &err),
                  0)
            << err;
        auto video = media::OpenVideo(out, &error);
        ASSERT_TRUE(video) << error;
        EXPECT_EQ(video->info().frame_count, c.count);
        EXPECT_EQ(video->info().width, 64);
        EXPECT_EQ(video->info().height, 48);
        EXPECT_EQ(video->info().rate_num, 30000);
        EXPECT_EQ(video->info().rate_den, 1001);
        EXPECT_TRUE(video->info().has_audio);
        Streams streams = ProbeStreams(out);
        EXPECT_EQ(streams.audio_codec, "aac");
        // Twelve frames last 0.4004 seconds and six last 0.2002. The audio gets the wider
        // tolerance because it is copied in whole packets, and an AAC packet of 1024 samples lasts
        // about 21 ms at 48 kHz.
        EXPECT_NEAR(streams.video_seconds, c.count * 1001 / 30000.0, 0.01);
        EXPECT_NEAR(streams.audio_seconds, c.count * 1001 / 30000.0, 0.05);
    }
}

// The audio of a whole shot is the input's, sample for sample: the AAC
// encoder's priming packet (before time 0, its samples skipped by the
// decoder) is kept with its side data.
TEST(VideoRender, AWholeShotsAudioDecodesAsTheInputs) {
    Folder folder("video-priming");
    std::string in = folder / "in.mp4", out = folder / "out.mp4";
    std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=24 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 64k '" +
        in + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string err;
    ASSERT_EQ(ts::RunCli("render rimliner '" + in + "' '" + out + "' --set Blend=0 --progress none", nullptr, &err), 0)
        << err;
    // Decodes the audio to headerless 16-bit samples, so the bytes compared are sound and nothing
    // else. If the skip information were lost in the copy, the priming samples would be decoded as
    // sound and the output would come out longer.
    auto samples = [&](const std::string& video) {
        std::string raw = video + ".s16";
        std::string decode =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + video + "' -map 0:a -f s16le '" + raw + "'";
        EXPECT_EQ(std::system(decode.c_str()), 0) << video;
        return ts::FileBytes(raw);
    };
    std::string before = samples(in), after = samples(out);
    // Keeps two empty decodes from passing as equal. One second of mono at 48 kHz is about 96000
    // bytes, so this asks for more than half of it.
    EXPECT_GT(before.size(), 48000u);
    EXPECT_EQ(after.size(), before.size());
    // Compared as a bool so that a failure does not print the raw audio.
    EXPECT_TRUE(after == before) << "the decoded audio differs";
}

// A variable-rate video keeps each frame's own time (the audio then stays
// with the pictures), for the whole of it and for a range of its frames.
TEST(VideoRender, VariableRateFramesKeepTheirTimes) {
    Folder folder("video-vfr");
    std::string in = folder / "in.mp4";
    // Thirty frames a thirtieth apart, then ten a tenth apart.
    std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=30 -f lavfi -i "
        "sine=sample_rate=48000 -t 2 -vf \"select='not(mod(n\\,3))+lt(n\\,30)'\" -fps_mode vfr -c:v libx264 "
        "-pix_fmt yuv420p -c:a aac '" +
        in + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto times = [&](const std::string& video) {
        std::string list = video + ".times";
        // Packets lie in the file in decoding order, which B-frames make differ from display
        // order, hence the numeric sort.
        std::string probe = "ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + video +
                            "' | sort -n > '" + list + "'";
        EXPECT_EQ(std::system(probe.c_str()), 0);
        std::vector<long> t;
        std::istringstream lines(ts::FileBytes(list));
        for (long v; lines >> v;) t.push_back(v);
        return t;
    };
    std::vector<long> source = times(in);
    ASSERT_EQ(source.size(), 40u);
    // Proves that the clip really has two frame spacings; on a constant-rate clip the test would
    // show nothing.
    ASSERT_NE(source[31] - source[30], source[1] - source[0]);
    struct Case {
        // The range 28-35 straddles the change of spacing at frame 30, so one constant rate could
        // not reproduce its times.
        const char* frames;
        size_t first, count;
    } cases[] = {{"", 0, 40}, {"--frames 28-35", 28, 8}};
    for (const Case& c : cases) {
        std::string out = folder / "out.mp4", err;
        fs::remove(out);
        ASSERT_EQ(ts::RunCli("render rimliner '" + in + "' '" + out + "' --set Blend=0 --progress none " + c.frames,
                             nullptr, &err),
                  0)
            << err;
        std::vector<long> expected;
        // The output starts at time 0, so the first chosen frame's time is taken off. The times
        // are raw ticks, not seconds, so the output's time base has to match the input's as well.
        for (size_t k = c.first; k < c.first + c.count; ++k) expected.push_back(source[k] - source[c.first]);
        EXPECT_EQ(times(out), expected) << c.frames;
    }
}

// An undecodable video is an input error in one line.
TEST(VideoRender, UndecodableVideoIsAnInputError) {
    Folder folder("video-bad");
    std::string in = folder / "bad.mp4";
    {
        // The file is closed within the block, so its text is on disk before the command reads it.
        std::FILE* f = std::fopen(in.c_str(), "wb");
        std::fputs("no video in here\n", f);
        std::fclose(f);
    }
    std::string err;
    // Status 3 is for unreadable input; the usage errors of the command line give 2.
    EXPECT_EQ(ts::RunCli("render undulor '" + in + "' '" + folder / "out.mp4' --progress none", nullptr, &err), 3);
    EXPECT_NE(err.find(in), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(folder / "out.mp4"));
}

}  // namespace
