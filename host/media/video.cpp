// Which paths are video files, by extension (every build knows, even one
// that cannot read them, so that it can say so).
#include <cctype>

#include "frames.h"

namespace hz::media {

bool IsVideoPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static const char* const kVideo[] = {"mp4", "mov", "mkv",  "avi", "webm", "m4v", "mxf", "ts", "m2ts",
                                         "mts", "mpg", "mpeg", "flv", "wmv",  "ogv", "y4m", "nut"};
    for (const char* known : kVideo)
        if (ext == known) return true;
    return false;
}

}  // namespace hz::media
