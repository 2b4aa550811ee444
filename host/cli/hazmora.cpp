// hazmora: lists, describes and renders with Hazmora's effect modules.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace {

// The largest picture the host's 16-bit rectangles can hold; high quality
// doubles the extent of the working worlds.
constexpr int kMaxExtent = 32767;
constexpr int kMaxExtentHighQuality = 16383;

struct Failure {
    std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

bool IsDirectory(const std::string& path) { return access((path + "/.").c_str(), F_OK) == 0; }

// --plugins, else HAZMORA_PLUGINS, else beside the program: the build tree's
// build/plugins or an installed prefix's lib/hazmora/plugins.
std::string PluginDir(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* env = getenv("HAZMORA_PLUGINS"); env && *env) return env;
    std::string here = hz::ExecutableDir();
    for (const std::string& candidate : {here + "/../plugins", here + "/../lib/hazmora/plugins", here})
        if (IsDirectory(candidate) && !hz::ListModules(candidate).empty()) return candidate;
    return here + "/../plugins";
}

void LoadEffect(const std::string& dir, const std::string& effect, hz::Module* module) {
    std::vector<hz::ModuleListing> found = hz::ListModules(dir);
    for (const hz::ModuleListing& m : found) {
        if (!m.error.empty() || !hz::EffectNameMatches(m.effect_name, effect)) continue;
        std::string error = hz::LoadModule(m.path, module);
        if (!error.empty()) Fail(error);
        return;
    }
    Fail("no effect \"" + effect + "\" in " + dir + " (hazmora list shows the effects found)");
}

std::string Range(PF_Fixed lo, PF_Fixed hi) { return hz::FormatFixed(lo) + " to " + hz::FormatFixed(hi); }

void ListEffects(const std::string& dir) {
    std::vector<hz::ModuleListing> found = hz::ListModules(dir);
    if (found.empty()) Fail("no effect modules in " + dir);
    for (const hz::ModuleListing& m : found) {
        if (!m.error.empty()) {
            fprintf(stderr, "hazmora: skipped %s\n", m.error.c_str());
            continue;
        }
        std::string file = m.path.substr(m.path.find_last_of('/') + 1);
        printf("%-18s %-18s %-20s %u.%u\n", m.effect_name.c_str(), m.category.c_str(), file.c_str(), m.version >> 19,
               (m.version >> 15) & 0xF);
    }
}

void ShowParams(const hz::Module& module) {
    printf("%s (%s)\n", module.effect_name.c_str(), module.path.c_str());
    for (const hz::ParamInfo& p : module.params) {
        printf("%3d  %-22s %-9s default %s", p.index, ("\"" + p.name + "\"").c_str(), hz::KindName(p.kind),
               hz::FormatDefault(p).c_str());
        if (p.kind == PF_Param_FIX_SLIDER)
            printf(", valid %s, slider %s", Range(p.def.u.fd.valid_min, p.def.u.fd.valid_max).c_str(),
                   Range(p.def.u.fd.slider_min, p.def.u.fd.slider_max).c_str());
        if (p.kind == PF_Param_CHECKBOX && !p.checkbox_label.empty()) printf(", label \"%s\"", p.checkbox_label.c_str());
        if (p.kind == PF_Param_POPUP) {
            printf(", choices");
            for (size_t i = 0; i < p.choices.size(); ++i) printf(" %zu=%s", i + 1, p.choices[i].c_str());
        }
        printf("\n");
    }
}

const hz::ParamInfo& ParamNamed(const hz::Module& module, const std::string& name) {
    int index = hz::FindParam(module, name);
    if (index == 0) Fail("\"" + module.effect_name + "\" has no parameter \"" + name + "\" (hazmora params lists them)");
    return module.params[index - 1];
}

PF_ParamDef ParseValue(const hz::ParamInfo& p, const std::string& text, const hz::Image& layer) {
    PF_ParamDef value;
    std::string error;
    if (!hz::ParseParamValue(p, text, layer.width, layer.height, &value, &error)) Fail(error);
    return value;
}

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
    hz::RequestCancel();
}

struct RenderOptions {
    std::string effect, input, output;
    std::vector<std::string> sets, keys;
    int frame = 0;
    double fps = 30;
    std::string quality = "high";
};

void RenderCommand(const std::string& dir, const RenderOptions& o) {
    hz::Image input;
    std::string error;
    if (!hz::ReadImage(o.input, &input, &error)) Fail(error);
    bool high = o.quality == "high";
    int limit = high ? kMaxExtentHighQuality : kMaxExtent;
    if (input.width > limit || input.height > limit)
        Fail(o.input + " is " + std::to_string(input.width) + " x " + std::to_string(input.height) +
             " pixels; at " + o.quality + " quality a picture may be at most " + std::to_string(limit) +
             " pixels across and down");

    hz::Module module;
    LoadEffect(dir, o.effect, &module);
    struct Unload {
        hz::Module* m;
        ~Unload() { hz::UnloadModule(m); }
    } unload{&module};

    hz::RenderRequest request = hz::DefaultRequest(module);
    request.frame = o.frame;
    request.fps = o.fps;
    request.high_quality = high;
    for (const std::string& s : o.sets) {
        size_t eq = s.find('=');
        if (eq == std::string::npos) Fail("--set takes NAME=VALUE, not \"" + s + "\"");
        const hz::ParamInfo& p = ParamNamed(module, s.substr(0, eq));
        hz::SetConstant(&request, p.index, ParseValue(p, s.substr(eq + 1), input));
    }
    for (const std::string& k : o.keys) {
        size_t at = k.find('@');
        size_t eq = k.find('=', at == std::string::npos ? 0 : at);
        long frame = 0;
        char* end = nullptr;
        if (at != std::string::npos && eq != std::string::npos) frame = strtol(k.c_str() + at + 1, &end, 10);
        // The frame must be a whole number, digits present.
        if (at == std::string::npos || eq == std::string::npos || eq == at + 1 || end != k.c_str() + eq)
            Fail("--key takes NAME@FRAME=VALUE, not \"" + k + "\"");
        const hz::ParamInfo& p = ParamNamed(module, k.substr(0, at));
        hz::SetKey(&request, p.index, static_cast<double>(frame), ParseValue(p, k.substr(eq + 1), input));
    }

    bool show_bar = isatty(STDERR_FILENO);
    if (show_bar) {
        // Redrawn only when the percentage changes: some renders report every particle.
        request.on_progress = [shown = -1](int32_t current, int32_t total) mutable {
            if (total > 0) {
                int percent = static_cast<int>(100.0 * current / total);
                if (percent > 100) percent = 100;
                if (percent < 0) percent = 0;
                if (percent != shown) {
                    shown = percent;
                    int filled = percent * 40 / 100;
                    fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(), percent);
                }
            }
            return false;
        };
    }
    signal(SIGINT, OnInterrupt);
    hz::Image output;
    hz::CallReport report = hz::RenderFrame(module, input, request, &output);
    signal(SIGINT, SIG_DFL);
    if (show_bar) fprintf(stderr, "\r%60s\r", "");
    if (report.err != PF_Err_NONE) {
        std::string message = module.effect_name + " failed with error " + std::to_string(report.err);
        if (report.err == PF_Interrupt_CANCEL && g_interrupted) message = module.effect_name + " was cancelled";
        if (!report.return_msg.empty()) message += ": " + report.return_msg;
        Fail(message);
    }
    if (!hz::WriteImage(o.output, output, &error)) Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Renders pictures through Hazmora's effect modules."};
    app.require_subcommand(1);
    // Paths begin with '/' on Linux and may under Windows too: never options.
    app.allow_windows_style_options(false);
    std::string plugins;
    app.add_option("--plugins", plugins, "Folder of effect modules (default: $HAZMORA_PLUGINS, else beside hazmora)");

    CLI::App* list = app.add_subcommand("list", "List every effect found: name, category, module file, version");
    std::string effect;
    CLI::App* params = app.add_subcommand("params", "Show an effect's parameters");
    params->add_option("EFFECT", effect, "Effect name, e.g. pinchex or \"QF Pinchex\"")->required();
    CLI::App* about = app.add_subcommand("about", "Show an effect's About lines");
    about->add_option("EFFECT", effect, "Effect name")->required();

    RenderOptions r;
    CLI::App* render = app.add_subcommand("render", "Render a picture through an effect");
    render->add_option("EFFECT", r.effect, "Effect name")->required();
    render->add_option("INPUT", r.input, "Input picture (PNG, TIFF, OpenEXR, DPX, JPEG...)")->required();
    render->add_option("OUTPUT", r.output, "Output picture; written only when the render succeeds")->required();
    render->add_option("--set", r.sets, "NAME=VALUE: a parameter's value for the whole layer (NAME or its index)");
    render->add_option("--key", r.keys, "NAME@FRAME=VALUE: a keyframe; values between keys are interpolated");
    render->add_option("--frame", r.frame, "Frame to render (default 0)");
    render->add_option("--fps", r.fps, "Frames a second (default 30)")->check(CLI::PositiveNumber);
    render->add_option("--quality", r.quality, "high (default) or low")->check(CLI::IsMember({"high", "low"}));
    render->footer(
        "Values: slider, a number; angle, degrees; checkbox, on/off; colour, #RRGGBB or R,G,B;\n"
        "point, X,Y in layer pixels or X%,Y%; popup, its number or its name.\n"
        "Example: hazmora render redureda in.png out.png --frame 40 --key \"Wind Amount@0=-20\"");

    CLI11_PARSE(app, argc, argv);
    try {
        std::string dir = PluginDir(plugins);
        if (*list) {
            ListEffects(dir);
        } else if (*params || *about) {
            hz::Module module;
            LoadEffect(dir, effect, &module);
            if (*params) ShowParams(module);
            else fputs(hz::AboutText(module).c_str(), stdout);
            hz::UnloadModule(&module);
        } else if (*render) {
            RenderCommand(dir, r);
        }
    } catch (const Failure& f) {
        fprintf(stderr, "hazmora: %s\n", f.message.c_str());
        return 1;
    }
    return 0;
}
