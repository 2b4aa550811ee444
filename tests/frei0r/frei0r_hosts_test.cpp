// The filters in the real frei0r hosts: ffmpeg's frei0r filter on a short
// generated clip for every effect, and MLT's through melt for two; every
// frame they write equals `hazmora render` of the same input frame with the
// same parameters at the same frame.
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ostream>

#include "frei0r_support.h"

namespace {

constexpr int kFrames = 3;
constexpr double kClipRate = 25;
// ffmpeg plays the clip from 1.6 s, so the filters see frames 40 to 42.
constexpr double kOffset = 1.6;

// The clip, made by the build (CMakeLists.txt): 48 x 32 pixels, three frames
// at 25 a second, alpha varying across, down and in time; stored losslessly
// as RGBA in NUT for ffmpeg and in Matroska (FFV1) for melt, which takes two
// frames of the NUT for three; as planar GBRA, which ffmpeg converts before
// the filter; and each frame as a PNG for the command line.
const std::string kClip = HAZMORA_FREI0R_CLIP_DIR;

std::string g_dir;  // what the hosts write, one folder per test process

std::string Numbered(const std::string& dir, const std::string& stem, int i) {
    char name[64];
    snprintf(name, sizeof name, "%s%03d.png", stem.c_str(), i + 1);
    return dir + "/" + name;
}

std::string FramePath(const std::string& stem, int i) { return Numbered(g_dir, stem, i); }
std::string InputPath(int i) { return Numbered(kClip, "in", i); }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The folder goes with the test process.
class RemoveFolder : public ::testing::Environment {
  public:
    void TearDown() override {
        std::string log;
        if (!g_dir.empty()) {
            EXPECT_EQ(fz::Run({"rm", "-rf", g_dir}, {}, &log), 0) << log;
        }
    }
};
::testing::Environment* const g_remove_folder = ::testing::AddGlobalTestEnvironment(new RemoveFolder);

void MakeClip() {
    if (!g_dir.empty()) return;
    g_dir = ts::TempPath("hosts");
    std::string log;
    ASSERT_EQ(fz::Run({"mkdir", "-p", g_dir}, {}, &log), 0) << log;
    for (const char* clip : {"clip.nut", "clip.mkv", "planar.nut"}) ASSERT_TRUE(Exists(kClip + "/" + clip)) << clip;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(Exists(InputPath(i)));
}

// `hazmora render` of `input` at `frame` of a `fps` clip.
hz::Image CommandLineOf(const std::string& effect, const std::string& input, int frame, double fps,
                        const fz::Sets& sets) {
    std::string out = g_dir + "/reference.png";
    std::vector<std::string> argv = {
        HAZMORA_CLI,           "--plugins", HAZMORA_PLUGIN_DIR, "render", effect, input, out, "--frame",
        std::to_string(frame), "--fps",     std::to_string(fps)};
    for (const auto& s : sets) {
        argv.push_back("--set");
        argv.push_back(s.first + "=" + s.second);
    }
    std::string log;
    EXPECT_EQ(fz::Run(argv, {}, &log), 0) << log;
    hz::Image image = ts::ReadPicture(out);
    std::remove(out.c_str());
    return image;
}

// The same of input frame i of the clip.
hz::Image CommandLine(const std::string& effect, int i, int frame, double fps, const fz::Sets& sets) {
    return CommandLineOf(effect, InputPath(i), frame, fps, sets);
}

void RemoveFrames(const std::string& stem) {
    for (int i = 0; i <= kFrames; ++i) std::remove(FramePath(stem, i).c_str());
}

// ffmpeg's parameters, by position and in frei0r's units, and what the
// command line is told for the same values.
struct HostCase {
    const char* filter;
    const char* params;
    fz::Sets sets;
    double rate = kClipRate;  // what the filter's Frame Rate is set to
};

std::vector<HostCase> Cases() {
    return {
        {"pinchex",
         "0.5|0.25/0.75|0.5|y|0.125",
         {{"Strength", "50.05"},
          {"Squish Centroid", "12,24"},
          {"Num. of Waves", "50.05"},
          {"Wrap Around", "on"},
          {"Phase", "45"}}},
        {"whirlix", "0.75|0.5/0.5|0.6", {{"Strength", "50"}, {"Power Centroid", "24,16"}, {"Spin Amount", "10"}}},
        {"orbiflex",
         "0.5|0.75/0.25|0.5|n|0.25",
         {{"Strength", "50.05"},
          {"Power Centroid", "36,8"},
          {"Num. of Waves", "50.05"},
          {"Wrap Around", "off"},
          {"Phase", "90"}}},
        {"undulor",
         "0.75|0.5/0.25|0.5|y|0.5",
         {{"Strength", "50"},
          {"Power Centroid", "24,8"},
          {"Num. of Waves", "50.05"},
          {"Wrap Around", "on"},
          {"Phase", "180"}}},
        {"cornerax",
         "0.125/0.25|1/0|0/1|0.75/0.875|y|n|1",
         {{"Upper Left", "6,8"},
          {"Upper Right", "48,0"},
          {"Lower Left", "0,32"},
          {"Lower Right", "36,28"},
          {"Include Source", "on"},
          {"Wrap Around", "off"},
          {"Blend", "100"}}},
        {"redureda",
         "0.5|0.6|0.2|0.1|0.1|1/0.5/0",
         {{"Number of Flakes", "2500"},
          {"Wind Amount", "10"},
          {"Gravity", "10"},
          {"Lilt Amount", "10"},
          {"Lilt Frequency", "10"},
          {"Flake Color", "255,128,0"}}},
        // The frame rate set: the frame is the time x 30.
        {"redureda",
         "0.5|0.6|0.2|0.1|0.1|1/0.5/0|0|1|y|0.5|1|30",
         {{"Number of Flakes", "2500"},
          {"Wind Amount", "10"},
          {"Gravity", "10"},
          {"Lilt Amount", "10"},
          {"Lilt Frequency", "10"},
          {"Flake Color", "255,128,0"},
          {"Minimum Size", "1"},
          {"Maximum Size", "100"},
          {"Brighten or Solid", "on"},
          {"Opacity", "50"},
          {"Blend", "100"}},
         30},
        {"magnetra", "y|0.05|0.3", {{"Full Render", "on"}, {"Num. Particles", "500"}, {"Particle Life", "30"}}},
        {"astrovel", "0.6", {{"Star Shape", "Star"}}},
        {"rired",
         "0|0.25/0.25|0/0/1|0.5",
         {{"Beam Type", "1"}, {"Start Point", "12,8"}, {"Start Color", "#0000FF"}, {"Start Size", "50.05"}}},
        {"vuvezo", "y|0.1|0.5", {{"Include Source", "on"}, {"Number of Nodules", "50"}, {"Seed Value", "16000"}}},
        {"glowrift", "0.5|0.5|0.5", {{"Bloom Shape", "3"}, {"Bloom Size", "50.05"}, {"Bloom Threshold", "127.55"}}},
        {"reliefor", "0.25|0.5|0.5", {{"Direction", "90"}, {"Elevation", "50.05"}, {"Height", "50.05"}}},
        {"rararidar",
         "0.5|0.5/0.5|0.5|0.125",
         {{"Halftone Shape", "Line"}, {"Offset", "24,16"}, {"Size", "8.5"}, {"Angle", "45"}}},
        // A popup by its name, as a string after the frame rate.
        {"rararidar",
         "0|0.5/0.5|0.5|0.125|0/0/0|1/1/1|1|25|Square",
         {{"Halftone Shape", "Square"}, {"Offset", "24,16"}, {"Size", "8.5"}, {"Angle", "45"}}},
        {"brumora", "0.5|0.5", {{"Closest Bank Blend", "50"}, {"Closest Bank Brightness", "50.05"}}},
        {"impastique", "0.5|y|0.5", {{"Diameter", "8"}, {"Smoother Paint", "on"}, {"Smoothness Range", "30.5"}}},
        {"isolinea", "1|0.5|0.25", {{"Blend", "100"}, {"Smoothness", "50"}, {"Tolerance", "25"}}},
        {"daroririzave",
         "0.2|1|0.05",
         {{"Nodule Size", "20.08"}, {"Nodule Falloff", "100"}, {"Num. of Nodules", "500"}}},
        {"rimliner", "0.5|0.25", {{"Red Edge", "127.5"}, {"Red Softness", "16"}}},
        {"staticor", "0.5|0.5", {{"Amount", "127.55"}, {"Seed", "50.05"}}},
    };
}

class Ffmpeg : public ::testing::TestWithParam<HostCase> {};

TEST_P(Ffmpeg, EveryFrameAsTheCommandLineRendersIt) {
    const HostCase& c = GetParam();
    MakeClip();
    std::string log;
    ASSERT_EQ(fz::Run({HAZMORA_FFMPEG, "-v", "error", "-y", "-itsoffset", std::to_string(kOffset), "-i",
                       kClip + "/clip.nut", "-vf", std::string("frei0r=hazmora_") + c.filter + ":" + c.params,
                       "-fps_mode", "passthrough", "-pix_fmt", "rgba", "-f", "image2", g_dir + "/out%03d.png"},
                      {std::string("FREI0R_PATH=") + HAZMORA_FREI0R_DIR}, &log),
              0)
        << log;
    EXPECT_EQ(log, "");
    EXPECT_FALSE(Exists(FramePath("out", kFrames)));
    for (int i = 0; i < kFrames; ++i) {
        int frame = static_cast<int>(std::lround((kOffset + i / kClipRate) * c.rate));
        SCOPED_TRACE("frame " + std::to_string(frame));
        hz::Image input = ts::ReadPicture(InputPath(i));
        hz::Image out = ts::ReadPicture(FramePath("out", i));
        hz::Image reference = CommandLine(c.filter, i, frame, c.rate, c.sets);
        EXPECT_TRUE(fz::Identical(out, reference)) << ts::DifferingPixels(out, reference) << " pixels differ";
        if (i == 1) {
            EXPECT_FALSE(fz::Identical(out, input)) << "the effect left the frame as it was";
        }
    }
    RemoveFrames("out");
}

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.filter << " " << c.params; }

std::string CaseName(const ::testing::TestParamInfo<HostCase>& info) {
    return std::string(info.param.filter) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Frei0r, Ffmpeg, ::testing::ValuesIn(Cases()), CaseName);

// ffmpeg 5.1 hands no time for frames it copies before the filter (as after
// converting the planar clip): the filter counts the frames instead.
TEST(FfmpegWithoutTime, FramesAreCounted) {
    MakeClip();
    std::string log;
    ASSERT_EQ(
        fz::Run({HAZMORA_FFMPEG, "-v", "error", "-y", "-i", kClip + "/planar.nut", "-vf", "frei0r=hazmora_redureda:0.5",
                 "-fps_mode", "passthrough", "-pix_fmt", "rgba", "-f", "image2", g_dir + "/planar%03d.png"},
                {std::string("FREI0R_PATH=") + HAZMORA_FREI0R_DIR}, &log),
        0)
        << log;
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        hz::Image out = ts::ReadPicture(FramePath("planar", frame));
        hz::Image reference = CommandLine("redureda", frame, frame, kClipRate, {{"Number of Flakes", "2500"}});
        EXPECT_TRUE(fz::Identical(out, reference)) << ts::DifferingPixels(out, reference) << " pixels differ";
    }
    RemoveFrames("planar");
}

// melt 7.12 now and then ends at once, writing nothing and saying nothing,
// and now and then never ends, when its consumer is slow to start on a busy
// machine. Such a run is run again, up to three times: one that writes
// nothing, or that is still running after a minute (which no run of three
// small frames comes near), is stopped by coreutils' timeout. A run that
// ends having written its first frame is taken as it is.
int RunMelt(std::vector<std::string> argv, const std::string& first_frame, std::string* log) {
    constexpr int kTimedOut = 124;  // timeout's status for a program it stopped
    argv.insert(argv.begin(), {"timeout", "-k", "5", "60"});
    int status = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        status = fz::Run(argv, {std::string("FREI0R_PATH=") + HAZMORA_FREI0R_DIR}, log);
        bool stuck = status == kTimedOut || status == 128 + SIGKILL;
        if (!stuck && (status != 0 || Exists(first_frame))) break;
    }
    return status;
}

// melt, MLT's player, at the clip's size and rate: parameters by name.
struct MeltCase {
    const char* filter;
    std::vector<std::string> properties;
    fz::Sets sets;
};

void PrintTo(const MeltCase& c, std::ostream* os) { *os << c.filter; }

class Melt : public ::testing::TestWithParam<MeltCase> {};

TEST_P(Melt, EveryFrameAsTheCommandLineRendersIt) {
    const MeltCase& c = GetParam();
    MakeClip();
    std::string profile = g_dir + "/profile";
    if (FILE* f = fopen(profile.c_str(), "w")) {
        fputs(
            "description=48x32 25 fps\nframe_rate_num=25\nframe_rate_den=1\nwidth=48\nheight=32\n"
            "progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=3\n"
            "display_aspect_den=2\ncolorspace=709\n",
            f);
        fclose(f);
    }
    std::vector<std::string> argv = {HAZMORA_MELT,
                                     "-silent",
                                     "-profile",
                                     profile,
                                     kClip + "/clip.mkv",
                                     "-filter",
                                     std::string("frei0r.hazmora_") + c.filter};
    for (const std::string& p : c.properties) argv.push_back(p);
    for (const std::string& a : {std::string("-consumer"), "avformat:" + g_dir + "/melt%03d.png",
                                 std::string("vcodec=png"), std::string("pix_fmt=rgba"),
                                 // Every frame, however late: a busy machine must not drop one.
                                 std::string("real_time=0")})
        argv.push_back(a);
    std::string log;
    ASSERT_EQ(RunMelt(argv, FramePath("melt", 0), &log), 0) << log;
    EXPECT_FALSE(Exists(FramePath("melt", kFrames)));
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        hz::Image out = ts::ReadPicture(FramePath("melt", frame));
        hz::Image reference = CommandLine(c.filter, frame, frame, kClipRate, c.sets);
        EXPECT_TRUE(fz::Identical(out, reference)) << ts::DifferingPixels(out, reference) << " pixels differ\n" << log;
    }
    RemoveFrames("melt");
}

INSTANTIATE_TEST_SUITE_P(
    Frei0r, Melt,
    ::testing::Values(
        MeltCase{"undulor",
                 {"Strength=0.75", "Num. of Waves=0.5", "Wrap Around=0", "Phase=0.25"},
                 {{"Strength", "50"}, {"Num. of Waves", "50.05"}, {"Wrap Around", "off"}, {"Phase", "90"}}},
        MeltCase{"redureda",
                 {"Number of Flakes=0.5", "Wind Amount=0.6", "Brighten or Solid=1"},
                 {{"Number of Flakes", "2500"}, {"Wind Amount", "10"}, {"Brighten or Solid", "on"}}},
        // MLT sets no positions: a point through its Across and Down.
        MeltCase{"cornerax",
                 {"Lower Right Across=0.75", "Lower Right Down=0.875", "Upper Left Down=0.25"},
                 {{"Lower Right", "36,28"}, {"Upper Left", "0,8"}}},
        // Both colours the module names alike, each by its own name.
        MeltCase{"isolinea",
                 {"Countour 2 Color=#ff0000", "Countour 2 Color 2=#0000ff", "Tolerance=0.5"},
                 {{"Countour 2 Color#1", "#FF0000"}, {"Countour 2 Color#2", "#0000FF"}, {"Tolerance", "50"}}}),
    [](const ::testing::TestParamInfo<MeltCase>& info) { return std::string(info.param.filter); });

// A Kdenlive project played by melt: the filter with every parameter its
// Kdenlive description lists, at the description's default or at a value as
// Kdenlive shows it (a number divided by the parameter's factor on the way to
// MLT, as Kdenlive writes it), under the MLT names the description gives.
struct KdenliveCase {
    const char* filter;
    fz::Sets shown;  // parameter, value as Kdenlive shows it (a list: the choice's name)
    fz::Sets sets;   // the same for the command line
    double rate = kClipRate;
};

void PrintTo(const KdenliveCase& c, std::ostream* os) { *os << c.filter; }

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

std::string Exact(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The MLT value Kdenlive writes for `shown`.
std::string MltValue(const fz::EditorParam& p, const std::string& shown) {
    if (p.type == "animated" || p.type == "constant") {
        std::string value = Exact(std::strtod(shown.c_str(), nullptr) / std::strtod(p.factor.c_str(), nullptr));
        return p.type == "animated" ? "00:00:00.000=" + value : value;
    }
    if (p.type == "list") {
        std::vector<std::string> steps, names;
        std::string a = p.paramlist + ";", b = p.paramlistdisplay + ",";
        for (size_t at; (at = a.find(';')) != std::string::npos; a.erase(0, at + 1)) steps.push_back(a.substr(0, at));
        for (size_t at; (at = b.find(',')) != std::string::npos; b.erase(0, at + 1)) names.push_back(b.substr(0, at));
        for (size_t i = 0; i < names.size() && i < steps.size(); ++i)
            if (names[i] == shown) return steps[i];
        ADD_FAILURE() << p.name << " has no choice " << shown;
    }
    return shown;
}

class KdenliveProject : public ::testing::TestWithParam<KdenliveCase> {};

TEST_P(KdenliveProject, PlaysInMeltAsTheCommandLineRendersIt) {
    const KdenliveCase& c = GetParam();
    MakeClip();
    fz::EditorEffect effect;
    std::string error;
    ASSERT_TRUE(fz::ReadKdenliveEffect(fz::KdenliveEffectPath(c.filter), &effect, &error)) << error;
    std::string properties;
    fz::Sets unused = c.shown;
    for (const fz::EditorParam& p : effect.params) {
        std::string value = p.type == "animated" ? "00:00:00.000=" + p.dflt : p.dflt;
        for (auto it = unused.begin(); it != unused.end(); ++it)
            if (it->first == p.name) {
                value = MltValue(p, it->second);
                unused.erase(it);
                break;
            }
        properties += "      <property name=\"" + Escaped(p.name) + "\">" + Escaped(value) + "</property>\n";
    }
    EXPECT_TRUE(unused.empty()) << unused.front().first << " is not in the description";
    std::string project = g_dir + "/" + c.filter + ".kdenlive";
    if (FILE* f = fopen(project.c_str(), "w")) {
        fprintf(f,
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt LC_NUMERIC=\"C\" producer=\"main\">\n"
                "  <profile width=\"48\" height=\"32\" frame_rate_num=\"25\" frame_rate_den=\"1\" progressive=\"1\"\n"
                "           sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\"3\"\n"
                "           display_aspect_den=\"2\" colorspace=\"709\"/>\n"
                "  <producer id=\"clip\">\n    <property name=\"resource\">%s</property>\n  </producer>\n"
                "  <playlist id=\"main\">\n    <entry producer=\"clip\">\n"
                "    <filter id=\"effect\">\n"
                "      <property name=\"mlt_service\">%s</property>\n"
                "      <property name=\"kdenlive_id\">%s</property>\n%s"
                "    </filter>\n    </entry>\n  </playlist>\n</mlt>\n",
                Escaped(kClip + "/clip.mkv").c_str(), effect.tag.c_str(), effect.id.c_str(), properties.c_str());
        fclose(f);
    }
    std::string stem = std::string("kdenlive_") + c.filter;
    std::string log;
    ASSERT_EQ(RunMelt({HAZMORA_MELT, "-silent", project, "-consumer", "avformat:" + g_dir + "/" + stem + "%03d.png",
                       "vcodec=png", "pix_fmt=rgba", "real_time=0"},
                      FramePath(stem, 0), &log),
              0)
        << log;
    EXPECT_FALSE(Exists(FramePath(stem, kFrames)));
    for (int i = 0; i < kFrames; ++i) {
        int frame = static_cast<int>(std::lround(i / kClipRate * c.rate));
        SCOPED_TRACE("frame " + std::to_string(frame));
        hz::Image out = ts::ReadPicture(FramePath(stem, i));
        hz::Image reference = CommandLine(c.filter, i, frame, c.rate, c.sets);
        EXPECT_TRUE(fz::Identical(out, reference)) << ts::DifferingPixels(out, reference) << " pixels differ\n" << log;
    }
    RemoveFrames(stem);
    std::remove(project.c_str());
}

std::vector<KdenliveCase> KdenliveCases() {
    // Every effect as Kdenlive adds it, untouched.
    std::vector<KdenliveCase> cases;
    for (const fz::Effect& e : fz::Effects()) cases.push_back({e.filter.c_str(), {}, {}});
    // Values as Kdenlive shows them: a slider in percent of its range, a
    // point's X and Y in percent of the frame, an angle in degrees, a list
    // by name, colours, the frame rate.
    cases.push_back({"pinchex",
                     {{"Strength", "50"},
                      {"Squish Centroid Across", "25"},
                      {"Squish Centroid Down", "75"},
                      {"Wrap Around", "1"},
                      {"Phase", "45"}},
                     {{"Strength", "50.05"}, {"Squish Centroid", "12,24"}, {"Wrap Around", "on"}, {"Phase", "45"}}});
    cases.push_back({"rararidar",
                     {{"Halftone Shape", "Line"}, {"Angle", "90"}, {"Dark Color", "0x0000ffff"}},
                     {{"Halftone Shape", "Line"}, {"Angle", "90"}, {"Dark Color", "#0000FF"}}});
    cases.push_back({"isolinea",
                     {{"Countour 2 Color", "0xff0000ff"}, {"Countour 2 Color 2", "0x0000ffff"}, {"Tolerance", "50"}},
                     {{"Countour 2 Color#1", "#FF0000"}, {"Countour 2 Color#2", "#0000FF"}, {"Tolerance", "50"}}});
    cases.push_back(
        {"redureda", {{"Number of Flakes", "2500"}, {"Frame Rate", "30"}}, {{"Number of Flakes", "2500"}}, 30});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Frei0r, KdenliveProject, ::testing::ValuesIn(KdenliveCases()),
                         [](const ::testing::TestParamInfo<KdenliveCase>& info) {
                             return std::string(info.param.filter) + "_" + std::to_string(info.index);
                         });

// GStreamer's frei0r elements (frei0r-filter-qf-<name>), parameters by
// property name: GStreamer names a position's halves NAME-x and NAME-Y and
// bounds every double to 0..1. videotestsrc's frames go, through a tee,
// into PNGs untouched and through the filter; every filtered frame equals
// `hazmora render` of the untouched one.
struct GstreamerCase {
    std::string filter;
    std::vector<std::string> properties;
    fz::Sets sets;
    int rate = 25;  // the clip's frames a second
};

void PrintTo(const GstreamerCase& c, std::ostream* os) { *os << c.filter; }

std::vector<GstreamerCase> GstreamerCases() {
    // Every effect at its defaults.
    std::vector<GstreamerCase> cases;
    for (const fz::Effect& e : fz::Effects()) cases.push_back({e.filter, {}, {}});
    // Points moved through both halves of their positions, or through a
    // double alone; sliders, angles, a popup; the frame rate in 0..1.
    cases.push_back({"pinchex",
                     {"squish-centroid-x=0.25", "squish-centroid-Y=0.75", "strength=0.5", "phase=0.125"},
                     {{"Squish Centroid", "12,24"}, {"Strength", "50.05"}, {"Phase", "45"}}});
    cases.push_back(
        {"cornerax",
         {"upper-left-x=0.125", "upper-left-Y=0.25", "lower-right-x=0.75", "lower-right-Y=0.875",
          "upper-right-across=0.5", "include-source=true"},
         {{"Upper Left", "6,8"}, {"Lower Right", "36,28"}, {"Upper Right", "24,0"}, {"Include Source", "on"}}});
    cases.push_back({"rired",
                     {"start-point-x=0.25", "start-point-Y=0.25", "end-point-down=0.75", "beam-type=0"},
                     {{"Start Point", "12,8"}, {"End Point", "33.6,24"}, {"Beam Type", "1"}}});
    cases.push_back({"rararidar",
                     {"offset-x=0.5", "offset-Y=0.5", "size=0.5", "halftone-shape-name=Square"},
                     {{"Offset", "24,16"}, {"Size", "8.5"}, {"Halftone Shape", "Square"}}});
    cases.push_back({"redureda", {"number-of-flakes=0.5", "frame-rate=0.03"}, {{"Number of Flakes", "2500"}}, 30});
    return cases;
}

class Gstreamer : public ::testing::TestWithParam<GstreamerCase> {};

TEST_P(Gstreamer, EveryFrameAsTheCommandLineRendersIt) {
    if (std::string(HAZMORA_GST_LAUNCH).empty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed (tools/frei0r-setup.sh installs it)";
    const GstreamerCase& c = GetParam();
    MakeClip();
    std::string stem = std::string("gst_") + c.filter;
    std::string caps = "video/x-raw,format=RGBA,width=48,height=32,framerate=" + std::to_string(c.rate) + "/1";
    std::vector<std::string> argv = {HAZMORA_GST_LAUNCH,
                                     "-q",
                                     "videotestsrc",
                                     "num-buffers=3",
                                     "pattern=smpte",
                                     "!",
                                     caps,
                                     "!",
                                     "tee",
                                     "name=split",
                                     "split.",
                                     "!",
                                     "queue",
                                     "!",
                                     "pngenc",
                                     "!",
                                     "multifilesink",
                                     "location=" + g_dir + "/" + stem + "_in%03d.png",
                                     "split.",
                                     "!",
                                     "queue",
                                     "!",
                                     std::string("frei0r-filter-qf-") + c.filter};
    for (const std::string& p : c.properties) argv.push_back(p);
    for (const std::string& a : {std::string("!"), std::string("pngenc"), std::string("!"),
                                 std::string("multifilesink"), "location=" + g_dir + "/" + stem + "_out%03d.png"})
        argv.push_back(a);
    std::string log;
    // Its own plugin registry, so that the filters of this build are the ones found.
    ASSERT_EQ(
        fz::Run(argv, {std::string("FREI0R_PATH=") + HAZMORA_FREI0R_DIR, "GST_REGISTRY=" + g_dir + "/gst-registry.bin"},
                &log),
        0)
        << log;
    EXPECT_EQ(log, "");
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        char in[32], out[32];
        snprintf(in, sizeof in, "_in%03d.png", frame);
        snprintf(out, sizeof out, "_out%03d.png", frame);
        hz::Image filtered = ts::ReadPicture(g_dir + "/" + stem + out);
        hz::Image reference = CommandLineOf(c.filter, g_dir + "/" + stem + in, frame, c.rate, c.sets);
        EXPECT_TRUE(fz::Identical(filtered, reference)) << ts::DifferingPixels(filtered, reference) << " pixels differ";
        std::remove((g_dir + "/" + stem + in).c_str());
        std::remove((g_dir + "/" + stem + out).c_str());
    }
}

// GStreamer lists every parameter of every filter under a name of its own
// (a name two parameters met on would be listed once), a position as its
// two halves and a colour as its three, and says nothing of a default it
// could not take.
TEST(GstreamerProperties, EveryParameterUnderANameOfItsOwn) {
    if (std::string(HAZMORA_GST_LAUNCH).empty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed (tools/frei0r-setup.sh installs it)";
    MakeClip();
    std::string launch = HAZMORA_GST_LAUNCH;
    std::string inspect = launch.substr(0, launch.find_last_of('/') + 1) + "gst-inspect-1.0";
    for (const fz::Effect& e : fz::Effects()) {
        SCOPED_TRACE(e.filter);
        fz::Filter filter(fz::FilterPath(e.filter));
        f0r_plugin_info_t info = filter.Info();
        int expected = info.num_params;
        for (int i = 0; i < info.num_params; ++i) {
            f0r_param_info_t param;
            filter.param_info(&param, i);
            expected += param.type == F0R_PARAM_POSITION ? 1 : param.type == F0R_PARAM_COLOR ? 2 : 0;
        }
        std::string log;
        ASSERT_EQ(
            fz::Run({inspect, "frei0r-filter-qf-" + e.filter},
                    {std::string("FREI0R_PATH=") + HAZMORA_FREI0R_DIR, "GST_REGISTRY=" + g_dir + "/gst-registry.bin"},
                    &log),
            0)
            << log;
        EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        // The properties: the lines of two blanks and a name after the heading.
        std::vector<std::string> names;
        size_t at = log.find("\nElement Properties:");
        ASSERT_NE(at, std::string::npos) << log;
        for (at = log.find('\n', at + 1); at != std::string::npos; at = log.find('\n', at + 1)) {
            std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
            if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
            std::string name = line.substr(2, line.find_first_of(" :", 2) - 2);
            if (name != "name" && name != "parent" && name != "qos") names.push_back(name);
        }
        EXPECT_EQ(static_cast<int>(names.size()), expected) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Frei0r, Gstreamer, ::testing::ValuesIn(GstreamerCases()),
                         [](const ::testing::TestParamInfo<GstreamerCase>& info) {
                             return std::string(info.param.filter) + "_" + std::to_string(info.index);
                         });

}  // namespace
