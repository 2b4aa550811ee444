// What the tests share: loading the built modules, small pictures, setting
// parameters as the command line does, and renders that check for leaks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <utility>

#include "host.h"
#include "picture_io.h"
#include "pattern.h"

namespace ts {

// The path of a built module file, e.g. "QF_Redureda.AEX".
std::string PluginPath(const std::string& file);
// The module file of every effect the suite ships, in the catalogue's order.
std::vector<const char*> EveryModuleFile();

// Copies the built module FILE to PATH: the same module under another file
// name, or loaded afresh with module-wide state of its own.
void CopyModuleFile(const std::string& file, const std::string& path);

// A module loaded for one test and unloaded at its end.
struct LoadedModule {
    hz::Module module;
    explicit LoadedModule(const std::string& file);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    const hz::Module& operator*() const { return module; }
    const hz::Module* operator->() const { return &module; }
};

// Every test render pads the rows of every world, so that an effect that
// ignores rowbytes shows it.
constexpr int kTestRowPadding = 12;

// The declared defaults with padded rows.
hz::RenderRequest Request(const hz::Module& module);

// Sets NAME (or index) to TEXT as `--set NAME=TEXT` would; fails the test on a bad value.
void Set(hz::RenderRequest* request, const hz::Module& module, const hz::Image& layer, const std::string& name,
         const std::string& text);
void Key(hz::RenderRequest* request, const hz::Module& module, const hz::Image& layer, const std::string& name,
         double frame, const std::string& text);

// One row of an effect's parameter table as stored in users' projects; the
// numbers apply to sliders only, which all have precision 1 and display flags 0.
struct DeclaredParam {
    const char* name;
    PF_ParamType kind;
    double dflt = 0, valid_min = 0, valid_max = 0, slider_min = 0, slider_max = 0;
};
void ExpectDeclared(const hz::Module& module, const std::vector<DeclaredParam>& table);

// A host session standing behind in_data, as during a module call, so that the
// PF macros work as they do in an effect; closed at the end unless close() did.
struct HostCall {
    hz::Session* session;
    PF_InData data;
    PF_InData* in_data;
    explicit HostCall(const hz::HostFaults& faults = hz::HostFaults())
        : session(hz::OpenSession(faults)), data(hz::SessionInData(session)), in_data(&data) {}
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    // Closes the session; the report tells what was left undisposed.
    hz::CallReport close() {
        hz::CallReport r = hz::CloseSession(session);
        session = nullptr;
        return r;
    }
    ~HostCall() {
        if (session) hz::CloseSession(session);
    }
};

// Keeps every progress call of the renders of `request` in `calls`, in
// order, and passes each on to the request's own on_progress. The report
// itself only counts them.
void RecordProgress(hz::RenderRequest* request, std::vector<hz::ProgressCall>* calls);

// Renders and checks that every world the module made was disposed.
hz::CallReport Render(const hz::Module& module, const hz::Image& input, const hz::RenderRequest& request,
                      hz::Image* output);

// One effect on one layer: the module, its input and a request at the
// declared defaults with padded rows, which a test sets and renders.
struct Rig {
    LoadedModule m;
    hz::Image input;
    hz::RenderRequest request;
    Rig(const std::string& file, hz::Image layer);
    // Sets NAME (or index) to TEXT as `--set NAME=TEXT` would.
    void set(const std::string& name, const std::string& text);
    // Renders into *out; the report tells the result.
    hz::CallReport render(hz::Image* out) const;
    // Renders, expects the result `expected` and returns the picture.
    hz::Image render(PF_Err expected = PF_Err_NONE, hz::CallReport* report = nullptr) const;
};

// Renders and expects the input back unchanged, copied without a world of
// the module's own (Blend 0, an empty output extent). Returns the report.
hz::CallReport ExpectCopyWithoutAWorld(const hz::Module& module, const hz::Image& input,
                                       const hz::RenderRequest& request);

// Renders without an output picture and expects success with no progress
// reported (an empty extent: nothing to draw). Returns the report.
hz::CallReport ExpectNothingRendered(const hz::Module& module, const hz::Image& input,
                                     const hz::RenderRequest& request);

// A replayed simulation at CURRENT_TIME with a time step of 0 has no steps to
// replay: the render succeeds and checks out no parameter value of another
// time. Returns the picture for the caller's own check.
hz::Image RenderWithZeroTimeStep(const hz::Module& module, const hz::Image& input, hz::RenderRequest request,
                                 int32_t current_time);

// A replayed simulation's frame depends only on its time: frame 40 rendered
// after frame 80 equals frame 40 rendered first, and frame 80 differs.
// Returns frame 40.
hz::Image ExpectFrameDependsOnlyOnItsTime(const hz::Module& module, const hz::Image& input, hz::RenderRequest request);

// A brush picture as the build writes it for a look (brushes/<module>.<name>.dib,
// 8 bits a pixel through a grey palette): its grey value at each column and
// row, row 0 first as the brush loader reads it.
struct BrushPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> red;
    int at(int column, int row) const { return red[static_cast<size_t>(row) * width + column]; }
};
BrushPicture ReadBrushPicture(const std::string& stem);  // e.g. "QF_Glowrift.BRUSH1"

// Pictures.
hz::Image Solid(int width, int height, PF_Pixel colour);
// Opaque, red = step x column and green = step x row, blue 0: a bilinear sample
// of it tells the sample point to 1/step of a pixel.
hz::Image Ramp(int width, int height, int step);
// Pattern(width, height), a picture in which every pixel differs, is in pattern.h.

constexpr PF_Pixel kClear = {0, 0, 0, 0};  // transparent black

inline bool SamePixel(const PF_Pixel& a, const PF_Pixel& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
// Number of pixels that differ.
int DifferingPixels(const hz::Image& a, const hz::Image& b);

// Runs the command line; returns its exit status, with stdout and stderr in the strings.
int RunCli(const std::string& arguments, std::string* out = nullptr, std::string* err = nullptr);
// The same with every file it writes limited to BLOCKS of 512 bytes (`ulimit -f`):
// a write cut short as on a full disk.
int RunCliWithFileLimit(int blocks, const std::string& arguments, std::string* out = nullptr,
                        std::string* err = nullptr);
std::string TempPath(const std::string& name);

// A folder of its own for a test: emptied at its start, removed at its end.
struct Folder {
    std::string path;
    explicit Folder(const std::string& name);  // below TempPath
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> Names() const;  // what is in it, sorted
};

// A file's bytes; "" when it cannot be read.
std::string FileBytes(const std::string& path);
// Pictures on disk through the host's own reader and writer; a failure fails the test.
hz::Image ReadPicture(const std::string& path);
void WritePicture(const std::string& path, const hz::Image& image);
// Writes IMAGE to TempPath(NAME) and returns that path.
std::string TempPicture(const std::string& name, const hz::Image& image);

// The reference for the host's scaled copies: one axis's taps of destination
// pixel `at`, as (source index + offset, weight): the covered source pixels
// when shrinking, the two nearest centres when enlarging, those outside
// 0 .. limit dropped.
std::vector<std::pair<int, double>> ReferenceTaps(int src_len, int dst_len, int at, int offset, int limit);

// Depths.
const char* DepthName(PixelDepth depth);  // "8", "16", "float"
// RenderFrameSmart, checking that no world is left behind.
hz::CallReport RenderSmart(const hz::Module& module, const hz::DeepImage& input, const hz::RenderRequest& request,
                           hz::DeepImage* output);
// How far two 8-bit pictures lie apart: the share of pixels whose every
// channel is within one level, and the largest difference of any channel.
struct Agreement {
    double within_one = 1;
    int largest = 0;
};
Agreement Compare(const hz::Image& a, const hz::Image& b);
// Values set by name, one setting of an effect.
struct Setting {
    const char* name;
    const char* value;
};
using Settings = std::vector<Setting>;
// A setting of this name chooses the frame rendered rather than a parameter.
constexpr const char* kFrameSetting = "frame";
// The depth is the definition's: INPUT converted to 16 bits and to float as
// the host converts it, rendered there with each setting at both qualities
// and converted back, is the 8-bit render within one level on at least
// 99.9 % of its pixels (a row of the table printed for each). Settings the
// effect cannot hold to that are named in `looser` with the share they keep.
struct LooseSetting {
    std::string what;  // "<file> <low|high> <16|float> <setting>", as printed
    double within_one;
};
void ExpectDeepAgreesWithEightBit(const char* file, const hz::Image& input, const std::vector<Settings>& settings,
                                  const std::vector<LooseSetting>& looser = {});
// A 16-bit ramp, opaque, whose red and green step far finer than 8-bit levels.
hz::DeepImage SixteenBitRamp(int width, int height);
// Of a 16-bit picture's opaque pixels with some red or green, the share whose
// red and green both sit on 8-bit levels (as the host converts levels), and
// how many pixels were counted.
struct LevelShare {
    double on_eight_bits = 0;
    size_t counted = 0;
};
LevelShare ShareOnEightBitLevels(const hz::DeepImage& sixteen);
// The name a row of that table goes by: QUALITY "low" or "high", DEPTH "16" or "float".
std::string DepthSettingName(const char* file, const char* quality, const char* depth, const Settings& setting);

}  // namespace ts

// PF_Pixel as the tests print it.
inline std::ostream& operator<<(std::ostream& os, const PF_Pixel& p) {
    return os << "(a" << int(p.alpha) << " r" << int(p.red) << " g" << int(p.green) << " b" << int(p.blue) << ")";
}
inline bool operator==(const PF_Pixel& a, const PF_Pixel& b) { return ts::SamePixel(a, b); }
