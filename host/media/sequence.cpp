// Stills and numbered picture sequences.
#include "sequence.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace hz::media {

// Splits a path around its one frame token: plate.%04d.exr gives the prefix "plate.", 4 digits and
// the suffix ".exr". A name with no token is a success with *is_pattern false and *pattern
// untouched; false is returned for a malformed or a second token.
bool ParsePattern(const std::string& path, FramePattern* pattern, bool* is_pattern, std::string* error) {
    *is_pattern = false;
    // Only the file name carries the number; a folder may hold '#' or '@'.
    size_t name_start = path.find_last_of("/\\");
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    size_t token_start = std::string::npos, token_end = 0;
    int digits = 0;
    for (size_t i = name_start; i < path.size();) {
        size_t start = i, end = i;
        int width = -1;
        if (path[i] == '#' || path[i] == '@') {
            while (end < path.size() && path[end] == path[i]) ++end;
            // The length of the run is the width, so #### gives 4. A lone @ means no padding,
            // while @@ pads to two digits.
            width = static_cast<int>(end - start);
            if (path[i] == '@' && width == 1) width = 0;
        } else if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == '%') {
            // Both characters are stepped over, or the second % would be taken for the start of a
            // token.
            i += 2;
            continue;
        } else if (path[i] == '%') {
            end = i + 1;
            bool zero = end < path.size() && path[end] == '0';
            if (zero) ++end;
            size_t number_start = end;
            while (end < path.size() && isdigit(static_cast<unsigned char>(path[end]))) ++end;
            // %d, %4d and %04d pass; %0d is refused for having no width after the zero, and %0100d
            // for a width of three digits.
            if (end >= path.size() || path[end] != 'd' || end - number_start > 2 || (zero && end == number_start)) {
                *error = path + ": a frame number is written %d or %0Nd (as plate.%04d.exr)";
                return false;
            }
            width = end == number_start ? 0 : atoi(path.substr(number_start, end - number_start).c_str());
            // Without the zero flag the width is dropped, so %4d numbers frames as %d does and no
            // spaces get into a file name.
            if (!zero) width = 0;
            ++end;
        } else {
            ++i;
            continue;
        }
        // Both kinds of token come through here, so shot_##_%d.png is refused just as shot_#_#.png
        // is.
        if (token_start != std::string::npos) {
            *error = path + ": more than one frame number in the file name";
            return false;
        }
        token_start = start;
        token_end = end;
        digits = width;
        i = end;
    }
    if (token_start == std::string::npos) return true;
    *is_pattern = true;
    pattern->prefix = path.substr(0, token_start);
    pattern->suffix = path.substr(token_end);
    pattern->digits = digits;
    return true;
}

// The width is a minimum and counts a minus sign: with 4 digits, frame 7 gives 0007, -5 gives -005
// and 12345 stays whole. With 0 digits no zeros are added.
std::string FramePath(const FramePattern& pattern, int64_t frame) {
    char number[32];
    snprintf(number, sizeof number, "%0*" PRId64, pattern.digits, frame);
    return pattern.prefix + number + pattern.suffix;
}

// The reverse of FramePath for a bare file name, which is why the folder part of the prefix is cut
// off before comparing. *frame may already be overwritten when the final spelling check returns
// false.
bool FrameOfFileName(const FramePattern& pattern, const std::string& name, int64_t* frame) {
    size_t slash = pattern.prefix.find_last_of("/\\");
    std::string head = slash == std::string::npos ? pattern.prefix : pattern.prefix.substr(slash + 1);
    // The length test leaves at least one character for the number and keeps head and suffix from
    // matching the same characters: plate..exr is refused for plate.#.exr.
    if (name.size() <= head.size() + pattern.suffix.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
        return false;
    std::string number = name.substr(head.size(), name.size() - head.size() - pattern.suffix.size());
    size_t first_digit = number[0] == '-' ? 1 : 0;
    // A lone minus sign is no number, and at most 18 characters keep the value within int64_t, so
    // strtoll cannot overflow.
    if (first_digit >= number.size() || number.size() > 18) return false;
    for (size_t i = first_digit; i < number.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(number[i]))) return false;
    *frame = strtoll(number.c_str(), nullptr, 10);
    // Only the pattern's own spelling of the number: plate.0001 is not frame 1 of plate.@.
    return FramePath(pattern, *frame) == pattern.prefix + number + pattern.suffix;
}

// Lists the frames present in the pattern's folder, in ascending order, by trying the file names
// with FrameOfFileName. Finding none is a success with an empty list; callers must check for that
// themselves.
bool ScanFrames(const FramePattern& pattern, std::vector<int64_t>* frames, std::string* error) {
    frames->clear();
    size_t slash = pattern.prefix.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "." : pattern.prefix.substr(0, slash + 1);
    std::error_code failure;
    std::filesystem::directory_iterator it(folder, failure), end;
    if (failure) {
        *error = "cannot read the folder " + folder + ": " + failure.message();
        return false;
    }
    for (; it != end; it.increment(failure)) {
        if (failure) break;
        int64_t frame = 0;
        if (FrameOfFileName(pattern, it->path().filename().string(), &frame)) frames->push_back(frame);
    }
    // Directory iteration comes in no specified order.
    std::sort(frames->begin(), frames->end());
    return true;
}

namespace {

// A picture as the effects are handed it, at its work depth.
FrameView ViewOf(const Picture& picture) {
    // The view borrows from the picture and copies no pixels, so it holds only while that picture
    // lives and is not replaced. Deep bytes, when there are some, take precedence over the 8-bit
    // image.
    FrameView view;
    if (picture.deep.bytes.empty()) view.eight = &picture.image;
    else view.deep = &picture.deep;
    return view;
}

// A picture's 8-bit levels, for readers that take only those.
Image EightBits(const Picture& picture) {
    return picture.deep.bytes.empty() ? picture.image : ToEightBits(picture.deep);
}

// Decodes its picture once, in open, and answers from memory afterwards. The frame index is
// ignored, so every index shows the same picture.
class StillSource : public FrameSource {
  public:
    bool open(const std::string& path, const ReadOptions& options, std::string* error) {
        if (!ReadPictureFile(path, options, &picture_, error)) return false;
        info_.width = PictureWidth(picture_);
        info_.height = PictureHeight(picture_);
        info_.frame_count = 1;
        return true;
    }
    const ShotInfo& info() const override { return info_; }
    bool read(int64_t, Image* out, std::string*) override {
        *out = EightBits(picture_);
        return true;
    }
    bool view(int64_t, const Image** out, std::string*) override {
        // A deep picture is converted again on each call, into a member so that the pointer handed
        // out outlives the call.
        if (!picture_.deep.bytes.empty()) levels_ = EightBits(picture_);
        *out = picture_.deep.bytes.empty() ? &picture_.image : &levels_;
        return true;
    }
    bool view_at_depth(int64_t, FrameView* out, std::string*) override {
        *out = ViewOf(picture_);
        return true;
    }
    const Picture* picture() const override { return &picture_; }

  private:
    Picture picture_;
    Image levels_;  // a deep picture's 8-bit levels, for `view`
    ShotInfo info_;
};

// Holds one decoded frame at a time: read goes through view, and view through view_at_depth, which
// loads the file. Pointers handed out earlier are therefore good only until the next of these
// calls, and asking for the same index again reads the file again.
class SequenceSource : public FrameSource {
  public:
    SequenceSource(const FramePattern& pattern, int64_t first, int64_t count, const ReadOptions& options)
        : pattern_(pattern), first_(first), options_(options) {
        // The size is not known yet; view_at_depth fills it in from the frame it has just read.
        info_.frame_count = count;
    }
    const ShotInfo& info() const override { return info_; }
    bool read(int64_t index, Image* out, std::string* error) override {
        const Image* held = nullptr;
        if (!view(index, &held, error)) return false;
        *out = *held;
        return true;
    }
    bool view(int64_t index, const Image** out, std::string* error) override {
        FrameView view;
        if (!view_at_depth(index, &view, error)) return false;
        // This has to come after view_at_depth, which empties levels_ before it reads.
        if (view.deep) levels_ = ToEightBits(*view.deep);
        *out = view.deep ? &levels_ : view.eight;
        return true;
    }
    bool view_at_depth(int64_t index, FrameView* out, std::string* error) override {
        // The frame before goes first, so two pictures are never held at once.
        picture_ = Picture();
        levels_ = Image();
        // The index counts from the start of the range: with first_ at 1001, index 3 reads frame
        // 1004.
        if (!ReadPictureFile(FramePath(pattern_, first_ + index), options_, &picture_, error)) return false;
        *out = ViewOf(picture_);
        info_.width = PictureWidth(picture_);
        info_.height = PictureHeight(picture_);
        return true;
    }
    const Picture* picture() const override { return &picture_; }

  private:
    FramePattern pattern_;
    int64_t first_;
    ReadOptions options_;
    Picture picture_;
    Image levels_;
    ShotInfo info_;
};

// Writes each frame as a file of its own, complete when the call returns, so finish and abandon
// have nothing to do. For a still the prefix holds the whole path and the frame number is ignored,
// so a second write goes to the same path.
class PictureSink : public FrameSink {
  public:
    PictureSink(const FramePattern& pattern, bool is_pattern, const WriteOptions& options)
        : pattern_(pattern), is_pattern_(is_pattern), options_(options) {}
    bool write(int64_t frame, const Image& image, std::string* error) override {
        return WritePicture(is_pattern_ ? FramePath(pattern_, frame) : pattern_.prefix, image, error);
    }
    bool write(int64_t frame, const Image& image, const Picture* source, std::string* error) override {
        if (!source) return write(frame, image, error);
        return WritePicture(is_pattern_ ? FramePath(pattern_, frame) : pattern_.prefix, image, *source, options_,
                            error);
    }
    bool takes_deep() const override { return true; }
    bool write_deep(int64_t frame, const DeepImage& image, const Picture* source, std::string* error) override {
        // Writing without a source picture goes through the plain 8-bit route, so the deep levels
        // are reduced first.
        if (!source) return write(frame, ToEightBits(image), error);
        return WritePicture(is_pattern_ ? FramePath(pattern_, frame) : pattern_.prefix, image, *source, options_,
                            error);
    }
    bool finish(std::string*) override { return true; }
    void abandon() override {}

  private:
    FramePattern pattern_;
    bool is_pattern_;
    WriteOptions options_;
};

// Slots of temporaries for the signal handlers: fixed storage, a path is
// armed only once it is complete. One for each frame a worker may render at
// once; slots are taken and given back under a lock, as frames are written
// on several threads.
constexpr int kSlots = 256;
// This includes the terminating zero, so the longest path a slot holds is 4095 bytes.
constexpr size_t kPathBytes = 4096;
char g_paths[kSlots][kPathBytes];
volatile sig_atomic_t g_armed[kSlots];
std::mutex g_slots_lock;

}  // namespace

std::unique_ptr<FrameSource> OpenStill(const std::string& path, std::string* error, const ReadOptions& options) {
    auto source = std::make_unique<StillSource>();
    if (!source->open(path, options, error)) return nullptr;
    return source;
}

std::unique_ptr<FrameSource> OpenSequence(const FramePattern& pattern, int64_t first, int64_t count,
                                          const ReadOptions& options) {
    return std::make_unique<SequenceSource>(pattern, first, count, options);
}

std::unique_ptr<FrameSink> CreateSequenceSink(const FramePattern& pattern, const WriteOptions& options) {
    return std::make_unique<PictureSink>(pattern, true, options);
}

std::unique_ptr<FrameSink> CreateStillSink(const std::string& path, const WriteOptions& options) {
    // The path skips ParsePattern, so a # or % in a still's name is kept as written.
    FramePattern still;
    still.prefix = path;
    return std::make_unique<PictureSink>(still, false, options);
}

// The temporary is registered before the write starts, so an interruption midway can find it, and
// forgotten whether the write worked or not, which frees the slot. A slot of -1 does not stop the
// write.
bool WritePicture(const std::string& path, const Image& image, std::string* error) {
    int slot = RegisterTemporary(PartialPath(path));
    bool ok = WriteImage(path, image, error);
    ForgetTemporary(slot);
    return ok;
}

namespace {

// One body for both 8-bit and deep pictures; the type of the image picks the WritePictureFile
// overload.
template <typename Rendered>
bool WriteRendered(const std::string& path, const Rendered& image, const Picture& source, const WriteOptions& options,
                   std::string* error) {
    // The path "-" gets no slot; ForgetTemporary accepts the -1.
    int slot = path == "-" ? -1 : RegisterTemporary(PartialPath(path));
    WriteReport report;
    bool ok = WritePictureFile(path, image, source, options, &report, error);
    ForgetTemporary(slot);
    // Warnings are printed for each write, while notes go through Note, which passes a given text
    // on once. Both come out even when the write failed.
    for (const std::string& w : report.warnings) fprintf(stderr, "hazmora: warning: %s\n", w.c_str());
    for (const std::string& n : report.notes) Note(n);
    return ok;
}

}  // namespace

bool WritePicture(const std::string& path, const Image& image, const Picture& source, const WriteOptions& options,
                  std::string* error) {
    return WriteRendered(path, image, source, options, error);
}

bool WritePicture(const std::string& path, const DeepImage& image, const Picture& source, const WriteOptions& options,
                  std::string* error) {
    return WriteRendered(path, image, source, options, error);
}

namespace {
void (*g_note_sink)(const std::string&) = nullptr;
}  // namespace

// Passes each distinct text on once per process, from whichever thread says it first. The lock is
// held while the sink runs, so a sink must not call Note itself.
void Note(const std::string& note) {
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(note).second) return;
    if (g_note_sink) g_note_sink(note);
    else fprintf(stderr, "hazmora: warning: %s\n", note.c_str());
}

// Null brings back printing to stderr. Notes already said are not repeated to a new sink.
void SetNoteSink(void (*sink)(const std::string& note)) { g_note_sink = sink; }

// Returns the slot to hand to ForgetTemporary, or -1 when the path is too long or the slots are
// all taken; the file is then simply not known to RemoveTemporaries.
int RegisterTemporary(const std::string& path) {
    if (path.size() >= kPathBytes) return -1;
    std::lock_guard<std::mutex> hold(g_slots_lock);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (g_armed[slot] || g_paths[slot][0]) continue;
        memcpy(g_paths[slot], path.c_str(), path.size() + 1);
        g_armed[slot] = 1;
        return slot;
    }
    return -1;
}

void ForgetTemporary(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> hold(g_slots_lock);
    // Disarmed before the path is emptied, in the reverse order of registering, so that an armed
    // slot keeps its full path.
    g_armed[slot] = 0;
    g_paths[slot][0] = '\0';
}

// Takes no lock, because a signal may interrupt a thread that holds it and waiting would then
// hang. It calls just unlink, which POSIX allows in a handler, and leaves the slots as they are.
void RemoveTemporaries() {
    for (int slot = 0; slot < kSlots; ++slot)
        if (g_armed[slot]) unlink(g_paths[slot]);
}

}  // namespace hz::media
