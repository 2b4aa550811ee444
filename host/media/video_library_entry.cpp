// The video library's entry point, and the host functions it calls, which
// forward to the host that opened it.
#include "sequence.h"
#include "video_library.h"

namespace {
const hz::media::video_library::HostCalls* g_host = nullptr;
}

namespace hz {

std::string PartialPath(const std::string& path) { return g_host->partial_path(path); }
Image MakeImage(int width, int height, PF_Pixel fill) { return g_host->make_image(width, height, fill); }

namespace media {
int RegisterTemporary(const std::string& path) { return g_host->register_temporary(path); }
void ForgetTemporary(int slot) { g_host->forget_temporary(slot); }
}  // namespace media

}  // namespace hz

extern "C" __attribute__((visibility("default"))) const hz::media::video_library::Calls* hazmora_video_library(
    const hz::media::video_library::HostCalls* host) {
    static const hz::media::video_library::Calls calls = {hz::media::OpenVideo, hz::media::CreateVideo,
                                                          hz::media::SetVideoThreads};
    g_host = host;
    return &calls;
}
