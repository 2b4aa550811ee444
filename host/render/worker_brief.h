// What a shot's worker is told before its first frame: the shot's options
// and what of the parent's plan it needs, on its standard input ahead of the
// frames as a line "brief SIZE" and SIZE bytes of CBOR (which, unlike JSON
// text, carries a path's bytes as they are, UTF-8 or not).
#pragma once

#include <string>

#include "shot_internal.h"

namespace hz::render {

struct WorkerBrief {
    ShotOptions options;
    int64_t layer_start = 0;
    int threads = 1;         // each frame's share of the cores for the host's own work
    int frames_at_once = 1;  // frames the worker renders at once
    std::string preset_text, preset_error;
};

// The line and the bytes after it.
std::string WriteBrief(const WorkerBrief& brief);
// The size the line announces; false when it is no brief's line.
bool ReadBriefSize(const std::string& line, size_t* size);
// False when the bytes are not a brief.
bool ReadBrief(const std::string& bytes, WorkerBrief* brief);

}  // namespace hz::render
