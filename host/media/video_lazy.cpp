// Video files through the host's video library, opened on first use (see
// video_library.h). A missing library makes one line, not a crash.
#include <mutex>

#include "image_library.h"
#include "sequence.h"
#include "video_library.h"

namespace hz::media {

namespace {

int g_threads = 0;  // kept until the library is open
std::mutex g_lock;

const video_library::Calls* Library(std::string* why) {
    static std::string failure;
    static const video_library::Calls* calls = [] {
        static const video_library::HostCalls host = {PartialPath, MakeImage, RegisterTemporary, ForgetTemporary};
        using Entry = const video_library::Calls* (*)(const video_library::HostCalls*);
        Entry entry = reinterpret_cast<Entry>(image_library::OpenLibraryEntry(
            video_library::kFileName, "hazmora_video_library", "video files", &failure));
        if (!entry) return static_cast<const video_library::Calls*>(nullptr);
        return entry(&host);
    }();
    if (!calls) *why = failure;
    return calls;
}

// The library, with the thread count asked for before it was open.
const video_library::Calls* Opened(std::string* why) {
    const video_library::Calls* calls = Library(why);
    if (calls) {
        std::lock_guard<std::mutex> hold(g_lock);
        calls->set_threads(g_threads);
    }
    return calls;
}

}  // namespace

void SetVideoThreads(int threads) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_threads = threads;
}

std::unique_ptr<FrameSource> OpenVideo(const std::string& path, std::string* error) {
    std::string why;
    const video_library::Calls* calls = Opened(&why);
    if (!calls) {
        *error = path + ": " + why;
        return nullptr;
    }
    return calls->open(path, error);
}

std::unique_ptr<FrameSink> CreateVideo(const std::string& path, int width, int height,
                                       const VideoOutputOptions& options, std::string* error) {
    std::string why;
    const video_library::Calls* calls = Opened(&why);
    if (!calls) {
        *error = path + ": " + why;
        return nullptr;
    }
    return calls->create(path, width, height, options, error);
}

}  // namespace hz::media
