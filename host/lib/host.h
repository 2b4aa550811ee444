// The Hazmora host: loads effect modules, keeps what they declare, and
// renders frames with them through the PF operations. The command line, the
// tests and any other program use it the same way:
//
//     hz::Module m;
//     std::string error = hz::LoadModule("build/plugins/QF_Pinchex.AEX", &m);
//     hz::RenderRequest request = hz::DefaultRequest(m);
//     hz::CallReport report = hz::RenderFrame(m, input, request, &output);
//     hz::UnloadModule(&m);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pf_host.h"
#include "pixel_depth.h"

namespace hz {

// A picture in memory: tightly packed PF_Pixel rows, row 0 first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<PF_Pixel> pixels;

    PF_Pixel& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    const PF_Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
Image MakeImage(int width, int height, PF_Pixel fill = PF_Pixel{0, 0, 0, 0});

// A rectangle from its four edges (right and bottom exclusive). The host's
// rectangle keeps its fields in another order, and at another width, in each
// generation of the records, so it is filled by name here, never by position.
PF_Rect MakeRect(int left, int top, int right, int bottom);

// One declared parameter, as the module handed it to add_param.
struct ParamInfo {
    int index = 0;  // 1-based; 0 is the input layer
    std::string name;
    PF_ParamType kind = PF_Param_LAYER;
    PF_ParamDef def{};  // the declaration record, string pointers cleared
    std::string checkbox_label;
    std::vector<std::string> choices;  // popup choices
};

const char* KindName(PF_ParamType kind);

// A module's version as its parts: the major number in bits 19 and up, the
// minor in the four bits below; and as people write it ("1.12").
struct VersionParts {
    uint32_t major, minor;
};
VersionParts DecodeVersion(uint32_t version);
std::string VersionText(uint32_t version);

struct Module {
    std::string path;
    void* handle = nullptr;
    PF_EntryPoint entry = nullptr;
    std::string effect_name;  // from the PiPL
    std::string category;
    uint32_t version = 0;  // my_version after global setup
    int32_t out_flags = 0;
    int32_t num_params = 0;  // as the module reported it
    std::vector<ParamInfo> params;
};

// Faults and settings a test can impose on a call into the module.
struct HostFaults {
    // Refuse the n-th call (1-based, counted per command) of an operation:
    // "add_param", "checkout_param", "checkin_param", "progress", "new_world",
    // "dispose_world", "copy", "fill", "subpixel_sample", "gaussian_kernel",
    // "convolve". The refused call returns `code` and does nothing.
    struct Refusal {
        std::string operation;
        int nth = 1;
        PF_Err code = PF_Err_OUT_OF_MEMORY;
    };
    std::vector<Refusal> refusals;
    int cancel_at_progress = 0;  // progress answers PF_Interrupt_CANCEL from this call on (1-based); 0 never
    bool fail_checkout = false;  // every checkout fails
    int row_padding_bytes = 0;   // extra bytes at the end of every row of every world
    // SmartFX: suites the basic suite does not find ("PF World Suite", ...),
    // a layer checkout that fails at pre-render, and a render depth in bits
    // that is none of 8, 16 and 32 (0: the input's).
    std::vector<std::string> withheld_suites;
    bool fail_layer_checkout = false;
    int16_t smart_bitdepth = 0;
};

// How a value travels from a key to the next one.
enum class Easing { kLinear, kEase, kHold };

// A value at one frame.
struct Key {
    double frame = 0;
    PF_ParamDef value{};
    Easing easing = Easing::kLinear;  // towards the next key: straight, eased in and out, or held
};

// What to render: the time, the quality and every parameter's keys (none:
// the declared default).
struct RenderRequest {
    int frame = 0;
    double fps = 30;
    bool high_quality = true;
    std::vector<std::vector<Key>> keys;  // by parameter index; [0] unused
    HostFaults faults;
    // Overrides of what the host normally sets.
    bool set_in_extent = false;
    PF_Rect in_extent{};
    bool set_out_extent = false;
    PF_Rect out_extent{};
    PF_RationalScale downsample_x{1, 1}, downsample_y{1, 1};
    bool set_times = false;  // use the three values below as they stand
    int32_t current_time = 0, time_step = 1;
    uint32_t time_scale = 30;
    // Called for every PF_PROGRESS; return true to cancel.
    std::function<bool(int32_t current, int32_t total)> on_progress;
};

struct ProgressCall {
    int32_t current, total;
};

// The progress calls of one call into the module, as counts that stay the
// same size however many calls a render makes (a star field at a late frame
// reports every step it replays).
struct ProgressCounts {
    int64_t calls = 0;
    ProgressCall first{0, 0};  // the first call's values, once there was one
    ProgressCall last{0, 0};   // the latest call's
    int32_t max_current = 0;   // the largest current and total of any call
    int32_t max_total = 0;

    bool empty() const { return calls == 0; }
};

struct CallReport {
    PF_Err err = PF_Err_NONE;
    std::string return_msg;
    int worlds_created = 0;
    int worlds_leaked = 0;  // made by the module and not disposed
    ProgressCounts progress;
    std::map<std::string, int> calls;  // operation name -> count
    std::vector<std::pair<int, int>> new_world_sizes;
    int32_t num_params = 0;
    int32_t out_flags = 0;
    int32_t out_flags2 = 0;
    uint32_t my_version = 0;
};

// Loads a module file and sets it up (global setup, parameter setup). An
// empty result is success; otherwise it says what failed, naming the file.
std::string LoadModule(const std::string& path, Module* module);
void UnloadModule(Module* module);

// The declared defaults: point defaults turned into layer pixels of a
// width x height layer.
RenderRequest DefaultRequest(const Module& module);
PF_ParamDef DefaultValue(const ParamInfo& p, int layer_width, int layer_height);

// Sets a parameter to one value for the whole layer.
void SetConstant(RenderRequest* request, int index, const PF_ParamDef& value);
void SetKey(RenderRequest* request, int index, double frame, const PF_ParamDef& value, Easing easing = Easing::kLinear);

// The value of a parameter at `frame`, from its keys: between two keys as
// the earlier key's easing says (component by component for colours and
// points; eased is smoothstep in time), checkboxes and popups hold the
// earlier key, the nearest key holds outside them.
PF_ParamDef ValueAt(const Module& module, const RenderRequest& request, int index, double frame, int layer_width,
                    int layer_height);

// Renders one frame of `input` into `output` (same size).
CallReport RenderFrame(const Module& module, const Image& input, const RenderRequest& request, Image* output);

// A picture at one of the depths a module of the current generation renders:
// tightly packed rows of 8-bit, 16-bit (0 to 32768) or float ARGB pixels.
struct DeepImage {
    int width = 0;
    int height = 0;
    PixelDepth depth = PixelDepth::kEight;
    std::vector<uint8_t> bytes;
};
size_t PixelBytes(PixelDepth depth);
// An 8-bit picture at a depth, each level converted as the host converts it
// (16 bits: (v x 32768 + 128) / 255; float: v / 255), and back (16 bits:
// (v x 255 + 16384) / 32768; float: v x 255 rounded and held to 0 .. 255).
DeepImage ToDepth(const Image& image, PixelDepth depth);
Image ToEightBits(const DeepImage& image);

// Renders one frame of `input` into `output` (same size and depth) through
// SMART_PRE_RENDER and SMART_RENDER, as a host of the current generation
// does: the module checks out the layer, the output and the parameters.
CallReport RenderFrameSmart(const Module& module, const DeepImage& input, const RenderRequest& request,
                            DeepImage* output);

// Sends any command with a fresh in_data and out_data (for ABOUT, DO_DIALOG,
// set-down and unknown commands). `out_flags` presets out_data's flags.
CallReport SendCommand(const Module& module, PF_Cmd cmd, const HostFaults& faults = HostFaults(),
                       int32_t preset_out_flags = 0);

// Parameter setup again, into `params` (for tests of the declaration rules).
CallReport DeclareParams(const Module& module, const HostFaults& faults, std::vector<ParamInfo>* params);

// The two About lines the module hands over.
std::string AboutText(const Module& module);

// One module file of a folder, as read from its PiPL without loading it.
struct ModuleListing {
    std::string path;
    std::string effect_name;
    std::string category;
    uint32_t version = 0;
    std::string error;  // set when the file is not a module
};
// The module files (*.AEX) found in `dir`.
std::vector<ModuleListing> ListModules(const std::string& dir);
// Whether `effect_name` is the effect a user names with `wanted`
// (case-insensitive, with or without the "QF " prefix).
bool EffectNameMatches(const std::string& effect_name, const std::string& wanted);

// From now on every progress call of every render answers
// PF_Interrupt_CANCEL (the command line's Ctrl-C).
void RequestCancel();

// Reads the PiPL of a module file without loading it.
bool ReadModulePiPL(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// The folder of the running program, with forward slashes ("." when unknown).
std::string ExecutableDir();

// The threads the host's own large work (copies, fills, the convolution,
// PNG writing) may use: every core the process may run on, or fewer once
// limited, as each of several worker processes sharing the cores is. A
// limit of 0 or less lifts it. The pictures do not depend on it.
void LimitHostThreads(int threads);
int HostThreads();

// The host's operations outside any module call, for tests of the host
// itself: a session stands behind effect_ref while it is open.
struct Session;
Session* OpenSession(const HostFaults& faults);
PF_InData SessionInData(Session* session);
CallReport CloseSession(Session* session);  // also frees the worlds left undisposed

// Worlds made by the host outside a module call (input and output of tests).
struct OwnedWorld {
    PF_EffectWorld world{};
    std::vector<uint8_t> storage;
};
void MakeWorld(OwnedWorld* w, int width, int height, int row_padding_bytes);
void ImageToWorld(const Image& image, PF_EffectWorld* world);
Image WorldToImage(const PF_EffectWorld& world);

// The parameter a user means by NAME: its display name (case-insensitive) or
// its index. 0 when there is none.
int FindParam(const Module& module, const std::string& name_or_index);

// Parses a value for a parameter of a layer_width x layer_height layer:
// slider, a decimal number (stored as round(v x 65536)); angle, degrees;
// checkbox, on/off, true/false, yes/no, 1/0; colour, #RRGGBB or R,G,B;
// point, X,Y in layer pixels or X%,Y% of the layer; popup, the 1-based index
// or the choice's name. Values outside the valid range are refused.
bool ParseParamValue(const ParamInfo& p, const std::string& text, int layer_width, int layer_height, PF_ParamDef* value,
                     std::string* error);

// A declared value as the command line shows it.
std::string FormatFixed(PF_Fixed v);
std::string FormatDefault(const ParamInfo& p);

}  // namespace hz
