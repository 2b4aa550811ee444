// hazmora: lists, describes and renders with Hazmora's effect modules.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "host.h"
#include "shot.h"

namespace {

struct Failure {
    std::string message;
    int code;
};

[[noreturn]] void Fail(const std::string& message, int code = hz::kExitModule) { throw Failure{message, code}; }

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

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 internal error; 2 usage (option, value, parameter); 3 input unreadable (missing,\n"
    "undecodable, a gap in a sequence); 4 effect module missing or render failed; 5 output unwritable or the\n"
    "input itself; 6 a frame ran past --timeout; 7 a worker process died; 130 cancelled (Ctrl-C, SIGTERM).";

// Options of `render` (and of `encode`, which has no effect); the render
// room does the work.
void AddRenderOptions(CLI::App* render, hz::render::ShotOptions* r, bool effect) {
    if (effect) render->add_option("EFFECT", r->effect, "Effect name")->required();
    render->add_option("INPUT", r->input,
                       "Input: a picture (PNG, TIFF, OpenEXR, DPX, JPEG...), a frame pattern (plate.####.exr,\n"
                       "plate.%04d.exr, plate.@.exr) or a video file")
        ->required();
    render->add_option("OUTPUT", r->output,
                       "Output: a picture, a frame pattern or a video file; every file is complete under its name\n"
                       "or absent")
        ->required();
    if (effect) {
        render->add_option("--set", r->sets, "NAME=VALUE: a parameter's value for the whole layer (NAME or its index)");
        render->add_option("--key", r->keys,
                           "NAME@FRAME=VALUE: a keyframe at a layer frame; values between keys are interpolated");
    }
    render->add_option("--frame", r->frame, "One frame to render (default: 0 for a still)")
        ->each([r](const std::string&) { r->frame_given = true; });
    render->add_option("--frames", r->frames,
                       "Frames to render: 1001-1100, 1-100x5 (every 5th), 10,20,30-40 (default: every frame of\n"
                       "the input)");
    render->add_option("--layer-start", r->layer_start,
                       "The frame number that is the layer's frame 0 (default: the input's first frame)")
        ->each([r](const std::string&) { r->layer_start_given = true; });
    render->add_option("--fps", r->fps, "Frames a second (default 30)")->check(CLI::PositiveNumber);
    if (effect)
        render->add_option("--quality", r->quality, "high (default) or low")->check(CLI::IsMember({"high", "low"}));
    render->add_option("-j,--jobs", r->jobs, "Worker processes (default: the machine's cores for more than one frame)")
        ->check(CLI::Range(1, 1024));
    render->add_option("--timeout", r->timeout, "Seconds a frame may take before the run fails (exit 6)")
        ->check(CLI::PositiveNumber);
    render->add_flag("--skip-existing", r->skip_existing, "Leave frames already on disk alone");
    render->add_flag("--overwrite-input", r->overwrite_input, "Allow OUTPUT to replace INPUT");
    render->add_option("--progress", r->progress,
                       "bar (default on a terminal), json (one line a frame on stderr) or none")
        ->check(CLI::IsMember({"bar", "json", "none"}));
    render->add_option("--codec", r->codec, "Video output codec: h264, prores, prores4444, ffv1 (default by extension)");
    render->add_option("--crf", r->crf, "Video output quality, the codec's CRF")->check(CLI::Range(0, 63));
    if (!effect) {
        render->footer(kExitCodes);
        return;
    }
    render->footer(
        "Values: slider, a number; angle, degrees; checkbox, on/off; colour, #RRGGBB or R,G,B;\n"
        "point, X,Y in layer pixels or X%,Y%; popup, its number or its name.\n"
        "Example: hazmora render redureda in.png out.png --frame 40 --key \"Wind Amount@0=-20\"\n"
        "         hazmora render redureda plate.####.exr snow.####.exr --frames 1001-1100 -j 8\n" +
        std::string(kExitCodes));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Renders pictures through Hazmora's effect modules."};
    app.require_subcommand(1);
    // Paths begin with '/' on Linux and may under Windows too: never options.
    app.allow_windows_style_options(false);
    app.footer(kExitCodes);
    std::string plugins;
    app.add_option("--plugins", plugins, "Folder of effect modules (default: $HAZMORA_PLUGINS, else beside hazmora)");

    CLI::App* list = app.add_subcommand("list", "List every effect found: name, category, module file, version");
    std::string effect;
    CLI::App* params = app.add_subcommand("params", "Show an effect's parameters");
    params->add_option("EFFECT", effect, "Effect name, e.g. pinchex or \"QF Pinchex\"")->required();
    CLI::App* about = app.add_subcommand("about", "Show an effect's About lines");
    about->add_option("EFFECT", effect, "Effect name")->required();

    hz::render::ShotOptions r;
    CLI::App* render = app.add_subcommand("render", "Render a picture, a sequence or a video through an effect");
    AddRenderOptions(render, &r, true);
    CLI::App* encode = app.add_subcommand("encode", "Copy frames from INPUT to OUTPUT: a sequence into a video, and back");
    AddRenderOptions(encode, &r, false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        for (char& c : message)
            if (c == '\n') c = ' ';
        fprintf(stderr, "hazmora: %s (hazmora --help)\n", message.c_str());
        return hz::kExitUsage;
    }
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
        } else if (*render || *encode) {
            r.plugins_dir = dir;
            r.command_line.assign(argv + 1, argv + argc);
            hz::render::Outcome outcome = hz::render::RenderShot(r);
            if (outcome.code != 0 && !outcome.message.empty())
                fprintf(stderr, "hazmora: %s\n", outcome.message.c_str());
            return outcome.code;
        }
    } catch (const Failure& f) {
        fprintf(stderr, "hazmora: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::exception& e) {
        fprintf(stderr, "hazmora: internal error: %s\n", e.what());
        return hz::kExitInternal;
    }
    return 0;
}
