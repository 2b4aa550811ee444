// What the frei0r tests share: the filters' table, a filter loaded through
// the frei0r entry points as a host loads it, frames in frei0r's byte order,
// and programs run with their arguments as they stand.
#pragma once

#include <string>
#include <vector>

#include "frei0r_params.h"
#include "support.h"

namespace fz {

struct Effect {
    std::string filter;  // hazmora_<filter>.so
    const char* module;  // its module file
};
// Every effect's filter, in the catalogue's order.
const std::vector<Effect>& Effects();

std::string FilterPath(const std::string& filter);

// A filter file opened with dlopen and set up with f0r_init; f0r_deinit and
// dlclose when it goes.
struct Filter {
    void* handle = nullptr;
    int init_result = 0;
    int (*init)() = nullptr;
    void (*deinit)() = nullptr;
    void (*plugin_info)(f0r_plugin_info_t*) = nullptr;
    void (*param_info)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*set)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*get)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;

    explicit Filter(const std::string& path);
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    f0r_plugin_info_t Info() const;
    // The frei0r index of the parameter named `name`; -1 when there is none.
    int Index(const std::string& name) const;
};

// An instance, destructed when it goes.
struct Instance {
    const Filter& filter;
    f0r_instance_t instance;
    Instance(const Filter& f, int width, int height) : filter(f), instance(f.construct(width, height)) {}
    ~Instance() {
        if (instance) filter.destruct(instance);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void SetDouble(const std::string& name, double v);
    void SetColour(const std::string& name, float r, float g, float b);
    void SetPosition(const std::string& name, double x, double y);
    void SetString(const std::string& name, const std::string& text);
    hz::Image Update(double seconds, const hz::Image& input);
};

// frei0r frames: bytes R, G, B, A per pixel.
std::vector<uint32_t> ToFrame(const hz::Image& image);
hz::Image FromFrame(const std::vector<uint32_t>& frame, int width, int height);

// The reference: the module rendered by the host library at `frame` of a
// `fps` clip, parameters set as `--set NAME=VALUE` would set them.
using Sets = std::vector<std::pair<std::string, std::string>>;
hz::Image Reference(const std::string& module_file, const hz::Image& input, int frame, double fps, const Sets& sets);

// Runs a program (found on PATH when `argv[0]` has no slash) with extra
// environment entries; stdout and stderr go to `log`. Returns the exit status.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, std::string* log);

bool Identical(const hz::Image& a, const hz::Image& b);

// A Kdenlive effect description as Kdenlive reads it: the effect's tag and
// each parameter's attributes.
struct EditorParam {
    std::string type, name, label, dflt, min, max, factor, paramlist, paramlistdisplay;
};
struct EditorEffect {
    std::string root, tag, id, title;
    std::vector<EditorParam> params;
};
// False, with libxml2's complaint in `error`, when the file is not well-formed.
bool ReadKdenliveEffect(const std::string& path, EditorEffect* effect, std::string* error);
std::string KdenliveEffectPath(const std::string& filter);
std::string ShotcutFilterDir(const std::string& filter);

}  // namespace fz
