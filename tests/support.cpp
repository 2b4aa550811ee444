/*
 * Gives the tests one way to load a module, build a render request, render, and judge the pixels
 * and the host's call report. Requests start from the host's defaults with added row padding, take
 * parameter values parsed from text, and go through wrappers that fail the test when a render
 * leaks a world. Around that core are temporary files, runs of the command line through the shell,
 * a comparison of 16-bit and float renders with 8-bit ones, and reference resampling weights. Most
 * problems are recorded as test failures without stopping the caller, so a helper still returns a
 * value after one.
 */
#include "support.h"

#include "catalogue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ts {

std::string PluginPath(const std::string& file) { return std::string(HAZMORA_PLUGIN_DIR) + "/" + file; }

// Only the pointers are copied, so the text stays the catalogue's own.
std::vector<const char*> EveryModuleFile() {
    std::vector<const char*> files;
    for (const hz::CatalogueEntry& e : hz::Catalogue()) files.push_back(e.module_file);
    return files;
}

// The error_code overload makes a failed copy a recorded test failure instead of an exception. A
// file already at the path is replaced.
void CopyModuleFile(const std::string& file, const std::string& path) {
    std::error_code error;
    std::filesystem::copy_file(PluginPath(file), path, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
}

// A constructor can't return a result, so a failed load is recorded and the test goes on with the
// module as LoadModule left it.
LoadedModule::LoadedModule(const std::string& file) {
    std::string error = hz::LoadModule(PluginPath(file), &module);
    if (!error.empty()) ADD_FAILURE() << error;
}

LoadedModule::~LoadedModule() { hz::UnloadModule(&module); }

namespace {
// Little-endian: bytes 40, 0, 0, 0 give 40. The top byte is widened to unsigned first, since as a
// plain int a value of 128 or more would be shifted into the sign bit. Nothing checks the length
// here, so the caller must ensure that at + 3 lies inside the data.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
}  // namespace

// Reads a bitmap that starts directly with its info header, followed by the colour table and then
// the rows. A missing file reads as zero bytes and takes the same path as a short one: a failure
// and an empty picture.
BrushPicture ReadBrushPicture(const std::string& stem) {
    std::string path = std::string(HAZMORA_PLUGIN_DIR) + "/../brushes/" + stem + ".dib";
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BrushPicture p;
    if (b.size() < 40) {
        ADD_FAILURE() << "no brush picture " << path;
        return p;
    }
    // The 40 bytes checked above cover every header field read here; the last one ends at byte 35.
    uint32_t header = U32(b, 0), colours = U32(b, 32);
    p.width = static_cast<int>(U32(b, 4));
    p.height = static_cast<int>(U32(b, 8));
    EXPECT_EQ(b[14], 8) << path << " is stored with 8 bits";
    // A colour count of 0 stands for the full table of 256. With a 40-byte header the pixels then
    // begin at 40 + 4 * 256 = 1064.
    size_t first = header + 4 * (colours ? colours : 256);
    // Rows are padded to a multiple of four bytes: a width of 5 takes 8 bytes, a width of 8 stays
    // 8.
    size_t stride = (static_cast<size_t>(p.width) + 3) / 4 * 4;
    // Each stored byte is an index into four-byte colour entries ordered blue, green, red,
    // reserved, so + 2 picks red. Rows are kept in stored order, which for a bitmap of positive
    // height means bottom row first.
    for (int k = 0; k < p.height; ++k)
        for (int j = 0; j < p.width; ++j) p.red.push_back(b[header + 4 * b[first + k * stride + j] + 2]);
    return p;
}

hz::RenderRequest Request(const hz::Module& module) {
    hz::RenderRequest request = hz::DefaultRequest(module);
    request.faults.row_padding_bytes = kTestRowPadding;
    return request;
}

// Shared by Set and Key. An index of 0 tells them that the name is unknown and that the request
// must stay as it is.
static PF_ParamDef Parse(const hz::Module& module, const hz::Image& layer, const std::string& name,
                         const std::string& text, int* index) {
    *index = hz::FindParam(module, name);
    PF_ParamDef value{};
    if (*index == 0) {
        ADD_FAILURE() << "no parameter " << name;
        return value;
    }
    std::string error;
    // Parameter numbers start at 1 because 0 is the input layer, while params holds the declared
    // ones from 0: parameter 1 is params[0].
    if (!hz::ParseParamValue(module.params[*index - 1], text, layer.width, layer.height, &value, &error))
        ADD_FAILURE() << error;
    return value;
}

void Set(hz::RenderRequest* request, const hz::Module& module, const hz::Image& layer, const std::string& name,
         const std::string& text) {
    int index;
    PF_ParamDef value = Parse(module, layer, name, text, &index);
    if (index) hz::SetConstant(request, index, value);
}

// Like Set, but the value is tied to one frame, so repeated calls with other frames build up an
// animation.
void Key(hz::RenderRequest* request, const hz::Module& module, const hz::Image& layer, const std::string& name,
         double frame, const std::string& text) {
    int index;
    PF_ParamDef value = Parse(module, layer, name, text, &index);
    if (index) hz::SetKey(request, index, frame, value);
}

// The table must list the parameters in declared order. A wrong count returns at once, which keeps
// the loop from indexing past the shorter list.
void ExpectDeclared(const hz::Module& module, const std::vector<DeclaredParam>& table) {
    ASSERT_EQ(module.params.size(), table.size());
    // 16.16 fixed point, rounded to the nearest: 0.1 * 65536 = 6553.6 becomes 6554.
    auto fixed = [](double v) { return static_cast<PF_Fixed>(std::lround(v * 65536)); };
    for (size_t i = 0; i < table.size(); ++i) {
        const hz::ParamInfo& p = module.params[i];
        const DeclaredParam& d = table[i];
        EXPECT_EQ(p.name, d.name);
        EXPECT_EQ(p.kind, d.kind) << d.name;
        // Other kinds are compared by name and kind alone; the numbers in their table rows are
        // ignored.
        if (d.kind != PF_Param_FIX_SLIDER) continue;
        const PF_FixedSliderDef& fd = p.def.u.fd;
        EXPECT_EQ(fd.dephault, fixed(d.dflt)) << d.name;
        EXPECT_EQ(fd.value, fixed(d.dflt)) << d.name;
        EXPECT_EQ(fd.valid_min, fixed(d.valid_min)) << d.name;
        EXPECT_EQ(fd.valid_max, fixed(d.valid_max)) << d.name;
        EXPECT_EQ(fd.slider_min, fixed(d.slider_min)) << d.name;
        EXPECT_EQ(fd.slider_max, fixed(d.slider_max)) << d.name;
        EXPECT_EQ(fd.precision, 1) << d.name;
        EXPECT_EQ(fd.display_flags, 0) << d.name;
    }
}

// Adds a recorder in front of any handler already set, whose answer is still passed on. The list
// is appended to, not cleared, and must outlive every render made with this request.
void RecordProgress(hz::RenderRequest* request, std::vector<hz::ProgressCall>* calls) {
    std::function<bool(int32_t, int32_t)> then = request->on_progress;
    request->on_progress = [calls, then](int32_t current, int32_t total) {
        calls->push_back(hz::ProgressCall{current, total});
        return then ? then(current, total) : false;
    };
}

// Leaks are checked even when the render fails. The error code is left to the caller, since some
// tests provoke one.
hz::CallReport Render(const hz::Module& module, const hz::Image& input, const hz::RenderRequest& request,
                      hz::Image* output) {
    hz::CallReport report = hz::RenderFrame(module, input, request, output);
    EXPECT_EQ(report.worlds_leaked, 0) << "the render left worlds undisposed";
    return report;
}

// The request is built from the loaded module, so m must stay declared before request in the
// class: members are initialised in declaration order.
Rig::Rig(const std::string& file, hz::Image layer) : m(file), input(std::move(layer)), request(Request(*m)) {}

void Rig::set(const std::string& name, const std::string& text) { Set(&request, *m, input, name, text); }

hz::CallReport Rig::render(hz::Image* out) const { return Render(*m, input, request, out); }

// The picture is returned after an expected error too, so a test can look at what a cancelled
// render left behind.
hz::Image Rig::render(PF_Err expected, hz::CallReport* report) const {
    hz::Image out;
    hz::CallReport r = Render(*m, input, request, &out);
    EXPECT_EQ(r.err, expected);
    if (report) *report = r;
    return out;
}

// For settings at which the effect must give back its input: the pixels have to match and no
// scratch world may be created on the way.
hz::CallReport ExpectCopyWithoutAWorld(const hz::Module& module, const hz::Image& input,
                                       const hz::RenderRequest& request) {
    hz::Image out;
    hz::CallReport r = Render(module, input, request, &out);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(DifferingPixels(out, input), 0);
    EXPECT_EQ(r.worlds_created, 0);
    return r;
}

hz::CallReport ExpectNothingRendered(const hz::Module& module, const hz::Image& input,
                                     const hz::RenderRequest& request) {
    hz::CallReport r = Render(module, input, request, nullptr);
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(r.progress.empty());
    return r;
}

// The request is taken by value, so the caller's copy keeps its own times. With a step of zero the
// module must render without checking out any parameter.
hz::Image RenderWithZeroTimeStep(const hz::Module& module, const hz::Image& input, hz::RenderRequest request,
                                 int32_t current_time) {
    request.set_times = true;
    request.current_time = current_time;
    request.time_step = 0;
    hz::Image out;
    hz::CallReport r = Render(module, input, request, &out);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.calls["checkout_param"], 0);
    return out;
}

// Rendering 80 between two renders of 40 exposes state carried from one frame to the next. The
// last check requires 40 and 80 to differ, as a still effect would pass the first one trivially.
hz::Image ExpectFrameDependsOnlyOnItsTime(const hz::Module& module, const hz::Image& input, hz::RenderRequest request) {
    hz::Image first40, at80, again40;
    request.frame = 40;
    EXPECT_EQ(Render(module, input, request, &first40).err, 0);
    request.frame = 80;
    EXPECT_EQ(Render(module, input, request, &at80).err, 0);
    request.frame = 40;
    EXPECT_EQ(Render(module, input, request, &again40).err, 0);
    EXPECT_EQ(DifferingPixels(first40, again40), 0);
    EXPECT_GT(DifferingPixels(first40, at80), 0);
    return first40;
}

hz::Image Solid(int width, int height, PF_Pixel colour) { return hz::MakeImage(width, height, colour); }

// Red grows with x and green with y, so a pixel's colour tells its position until the byte wraps:
// at step 10, x = 26 gives 260, stored as 4.
hz::Image Ramp(int width, int height, int step) {
    hz::Image image = hz::MakeImage(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at(x, y) = PF_Pixel{255, static_cast<uint8_t>(step * x), static_cast<uint8_t>(step * y), 0};
    return image;
}

// Pictures of different sizes give -1, which fails both a check for 0 and a check for more than 0.
int DifferingPixels(const hz::Image& a, const hz::Image& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) n += SamePixel(a.pixels[i], b.pixels[i]) ? 0 : 1;
    return n;
}

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path.
std::string TempPath(const std::string& name) {
    std::string dir = ::testing::TempDir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "hazmora-" + std::to_string(getpid()) + "-" + name;
}

// Leftovers at the same path are removed first, so the folder starts empty.
Folder::Folder(const std::string& name) : path(TempPath(name)) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

Folder::~Folder() { std::filesystem::remove_all(path); }

// Directory iteration has no fixed order; sorting lets tests compare against a plain list.
std::vector<std::string> Folder::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that can't be opened gives an empty string, just like an empty file.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

hz::Image ReadPicture(const std::string& path) {
    hz::Image image;
    std::string error;
    EXPECT_TRUE(hz::ReadImage(path, &image, &error)) << error;
    return image;
}

void WritePicture(const std::string& path, const hz::Image& image) {
    std::string error;
    EXPECT_TRUE(hz::WriteImage(path, image, &error)) << error;
}

// The caller removes the file.
std::string TempPicture(const std::string& name, const hz::Image& image) {
    std::string path = TempPath(name);
    WritePicture(path, image);
    return path;
}

// The command line run by the shell after SHELL_PREFIX.
static int RunCliAfter(const std::string& shell_prefix, const std::string& arguments, std::string* out,
                       std::string* err) {
    std::string out_path = TempPath("cli.out"), err_path = TempPath("cli.err");
    // The arguments go to the shell unquoted, so callers quote values with spaces or semicolons
    // themselves. Input comes from /dev/null, so the program can't wait on a terminal.
    std::string command = shell_prefix + "'" + HAZMORA_CLI + "' --plugins '" + HAZMORA_PLUGIN_DIR + "' " + arguments +
                          " >'" + out_path + "' 2>'" + err_path + "' </dev/null";
    int status = std::system(command.c_str());
    if (out) *out = FileBytes(out_path);
    if (err) *err = FileBytes(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    // An end by signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunCli(const std::string& arguments, std::string* out, std::string* err) {
    return RunCliAfter("", arguments, out, err);
}

// The limit is set in the shell that system starts, so the test process keeps its own. It also
// covers the files that capture the output. With exec the program replaces that shell, so a signal
// that ends it shows up as -1.
int RunCliWithFileLimit(int blocks, const std::string& arguments, std::string* out, std::string* err) {
    return RunCliAfter("ulimit -f " + std::to_string(blocks) + "; exec ", arguments, out, err);
}

}  // namespace ts

namespace ts {

const char* DepthName(PixelDepth depth) {
    return depth == PixelDepth::kEight ? "8" : (depth == PixelDepth::kSixteen ? "16" : "float");
}

hz::CallReport RenderSmart(const hz::Module& module, const hz::DeepImage& input, const hz::RenderRequest& request,
                           hz::DeepImage* output) {
    hz::CallReport report = hz::RenderFrameSmart(module, input, request, output);
    EXPECT_EQ(report.worlds_leaked, 0);
    return report;
}

// Takes pictures of equal size, which isn't checked, and reads each pixel as four consecutive
// bytes from alpha. A pixel counts by its worst channel: worst differences of 0, 1 and 5 over
// three pixels give a largest of 5 and a share of 2/3.
Agreement Compare(const hz::Image& a, const hz::Image& b) {
    Agreement agreement;
    size_t close = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const uint8_t* p = &a.pixels[i].alpha;
        const uint8_t* q = &b.pixels[i].alpha;
        int worst = 0;
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(p[c]) - int(q[c])));
        agreement.largest = std::max(agreement.largest, worst);
        close += worst <= 1;
    }
    agreement.within_one = a.pixels.empty() ? 1 : double(close) / double(a.pixels.size());
    return agreement;
}

namespace {

std::string SettingName(const Settings& setting) {
    if (setting.empty()) return "defaults";
    std::string name;
    for (const Setting& s : setting) name += (name.empty() ? "" : ", ") + std::string(s.name) + "=" + s.value;
    return name;
}

// The description must match exactly, so a change to DepthSettingName's wording silently brings
// back the default. At 0.999, a 64 x 48 picture may have 3 of its 3072 pixels off by more than one
// level; a fourth fails.
double RequiredAgreement(const std::string& what, const std::vector<LooseSetting>& looser) {
    for (const LooseSetting& loose : looser)
        if (loose.what == what) return loose.within_one;
    return 0.999;
}

}  // namespace

// Steps far finer than an 8-bit level, to show whether a render keeps 16-bit precision. Values
// aren't clamped: red passes the full 32768 from x = 110 on.
hz::DeepImage SixteenBitRamp(int width, int height) {
    hz::DeepImage ramp;
    ramp.width = width;
    ramp.height = height;
    ramp.depth = PixelDepth::kSixteen;
    ramp.bytes.resize(static_cast<size_t>(width) * height * sizeof(PF_Pixel16));
    PF_Pixel16* pixels = reinterpret_cast<PF_Pixel16*>(ramp.bytes.data());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[y * width + x] = PF_Pixel16{32768, static_cast<uint16_t>(300 * x + 7 * y),
                                               static_cast<uint16_t>(500 * y + 3 * x), 12345};
    return ramp;
}

// A low share means the render kept values between the 8-bit levels. Only red and green are
// judged, and both must sit on a level for the pixel to count.
LevelShare ShareOnEightBitLevels(const hz::DeepImage& sixteen) {
    auto on_levels = [](uint16_t v) {
        // A value is on a level when converting it to a level and back returns it unchanged.
        return PixelFromLevels<PF_Pixel16>({0, DepthTraits<PF_Pixel16>::ToLevel(v), 0, 0}).red == v;
    };
    const PF_Pixel16* pixels = reinterpret_cast<const PF_Pixel16*>(sixteen.bytes.data());
    LevelShare share;
    size_t on_eight_bits = 0;
    for (size_t i = 0; i < sixteen.bytes.size() / sizeof(PF_Pixel16); ++i) {
        const PF_Pixel16& p = pixels[i];
        if (p.alpha == 0 || (p.red == 0 && p.green == 0)) continue;  // outside the layer: nothing to keep
        share.counted += 1;
        on_eight_bits += on_levels(p.red) && on_levels(p.green);
    }
    // With no pixel counted the share is 0, so a caller should look at counted as well.
    share.on_eight_bits = share.counted ? double(on_eight_bits) / double(share.counted) : 0;
    return share;
}

// Builds the key that loosened limits are looked up by, such as "QF_Staticor.AEX high 16
// Amount=100, Blend=50", or "defaults" at the end when nothing is set.
std::string DepthSettingName(const char* file, const char* quality, const char* depth, const Settings& setting) {
    return std::string(file) + " " + quality + " " + depth + " " + SettingName(setting);
}

// For each setting, at low and high quality, the 8-bit render is the reference; the same picture
// is raised to 16 bits and float, rendered, and brought back to 8 bits for comparison. A failed
// render ends the whole function, skipping the settings after it.
void ExpectDeepAgreesWithEightBit(const char* file, const hz::Image& input, const std::vector<Settings>& settings,
                                  const std::vector<LooseSetting>& looser) {
    LoadedModule m(file);
    for (const Settings& setting : settings) {
        for (bool high : {false, true}) {
            hz::RenderRequest request = Request(*m);
            request.high_quality = high;
            for (const Setting& s : setting) {
                // This name is no parameter of the module; its whole-number value picks the frame
                // to render.
                if (std::string(s.name) == kFrameSetting) request.frame = std::stoi(s.value);
                else Set(&request, *m, input, s.name, s.value);
            }
            hz::Image eight;
            ASSERT_EQ(Render(*m, input, request, &eight).err, 0);
            for (PixelDepth depth : {PixelDepth::kSixteen, PixelDepth::kFloat}) {
                const std::string what = DepthSettingName(file, high ? "high" : "low", DepthName(depth), setting);
                SCOPED_TRACE(what);
                hz::DeepImage deep;
                ASSERT_EQ(RenderSmart(*m, hz::ToDepth(input, depth), request, &deep).err, 0);
                const Agreement agreement = Compare(hz::ToEightBits(deep), eight);
                // Printed on success too, so the measured share is at hand when a limit has to be
                // set.
                printf("depth agreement %s: %.4f %%, largest %d\n", what.c_str(), 100 * agreement.within_one,
                       agreement.largest);
                EXPECT_GE(agreement.within_one, RequiredAgreement(what, looser));
            }
        }
    }
}

}  // namespace ts

namespace ts {

// The source pixels and weights that make up destination pixel at. Weights aren't normalised: when
// shrinking, they sum to the ratio.
std::vector<std::pair<int, double>> ReferenceTaps(int src_len, int dst_len, int at, int offset, int limit) {
    std::vector<std::pair<int, double>> list;
    double ratio = static_cast<double>(src_len) / dst_len;
    if (src_len >= dst_len) {
        // Shrinking weighs each source pixel by how much of it the destination pixel covers. From
        // 5 to 2, pixel 0 spans 0 to 2.5 and takes pixels 0, 1 and 2 with weights 1, 1 and 0.5.
        double lo = at * ratio, hi = (at + 1) * ratio;
        for (int i = static_cast<int>(std::floor(lo)); i < hi && i < src_len; ++i) {
            double cover = std::fmin(hi, i + 1.0) - std::fmax(lo, static_cast<double>(i));
            if (cover > 0) list.emplace_back(i, cover);
        }
    } else {
        // Enlarging interpolates between pixel centres. From 2 to 4, pixel 1 has its centre at
        // 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1. Pixel 0 has its centre at -0.25, so
        // clamping lists source pixel 0 twice, with 0.25 and 0.75.
        double centre = (at + 0.5) * ratio - 0.5;
        int i0 = static_cast<int>(std::floor(centre));
        double t = centre - i0;
        list.emplace_back(std::clamp(i0, 0, src_len - 1), 1.0 - t);
        if (t > 0) list.emplace_back(std::clamp(i0 + 1, 0, src_len - 1), t);
    }
    // Taps that fall outside 0 to limit - 1 once offset are dropped and their weight isn't shared
    // out. In the 5 to 2 case an offset of -1 loses the first tap and leaves weights 1 and 0.5 at
    // positions 0 and 1.
    std::vector<std::pair<int, double>> kept;
    for (auto [i, w] : list)
        if (offset + i >= 0 && offset + i < limit) kept.emplace_back(offset + i, w);
    return kept;
}

}  // namespace ts
