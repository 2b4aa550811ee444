// Inputs opened as layers, as a shot opens them.
#include "layer.h"

#include <vector>

#include "sequence.h"

namespace hz::media {

// Builds the layer in a local and moves it out at the end, so on failure the caller's `layer` is
// unchanged. A pattern is tested for before a video path.
bool OpenLayer(const std::string& path, const ReadOptions& options, Layer* layer, std::string* error) {
    FramePattern pattern;
    bool is_pattern = false;
    if (!ParsePattern(path, &pattern, &is_pattern, error)) return false;
    Layer opened;
    if (is_pattern) {
        std::vector<int64_t> on_disk;
        if (!ScanFrames(pattern, &on_disk, error)) return false;
        if (on_disk.empty()) {
            *error = "no files match " + path;
            return false;
        }
        // The source's index is the file's frame number, as a shot reads it.
        opened.source = OpenSequence(pattern, 0, 0, options);
        opened.still = false;
        opened.first = on_disk.front();
        // The span from first to last file, gaps included: files 10, 11 and 15 give a count of 6,
        // not 3. The files must be in ascending order for this.
        opened.count = on_disk.back() - on_disk.front() + 1;
    } else if (IsVideoPath(path)) {
        opened.source = OpenVideo(path, error);
        if (!opened.source) return false;
        const ShotInfo& info = opened.source->info();
        if (info.frame_count <= 0) {
            *error = path + " holds no frames";
            return false;
        }
        opened.still = false;
        // `first` keeps its default of 0.
        opened.count = info.frame_count;
        opened.rate_num = info.rate_num;
        opened.rate_den = info.rate_den;
    } else {
        // A still keeps the Layer defaults: held, one frame, 30 frames a second.
        opened.source = OpenStill(path, error, options);
        if (!opened.source) return false;
    }
    *layer = std::move(opened);
    return true;
}

}  // namespace hz::media
