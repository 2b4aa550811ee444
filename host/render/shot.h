// Rendering a shot: which frames, through which worker processes, and the
// contract a farm manager relies on (exit codes, temporary files, progress
// lines, signals). The command line fills ShotOptions and calls RenderShot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture_io.h"

namespace hz::render {

struct ShotOptions {
    std::string plugins_dir;
    std::string effect, input, output;  // no effect: the frames are copied (encode)
    std::vector<std::string> sets, keys;
    std::string frames;        // --frames; empty: every frame of the input
    bool frame_given = false;  // --frame N, the same as --frames N
    int64_t frame = 0;
    double fps = 30;
    std::string quality = "high";
    bool quality_given = false;      // --quality given: it overrides the preset's
    std::string preset;              // --preset FILE: a look that --set and --key override
    bool layer_start_given = false;  // the shot frame that is the layer's frame 0
    int64_t layer_start = 0;
    int jobs = 0;  // worker processes; 0: the machine's cores for more than one frame
    // Frames a worker renders at once, through one loaded module; 0: one,
    // or for a video input without --jobs every core's in one worker.
    int frames_per_worker = 0;
    double timeout = 0;  // seconds a frame may take; 0 no limit
    bool skip_existing = false;
    bool make_folders = false;  // --mkdir: the output's folder is made when missing
    bool overwrite_input = false;
    bool dry_run = false;  // check the shot and print its frames as a frame list; render nothing
    std::string progress;  // "bar", "json", "none"; empty: a bar when stderr is a terminal
    std::string codec;     // video outputs
    int crf = -1;
    // How pictures are read and written, and what is done around the effect.
    ReadOptions read;     // --colorspace
    WriteOptions write;   // --depth, --channels, --out-colorspace
    std::string flatten;  // --flatten COLOUR
    std::string pad;      // --pad N[:transparent]
    struct Stage {
        std::string effect;
        std::vector<std::string> sets, keys;
    };
    std::vector<Stage> then;  // effects after the first (--then), each rendering the one before's output
};

struct Outcome {
    int code = 0;         // an hz::ExitCode
    std::string message;  // one line for stderr when code != 0
};

Outcome RenderShot(const ShotOptions& options);

// A shot's worker process is this program started with this one argument;
// its parent hands it the shot on its standard input.
constexpr const char* kShotWorkerArgument = "--shot-worker";

// The worker's own entry: renders the frames its parent hands it and
// returns the process's exit status.
int RunShotWorker();

}  // namespace hz::render
