// Planning a shot and rendering its frames: the parts that are the same in
// a worker process and in one process.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include <algorithm>

#include "names.h"
#include "edges.h"
#include "exit_codes.h"
#include "fixed_point.h"
#include "frame_ranges.h"
#include "preset.h"
#include "preset_file.h"
#include "times.h"
#include "shot_internal.h"

namespace hz::render {

namespace {

// The largest picture the host's 16-bit rectangles can hold; high quality
// doubles the extent of the working worlds.
constexpr int kMaxExtent = 32767;
// Twice 16383 is 32766, which still fits under 32767; 16384 would already double to 32768.
constexpr int kMaxExtentHighQuality = 16383;

// Every message goes through OneLine here, so error text that arrives with line breaks still keeps
// Outcome's promise of one line.
Outcome Fail(int code, const std::string& message) { return Outcome{code, OneLine(message)}; }

std::string FrameText(int64_t value) { return std::to_string(value); }

// The error_code overload does not throw. A path that cannot be examined counts as absent.
bool Exists(const std::string& path) {
    std::error_code failure;
    return std::filesystem::exists(path, failure);
}

// The trailing slash is kept, so "out/a.png" gives "out/" and "/a.png" gives "/" rather than an
// empty string. A bare "a.png" gives ".".
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// The pattern test comes first, so a path that is a frame pattern stays one whatever its
// extension. A path that is neither pattern nor video counts as a still, and nothing is opened to
// find out.
Outcome ReadKind(const std::string& path, Kind* kind, media::FramePattern* pattern) {
    bool is_pattern = false;
    std::string error;
    if (!media::ParsePattern(path, pattern, &is_pattern, &error)) return Fail(kExitUsage, error);
    *kind = is_pattern ? Kind::kPattern : media::IsVideoPath(path) ? Kind::kVideo : Kind::kStill;
    return Outcome{};
}

// Only a pattern gives a path that changes with the frame; a still or a video answers with the
// same path for each one.
std::string InputPath(const Plan& plan, const ShotOptions& o, int64_t frame) {
    return plan.input_kind == Kind::kPattern ? media::FramePath(plan.input_pattern, frame) : o.input;
}

std::string OutputPath(const Plan& plan, const ShotOptions& o, int64_t frame) {
    return plan.output_kind == Kind::kPattern ? media::FramePath(plan.output_pattern, frame) : o.output;
}

// A run over a range of frames starts with a whole, gap-free input.
Outcome CheckSequence(const Plan& plan, const std::vector<int64_t>& on_disk, const std::vector<int64_t>& asked,
                      bool asked_given) {
    int64_t first = on_disk.front(), last = on_disk.back();
    if (!asked_given) {
        for (size_t i = 1; i < on_disk.size(); ++i)
            if (on_disk[i] != on_disk[i - 1] + 1)
                return Fail(kExitInput, "the sequence has a gap: " +
                                            media::FramePath(plan.input_pattern, on_disk[i - 1] + 1) + " is missing");
        return Outcome{};
    }
    size_t at = 0;
    for (int64_t f : asked) {
        if (f < first || f > last)
            return Fail(kExitInput, "frame " + FrameText(f) + " is outside the input's frames " + FrameText(first) +
                                        "-" + FrameText(last));
        while (at < on_disk.size() && on_disk[at] < f) ++at;
        if (at == on_disk.size() || on_disk[at] != f)
            return Fail(kExitInput,
                        "the sequence has a gap: " + media::FramePath(plan.input_pattern, f) + " is missing");
    }
    return Outcome{};
}

}  // namespace

// The steady clock does not jump when the system time is changed, which the timeout and the frame
// rate depend on.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Breaks become spaces before the end is trimmed, so "bad\r\n" ends up as "bad". A "\r\n" inside
// the text leaves two spaces.
std::string OneLine(std::string message) {
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
}

namespace {

// The frames --frame or --frames ask for; none when neither is given.
Outcome AskedFrames(const ShotOptions& o, std::vector<int64_t>* asked) {
    if (o.frame_given && !o.frames.empty()) return Fail(kExitUsage, "give --frame or --frames, not both");
    if (o.frame_given) asked->push_back(o.frame);
    std::string error;
    if (!o.frames.empty() && !ParseFrameList(o.frames, asked, &error)) return Fail(kExitUsage, error);
    return Outcome{};
}

// A sequence's frames on disk: every one asked must be there, and without
// --frames the whole sequence is the shot.
Outcome SequenceFrames(const ShotOptions& o, const Plan& plan, bool asked_given, std::vector<int64_t>* asked,
                       int64_t* first_on_disk) {
    std::vector<int64_t> on_disk;
    std::string error;
    if (!media::ScanFrames(plan.input_pattern, &on_disk, &error)) return Fail(kExitInput, error);
    if (on_disk.empty()) return Fail(kExitInput, "no files match " + o.input);
    Outcome outcome = CheckSequence(plan, on_disk, *asked, asked_given);
    if (outcome.code) return outcome;
    *first_on_disk = on_disk.front();
    if (!asked_given) *asked = on_disk;
    return Outcome{};
}

Outcome VideoFrames(const ShotOptions& o, Plan* plan, bool asked_given, std::vector<int64_t>* asked) {
    std::string error;
    std::unique_ptr<media::FrameSource> video = media::OpenVideo(o.input, &error);
    if (!video) return Fail(kExitInput, error);
    plan->input_info = video->info();
    int64_t count = plan->input_info.frame_count;
    if (count <= 0) return Fail(kExitInput, o.input + " holds no frames");
    if (!asked_given)
        for (int64_t f = 0; f < count; ++f) asked->push_back(f);
    for (int64_t f : *asked)
        if (f < 0 || f >= count)
            return Fail(kExitInput,
                        "frame " + FrameText(f) + " is outside the input's frames 0-" + FrameText(count - 1));
    return Outcome{};
}

Outcome StillFrames(const ShotOptions& o, const Plan& plan, bool asked_given, std::vector<int64_t>* asked) {
    if (!Exists(o.input)) return Fail(kExitInput, "cannot read " + o.input + ": no such file");
    if (!asked_given) {
        if (plan.output_kind != Kind::kStill)
            return Fail(kExitUsage, "a still INPUT with a frame pattern or video OUTPUT needs --frames");
        asked->push_back(0);
    }
    return Outcome{};
}

// The input's frames that the shot renders, and which shot frame is the layer's first.
Outcome InputFrames(const ShotOptions& o, Plan* plan, std::vector<int64_t>* asked) {
    Outcome outcome = AskedFrames(o, asked);
    if (outcome.code) return outcome;
    bool asked_given = o.frame_given || !o.frames.empty();
    int64_t first_on_disk = 0;
    if (plan->input_kind == Kind::kPattern) outcome = SequenceFrames(o, *plan, asked_given, asked, &first_on_disk);
    else if (plan->input_kind == Kind::kVideo) outcome = VideoFrames(o, plan, asked_given, asked);
    else outcome = StillFrames(o, *plan, asked_given, asked);
    if (outcome.code) return outcome;
    plan->layer_start = o.layer_start_given ? o.layer_start : first_on_disk;
    if (plan->output_kind == Kind::kStill && asked->size() > 1)
        return Fail(kExitUsage, o.output + " is one picture for " + FrameText(static_cast<int64_t>(asked->size())) +
                                    " frames: name a pattern such as out.####.png");
    return Outcome{};
}

// The first and last frames are within what the host's times can hold.
Outcome CheckLayerTimes(const ShotOptions& o, const Plan& plan, const std::vector<int64_t>& asked) {
    for (int64_t f : {asked.front(), asked.back()}) {
        int64_t layer_frame = f - plan.layer_start;
        FrameTime time;
        std::string why;
        if (layer_frame < INT_MIN || layer_frame > INT_MAX || !TimeOfFrame(layer_frame, o.fps, &time, &why))
            return Fail(kExitUsage, "frame " + FrameText(f) + " is the layer's frame " + FrameText(layer_frame) +
                                        ", beyond what the host's times can hold");
    }
    return Outcome{};
}

// A colour space the image library does not know is a usage error, not an unreadable input.
Outcome CheckColorSpaceOption(const ShotOptions& o, const Plan& plan) {
    if (!o.read.colorspace.empty() && plan.input_kind != Kind::kVideo && !KnownColorSpace(o.read.colorspace))
        return Fail(kExitUsage, "--colorspace: unknown colour space \"" + o.read.colorspace + "\"");
    return Outcome{};
}

// The files in a sequence output's folder, listed once: a long shot's
// checks then look closer only at the frames that are there, and heed a
// stop signal as they go.
struct OutputsOnDisk {
    bool listed = false;
    std::unordered_set<std::string> names;

    void List(const Plan& plan) {
        const media::FramePattern& pattern = plan.output_pattern;
        if (plan.output_kind != Kind::kPattern || pattern.suffix.find_first_of("/\\") != std::string::npos) return;
        std::error_code failure;
        std::filesystem::directory_iterator it(FolderOf(pattern.prefix), failure), end;
        for (; !failure && it != end; it.increment(failure)) names.insert(it->path().filename().string());
        listed = !failure;
    }
    bool Has(const std::string& path) const {
        if (listed && names.count(path.substr(path.find_last_of("/\\") + 1)) == 0) return false;
        return Exists(path);
    }
};

// Checks of every frame stop at Ctrl-C or SIGTERM, a few thousand frames at a time.
bool StopWhileChecking(size_t checked) { return checked % 4096 == 4095 && StopRequested(); }

// The output's folder must take files, and no frame may replace its input.
Outcome CheckOutput(const ShotOptions& o, const Plan& plan, const std::vector<int64_t>& asked,
                    const OutputsOnDisk& outputs) {
    std::string folder = FolderOf(plan.output_kind == Kind::kPattern ? plan.output_pattern.prefix : o.output);
    std::error_code failure;
    if (!std::filesystem::is_directory(folder, failure)) {
        if (!o.make_folders)
            return Fail(kExitOutput,
                        "cannot write " + o.output + ": no folder " + folder + " (make it, or add --mkdir)");
        if (!std::filesystem::create_directories(folder, failure) && failure)
            return Fail(kExitOutput,
                        "cannot write " + o.output + ": cannot make the folder " + folder + ": " + failure.message());
    }
    if (access(folder.c_str(), W_OK) != 0)
        return Fail(kExitOutput, "cannot write " + o.output + ": the folder " + folder + " is not writable");
    if (o.overwrite_input) return Outcome{};
    for (size_t i = 0; i < asked.size(); ++i) {
        if (StopWhileChecking(i)) return Fail(kExitCancelled, "cancelled");
        std::string out = OutputPath(plan, o, asked[i]);
        if (outputs.Has(out) && std::filesystem::equivalent(out, InputPath(plan, o, asked[i]), failure))
            return Fail(kExitOutput, out + " is the input: pick another OUTPUT (or add --overwrite-input)");
        if (plan.output_kind == Kind::kVideo || plan.output_kind == Kind::kStill) break;
    }
    return Outcome{};
}

// The frames left to render, and the workers for them.
Outcome ChooseFrames(const ShotOptions& o, const std::vector<int64_t>& asked, const OutputsOnDisk& outputs,
                     Plan* plan) {
    plan->frames.clear();
    bool skip = o.skip_existing && plan->output_kind != Kind::kVideo;
    for (size_t i = 0; i < asked.size(); ++i) {
        if (skip && StopWhileChecking(i)) return Fail(kExitCancelled, "cancelled");
        // A frame already complete under its final name; temporaries of
        // earlier runs have other names and do not count.
        if (skip && outputs.Has(OutputPath(*plan, o, asked[i]))) continue;
        plan->frames.push_back(asked[i]);
    }
    // Workers that render several frames at once share the cores between
    // them. A video input is decoded by each worker from its place onward:
    // by default it has one worker, its frames rendered at once.
    bool one_decoder = plan->input_kind == Kind::kVideo && o.jobs <= 0 && plan->frames.size() > 1;
    int per_worker = o.frames_per_worker > 0 ? o.frames_per_worker : one_decoder ? MachineCores() : 1;
    int jobs = o.jobs > 0 ? o.jobs : (plan->frames.size() > 1 ? std::max(MachineCores() / per_worker, 1) : 1);
    size_t frames = std::max<size_t>(plan->frames.size(), 1);
    plan->jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(jobs, 1)), frames));
    size_t each = (frames + static_cast<size_t>(plan->jobs) - 1) / static_cast<size_t>(plan->jobs);
    plan->frames_per_worker = static_cast<int>(std::min<size_t>(static_cast<size_t>(per_worker), each));
    return Outcome{};
}

// A resume clears what killed runs left of the frames it renders: their
// temporaries ".FRAME-FILE.PID.partial" whose process is gone.
void ClearStaleTemporaries(const Plan& plan, const OutputsOnDisk& outputs) {
    const std::string ending = ".partial";
    std::filesystem::path folder = FolderOf(plan.output_pattern.prefix);
    for (const std::string& name : outputs.names) {
        if (name.size() <= ending.size() + 1 || name[0] != '.' || !name.ends_with(ending)) continue;
        std::string owned = name.substr(1, name.size() - 1 - ending.size());  // FRAME-FILE.PID
        size_t dot = owned.find_last_of('.');
        if (dot == std::string::npos) continue;
        std::string pid = owned.substr(dot + 1);
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        int64_t frame = 0;
        if (!media::FrameOfFileName(plan.output_pattern, owned.substr(0, dot), &frame) ||
            !std::binary_search(plan.frames.begin(), plan.frames.end(), frame) || ProcessAlive(std::stoll(pid)))
            continue;
        std::error_code failure;
        std::filesystem::remove(folder / name, failure);
    }
}

}  // namespace

Outcome MakePlan(const ShotOptions& o, bool whole, Plan* plan) {
    Outcome outcome = ReadKind(o.input, &plan->input_kind, &plan->input_pattern);
    if (outcome.code) return outcome;
    outcome = ReadKind(o.output, &plan->output_kind, &plan->output_pattern);
    if (outcome.code) return outcome;
    plan->layer_start = o.layer_start;
    if (!whole) return Outcome{};
    std::vector<int64_t> asked;
    outcome = InputFrames(o, plan, &asked);
    if (!outcome.code) outcome = CheckLayerTimes(o, *plan, asked);
    if (!outcome.code) outcome = CheckColorSpaceOption(o, *plan);
    OutputsOnDisk outputs;
    if (!outcome.code) outputs.List(*plan);
    if (!outcome.code) outcome = CheckOutput(o, *plan, asked, outputs);
    if (!outcome.code) outcome = ChooseFrames(o, asked, outputs, plan);
    if (outcome.code) return outcome;
    if (o.skip_existing && outputs.listed) ClearStaleTemporaries(*plan, outputs);
    if (!o.preset.empty() && !ReadPresetText(o.preset, &plan->preset_text, &plan->preset_error))
        plan->preset_text.clear();
    return Outcome{};
}

FrameRenderer::~FrameRenderer() {
    if (loaded_ && !beside_) UnloadModule(&module_);
    for (Module& m : chain_)
        if (m.handle) UnloadModule(&m);
}

namespace {

// The module an effect name means (its name or its module file's), or a
// one-line reason with a suggestion.
Outcome FindAndLoad(const std::string& dir, const std::string& effect, Module* module) {
    // The first listing that matches decides: if it fails to load, that error is returned and no
    // later match is tried. Listings that carry an error are neither matched nor suggested.
    std::vector<ModuleListing> found = ListModules(dir);
    std::vector<std::string> names;
    for (const ModuleListing& m : found) {
        if (!m.error.empty()) continue;
        // Names are gathered before the match test, so that a search that finds nothing has the
        // full list to draw its suggestion from.
        names.push_back(BareEffectName(m.effect_name));
        if (!ListingMatches(m, effect)) continue;
        std::string error = LoadModule(m.path, module);
        if (!error.empty()) return Fail(kExitModule, error);
        return Outcome{};
    }
    std::string guess = ClosestName(BareEffectName(effect), names);
    return Fail(kExitModule, "no effect \"" + effect + "\" in " + dir +
                                 (guess.empty() ? "" : "; did you mean \"" + guess + "\"?") +
                                 " (hazmora list shows the effects found)");
}

// The shot's quality, for every effect of the chain and the limits of its
// pictures: --quality when given, else the preset's, else high.
std::string ShotQuality(const ShotOptions& o, const Preset& preset) {
    return o.quality_given || preset.quality.empty() ? o.quality : preset.quality;
}

// Points in the picture's pixels are `pad` further in on the padded layer.
void ShiftPoint(PF_ParamDef* value, int pad) {
    value->u.td.x_value += FixedFromWhole(pad);
    value->u.td.y_value += FixedFromWhole(pad);
}

// The layer's size, which points in percent and the presets' points are of.
struct LayerSize {
    int width = 0, height = 0;
};

// A preset's values come first; --set and --key override them.
Outcome ApplyPresetValues(const Module& module, const Preset& preset, const std::vector<std::string>& keys,
                          const ShotOptions& o, const LayerSize& picture, int pad, RenderRequest* request) {
    std::string error;
    if (!ApplyPreset(module, preset, o.preset, picture.width, picture.height, KeyedNames(keys), request, &error))
        return Fail(kExitUsage, error);
    for (const ParamInfo& p : module.params)
        if (p.kind == PF_Param_POINT && static_cast<size_t>(p.index) < request->keys.size())
            for (Key& k : request->keys[p.index]) ShiftPoint(&k.value, pad);
    return Outcome{};
}

// What one --set or --key names and means at the layer's size.
struct ValueReader {
    const Module& module;
    const LayerSize& picture;
    int pad;
    std::string error;

    // The parameter's index, or 0 with `error` said.
    int Read(const std::string& name, const std::string& text, PF_ParamDef* value) {
        int index = ResolveParam(module, name, &error);
        if (index == 0) return 0;
        const ParamInfo& p = module.params[index - 1];
        if (!ParseParamValue(p, text, picture.width, picture.height, value, &error)) return 0;
        if (p.kind == PF_Param_POINT) ShiftPoint(value, pad);
        return index;
    }
};

// --set: one value for the whole layer each, the last of a name counting.
Outcome SetValues(ValueReader* reader, const std::vector<std::string>& sets, RenderRequest* request,
                  std::vector<int>* set_params) {
    for (const std::string& s : sets) {
        size_t eq = s.find('=');
        if (eq == std::string::npos) return Fail(kExitUsage, "--set takes NAME=VALUE, not \"" + s + "\"");
        PF_ParamDef value;
        int index = reader->Read(s.substr(0, eq), s.substr(eq + 1), &value);
        if (index == 0) return Fail(kExitUsage, reader->error);
        if (std::find(set_params->begin(), set_params->end(), index) != set_params->end())
            fprintf(stderr, "hazmora: warning: --set gives \"%s\" more than once; the last one counts\n",
                    UniqueParamName(reader->module, reader->module.params[index - 1]).c_str());
        set_params->push_back(index);
        SetConstant(request, index, value);
    }
    return Outcome{};
}

// --key: keys replace a --set value of the same parameter.
Outcome SetKeys(ValueReader* reader, const std::vector<std::string>& keys, double fps, RenderRequest* request,
                std::vector<int>* set_params) {
    std::vector<std::pair<int, double>> key_frames;
    for (const std::string& k : keys) {
        KeySpec key;
        if (!ParseKeySpec(k, fps, &key, &reader->error)) return Fail(kExitUsage, reader->error);
        PF_ParamDef value;
        int index = reader->Read(key.name, key.value, &value);
        if (index == 0) return Fail(kExitUsage, reader->error);
        std::string shown = UniqueParamName(reader->module, reader->module.params[index - 1]);
        if (std::find(set_params->begin(), set_params->end(), index) != set_params->end()) {
            fprintf(stderr, "hazmora: warning: \"%s\" has both --set and --key; the keys replace the --set value\n",
                    shown.c_str());
            set_params->erase(std::remove(set_params->begin(), set_params->end(), index), set_params->end());
        }
        if (std::find(key_frames.begin(), key_frames.end(), std::make_pair(index, key.frame)) != key_frames.end())
            fprintf(stderr, "hazmora: warning: \"%s\" has two keys at frame %g; the last one counts\n", shown.c_str(),
                    key.frame);
        key_frames.emplace_back(index, key.frame);
        SetKey(request, index, key.frame, value, key.easing);
    }
    return Outcome{};
}

// One effect's values at the layer's size: the preset's, then --set and
// --key, with warnings where they overlap. Points are the picture's pixels,
// `pad` further in.
Outcome StageRequest(const Module& module, const std::vector<std::string>& sets, const std::vector<std::string>& keys,
                     const ShotOptions& o, const std::string& quality, const LayerSize& picture, int pad,
                     RenderRequest* request, const Preset* preset = nullptr) {
    *request = DefaultRequest(module);
    request->fps = o.fps;
    if (preset) {
        Outcome applied = ApplyPresetValues(module, *preset, keys, o, picture, pad, request);
        if (applied.code) return applied;
    }
    request->high_quality = quality == "high";
    ValueReader reader{module, picture, pad, ""};
    std::vector<int> set_params;
    Outcome outcome = SetValues(&reader, sets, request, &set_params);
    if (!outcome.code) outcome = SetKeys(&reader, keys, o.fps, request, &set_params);
    return outcome;
}

}  // namespace

Outcome FrameRenderer::Open(const ShotOptions& o, const Plan& plan) {
    options_ = &o;
    plan_ = &plan;
    std::string error;
    Padding padding;
    if (!o.pad.empty() && !ParsePadding(o.pad, &padding, &error)) return Fail(kExitUsage, error);
    pad_ = padding.pixels;
    pad_transparent_ = padding.transparent;
    // The preset's text was read once for the shot.
    if (!o.effect.empty() && !o.preset.empty()) {
        if (!plan.preset_error.empty()) return Fail(kExitUsage, plan.preset_error);
        if (!ParsePreset(plan.preset_text, o.preset, &preset_, &error)) return Fail(kExitUsage, error);
    }
    quality_ = ShotQuality(o, preset_);
    Outcome opened = OpenSource();
    if (opened.code || o.effect.empty()) return opened;  // no effect: frames copied as they are
    chain_.resize(o.then.size());
    for (size_t i = 0; i < o.then.size(); ++i) {
        Outcome loaded = FindAndLoad(o.plugins_dir, o.then[i].effect, &chain_[i]);
        if (loaded.code) return loaded;
    }

    Outcome loaded = FindAndLoad(o.plugins_dir, o.effect, &module_);
    if (loaded.code) return loaded;
    loaded_ = true;
    return Outcome{};
}

Outcome FrameRenderer::OpenSource() {
    const ShotOptions& o = *options_;
    std::string error;
    // The limits are checked against each file's header, before any pixel is read.
    ReadOptions read = o.read;
    read.max_width = read.max_height = (quality_ == "high" ? kMaxExtentHighQuality : kMaxExtent) - 2 * pad_;
    read.size_context = "at " + quality_ + " quality" + (pad_ ? " with --pad " + o.pad : "");
    if (read.max_width < 1) return Fail(kExitUsage, "--pad " + o.pad + " leaves no room for a picture");
    if (plan_->input_kind == Kind::kVideo) source_ = media::OpenVideo(o.input, &error);
    else if (plan_->input_kind == Kind::kPattern) source_ = media::OpenSequence(plan_->input_pattern, 0, 0, read);
    else source_ = media::OpenStill(o.input, &error, read);
    if (!source_) return Fail(kExitInput, error);
    return Outcome{};
}

Outcome FrameRenderer::OpenBeside(const FrameRenderer& first) {
    beside_ = &first;
    options_ = first.options_;
    plan_ = first.plan_;
    preset_ = first.preset_;
    quality_ = first.quality_;
    pad_ = first.pad_;
    pad_transparent_ = first.pad_transparent_;
    loaded_ = first.loaded_;
    // A video's frames come from the first renderer's decoder, through Load.
    if (plan_->input_kind == Kind::kVideo) return Outcome{};
    return OpenSource();
}

media::FrameSource* FrameRenderer::Source() const {
    return beside_ && !source_ ? beside_->source_.get() : source_.get();
}

Outcome FrameRenderer::Load(int64_t frame) {
    std::string error;
    loaded_frame_ = -1;
    if (options_->read.work_depth == "8") {
        loaded_picture_.deep = DeepImage();
        if (!Source()->read(frame, &loaded_picture_.eight, &error)) return Fail(kExitInput, error);
    } else {
        // The source's picture is the next frame's: this renderer keeps a copy.
        media::FrameView view;
        if (!View(frame, &view, &error)) return Fail(kExitInput, error);
        loaded_picture_.eight = view.deep ? Image() : *view.eight;
        loaded_picture_.deep = view.deep ? *view.deep : DeepImage();
    }
    loaded_frame_ = frame;
    return Outcome{};
}

// The frame's input: the picture Load read, or the source's own.
Outcome FrameRenderer::Input(int64_t frame, media::FrameView* view) {
    if (loaded_frame_ == frame && frame >= 0) {
        view->eight = loaded_picture_.is_deep() ? nullptr : &loaded_picture_.eight;
        view->deep = loaded_picture_.is_deep() ? &loaded_picture_.deep : nullptr;
        return Outcome{};
    }
    std::string error;
    if (!View(frame, view, &error)) return Fail(kExitInput, error);
    return Outcome{};
}

// Parameter values depend on the layer's size (points given in percent).
Outcome FrameRenderer::Prepare(int width, int height, int64_t frame) {
    const ShotOptions& o = *options_;
    const std::string& quality = quality_;
    bool high = quality == "high";
    int limit = (high ? kMaxExtentHighQuality : kMaxExtent) - 2 * pad_;
    if (width > limit || height > limit)
        return Fail(kExitInput, InputPath(*plan_, o, frame) + " is " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels; at " + quality +
                                    " quality a picture may be at most " + std::to_string(limit) +
                                    " pixels across and down");
    if (width == layer_width_ && height == layer_height_) return Outcome{};
    LayerSize layer{width, height};
    Outcome made = StageRequest(FirstModule(), o.sets, o.keys, o, quality, layer, pad_, &request_,
                                o.preset.empty() ? nullptr : &preset_);
    if (made.code) return made;
    const std::vector<Module>& chain = Chain();
    chain_requests_.resize(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        made = StageRequest(chain[i], o.then[i].sets, o.then[i].keys, o, quality, layer, pad_, &chain_requests_[i]);
        if (made.code) return made;
    }
    // Some renders report every particle: the percentage is passed on only when it changes.
    request_.on_progress = [this](int32_t current, int32_t total) {
        if (on_percent && total > 0) {
            int percent =
                static_cast<int>(std::min<int64_t>(100, std::max<int64_t>(0, int64_t{100} * current / total)));
            if (percent != percent_shown_) on_percent(percent);
            percent_shown_ = percent;
        }
        return should_stop && should_stop();
    };
    for (RenderRequest& r : chain_requests_) r.on_progress = request_.on_progress;
    layer_width_ = width;
    layer_height_ = height;
    return Outcome{};
}

namespace {

// 8-bit pictures through the classic render, deeper ones through SmartFX.
CallReport RenderAt(const Module& module, const Image& input, const RenderRequest& request, Image* output) {
    return RenderFrame(module, input, request, output);
}
CallReport RenderAt(const Module& module, const DeepImage& input, const RenderRequest& request, DeepImage* output) {
    return RenderFrameSmart(module, input, request, output);
}

// A 16-bit picture in float, each level v / 32768.
DeepImage InFloat(const DeepImage& image) {
    DeepImage out;
    out.width = image.width;
    out.height = image.height;
    out.depth = PixelDepth::kFloat;
    size_t count = static_cast<size_t>(image.width) * image.height;
    out.bytes.resize(count * sizeof(PF_PixelFloat));
    const PF_Pixel16* in = reinterpret_cast<const PF_Pixel16*>(image.bytes.data());
    PF_PixelFloat* o = reinterpret_cast<PF_PixelFloat*>(out.bytes.data());
    const float max = static_cast<float>(PF_MAX_CHAN16);
    for (size_t i = 0; i < count; ++i)
        o[i] = PF_PixelFloat{in[i].alpha / max, in[i].red / max, in[i].green / max, in[i].blue / max};
    return out;
}

}  // namespace

// The frame at the depth the shot works at. Picture files are read at it;
// a video hands its frames at its codec's depth (16 bits for more than 8),
// which --work-depth turns into the depth asked: 8 bits as they always were
// decoded, deeper as the host converts levels.
bool FrameRenderer::View(int64_t frame, media::FrameView* view, std::string* error) {
    const std::string& asked = options_->read.work_depth;
    if (asked == "8") {
        view->deep = nullptr;
        return Source()->view(frame, &view->eight, error);
    }
    if (!Source()->view_at_depth(frame, view, error)) return false;
    if (asked.empty()) return true;
    PixelDepth depth = asked == "float" ? PixelDepth::kFloat : PixelDepth::kSixteen;
    if (view->eight) converted_ = ToDepth(*view->eight, depth);
    else if (view->deep->depth == depth) return true;
    else if (view->deep->depth == PixelDepth::kSixteen) converted_ = InFloat(*view->deep);
    else return true;  // float frames come from picture files, already at the depth asked
    view->eight = nullptr;
    view->deep = &converted_;
    return true;
}

Outcome FrameRenderer::Check(int64_t frame) {
    media::FrameView view;
    Outcome outcome = Input(frame, &view);
    if (outcome.code || !loaded_) return outcome;
    return view.deep ? Prepare(view.deep->width, view.deep->height, frame)
                     : Prepare(view.eight->width, view.eight->height, frame);
}

Outcome FrameRenderer::Render(int64_t frame, media::WorkFrame* output) {
    // The source's own picture is the first effect's input: no copy of it.
    media::FrameView view;
    Outcome outcome = Input(frame, &view);
    if (outcome.code) return outcome;
    // The picture not rendered into is emptied, keeping its memory.
    if (view.deep) output->eight.pixels.clear();
    else output->deep.bytes.clear();
    if (!loaded_) {
        if (view.deep) output->deep = *view.deep;
        else output->eight = *view.eight;
        return Outcome{};
    }
    outcome = view.deep ? Prepare(view.deep->width, view.deep->height, frame)
                        : Prepare(view.eight->width, view.eight->height, frame);
    if (outcome.code) return outcome;
    request_.frame = static_cast<int>(frame - plan_->layer_start);
    for (RenderRequest& r : chain_requests_) r.frame = request_.frame;
    return view.deep ? RenderChain(frame, *view.deep, &output->deep) : RenderChain(frame, *view.eight, &output->eight);
}

// With a margin the effects see the picture grown by it; a chain passes
// each effect's picture to the next in memory, at the depth it is worked at.
template <typename Pixels>
Outcome FrameRenderer::RenderChain(int64_t frame, const Pixels& layer, Pixels* output) {
    Pixels work;
    if (pad_ > 0) {
        Padding padding;
        padding.pixels = pad_;
        padding.transparent = pad_transparent_;
        work = PadImage(layer, padding);
    }
    const std::vector<Module>& chain = Chain();
    for (size_t stage = 0; stage <= chain.size(); ++stage) {
        const Module& module = stage == 0 ? FirstModule() : chain[stage - 1];
        const RenderRequest& request = stage == 0 ? request_ : chain_requests_[stage - 1];
        const Pixels& input = stage == 0 && pad_ == 0 ? layer : work;
        percent_shown_ = -1;
        CallReport report = RenderAt(module, input, request, output);
        if (report.err != PF_Err_NONE) return StageFailed(frame, module, report);
        if (stage < chain.size()) work = std::move(*output);
    }
    if (pad_ > 0) *output = CropImage(*output, pad_, pad_, layer.width, layer.height);
    return Outcome{};
}

Outcome FrameRenderer::StageFailed(int64_t frame, const Module& module, const CallReport& report) const {
    if (report.err == PF_Interrupt_CANCEL && timed_out)
        return Fail(kExitTimeout, "frame " + FrameText(frame) + " ran past --timeout " +
                                      OneLine(std::to_string(options_->timeout)) + " seconds");
    if (report.err == PF_Interrupt_CANCEL && should_stop && should_stop())
        return Fail(kExitCancelled, module.effect_name + " was cancelled");
    std::string message =
        "frame " + FrameText(frame) + ": " + module.effect_name + " failed with error " + std::to_string(report.err);
    if (!report.return_msg.empty()) message += ": " + report.return_msg;
    return Fail(kExitModule, message);
}

// A writer dropped without Finish, as on an early return, abandons its output rather than leaving
// it half made.
OutputWriter::~OutputWriter() {
    if (!done_) Abandon();
}

Outcome OutputWriter::MakeWriteOptions() {
    if (options_made_) return Outcome{};
    write_options_ = options_.write;
    if (!options_.flatten.empty()) {
        ParamInfo colour;
        colour.kind = PF_Param_COLOR;
        colour.name = "--flatten";
        PF_ParamDef value;
        std::string error;
        if (!ParseParamValue(colour, options_.flatten, 1, 1, &value, &error)) return Fail(kExitUsage, error);
        write_options_.flatten = true;
        write_options_.flatten_colour = value.u.cd.value;
    }
    options_made_ = true;
    return Outcome{};
}

Outcome OutputWriter::Check() {
    Outcome outcome = MakeWriteOptions();
    if (outcome.code || plan_.output_kind == Kind::kVideo) return outcome;
    // Any frame's name has the pattern's extension.
    std::string error;
    if (!CheckPictureOutput(OutputPath(plan_, options_, 0), write_options_, &error)) return Fail(kExitUsage, error);
    return Outcome{};
}

Outcome OutputWriter::Write(int64_t frame, const media::WorkFrame& image, const Picture* source) {
    std::string error;
    if (!sink_) {
        Outcome made = MakeWriteOptions();
        if (made.code) return made;
        if (plan_.output_kind == Kind::kPattern) {
            sink_ = media::CreateSequenceSink(plan_.output_pattern, write_options_);
        } else if (plan_.output_kind == Kind::kStill) {
            sink_ = media::CreateStillSink(options_.output, write_options_);
        } else {
            media::VideoOutputOptions video;
            video.codec = options_.codec;
            video.crf = options_.crf;
            video.deep = image.is_deep();
            if (plan_.input_kind == Kind::kVideo) {
                video.copy_from = options_.input;
                video.rate_num = plan_.input_info.rate_num;
                video.rate_den = plan_.input_info.rate_den;
            } else {
                // 29.97 and its kin are 30000/1001.
                double fps = options_.fps;
                if (!(fps >= 0.001 && fps <= 1000000))
                    return Fail(kExitUsage, "--fps " + std::to_string(fps) + " is no frame rate for a video");
                double whole = std::round(fps * 1001 / 1000);
                if (std::fabs(fps - whole * 1000 / 1001) < 0.001 && std::fabs(fps - std::round(fps)) > 0.001) {
                    video.rate_num = static_cast<int>(whole) * 1000;
                    video.rate_den = 1001;
                } else {
                    video.rate_num = static_cast<int>(std::round(fps * 1000));
                    video.rate_den = 1000;
                }
            }
            sink_ = media::CreateVideo(options_.output, image.width(), image.height(), video, &error);
        }
        if (!sink_) return Fail(kExitOutput, error);
    }
    // Alpha the format cannot hold is known only once rendered; it is the
    // options' to settle, so it is a usage error as the others are.
    if (source && plan_.output_kind != Kind::kVideo) {
        std::string path = OutputPath(plan_, options_, frame);
        bool fits = image.is_deep() ? CheckPictureWrite(path, image.deep, *source, write_options_, &error)
                                    : CheckPictureWrite(path, image.eight, *source, write_options_, &error);
        if (!fits) return Fail(kExitUsage, error);
    }
    if (!sink_->write(frame, image, source, &error)) return Fail(kExitOutput, error);
    return Outcome{};
}

Outcome OutputWriter::Finish() {
    done_ = true;
    std::string error;
    if (sink_ && !sink_->finish(&error)) {
        sink_->abandon();  // a video that could not be finished leaves no temporary
        return Fail(kExitOutput, error);
    }
    return Outcome{};
}

void OutputWriter::Abandon() {
    done_ = true;
    if (sink_) sink_->abandon();
}

// An empty mode draws the bar only when stderr is a terminal, which keeps it out of log files. Any
// mode other than "bar" and "json" leaves both flags off and prints nothing.
Progress::Progress(const std::string& mode, size_t total) : total_(total), start_(std::chrono::steady_clock::now()) {
    bar_ = mode == "bar" || (mode.empty() && isatty(STDERR_FILENO));
    json_ = mode == "json";
}

void Progress::Finished(int64_t frame, double seconds) {
    ++done_;
    if (json_) {
        fprintf(stderr, "{\"frame\": %" PRId64 ", \"done\": %zu, \"total\": %zu, \"seconds\": %.3f}\n", frame, done_,
                total_, seconds);
        fflush(stderr);
    }
    if (bar_) {
        double elapsed = SecondsSince(start_);
        double rate = elapsed > 0 ? done_ / elapsed : 0;
        int left = rate > 0 ? static_cast<int>((total_ - done_) / rate + 0.5) : 0;
        int filled = static_cast<int>(30 * done_ / std::max<size_t>(total_, 1));
        fprintf(stderr, "\r[%-30s] %zu/%zu frames  %.2f fps  %d:%02d left ",
                std::string(static_cast<size_t>(filled), '#').c_str(), done_, total_, rate, left / 60, left % 60);
        fflush(stderr);
    }
}

// With several frames the bar counts finished frames, and drawing a single frame's percentage
// would overwrite it.
void Progress::Partial(int percent) {
    if (!bar_ || total_ != 1) return;
    fprintf(stderr, "\r[%-30s] %3d%% ", std::string(static_cast<size_t>(percent * 30 / 100), '#').c_str(), percent);
    fflush(stderr);
}

// An empty string padded to 75 columns blanks the bar's line, and the second return puts the
// cursor back at its start for whatever is printed next.
void Progress::Clear() {
    if (bar_) fprintf(stderr, "\r%75s\r", "");
}

namespace {
// volatile sig_atomic_t is a type that a signal handler may write while the main code reads it.
// Once set it stays set, so no further frame is written.
volatile sig_atomic_t g_in_process_stop = 0;
void OnInProcessStop(int) {
    g_in_process_stop = 1;
    RequestCancel();
}
}  // namespace

Outcome RenderInProcess(const ShotOptions& o, const Plan& plan, Progress* progress) {
    FrameRenderer renderer;
    std::chrono::steady_clock::time_point frame_start;
    renderer.should_stop = [&]() {
        if (o.timeout > 0 && SecondsSince(frame_start) > o.timeout) renderer.timed_out = true;
        return g_in_process_stop != 0 || renderer.timed_out;
    };
    renderer.on_percent = [progress](int percent) { progress->Partial(percent); };
    OutputWriter writer(o, plan);
    Outcome outcome = writer.Check();
    if (!outcome.code) outcome = renderer.Open(o, plan);
    if (outcome.code) return outcome;
    signal(SIGINT, OnInProcessStop);
    signal(SIGTERM, OnInProcessStop);
    for (int64_t frame : plan.frames) {
        frame_start = std::chrono::steady_clock::now();
        media::WorkFrame output;
        outcome = renderer.Render(frame, &output);
        if (!outcome.code && g_in_process_stop) outcome = Fail(kExitCancelled, "cancelled");
        if (!outcome.code) outcome = writer.Write(frame, output, renderer.picture());
        if (outcome.code) break;
        progress->Finished(frame, SecondsSince(frame_start));
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (outcome.code) writer.Abandon();
    else outcome = writer.Finish();
    return outcome;
}

namespace {

// A dry run: the plan made, the effects loaded and the first frame's values
// made, then the frames printed as a frame list, one item a line.
Outcome PrintPlan(const ShotOptions& options, const Plan& plan) {
    if (!plan.frames.empty()) {
        FrameRenderer renderer;
        Outcome outcome = renderer.Open(options, plan);
        if (!outcome.code) outcome = renderer.Check(plan.frames.front());
        if (outcome.code) return outcome;
    }
    for (const std::string& item : FrameListItems(plan.frames)) printf("%s\n", item.c_str());
    if (fflush(stdout) != 0) return Fail(kExitOutput, "cannot write stdout");
    return Outcome{};
}

}  // namespace

Outcome RenderShot(const ShotOptions& options) {
    Plan plan;
    CatchStopSignals();
    Outcome outcome = MakePlan(options, true, &plan);
    if (!outcome.code && StopRequested()) outcome = Fail(kExitCancelled, "cancelled");
    if (!outcome.code && options.dry_run) return PrintPlan(options, plan);
    if (outcome.code || plan.frames.empty()) return outcome;
    Progress progress(options.progress, plan.frames.size());
    outcome = RunFrames(options, plan, &progress);
    progress.Clear();
    return outcome;
}

}  // namespace hz::render
