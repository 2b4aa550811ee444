// Stills and frame patterns: one picture file held over every frame, or a
// numbered sequence of picture files (plate.####.exr, plate.%04d.exr,
// plate.@.exr), behind the FrameSource and FrameSink of frames.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"

namespace hz::media {

// A path with one frame number token in it: a run of '#' (one per digit),
// printf's %d or %0Nd, or '@' (a run of several '@' pads like '#').
struct FramePattern {
    std::string prefix, suffix;
    int digits = 0;  // the number is padded with zeros to this width; 0 unpadded
};

// True when `path` holds a frame number token. A path with more than one
// token, or a malformed %d, is refused with `error` set.
bool ParsePattern(const std::string& path, FramePattern* pattern, bool* is_pattern, std::string* error);
std::string FramePath(const FramePattern& pattern, int64_t frame);

// The frame a file name in the pattern's folder is, when it is one of the
// pattern's (its number written the pattern's way).
bool FrameOfFileName(const FramePattern& pattern, const std::string& name, int64_t* frame);

// Every frame number present on disk for `pattern`, in increasing order. A
// file whose number is not written the pattern's way (other padding) is not
// one of its frames.
bool ScanFrames(const FramePattern& pattern, std::vector<int64_t>* frames, std::string* error);

// A still: the same picture for every index.
std::unique_ptr<FrameSource> OpenStill(const std::string& path, std::string* error,
                                       const ReadOptions& options = ReadOptions());
// A sequence whose index 0 is the file of frame `first`; `count` frames.
std::unique_ptr<FrameSource> OpenSequence(const FramePattern& pattern, int64_t first, int64_t count,
                                          const ReadOptions& options = ReadOptions());

// Sinks that write each frame as it comes, in any order: every frame to
// its own file of the pattern, or the one frame of a still output. Files
// already complete stay when the run fails later.
std::unique_ptr<FrameSink> CreateSequenceSink(const FramePattern& pattern,
                                              const WriteOptions& options = WriteOptions());
std::unique_ptr<FrameSink> CreateStillSink(const std::string& path, const WriteOptions& options = WriteOptions());

// Writes a picture through its temporary file (PartialPath) and renames it,
// with the temporary registered so a signal handler can remove it.
bool WritePicture(const std::string& path, const Image& image, std::string* error);
// As `source` was stored, or as `options` ask (hz::WritePictureFile); warnings go to stderr.
bool WritePicture(const std::string& path, const Image& image, const Picture& source, const WriteOptions& options,
                  std::string* error);
bool WritePicture(const std::string& path, const DeepImage& image, const Picture& source, const WriteOptions& options,
                  std::string* error);

// A warning said once however many frames repeat it: on stderr, or handed
// to the sink set (a worker process hands its notes to the parent, which
// says each once for the whole shot).
void Note(const std::string& note);
void SetNoteSink(void (*sink)(const std::string& note));

// Registers a temporary file that must not outlive this process, and
// forgets it. RemoveTemporaries may be called from a signal handler: it
// only unlinks.
int RegisterTemporary(const std::string& path);
void ForgetTemporary(int slot);
void RemoveTemporaries();

}  // namespace hz::media
