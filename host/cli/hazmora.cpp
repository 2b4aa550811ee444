// hazmora: lists, describes and renders with Hazmora's effect modules.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "completion.h"
#include "exit_codes.h"
#include "host.h"
#include "listings.h"
#include "names.h"
#include "picture_io.h"
#include "preset.h"
#include "preset_file.h"
#include "shot.h"
#include "times.h"
#if HAZMORA_PREVIEW
#include "server.h"
#include "sheet.h"
#include "worker.h"
#endif

namespace {

// Carries a message and exit code from deep inside a command up to RunGuarded, which prints the
// one and returns the other. It is no std::exception, so it has a catch of its own there.
struct Failure {
    std::string message;
    int code;
};

// Throwing rather than exiting lets destructors run on the way up, which is how a Scratch file is
// removed after a failure. A hz::Module is unloaded by hand, so unload it before calling this.
[[noreturn]] void Fail(const std::string& message, int code = hz::kExitModule) { throw Failure{message, code}; }

// A path ending in "/." resolves for a folder and fails for a plain file, so one access call tests
// both that the path exists and what it is.
bool IsDirectory(const std::string& path) { return access((path + "/.").c_str(), F_OK) == 0; }

// --plugins, else HAZMORA_PLUGINS, else beside the program: the build tree's
// build/plugins or an installed prefix's lib/hazmora/plugins.
std::string PluginDir(const std::string& option) {
    // A folder named by the user is returned without a look at it. If it is wrong, the later
    // lookup fails on that folder instead of quietly using another.
    if (!option.empty()) return option;
    // A variable that is set but empty counts as unset.
    if (const char* env = getenv("HAZMORA_PLUGINS"); env && *env) return env;
    std::string here = hz::ExecutableDir();
    // A folder counts here when it holds at least one module, so an empty build/plugins does not
    // hide the installed ones.
    for (const std::string& candidate : {here + "/../plugins", here + "/../lib/hazmora/plugins", here})
        if (IsDirectory(candidate) && !hz::ListModules(candidate).empty()) return candidate;
    // With no modules anywhere the build tree's folder is returned all the same, so that RunList
    // and LoadEffect have a folder to name in their errors.
    return here + "/../plugins";
}

// Finds the effect by name and loads it into *module, or throws a Failure with the module exit
// code. After a normal return the caller has to call UnloadModule.
void LoadEffect(const std::string& dir, const std::string& effect, hz::Module* module) {
    std::vector<hz::ModuleListing> found = hz::ListModules(dir);
    std::string error;
    const hz::ModuleListing* listing = hz::FindEffect(found, effect, dir, &error);
    if (!listing) Fail(error);
    error = hz::LoadModule(listing->path, module);
    if (!error.empty()) Fail(error);
}

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 internal error; 2 usage (option, value, parameter); 3 input unreadable (missing,\n"
    "undecodable, a gap in a sequence); 4 effect module missing or render failed; 5 output unwritable or the\n"
    "input itself; 6 a frame ran past --timeout; 7 a worker process died; 130 cancelled (Ctrl-C, SIGTERM).";

// A positive, finite decimal number. CLI11's own check takes "nan" and
// prints the largest double in full when it refuses.
CLI::Validator Positive() {
    return CLI::Validator(
        [](std::string& text) {
            // A CLI11 validator returns an empty string to accept and a message to refuse. Text
            // that is not a decimal number becomes 0 and is refused along with a real 0; a number
            // too large for a double becomes infinity, which isfinite turns away.
            double v = hz::DecimalNumber(text) ? std::strtod(text.c_str(), nullptr) : 0;
            return v > 0 && std::isfinite(v) ? std::string() : "takes a positive number, not \"" + text + "\"";
        },
        "POSITIVE");
}

// CLI11 takes a flag's description as a const string (a literal is ambiguous in C++20).
const std::string kThenHelp =
    "EFFECT [--set ...] [--key ...]: render the output through another effect, in memory;\n"
    "may be given again";

// The files of `render` and `encode`.
void AddShotFiles(CLI::App* command, hz::render::ShotOptions* r, bool effect) {
    // CLI11 fills positional arguments in the order they are added, so EFFECT must come before
    // INPUT and OUTPUT. `encode` has no effect and starts at INPUT.
    if (effect) command->add_option("EFFECT", r->effect, "Effect name")->required();
    command
        ->add_option("INPUT", r->input,
                     "Input: a picture (PNG, TIFF, OpenEXR, DPX, JPEG...), a frame pattern (plate.####.exr,\n"
                     "plate.%04d.exr, plate.@.exr) or a video file")
        ->required();
    command
        ->add_option("OUTPUT", r->output,
                     "Output: a picture, a frame pattern or a video file; every file is complete under its name\n"
                     "or absent")
        ->required();
}

// The effect's values and what is done to the pictures around it.
void AddEffectOptions(CLI::App* render, hz::render::ShotOptions* r) {
    render->add_option("--set", r->sets, "NAME=VALUE: a parameter's value for the whole layer (NAME or its index)");
    render->add_option("--key", r->keys,
                       "NAME@FRAME=VALUE[:ease|:hold]: a keyframe at a layer frame, or at seconds (NAME@2.5s=VALUE,\n"
                       "at --fps); towards the next key the value moves linearly, eased in and out, or holds");
    // This flag is here for the help and the completion scripts. SplitChain cuts the line at the
    // first --then before CLI11 parses it, and ParseStage reads what follows.
    render->add_flag("--then", kThenHelp)->configurable(false);
    render->add_option("--pad", r->pad,
                       "N or N:transparent: render with an N-pixel margin (the edge pixels repeated, or transparent)\n"
                       "and crop it off, so warps and stamps reach past the picture's edge");
    render->add_option("--colorspace", r->read.colorspace,
                       "The input's colour space (default: the file's own; linear for floating point, else sRGB)");
    render->add_option("--out-colorspace", r->write.colorspace, "The output's colour space (default: the input's)");
    // The depth stays text here; IsMember also writes the three choices into the option's type
    // name, from where the completion scripts take them.
    render
        ->add_option("--work-depth", r->read.work_depth,
                     "The depth the effects work at: 8, 16 or float (default: the input's: 8-bit files and\n"
                     "videos at 8, 10 to 16-bit ones at 16, half and float files in float)")
        ->check(CLI::IsMember({"8", "16", "float"}));
    render
        ->add_option("-d,--depth", r->write.depth,
                     "Output samples: uint8, uint16, half or float (default: the input's)")
        ->check(CLI::IsMember({"uint8", "uint16", "half", "float"}));
    render->add_option("--channels", r->write.channels, "Output channels: rgb or rgba (default: the input's)")
        ->check(CLI::IsMember({"rgb", "rgba"}));
    render->add_option("--flatten", r->flatten, "COLOUR: lay the picture over a colour and write no alpha");
    // The word becomes the extension of a Scratch file, so a dot or slash in it would change the
    // path. One option serves both ends: CLI11 stores it in read.format, and each() copies it to
    // write.format.
    render->add_option("--format", r->read.format, "Picture format of INPUT or OUTPUT given as - (stdin, stdout)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // isalnum is undefined for negative values other than EOF, and a char beyond ASCII
                // may be negative, hence the cast.
                bool word = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) != 0;
                });
                return word ? std::string() : "a format is a word such as png, exr or tif, not \"" + text + "\"";
            },
            ""))
        ->each([r](const std::string& f) { r->write.format = f; });
}

// Times are checked as text: decimal, whole and within what the host's times hold.
void AddTimeOptions(CLI::App* command, hz::render::ShotOptions* r) {
    // The check and the storing are separate steps: the validator parses the text just to get an
    // error message and drops the number, and CLI11's own conversion then fills the field.
    CLI::Validator frame_number(
        [](std::string& text) {
            int frame;
            std::string error;
            return hz::ParseFrameNumber(text, &frame, &error) ? std::string() : error;
        },
        "");
    CLI::Validator frame_rate(
        [](std::string& text) {
            double fps;
            std::string error;
            return hz::ParseFrameRate(text, &fps, &error) ? std::string() : error;
        },
        "");
    // 0 is a valid frame number, so frame_given is what tells "--frame 0" from no --frame at all.
    // layer_start_given does the same for --layer-start.
    command->add_option("--frame", r->frame, "One frame to render (default: 0 for a still)")
        ->check(frame_number)
        ->each([r](const std::string&) { r->frame_given = true; });
    command->add_option("--frames", r->frames,
                        "Frames to render: 1001-1100, 1-100x5 (every 5th), 10,20,30-40 (default: every frame of\n"
                        "the input)");
    command
        ->add_option("--layer-start", r->layer_start,
                     "The frame number that is the layer's frame 0 (default: the input's first frame)")
        ->each([r](const std::string&) { r->layer_start_given = true; });
    command->add_option("--fps", r->fps, "Frames a second (default 30)")->check(frame_rate);
}

void AddLookOptions(CLI::App* render, hz::render::ShotOptions* r) {
    // quality_given records that the user chose, even if the choice is the default. HistoryLine
    // writes --quality on the strength of it.
    render->add_option("--quality", r->quality, "high (default) or low")
        ->check(CLI::IsMember({"high", "low"}))
        ->each([r](const std::string&) { r->quality_given = true; });
    render->add_option("--preset", r->preset, "A preset file (JSON); --set, --key and --quality override it");
}

// How the shot runs and how its outputs are written.
void AddRunOptions(CLI::App* command, hz::render::ShotOptions* r) {
    command->add_option("-j,--jobs", r->jobs, "Worker processes (default: the machine's cores for more than one frame)")
        ->check(CLI::Range(1, 1024));
    command
        ->add_option("--frames-per-worker", r->frames_per_worker,
                     "Frames each worker renders at once through its one loaded effect (default 1; for a\n"
                     "video input without -j, one worker renders a frame on every core). With -j, the frames\n"
                     "in flight are jobs times this. Fewer workers with more frames each use less memory\n"
                     "for large pictures, and decode a video input once")
        ->check(CLI::Range(1, 256));
    // Positive refuses "nan", infinity and 0, so a limit given here is a real span of time.
    command->add_option("--timeout", r->timeout, "Seconds a frame may take before the run fails (exit 6)")
        ->check(Positive());
    command->add_flag("--skip-existing", r->skip_existing, "Leave frames already on disk alone");
    command->add_flag("--mkdir", r->make_folders, "Make OUTPUT's folder (and its parents) when it is missing");
    command->add_flag("--overwrite-input", r->overwrite_input, "Allow OUTPUT to replace INPUT");
    command->add_flag("--dry-run", r->dry_run,
                      "Check the shot (options, input, output folder, effects and values at the first frame)\n"
                      "and print the frames it would render as a frame list, one item a line; render nothing");
    command
        ->add_option("--progress", r->progress,
                     "bar (default on a terminal), json (one line a frame on stderr) or none")
        ->check(CLI::IsMember({"bar", "json", "none"}));
    command->add_option("--codec", r->codec,
                        "Video output codec: h264, prores, prores4444, ffv1 (default by extension)");
    command->add_option("--crf", r->crf, "Video output quality, the H.264 codec's CRF")->check(CLI::Range(0, 51));
    command
        ->add_option("--png-compression", r->write.png_compression,
                     "PNG output's zlib level: 0 (none, fastest) to 9 (smallest); default 6, as small as ffmpeg's")
        ->check(CLI::Range(0, 9));
}

// Options of `render` (and of `encode`, which has no effect); the render
// room does the work.
void AddRenderOptions(CLI::App* command, hz::render::ShotOptions* r, bool effect) {
    // The groups are added in the order the help shows them. `encode` leaves out the effect and
    // look options, so CLI11 refuses --set or --quality there.
    AddShotFiles(command, r, effect);
    if (effect) AddEffectOptions(command, r);
    AddTimeOptions(command, r);
    if (effect) AddLookOptions(command, r);
    AddRunOptions(command, r);
    if (!effect) {
        command->footer(kExitCodes);
        return;
    }
    command->footer(
        "Values: slider, a number; angle, degrees; checkbox, on/off; colour, #RRGGBB or R,G,B;\n"
        "point, X,Y in layer pixels or X%,Y%; popup, its number or its name.\n"
        "Example: hazmora render redureda in.png out.png --frame 40 --key \"Wind Amount@0=-20\"\n"
        "         hazmora render redureda plate.####.exr snow.####.exr --frames 1001-1100 -j 8\n" +
        std::string(kExitCodes));
}

// A file in $TMPDIR standing for stdin or stdout, removed at the end.
struct Scratch {
    // The path is empty until Make is called, and the destructor takes that to mean there is no
    // file to remove.
    std::string path;
    std::string Make(const std::string& extension) {
        // An empty TMPDIR is treated like a missing one, and /tmp is used.
        const char* dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/.hazmora-pipe." + std::to_string(getpid()) + "." +
               std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF) + ".partial." + extension;
        // The extension stands last, as in ".partial.png", so the name alone tells the format.
        // RunShot depends on that when it clears the --format fields.
        return path;
    }
    // Runs at the end of RunShot and also while a Failure unwinds it. The result of remove is
    // ignored, since the render may have failed before the file was made.
    ~Scratch() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Copies stdin into `path` (in) or `path` to stdout (out).
bool CopyStream(FILE* stream, const std::string& path, bool in) {
    // Binary mode on both sides, since the bytes are a picture's.
    FILE* file = fopen(path.c_str(), in ? "wb" : "rb");
    if (!file) return false;
    char buffer[1 << 16];
    size_t n;
    bool ok = true;
    // Swapping the two ends here lets one loop serve both directions.
    FILE* from = in ? stream : file;
    FILE* to = in ? file : stream;
    while (ok && (n = fread(buffer, 1, sizeof buffer, from)) > 0) ok = fwrite(buffer, 1, n, to) == n;
    // fread returns 0 both at the end and on an error, and ferror tells the two apart.
    ok = ok && !ferror(from);
    // The last buffered bytes are written when the file is closed, so a full disk may show up here
    // first. The file is closed even if the copy has already failed.
    if (fclose(file) != 0) ok = false;
    // Output to stdout is buffered as well, so the copy counts as done when the flush succeeds.
    // When copying in, nothing is waiting on stdout and the flush changes nothing.
    return ok && fflush(stdout) == 0;
}

// CLI11's messages can run over several lines, and an error here is meant to fit on one.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line;
}

// "; did you mean ...?" for a mistyped sub-command or option, else "".
std::string ParseSuggestion(CLI::App& app, int argc, char** argv) {
    // Walks the words as typed, before or after a failed parse, and keeps track of the command so
    // that an option is compared with the right set of names. The first word with a close match
    // decides the answer.
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) commands.push_back(sub->get_name());
    auto options_of = [](const CLI::App* a) {
        std::vector<std::string> names;
        // Short names are left out: one letter is too little to guess from.
        for (const CLI::Option* o : a->get_options())
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        return names;
    };
    const CLI::App* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A bare "--" is no option name, hence the size test.
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            // "--frame=4" is looked up as "--frame"; without an "=" substr takes the whole word.
            std::string name = a.substr(0, a.find('='));
            const CLI::App* scope = command ? command : &app;
            std::vector<std::string> known = options_of(scope);
            // Inside a command the program's own options count as known too, so "--plugins" is not
            // mistaken for a slip there.
            if (command) {
                std::vector<std::string> outer = options_of(&app);
                known.insert(known.end(), outer.begin(), outer.end());
            }
            if (std::find(known.begin(), known.end(), name) == known.end()) {
                std::string guess = hz::ClosestName(name, known);
                // An unknown option with nothing close to it does not end the search; a later word
                // may be the one to correct.
                if (!guess.empty()) return "; did you mean " + guess + "?";
            }
            // The folder is a word of its own in "--plugins DIR" and must be stepped over, else it
            // would be taken for a mistyped command. In "--plugins=DIR" there is no such word.
            if (name == "--plugins" && a.find('=') == std::string::npos) ++i;
            continue;
        }
        // Once the command is known, plain words are its arguments and are not compared with
        // command names.
        if (a[0] == '-' || command) continue;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) {
            command = app.get_subcommand(a);
            continue;
        }
        // This is the first plain word and it is no command, so it settles the result even when
        // nothing is close.
        std::string guess = hz::ClosestName(a, commands);
        return guess.empty() ? "" : "; did you mean " + guess + "?";
    }
    return "";
}

// Everything the command line can be told, and the commands that were given.
struct CommandLine {
    // CLI11 holds references to these fields and writes them while parsing, so the object must
    // stay at its address from DefineCommands until Parse is done.
    std::string plugins;
    // An App* here points to a command the CLI::App owns. Dereferenced and tested, as in *c->list,
    // it is true when that command was given.
    CLI::App* list = nullptr;
    CLI::App* params = nullptr;
    CLI::App* about = nullptr;
    CLI::App* render = nullptr;
    CLI::App* encode = nullptr;
    CLI::App* completion = nullptr;  // the build's: shell completion and the man page's commands
    std::string shell;
    // Both `list` and `params` write json, which works because exactly one command is accepted in
    // a run.
    bool json = false, names_only = false;
    // effect belongs to `params` and `about`; `render` has its own in shot.effect.
    std::string effect, preset_out;
    hz::render::ShotOptions shot;
#if HAZMORA_PREVIEW
    CLI::App* preview = nullptr;
    CLI::App* sheet = nullptr;
    CLI::App* worker = nullptr;
    hz::preview::PreviewOptions look;
    hz::preview::SheetOptions sheet_options;
    // These two are kept as typed, and RunPreviewOrSheet turns them into a list of names and a yes
    // or no.
    std::string sheet_effects, sheet_quality = "high";
#endif
};

void DefineMain(CLI::App* app, CommandLine* c) {
    // Exactly one command has to be given; CLI11 reports none or two as a parse error.
    app->require_subcommand(1);
    // Paths begin with '/' on Linux and may under Windows too: never options.
    app->allow_windows_style_options(false);
    app->footer(kExitCodes);
    app->add_option("--plugins", c->plugins,
                    "Folder of effect modules (default: $HAZMORA_PLUGINS, else beside hazmora)");
    app->set_version_flag("--version", std::string("hazmora ") + HAZMORA_VERSION + " (build " + HAZMORA_BUILD + ")",
                          "Print the version and the build");
}

void DefineListings(CLI::App* app, CommandLine* c) {
    c->list = app->add_subcommand("list", "List every effect found: name, group, module file, version, what it does");
    c->list->add_flag("--json", c->json, "Print the list as JSON");
    // If --json is given as well, RunList prints the JSON and this flag has no effect.
    c->list->add_flag("--names", c->names_only, "Print only the short names (for shell completion)");
    c->params = app->add_subcommand("params", "Show an effect's parameters");
    c->params
        ->add_option("EFFECT", c->effect, "Effect name, e.g. pinchex, \"QF Pinchex\" or its module file QF_Pinchex.AEX")
        ->required();
    c->params->add_flag("--json", c->json, "Print the parameters as JSON");
    c->params->add_option("--preset-out", c->preset_out, "Write the effect's defaults as a preset file to start from");
    c->about = app->add_subcommand("about", "Show an effect's About lines");
    c->about->add_option("EFFECT", c->effect, "Effect name")->required();
}

void DefineShots(CLI::App* app, CommandLine* c) {
    c->render = app->add_subcommand("render", "Render a picture, a sequence or a video through an effect");
    // Both commands fill the same shot. What makes it an `encode` later is the empty effect name,
    // so `render` must not get through with one; CheckShot looks after that.
    AddRenderOptions(c->render, &c->shot, true);
    c->encode = app->add_subcommand("encode", "Copy frames from INPUT to OUTPUT: a sequence into a video, and back");
    AddRenderOptions(c->encode, &c->shot, false);
}

#if HAZMORA_PREVIEW
void DefinePreview(CLI::App* app, CommandLine* c) {
    // A reference into c, so parsing writes straight into the options that RunPreview is given.
    hz::preview::PreviewOptions& look = c->look;
    c->preview = app->add_subcommand("preview", "Tune an effect on a picture in the browser (a local web page)");
    c->preview->add_option("INPUT", look.input, "The picture to look at")->required();
    c->preview->add_option("--port", look.port, "Port to listen on (default 8070; 0 picks a free one)");
    c->preview->add_option("--host", look.host, "Address to listen on (default 127.0.0.1: this machine only)");
    c->preview->add_flag("--open", look.open, "Open the page in the desktop's browser");
    // Range is a template that needs one type for both limits, so each is spelled as a 64-bit
    // number.
    c->preview->add_option("--frames", look.frames, "A still's frames on the frame slider (default 301: 0 to 300)")
        ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}));
    c->preview
        ->add_option("--timeout", look.timeout_seconds,
                     "Seconds a render may run before its worker is ended (default 30)")
        ->check(Positive());
}

void DefineSheet(CLI::App* app, CommandLine* c) {
    hz::preview::SheetOptions& o = c->sheet_options;
    CLI::App* sheet =
        app->add_subcommand("sheet", "A contact sheet: effects at their defaults, or one effect across values");
    c->sheet = sheet;
    sheet->add_option("INPUT", o.input, "Input picture")->required();
    sheet->add_option("OUTPUT", o.output, "The sheet's picture")->required();
    // The list is taken as one text and split after parsing by SplitEffects.
    sheet->add_option("--effects", c->sheet_effects, "Effects a,b,c (default: every effect found)");
    sheet->add_option("--vary", o.vary, "NAME=V1,V2,...: one effect across values (V1;V2 when values have commas)");
    sheet->add_option("--frame", o.frame, "Frame to render (default 0)");
    sheet->add_option("--fps", o.fps, "Frames a second (default 30)")->check(Positive());
    sheet->add_option("--quality", c->sheet_quality, "high (default) or low")->check(CLI::IsMember({"high", "low"}));
    sheet->add_option("--tile-width", o.tile_width,
                      "Width of a tile in pixels (default 160); each renders the whole input downsampled");
    sheet->add_option("--background", o.background, "Behind transparency: checkerboard (default) or a colour");
    sheet->add_option("--columns", o.columns, "Tiles a row (default up to 5)")->check(Positive());
    sheet->add_option("--jobs", o.jobs, "Worker processes (default one per core)")->check(Positive());
    // The preview's and the sheet's renderer.
    c->worker = app->add_subcommand("worker", "")->group("");
}
#endif

// Has to run before Parse, and before PrintCompletion too, which reads the commands and options
// back out of the app.
void DefineCommands(CLI::App* app, CommandLine* c) {
    DefineMain(app, c);
    DefineListings(app, c);
    DefineShots(app, c);
#if HAZMORA_PREVIEW
    DefinePreview(app, c);
    DefineSheet(app, c);
#endif
    // The empty group keeps this command out of the help, and Shapes skips it by the same mark, so
    // the scripts do not offer it.
    c->completion = app->add_subcommand("completion", "")->group("");
    c->completion->add_option("SHELL", c->shell)->required()->check(CLI::IsMember({"bash", "zsh", "commands"}));
}

// What the build installs beside the program, written from the definitions above.
int PrintCompletion(CLI::App& app, const std::string& shell) {
    // CLI11 has already limited the word to bash, zsh or commands, so the last branch is
    // "commands". No effect module is looked up on this path, so it works before one has been
    // built.
    if (shell == "bash") fputs(hz::cli::BashCompletion(app).c_str(), stdout);
    else if (shell == "zsh") fputs(hz::cli::ZshCompletion(app).c_str(), stdout);
    else fputs(hz::cli::CommandNames(app).c_str(), stdout);
    return hz::kExitDone;
}

// A chain: "render A in out [values] --then B [values] --then C ...". The
// words before the first --then are the command line proper; each part
// after a --then names an effect and its values only.
struct Words {
    // first_part holds argv's own pointers, because app->parse wants an argc and argv pair;
    // then_parts holds copies.
    std::vector<char*> first_part;
    std::vector<std::vector<std::string>> then_parts;
};

// "hazmora render A in out --then B --set x=1 --then C" leaves the five words up to "out" in
// first_part and gives two parts, {B, --set, x=1} and {C}. A --then with nothing behind it gives
// an empty part, which ParseStage refuses for want of an EFFECT.
Words SplitChain(int argc, char** argv) {
    Words words;
    words.first_part.assign(argv, argv + argc);
    std::vector<char*>& first = words.first_part;
    for (size_t i = 1; i < first.size(); ++i) {
        if (std::string(first[i]) != "--then") continue;
        // Starts at the --then itself, so a part has been opened before the first word is added to
        // back().
        for (size_t j = i; j < first.size(); ++j) {
            if (std::string(first[j]) == "--then") words.then_parts.emplace_back();
            else words.then_parts.back().push_back(first[j]);
        }
        // The tail is cut off after it has been copied, and i is the number of words to keep.
        first.resize(i);
        break;
    }
    return words;
}

// One part after a --then: its effect and values, as a stage of the chain.
hz::render::ShotOptions::Stage ParseStage(const std::vector<std::string>& part) {
    // A small CLI::App of its own limits a part to an effect, --set and --key; another option,
    // such as --frames, is an error here.
    hz::render::ShotOptions::Stage stage;
    CLI::App then{"One effect of a chain", "--then"};
    then.add_option("EFFECT", stage.effect, "Effect name")->required();
    then.add_option("--set", stage.sets, "NAME=VALUE");
    then.add_option("--key", stage.keys, "NAME@FRAME=VALUE");
    // CLI11's parse of a vector takes the words from the back, so they are handed over in reverse.
    std::vector<std::string> reversed(part.rbegin(), part.rend());
    try {
        then.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // The new error is a CLI::ParseError as well, so Parse catches it and reports it like one
        // from the main line.
        throw CLI::ValidationError("--then", "takes EFFECT [--set ...] [--key ...] (" + FirstLine(e.what()) +
                                                 "; other options go before the first --then)");
    }
    return stage;
}

// The first word that stands where a command should and is none, or "".
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
    // Looks at the words up to the first plain one. In "hazmora --plugins dir rendr" it steps over
    // the option and its folder and returns "rendr"; for a known command it returns an empty
    // string and leaves the rest to CLI11.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--plugins") {
            ++i;
            continue;
        }
        if (a.rfind("-", 0) == 0) {
            if (a.rfind("--plugins=", 0) == 0) continue;
            return "";  // --help, --version and mistyped options are CLI11's
        }
        for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
            if (command->check_name(a)) return "";
        return a;
    }
    return "";
}

// Parses the whole command line; -1 when it holds, else the exit code (the
// help and the version printed, or the usage error said).
int Parse(CLI::App* app, CommandLine* c, int argc, char** argv) {
    // This comes before CLI11's own parse so that a wrong command gets a message naming the word.
    if (std::string unknown = UnknownCommand(*app, argc, argv); !unknown.empty()) {
        fprintf(stderr, "hazmora: no subcommand \"%s\"%s (hazmora --help lists them)\n", unknown.c_str(),
                ParseSuggestion(*app, argc, argv).c_str());
        return hz::kExitUsage;
    }
    Words words = SplitChain(argc, argv);
    try {
        // CLI11 sees the words before the first --then; the parts are parsed after it has accepted
        // those and the command is known.
        app->parse(static_cast<int>(words.first_part.size()), words.first_part.data());
        // Thrown inside the try on purpose, so that the handler below prints it and returns the
        // usage code.
        if (!words.then_parts.empty() && !*c->render) throw CLI::ValidationError("--then", "only render takes --then");
        for (const std::vector<std::string>& part : words.then_parts) c->shot.then.push_back(ParseStage(part));
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions with exit code 0. app->exit prints the
        // text and returns that 0, which main tells from the -1 for going on.
        if (e.get_exit_code() == 0) return app->exit(e);  // --help, --version
        // The suggestion is worked out from the full argv, so words behind a --then are included.
        fprintf(stderr, "hazmora: %s%s\n", FirstLine(e.what()).c_str(), ParseSuggestion(*app, argc, argv).c_str());
        return hz::kExitUsage;
    }
    return -1;
}

#if HAZMORA_PREVIEW
// "a,b,c" as its non-empty names.
std::vector<std::string> SplitEffects(const std::string& text) {
    std::vector<std::string> effects;
    // In "a,,b" the second comma sits at start, so nothing is added for it and the result is a and
    // b. An empty text skips the loop and gives an empty list.
    for (size_t start = 0; !text.empty() && start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) effects.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return effects;
}

int RunPreviewOrSheet(CommandLine* c) {
    // Parsing has filled both option structs, whichever command was given, so the shared values
    // are set in both and the command picks the one to use.
    c->look.plugins = c->sheet_options.plugins = PluginDir(c->plugins);
    c->sheet_options.effects = SplitEffects(c->sheet_effects);
    c->sheet_options.high_quality = c->sheet_quality == "high";
    return *c->preview ? hz::preview::RunPreview(c->look) : hz::preview::RunSheet(c->sheet_options);
}
#endif

void RunList(const CommandLine& c, const std::string& dir) {
    std::vector<hz::ModuleListing> found = hz::ListModules(dir);
    // An empty folder is an error with the module exit code rather than an empty list, so a script
    // notices a wrong --plugins.
    if (found.empty()) Fail("no effect modules in " + dir);
    if (c.json) fputs(hz::cli::ListingJson(found).c_str(), stdout);
    else hz::cli::PrintEffects(found, c.names_only);
}

// `params` (with its preset of the defaults) and `about`.
void RunDescribe(const CommandLine& c, const std::string& dir) {
    // The module stays loaded while its text is made and is unloaded on both ways out.
    hz::Module module;
    LoadEffect(dir, c.effect, &module);
    std::string error;
    // The preset is written before anything is printed, so a failed write leaves stdout empty.
    // With --preset-out the parameters are still listed.
    if (*c.params && !c.preset_out.empty() &&
        !hz::WriteTextFile(c.preset_out, hz::PresetJson(module, hz::DefaultPreset(module)), &error)) {
        // Fail throws past the UnloadModule at the end, so this path has to unload the module
        // itself.
        hz::UnloadModule(&module);
        Fail(error, hz::kExitOutput);
    }
    if (*c.params && c.json) fputs(hz::cli::ParamsJson(module).c_str(), stdout);
    else if (*c.params) hz::cli::PrintParams(module);
    else fputs(hz::AboutText(module).c_str(), stdout);
    hz::UnloadModule(&module);
}

// A picture through a pipe: stdin is copied to a file first and the output
// written to one, then copied to stdout; the workers see the files.
void ReplaceDashes(hz::render::ShotOptions* r, Scratch* in_copy, Scratch* out_copy) {
    // A stream has no file name to tell its format, so the option is needed for either dash.
    if (r->read.format.empty())
        Fail("a picture through stdin or stdout needs its format (--format png, exr, tif...)", hz::kExitUsage);
    if (r->input == "-") {
        // Make sets in_copy->path and returns it, so r->input and the file to be removed later are
        // the same path.
        r->input = in_copy->Make(r->read.format);
        if (!CopyStream(stdin, in_copy->path, true)) Fail("cannot read stdin", hz::kExitInput);
        std::string error;
        // The bytes are checked once stdin has been read to its end, so a bad input fails here,
        // before a render starts.
        if (!hz::HoldsOnePicture(in_copy->path, "stdin", &error)) Fail(error, hz::kExitInput);
    }
    // This just picks the name. RenderShot writes the file, and RunShot then copies it to stdout.
    if (r->output == "-") r->output = out_copy->Make(r->read.format);
}

// An empty effect name is no effect, not `encode`: a script's unset
// variable must not ship untouched frames.
void CheckShot(const CommandLine& c, const std::string& dir) {
    const hz::render::ShotOptions& r = c.shot;
    std::string error;
    // `encode` leaves the effect empty by design, hence the test for `render`. FindEffect is
    // called for the error text it gives.
    if (*c.render && r.effect.empty() && !hz::FindEffect(hz::ListModules(dir), r.effect, dir, &error)) Fail(error);
    // --format names only a pipe's format; a named file's is in its name.
    if (!r.read.format.empty() && r.input != "-" && r.output != "-")
        Fail("--format names the format of - (stdin or stdout); files are known by their names", hz::kExitUsage);
}

// A word as a shell would take it back: anything but plain characters in
// single quotes.
std::string ShellWord(const std::string& word) {
    bool plain = !word.empty() && word.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789_-+=.,/:@%#") == std::string::npos;
    if (plain) return word;
    // Inside single quotes a shell takes characters as they are, apart from the quote itself,
    // which has to be closed, escaped and reopened: "it's" becomes 'it'\''s'. An empty word
    // becomes a pair of quotes, so it is not lost.
    std::string quoted = "'";
    for (char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// The line a shot adds to its outputs' ImageHistory: the program and what
// it did to the picture, the effects with their values. Paths and how the
// shot is cut (frames, workers, layer start) are left out, so the same
// picture made by a farm's pieces or another folder is the same bytes.
std::string HistoryLine(const hz::render::ShotOptions& r) {
    std::string line = std::string("hazmora ") + HAZMORA_VERSION + (r.effect.empty() ? " encode" : " render");
    // Shared by the first effect and the --then stages, so both are written alike; it appends to
    // line through the capture.
    auto stage = [&](const std::string& effect, const std::vector<std::string>& sets,
                     const std::vector<std::string>& keys) {
        line += " " + ShellWord(effect);
        for (const std::string& s : sets) line += " --set " + ShellWord(s);
        for (const std::string& k : keys) line += " --key " + ShellWord(k);
    };
    if (!r.effect.empty()) stage(r.effect, r.sets, r.keys);
    if (!r.preset.empty()) line += " --preset " + ShellWord(r.preset);
    if (r.quality_given) line += " --quality " + ShellWord(r.quality);
    if (!r.pad.empty()) line += " --pad " + ShellWord(r.pad);
    // 30 is the default and is left out, so giving "--fps 30" does not change the line.
    if (r.fps != 30) {
        char fps[32];
        // 17 significant digits give back the same double when read again, and %g drops trailing
        // zeros, so 25 is written as "25". The longest such number has 24 characters and fits the
        // buffer.
        snprintf(fps, sizeof fps, "%.17g", r.fps);
        line += std::string(" --fps ") + fps;
    }
    if (!r.flatten.empty()) line += " --flatten " + ShellWord(r.flatten);
    // The stages are listed in the order they are applied, since another order would make another
    // picture.
    for (const hz::render::ShotOptions::Stage& then : r.then) {
        line += " --then";
        stage(then.effect, then.sets, then.keys);
    }
    return line;
}

int RunShot(CommandLine* c, const std::string& dir) {
    // CheckShot compares the paths with "-", so it must run before ReplaceDashes puts file names
    // in their place.
    CheckShot(*c, dir);
    hz::render::ShotOptions& r = c->shot;
    r.plugins_dir = dir;
    // The outputs say which program made them, and how.
    r.write.software = std::string("hazmora ") + HAZMORA_VERSION;
    // Taken from the options as the user gave them, before RenderShot receives the shot.
    r.write.history = HistoryLine(r);
    // Both live to the end of this function, so the files are there for the render and for the
    // copy to stdout, and are removed on return or when Fail throws.
    Scratch in_copy, out_copy;
    if (r.input == "-" || r.output == "-") ReplaceDashes(&r, &in_copy, &out_copy);
    // The files of a pipe carry their format in their names; named files too.
    r.read.format.clear();
    r.write.format.clear();
    hz::render::Outcome outcome = hz::render::RenderShot(r);
    // stdout is written after a successful render and not before, so a failed one sends no part of
    // a picture down the pipe.
    if (outcome.code == 0 && !out_copy.path.empty() && !CopyStream(stdout, out_copy.path, false))
        Fail("cannot write stdout", hz::kExitOutput);
    // An outcome can carry a code without a message, and then the code is returned with nothing
    // printed.
    if (outcome.code != 0 && !outcome.message.empty()) fprintf(stderr, "hazmora: %s\n", outcome.message.c_str());
    return outcome.code;
}

// The folder is worked out once here and handed on, so a command does all its lookups in the same
// place.
int RunCommand(CommandLine* c) {
    std::string dir = PluginDir(c->plugins);
    // `list` and the describing commands report trouble by throwing, so reaching the end means
    // success. A shot has its own exit code and returns it directly.
    if (*c->list) RunList(*c, dir);
    else if (*c->params || *c->about) RunDescribe(*c, dir);
    else if (*c->render || *c->encode) return RunShot(c, dir);
    return hz::kExitDone;
}

// The command's exit code; no exception leaves it.
int RunGuarded(CommandLine* c) {
    // std::bad_alloc is a std::exception, so its handler has to stand first to keep its own
    // message. A Failure keeps the code it was thrown with; the other cases give the internal
    // error code.
    try {
        return RunCommand(c);
    } catch (const Failure& f) {
        fprintf(stderr, "hazmora: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "hazmora: out of memory\n");
        return hz::kExitInternal;
    } catch (const std::exception& e) {
        fprintf(stderr, "hazmora: internal error: %s\n", e.what());
        return hz::kExitInternal;
    } catch (...) {
        fprintf(stderr, "hazmora: internal error\n");
        return hz::kExitInternal;
    }
}

}  // namespace

// The order is: a worker started by a parent, then parsing, then the commands that need no plugin
// folder from RunCommand, then the rest under RunGuarded.
int main(int argc, char** argv) {
    // A shot's worker has an entry of its own: its parent hands it the shot.
    if (argc == 2 && std::string(argv[1]) == hz::render::kShotWorkerArgument) return hz::render::RunShotWorker();
    CLI::App app{"Renders pictures through Hazmora's effect modules.", "hazmora"};
    CommandLine c;
    DefineCommands(&app, &c);
    // Parse returns -1 to go on; 0 after --help or --version and the usage code both end the
    // program here.
    if (int code = Parse(&app, &c, argc, argv); code >= 0) return code;
    // Must come before RunGuarded, since RunCommand has no branch for this command and would
    // return success with nothing printed.
    if (*c.completion) return PrintCompletion(app, c.shell);
#if HAZMORA_PREVIEW
    if (*c.worker) return hz::preview::ServeWorkerRequests();
    if (*c.preview || *c.sheet) return RunPreviewOrSheet(&c);
#endif
    return RunGuarded(&c);
}
