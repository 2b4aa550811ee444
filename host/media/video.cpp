// Video files: not built into this host yet.
#include "frames.h"

#include <cctype>

namespace hz::media {

bool IsVideoPath(const std::string& path) {
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == "mp4" || ext == "mov" || ext == "mkv" || ext == "avi" || ext == "webm" || ext == "m4v" ||
           ext == "mxf";
}

std::unique_ptr<FrameSource> OpenVideo(const std::string& path, std::string* error) {
    *error = path + ": this build of hazmora reads no video files";
    return nullptr;
}

std::unique_ptr<FrameSink> CreateVideo(const std::string& path, int, int, const VideoOutputOptions&,
                                       std::string* error) {
    *error = path + ": this build of hazmora writes no video files";
    return nullptr;
}

}  // namespace hz::media
