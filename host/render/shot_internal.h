// What the render room's files share: the plan of a shot, the renderer of
// one frame, the progress display, and the platform seam (worker processes
// on POSIX, one process elsewhere).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "host.h"
#include "preset.h"
#include "sequence.h"
#include "shot.h"

namespace hz::render {

enum class Kind { kStill, kPattern, kVideo };

struct Plan {
    Kind input_kind = Kind::kStill, output_kind = Kind::kStill;
    media::FramePattern input_pattern, output_pattern;
    media::ShotInfo input_info;  // a video input's rate and length
    int64_t layer_start = 0;
    std::vector<int64_t> frames;  // to render, increasing
    int jobs = 1;
    int frames_per_worker = 1;  // frames each worker renders at once
    // The --preset file's text, read once for the whole shot, or why it
    // could not be read (reported when the first frame's values are made).
    std::string preset_text, preset_error;
};

// Reads what the paths are; with `whole`, also finds the frames, checks the
// input and output and picks the workers (the parent's plan). A worker's
// plan has only the kinds and the layer start its parent handed it.
Outcome MakePlan(const ShotOptions& options, bool whole, Plan* plan);

// Frame N of the shot through the effect: the module is loaded once, the
// input frame read, the request built for the layer's size.
class FrameRenderer {
  public:
    ~FrameRenderer();
    Outcome Open(const ShotOptions& options, const Plan& plan);
    // A renderer beside `first` for frames at once in one process: it
    // renders through first's loaded effects (one module for every frame)
    // and, for a video, takes its frames from first's decoder, through
    // Load, one renderer at a time; `first` outlives it.
    Outcome OpenBeside(const FrameRenderer& first);
    // Reads frame N into this renderer's own picture, at the depth it is
    // worked at, for the Render of that frame to take.
    Outcome Load(int64_t frame);
    // At the depth the frame is worked at: 8-bit frames through the classic
    // render, deeper ones through SmartFX.
    Outcome Render(int64_t frame, media::WorkFrame* output);
    // Reads frame N and makes its parameter values, rendering nothing: what
    // a shot would find wrong on its first frame.
    Outcome Check(int64_t frame);
    // The picture file the last frame was read from; nullptr for video.
    const Picture* picture() const { return Source() ? Source()->picture() : nullptr; }
    // Called from the module's progress calls; true cancels the frame.
    std::function<bool()> should_stop;
    // Told the percentage of the frame done, when it changes.
    std::function<void(int percent)> on_percent;
    bool timed_out = false;  // set by whoever answered should_stop for the time limit

  private:
    Outcome OpenSource();
    Outcome Input(int64_t frame, media::FrameView* view);
    bool View(int64_t frame, media::FrameView* view, std::string* error);
    Outcome Prepare(int width, int height, int64_t frame);
    template <typename Pixels>
    Outcome RenderChain(int64_t frame, const Pixels& layer, Pixels* output);
    Outcome StageFailed(int64_t frame, const Module& module, const CallReport& report) const;
    media::FrameSource* Source() const;
    const Module& FirstModule() const { return beside_ ? beside_->module_ : module_; }
    const std::vector<Module>& Chain() const { return beside_ ? beside_->chain_ : chain_; }
    const FrameRenderer* beside_ = nullptr;  // whose effects (and video) this one renders with
    media::WorkFrame loaded_picture_;        // the frame Load read
    int64_t loaded_frame_ = -1;
    const ShotOptions* options_ = nullptr;
    // --preset, read once for the shot, and the shot's quality.
    Preset preset_;
    std::string quality_;
    const Plan* plan_ = nullptr;
    Module module_;
    bool loaded_ = false;
    std::unique_ptr<media::FrameSource> source_;
    DeepImage converted_;  // a video frame at the depth asked
    RenderRequest request_;
    // The chain after the first effect (--then) and the margin (--pad).
    std::vector<Module> chain_;
    std::vector<RenderRequest> chain_requests_;
    int pad_ = 0;
    bool pad_transparent_ = false;
    int percent_shown_ = -1;
    int layer_width_ = -1, layer_height_ = -1;
};

// The output's sink: pictures are written as they come; a video is made on
// its first frame, when the size is known.
class OutputWriter {
  public:
    OutputWriter(const ShotOptions& options, const Plan& plan) : options_(options), plan_(plan) {}
    WriteOptions write_options_;  // --depth, --channels, --flatten...: made with the sink
    ~OutputWriter();
    // What the options ask of a picture output that its format cannot hold,
    // refused before the first frame is rendered (in the process that
    // renders, which opens the picture library anyway).
    Outcome Check();
    Outcome Write(int64_t frame, const media::WorkFrame& image, const Picture* source = nullptr);
    Outcome Finish();
    void Abandon();

  private:
    const ShotOptions& options_;
    const Plan& plan_;
    std::unique_ptr<media::FrameSink> sink_;
    bool done_ = false;
    bool options_made_ = false;
    Outcome MakeWriteOptions();
};

class Progress {
  public:
    Progress(const std::string& mode, size_t total);
    void Finished(int64_t frame, double seconds);
    // How far a frame has come, for a bar over a single frame.
    void Partial(int percent);
    void Clear();

  private:
    bool bar_ = false, json_ = false;
    size_t total_, done_ = 0;
    std::chrono::steady_clock::time_point start_;
};

double SecondsSince(std::chrono::steady_clock::time_point start);
std::string OneLine(std::string message);

// The whole frame list in this process, in order (the Windows build's way,
// and what a worker does with the frames handed to it).
Outcome RenderInProcess(const ShotOptions& options, const Plan& plan, Progress* progress);

// The platform seam.
Outcome RunFrames(const ShotOptions& options, const Plan& plan, Progress* progress);
int MachineCores();
// True while a process of that id runs on this machine (or when it cannot be told).
bool ProcessAlive(int64_t pid);
// From here on a parent's stop signals are noted, not fatal, so that a
// signal during planning also ends with the cancel code.
void CatchStopSignals();
bool StopRequested();

}  // namespace hz::render
