// Video files through the host's video library, opened on first use (see
// video_library.h). A missing library makes one line, not a crash.
#include <dlfcn.h>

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
        std::string path = ExecutableDir() + image_library::kFolderFromProgram + video_library::kFileName;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Entry = const video_library::Calls* (*)(const video_library::HostCalls*);
        Entry entry = handle ? reinterpret_cast<Entry>(dlsym(handle, "hazmora_video_library")) : nullptr;
        if (!entry) {
            const char* reason = dlerror();
            std::string detail = reason ? reason : "no entry point";
            size_t colon = detail.rfind(": ");
            if (colon != std::string::npos) detail = detail.substr(colon + 2);
            failure = "video files need " + path + ", which cannot be loaded (" + detail.substr(0, detail.find('\n')) +
                      ")";
            return static_cast<const video_library::Calls*>(nullptr);
        }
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
