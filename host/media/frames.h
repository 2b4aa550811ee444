// Frames in and out of a shot. A source hands out frame k of the layer, in
// any order; a sink takes the rendered frames in frame order. Image files,
// frame patterns and video files all stand behind these two, so the render
// room knows no file format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host.h"
#include "picture_io.h"

namespace hz::media {

struct ShotInfo {
    int width = 0;
    int height = 0;
    int64_t frame_count = 0;          // frames the source holds; 1 for a still
    int rate_num = 30, rate_den = 1;  // frames a second, as a fraction
    bool has_audio = false;
};

// A frame as the effects work on it: 8-bit codes in `eight`, or, when the
// work is deeper than 8 bits, the pixels in `deep`.
struct WorkFrame {
    Image eight;
    DeepImage deep;
    bool is_deep() const { return !deep.bytes.empty(); }
    int width() const { return is_deep() ? deep.width : eight.width; }
    int height() const { return is_deep() ? deep.height : eight.height; }
};
// The same without a copy: one of the two is set.
struct FrameView {
    const Image* eight = nullptr;
    const DeepImage* deep = nullptr;
};

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual const ShotInfo& info() const = 0;
    // Frame `index` of the source (0 is its first), as 8-bit ARGB with straight alpha.
    virtual bool read(int64_t index, Image* out, std::string* error) = 0;
    // The same frame without a copy where the source holds it already: the
    // picture stays valid until the next call. Renderers read from it only.
    virtual bool view(int64_t index, const Image** out, std::string* error) {
        if (!read(index, &held_, error)) return false;
        *out = &held_;
        return true;
    }
    // The frame at the depth it is worked at (ReadOptions::work_depth), as
    // `view` holds it. Sources of 8-bit frames only hand out those.
    virtual bool view_at_depth(int64_t index, FrameView* out, std::string* error) {
        out->deep = nullptr;
        return view(index, &out->eight, error);
    }
    // The picture file `read` last took the frame from (depth, colour space,
    // metadata), when the source is picture files; else nullptr.
    virtual const Picture* picture() const { return nullptr; }

  private:
    Image held_;  // the frame `view` read, for sources that keep none
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Frames arrive in increasing order; `frame` is the shot's frame number.
    virtual bool write(int64_t frame, const Image& image, std::string* error) = 0;
    // The same, written as `source` was stored (picture files keep its kind).
    virtual bool write(int64_t frame, const Image& image, const Picture* source, std::string* error) {
        (void)source;
        return write(frame, image, error);
    }
    // Frames rendered deeper than 8 bits go to write_deep where the sink
    // holds more than 8 bits; else it is handed their levels.
    virtual bool takes_deep() const { return false; }
    virtual bool write_deep(int64_t frame, const DeepImage& image, const Picture* source, std::string* error) {
        (void)frame, (void)image, (void)source;
        *error = "this output takes 8-bit frames only";
        return false;
    }
    bool write(int64_t frame, const WorkFrame& image, const Picture* source, std::string* error) {
        if (!image.is_deep()) return write(frame, image.eight, source, error);
        if (takes_deep()) return write_deep(frame, image.deep, source, error);
        return write(frame, ToEightBits(image.deep), source, error);
    }
    // Completes the file under its final name.
    virtual bool finish(std::string* error) = 0;
    // Removes whatever was written (a failed or cancelled run).
    virtual void abandon() = 0;
};

// Video files through the FFmpeg libraries.
bool IsVideoPath(const std::string& path);  // by extension: .mp4 .mov .mkv .avi .webm ...
std::unique_ptr<FrameSource> OpenVideo(const std::string& path, std::string* error);

struct VideoOutputOptions {
    std::string codec;  // empty: by extension (.mp4 H.264, .mov ProRes 422 HQ, .mkv FFV1)
    int crf = -1;       // -1: the codec's default
    int rate_num = 30, rate_den = 1;
    std::string copy_from;  // a video file whose frame rate, colour tags and audio streams are kept
    // The shot's frame number of copy_from's first frame: the audio copied
    // starts at the time of the first frame written and ends with the last.
    int64_t copy_from_frame0 = 0;
    // The frames are deeper than 8 bits: codecs that hold more take them at
    // 16 bits (ProRes at its 10, FFV1 losslessly at 16 a channel).
    bool deep = false;
};
std::unique_ptr<FrameSink> CreateVideo(const std::string& path, int width, int height,
                                       const VideoOutputOptions& options, std::string* error);

// The codec threads of each video reader and writer opened from now on; 0
// (the default) takes the machine's cores, at most 8. Worker processes that
// decode side by side want 1: every decoder thread holds frames of its own.
void SetVideoThreads(int threads);

}  // namespace hz::media
