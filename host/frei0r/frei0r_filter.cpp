// One frei0r filter: an effect module rendered through the host library.
// Every filter is this source, compiled once, linked with four names of its
// effect that the build writes from its table (frei0r_identity.c.in):
//   hazmora_filter_name  "hazmora_pinchex"
//   hazmora_effect_name  "Pinchex"
//   hazmora_module_file  "QF_Pinchex.AEX"
//   hazmora_summary      "a squish warp about a centroid"
//
// The filter loads its module when the host first calls f0r_init and keeps
// it until the last f0r_deinit. Instances own their values and their
// pictures; they share the module, which is called on one thread at a time.
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frei0r_params.h"
#include "host.h"

extern "C" {
extern const char hazmora_filter_name[];
extern const char hazmora_effect_name[];
extern const char hazmora_module_file[];
extern const char hazmora_summary[];
}

namespace {

namespace f0r = hz::frei0r;

// The largest frame the host's 16-bit rectangles hold at high quality, which
// doubles the extent of the working worlds.
constexpr unsigned kMaxExtent = 16383;

// Frames as in_data's time counts them: thousandths of a frame at fractional
// rates must stay within 32 bits.
constexpr double kMaxFrame = 2147483.0;

struct Shared {
    std::mutex calls;  // held for every call into the module
    hz::Module module;
    std::vector<f0r::Slot> slots;
    std::string name, explanation;
};

std::mutex g_setup;
int g_users = 0;             // f0r_init calls not yet matched by f0r_deinit
Shared* g_shared = nullptr;  // set while the module is loaded

struct Instance {
    int width = 0, height = 0;
    std::vector<PF_ParamDef> values;              // by parameter index - 1, as the module takes them
    std::vector<f0r_param_position_t> positions;  // points as they stand (declared or set), by index - 1
    // What each of two ways of setting one value was last handed: a point's
    // position slot by index - 1, its Across and Down slots and the popups'
    // name slots by slot. A value equal to the last one changes nothing, so
    // a host that hands every slot its value when it starts an instance
    // (GStreamer) does not undo with one slot's default what the user set
    // through the other.
    std::vector<f0r_param_position_t> positions_handed;
    std::vector<double> coordinates_handed;
    std::vector<std::string> names_handed;
    std::vector<std::string> choice_names;  // what get hands out for name slots, by slot
    double frame_rate = f0r::kDefaultFrameRate;
    int milliseconds = -1;  // the host's time unit, found at the first update
    bool warned_time = false;
    double last_frame = -1;  // the frame rendered last
    hz::Image input, output;
};

std::string Dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Where the module may be: HAZMORA_PLUGINS, beside the filter, the build
// tree's plugins folder, an installed prefix's lib/hazmora/plugins.
std::vector<std::string> Candidates() {
    std::vector<std::string> dirs;
    if (const char* env = getenv("HAZMORA_PLUGINS"); env && *env) dirs.push_back(env);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Candidates), &info) && info.dli_fname) {
        std::string here = Dir(info.dli_fname);
        dirs.push_back(here);
        dirs.push_back(here + "/../plugins");
        dirs.push_back(here + "/../hazmora/plugins");
    }
    return dirs;
}

std::string Load(Shared* shared) {
    std::vector<std::string> dirs = Candidates();
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + hazmora_module_file;
        if (!Readable(path)) continue;
        std::string error = hz::LoadModule(path, &shared->module);
        if (!error.empty()) return error;
        if (!hz::EffectNameMatches(shared->module.effect_name, hazmora_effect_name)) {
            hz::UnloadModule(&shared->module);
            return path + " is not the module of " + hazmora_effect_name;
        }
        return std::string();
    }
    std::string looked;
    for (const std::string& dir : dirs) looked += (looked.empty() ? "" : ", ") + dir;
    return std::string("no ") + hazmora_module_file + " in " + looked + " (HAZMORA_PLUGINS names the modules' folder)";
}

// ffmpeg's frei0r filter hands the time in milliseconds, every other host in
// seconds: the caller's library tells which.
bool CalledFromLibavfilter(void* return_address) {
    Dl_info info;
    if (!dladdr(return_address, &info) || !info.dli_fname) return false;
    const char* base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    return strncmp(base, "libavfilter.", 12) == 0;
}

Instance* Cast(f0r_instance_t instance) { return static_cast<Instance*>(instance); }

bool ValidSlot(int index) { return g_shared && index >= 0 && index < static_cast<int>(g_shared->slots.size()); }

// What the slots of two ways to one value hand at first: the defaults.
void RememberDefaults(Instance* in) {
    const hz::Module& m = g_shared->module;
    in->positions_handed = in->positions;
    in->coordinates_handed.resize(g_shared->slots.size());
    in->names_handed.resize(g_shared->slots.size());
    for (size_t i = 0; i < g_shared->slots.size(); ++i) {
        const f0r::Slot& s = g_shared->slots[i];
        if (s.role == f0r::Role::PointX || s.role == f0r::Role::PointY) {
            const f0r_param_position_t& at = in->positions[static_cast<size_t>(s.index - 1)];
            in->coordinates_handed[i] = s.role == f0r::Role::PointX ? at.x : at.y;
        } else if (s.role == f0r::Role::ChoiceName) {
            const hz::ParamInfo& p = m.params[static_cast<size_t>(s.index - 1)];
            int choice = p.def.u.pd.dephault;
            if (choice >= 1 && choice <= static_cast<int>(p.choices.size()))
                in->names_handed[i] = p.choices[static_cast<size_t>(choice - 1)];
        }
    }
}

// A point through its position slot or one of its doubles, both mapped
// alike: a coordinate moves only when its slot hands a new value.
void SetPoint(Instance* in, const f0r::Slot& s, int param_index, f0r_param_t param) {
    size_t at = static_cast<size_t>(s.index - 1);
    PF_ParamDef& v = in->values[at];
    f0r_param_position_t& position = in->positions[at];
    auto move = [&](bool across, double unit, double* handed) {
        if (std::isnan(unit) || unit == *handed) return;
        *handed = unit;
        if (across) {
            v.u.td.x_value = f0r::PixelsFromUnit(unit, in->width, v.u.td.x_value);
            position.x = unit;
        } else {
            v.u.td.y_value = f0r::PixelsFromUnit(unit, in->height, v.u.td.y_value);
            position.y = unit;
        }
    };
    if (s.role == f0r::Role::PointX || s.role == f0r::Role::PointY) {
        double& handed = in->coordinates_handed[static_cast<size_t>(param_index)];
        move(s.role == f0r::Role::PointX, *static_cast<const double*>(param), &handed);
        return;
    }
    const f0r_param_position_t& to = *static_cast<const f0r_param_position_t*>(param);
    f0r_param_position_t& handed = in->positions_handed[at];
    move(true, to.x, &handed.x);
    move(false, to.y, &handed.y);
}

}  // namespace

extern "C" {

int f0r_init(void) {
    std::lock_guard<std::mutex> hold(g_setup);
    if (g_users > 0) {
        ++g_users;
        return 1;
    }
    Shared* shared = new Shared();
    std::string error = Load(shared);
    if (!error.empty()) {
        // frei0r has no error channel: stderr is where the user can read why.
        fprintf(stderr, "%s: %s\n", hazmora_filter_name, error.c_str());
        delete shared;
        return 0;
    }
    shared->slots = f0r::Slots(shared->module);
    shared->name = shared->module.effect_name;
    shared->explanation = std::string("Hazmora ") + hazmora_effect_name + ": " + hazmora_summary;
    g_shared = shared;
    g_users = 1;
    return 1;
}

void f0r_deinit(void) {
    std::lock_guard<std::mutex> hold(g_setup);
    if (g_users == 0 || --g_users > 0) return;
    {
        std::lock_guard<std::mutex> calls(g_shared->calls);
        hz::UnloadModule(&g_shared->module);
    }
    delete g_shared;
    g_shared = nullptr;
}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (!info) return;
    info->name = g_shared ? g_shared->name.c_str() : hazmora_filter_name;
    info->author = "Hazmora";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    uint32_t version = g_shared ? g_shared->module.version : 0;
    hz::VersionParts parts = hz::DecodeVersion(version);
    info->major_version = static_cast<int>(parts.major);
    info->minor_version = static_cast<int>(parts.minor);
    info->num_params = g_shared ? static_cast<int>(g_shared->slots.size()) : 0;
    info->explanation = g_shared ? g_shared->explanation.c_str() : "its effect module was not found";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (!info || !ValidSlot(param_index)) return;
    const f0r::Slot& s = g_shared->slots[static_cast<size_t>(param_index)];
    info->name = s.name.c_str();
    info->type = s.type;
    info->explanation = s.explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (!g_shared || width == 0 || height == 0 || width > kMaxExtent || height > kMaxExtent) {
        if (g_shared)
            fprintf(stderr, "%s: frames of %u x %u pixels are not supported (1 to %u across and down)\n",
                    hazmora_filter_name, width, height, kMaxExtent);
        return nullptr;
    }
    Instance* in = new Instance();
    in->width = static_cast<int>(width);
    in->height = static_cast<int>(height);
    const hz::Module& m = g_shared->module;
    for (const hz::ParamInfo& p : m.params) in->values.push_back(hz::DefaultValue(p, in->width, in->height));
    in->positions.resize(m.params.size());
    for (const hz::ParamInfo& p : m.params) {
        if (p.kind != PF_Param_POINT) continue;
        // The declared default, in percent of the frame.
        in->positions[static_cast<size_t>(p.index - 1)].x = f0r::UnitFromPercent(p.def.u.td.x_dephault);
        in->positions[static_cast<size_t>(p.index - 1)].y = f0r::UnitFromPercent(p.def.u.td.y_dephault);
    }
    RememberDefaults(in);
    in->choice_names.resize(g_shared->slots.size());
    in->input = hz::MakeImage(in->width, in->height);
    return in;
}

void f0r_destruct(f0r_instance_t instance) { delete Cast(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Instance* in = Cast(instance);
    if (!in || !param || !ValidSlot(param_index)) return;
    const f0r::Slot& s = g_shared->slots[static_cast<size_t>(param_index)];
    if (s.role == f0r::Role::FrameRate) {
        in->frame_rate = f0r::FrameRateFromUnit(*static_cast<const double*>(param), in->frame_rate);
        return;
    }
    const hz::ParamInfo& p = g_shared->module.params[static_cast<size_t>(s.index - 1)];
    PF_ParamDef& v = in->values[static_cast<size_t>(s.index - 1)];
    if (s.role == f0r::Role::ChoiceName) {
        const char* text = *static_cast<char* const*>(param);
        std::string& handed = in->names_handed[static_cast<size_t>(param_index)];
        if (!text || handed == text) return;
        handed = text;
        v.u.pd.value = f0r::ChoiceFromName(p, text, v.u.pd.value);
        return;
    }
    if (p.kind == PF_Param_POINT) {
        SetPoint(in, s, param_index, param);
        return;
    }
    switch (p.kind) {
    case PF_Param_FIX_SLIDER:
        v.u.fd.value = f0r::SliderFromUnit(p.def.u.fd, *static_cast<const double*>(param), v.u.fd.value);
        break;
    case PF_Param_ANGLE: v.u.ad.value = f0r::AngleFromUnit(*static_cast<const double*>(param), v.u.ad.value); break;
    case PF_Param_CHECKBOX:
        v.u.bd.value = f0r::CheckboxFromUnit(*static_cast<const double*>(param), v.u.bd.value);
        break;
    case PF_Param_POPUP:
        v.u.pd.value = f0r::ChoiceFromUnit(*static_cast<const double*>(param), p.def.u.pd.num_choices, v.u.pd.value);
        break;
    case PF_Param_COLOR: {
        const f0r_param_color_t& c = *static_cast<const f0r_param_color_t*>(param);
        v.u.cd.value.red = f0r::ByteFromUnit(c.r, v.u.cd.value.red);
        v.u.cd.value.green = f0r::ByteFromUnit(c.g, v.u.cd.value.green);
        v.u.cd.value.blue = f0r::ByteFromUnit(c.b, v.u.cd.value.blue);
        break;
    }
    default: break;
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Instance* in = Cast(instance);
    if (!in || !param || !ValidSlot(param_index)) return;
    const f0r::Slot& s = g_shared->slots[static_cast<size_t>(param_index)];
    if (s.role == f0r::Role::FrameRate) {
        *static_cast<double*>(param) = f0r::UnitFromFrameRate(in->frame_rate);
        return;
    }
    const hz::ParamInfo& p = g_shared->module.params[static_cast<size_t>(s.index - 1)];
    const PF_ParamDef& v = in->values[static_cast<size_t>(s.index - 1)];
    if (s.role == f0r::Role::ChoiceName) {
        int choice = v.u.pd.value;
        std::string& name = in->choice_names[static_cast<size_t>(param_index)];
        name = choice >= 1 && choice <= static_cast<int>(p.choices.size()) ? p.choices[static_cast<size_t>(choice - 1)]
                                                                           : std::string();
        *static_cast<f0r_param_string*>(param) = &name[0];
        return;
    }
    const f0r_param_position_t& position = in->positions[static_cast<size_t>(s.index - 1)];
    if (s.role == f0r::Role::PointX || s.role == f0r::Role::PointY) {
        *static_cast<double*>(param) = s.role == f0r::Role::PointX ? position.x : position.y;
        return;
    }
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: *static_cast<double*>(param) = f0r::UnitFromSlider(p.def.u.fd, v.u.fd.value); break;
    case PF_Param_ANGLE: *static_cast<double*>(param) = f0r::UnitFromAngle(v.u.ad.value); break;
    case PF_Param_CHECKBOX: *static_cast<double*>(param) = v.u.bd.value ? 1.0 : 0.0; break;
    case PF_Param_POPUP:
        *static_cast<double*>(param) = f0r::UnitFromChoice(v.u.pd.value, p.def.u.pd.num_choices);
        break;
    case PF_Param_COLOR: {
        f0r_param_color_t& c = *static_cast<f0r_param_color_t*>(param);
        c.r = v.u.cd.value.red / 255.0f;
        c.g = v.u.cd.value.green / 255.0f;
        c.b = v.u.cd.value.blue / 255.0f;
        break;
    }
    case PF_Param_POINT: *static_cast<f0r_param_position_t*>(param) = position; break;
    default: break;
    }
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    Instance* in = Cast(instance);
    if (!in || !inframe || !outframe || !g_shared) return;
    if (in->milliseconds < 0) in->milliseconds = CalledFromLibavfilter(__builtin_return_address(0)) ? 1 : 0;
    double seconds = in->milliseconds ? time / 1000.0 : time;
    double frame = std::round(seconds * in->frame_rate);
    if (!(std::fabs(frame) <= kMaxFrame)) {
        // No time: ffmpeg 5.1 hands its "no timestamp" for frames it copied to
        // align their rows. Such a host plays frames in order, so the frame
        // after the last one rendered is the best answer there is.
        if (!in->warned_time)
            fprintf(stderr, "%s: the host handed no usable time (%g); counting frames instead\n", hazmora_filter_name,
                    time);
        in->warned_time = true;
        frame = in->last_frame + 1;
        if (frame > kMaxFrame) frame = 0;
    }
    in->last_frame = frame;

    // frei0r's pixels are bytes R, G, B, A in memory, straight alpha; the worlds' are A, R, G, B.
    const uint8_t* from = reinterpret_cast<const uint8_t*>(inframe);
    for (PF_Pixel& px : in->input.pixels) {
        px.red = from[0];
        px.green = from[1];
        px.blue = from[2];
        px.alpha = from[3];
        from += 4;
    }
    const hz::Module& m = g_shared->module;
    hz::RenderRequest request = hz::DefaultRequest(m);
    request.frame = static_cast<int>(frame);
    request.fps = in->frame_rate;
    request.high_quality = true;
    for (const hz::ParamInfo& p : m.params)
        hz::SetConstant(&request, p.index, in->values[static_cast<size_t>(p.index - 1)]);
    hz::CallReport report;
    {
        std::lock_guard<std::mutex> hold(g_shared->calls);
        report = hz::RenderFrame(m, in->input, request, &in->output);
    }
    uint8_t* to = reinterpret_cast<uint8_t*>(outframe);
    if (report.err != PF_Err_NONE || in->output.width != in->width || in->output.height != in->height) {
        // The frame passes through unchanged rather than as garbage; the reason goes to stderr.
        fprintf(stderr, "%s: %s failed with error %d%s%s\n", hazmora_filter_name, m.effect_name.c_str(),
                static_cast<int>(report.err), report.return_msg.empty() ? "" : ": ", report.return_msg.c_str());
        memmove(to, inframe, static_cast<size_t>(in->width) * in->height * 4);
        return;
    }
    for (const PF_Pixel& px : in->output.pixels) {
        to[0] = px.red;
        to[1] = px.green;
        to[2] = px.blue;
        to[3] = px.alpha;
        to += 4;
    }
}

}  // extern "C"
