// Video files where the build has no FFmpeg (the Windows build).
#include "frames.h"

namespace hz::media {

std::unique_ptr<FrameSource> OpenVideo(const std::string& path, std::string* error) {
    *error = path + ": this build of hazmora reads no video files";
    return nullptr;
}

std::unique_ptr<FrameSink> CreateVideo(const std::string& path, int, int, const VideoOutputOptions&,
                                       std::string* error) {
    *error = path + ": this build of hazmora writes no video files";
    return nullptr;
}

void SetVideoThreads(int) {}

}  // namespace hz::media
