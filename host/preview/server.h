// The preview: a local web server with one page to pick an effect, tune its
// parameters on one input picture and see every change rendered through the
// real module, in a worker process.
#pragma once

#include <cstdint>
#include <string>

namespace hz::preview {

struct PreviewOptions {
    std::string input;
    std::string plugins;  // the folder of effect modules
    std::string host = "127.0.0.1";
    int port = 8070;           // 0: any free port
    bool open = false;         // open the page in the desktop's browser
    int timeout_seconds = 30;  // a render running longer ends its worker
    int64_t frames = 0;        // a still's frames on the frame slider; 0: 301 (0 to 300)
};

// Serves until Ctrl-C or SIGTERM; returns the command line's exit code.
int RunPreview(const PreviewOptions& options);

// The page's files, embedded at build time: the content and its type, or
// null for a path that is not one of them.
struct Asset {
    const char* path;
    const char* type;
    const unsigned char* data;
    unsigned long size;
};
const Asset* FindAsset(const std::string& path);

}  // namespace hz::preview
