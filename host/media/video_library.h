// The calls between the host and its video library (libhazmora_video.so,
// the FFmpeg libraries behind it), which the host opens the first time a
// video file is read or written: a run on pictures never loads FFmpeg.
//
// The library takes the few host functions it uses from the host, so that
// there is one registry of temporary files (removed on a signal) per process.
#pragma once

#include <memory>
#include <string>

#include "frames.h"

namespace hz::media::video_library {

constexpr const char* kFileName = "libhazmora_video.so";

struct HostCalls {
    std::string (*partial_path)(const std::string& path);
    Image (*make_image)(int width, int height, PF_Pixel fill);
    int (*register_temporary)(const std::string& path);
    void (*forget_temporary)(int slot);
};

struct Calls {
    std::unique_ptr<FrameSource> (*open)(const std::string& path, std::string* error);
    std::unique_ptr<FrameSink> (*create)(const std::string& path, int width, int height,
                                         const VideoOutputOptions& options, std::string* error);
    void (*set_threads)(int threads);
};

}  // namespace hz::media::video_library

// The library's one entry point.
extern "C" const hz::media::video_library::Calls* hazmora_video_library(
    const hz::media::video_library::HostCalls* host);
