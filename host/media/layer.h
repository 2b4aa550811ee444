// The layer an input stands for, opened the way a shot opens it: a video
// file, a frame pattern from its first file on disk, or one still picture
// held over every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frames.h"

namespace hz::media {

struct Layer {
    std::unique_ptr<FrameSource> source;
    bool still = true;
    int64_t first = 0;                // the shot's frame number of the source's index `first` (a pattern's first file)
    int64_t count = 1;                // frames the input holds (a still: 1)
    int rate_num = 30, rate_den = 1;  // a video's own rate; others 30
};

// Opens `path`; a pattern with no files or a video without frames fails with one line.
bool OpenLayer(const std::string& path, const ReadOptions& options, Layer* layer, std::string* error);

}  // namespace hz::media
