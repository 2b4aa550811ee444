// Video files through the FFmpeg libraries: frame-accurate reading in any
// order, and streamed writing of H.264 (.mp4), ProRes (.mov) and FFV1 (.mkv).
#include "frames.h"
#include "sequence.h"
#include "text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

namespace hz::media {

namespace {

// Reads video frames in any order and writes rendered frames as H.264, ProRes or FFV1, with the
// audio of another file copied alongside. VideoSource first runs through all packets to list
// presentation times and keyframes, then serves a frame by seeking to a keyframe and decoding
// until a timestamp maps to the wanted index. VideoSink passes each image through scaler, encoder
// and muxer into a temporary file, copies audio up to the same time, and renames the file in
// finish. The sink's calls go in the order Create, write with rising frame numbers, then finish or
// abandon. FFmpeg's error codes reach the messages through AvError.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// The libraries would print their own lines on stderr; the host reports
// failures itself, in one line each.
void QuietLibraries() {
    // The log level belongs to the whole process, so one call is enough however many files are
    // opened, and from whichever threads.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A dot before the last slash belongs to a folder: "takes.v2/plate" has no extension. The result
// is in lower case and without the dot.
std::string Extension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(path.substr(dot + 1));
}

// Either side is enough: 1280x720 is HD by its width, and 720x576 is not HD.
bool IsHd(int width, int height) { return width >= 1280 || height > 576; }

// swscale's matrix for a tagged colour space; untagged (and unknown) video
// takes BT.709 when it is HD and BT.601 otherwise.
int MatrixOf(AVColorSpace space, int width, int height) {
    switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return IsHd(width, height) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// The matrices the sink may carry over to its output. Constant-luminance BT.2020 is not among them
// although MatrixOf maps it, so Create replaces it, like an untagged space, with the default for
// the picture size.
bool KnownMatrix(AVColorSpace space) {
    return space == AVCOL_SPC_BT709 || space == AVCOL_SPC_BT470BG || space == AVCOL_SPC_SMPTE170M ||
           space == AVCOL_SPC_FCC || space == AVCOL_SPC_SMPTE240M || space == AVCOL_SPC_BT2020_NCL;
}

// The full-range (JPEG) YUV formats are their plain twins with the full range.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* full_range) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: *full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *full_range = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *full_range = true; return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

bool IsRgbFormat(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // A format without a descriptor counts as not RGB.
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

// Accurate rounding, chroma interpolated to full resolution (bicubic: its
// down- and up-sampling of chroma meet, where bilinear shifts the colour by
// about a code value on gradients), and the same
// bits on every processor (a farm's machines differ).
constexpr int kScaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_BITEXACT;

// The bits of a pixel format's first component (8 for ARGB, 10 for ProRes).
int ComponentBits(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d ? d->comp[0].depth : 8;
}

// The host's 16-bit levels (0 to 32768) and FFmpeg's (0 to 65535), both
// ways, rounded to the nearest: a level survives the round trip.
uint16_t FullRange(uint16_t level) { return static_cast<uint16_t>((uint32_t{level} * 65535 + 16384) / 32768); }
uint16_t HostLevel(uint32_t full) { return static_cast<uint16_t>((full * 32768 + 32767) / 65535); }

uint16_t FullRange(float value) {
    if (!(value > 0)) return 0;
    if (value >= 1) return 65535;
    return static_cast<uint16_t>(value * 65535.0f + 0.5f);
}

// A deep picture as RGBA64 rows (R G B A, 0 to 65535), held to 0 .. 1.
void FullRangeRows(const DeepImage& image, std::vector<uint16_t>* rows) {
    size_t count = static_cast<size_t>(image.width) * image.height;
    rows->resize(count * 4);
    auto put = [&](const auto* pixels) {
        for (size_t i = 0; i < count; ++i) {
            uint16_t* o = &(*rows)[i * 4];
            o[0] = FullRange(pixels[i].red);
            o[1] = FullRange(pixels[i].green);
            o[2] = FullRange(pixels[i].blue);
            o[3] = FullRange(pixels[i].alpha);
        }
    };
    if (image.depth == PixelDepth::kFloat) put(reinterpret_cast<const PF_PixelFloat*>(image.bytes.data()));
    else put(reinterpret_cast<const PF_Pixel16*>(image.bytes.data()));
}

// Atomic because one thread may set it while others open files. 0 leaves the choice to
// CodecThreads.
std::atomic<int> g_threads{0};

// Codec threads: a few, as the render's workers want the cores, and every
// codec thread holds frames of its own.
int CodecThreads() {
    if (g_threads > 0) return g_threads;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; the clamp turns that into one thread.
    return static_cast<int>(std::clamp(cores, 1L, 8L));
}

// Lowest terms with both parts within 32 bits: 60000/2002 becomes 30000/1001. A fraction that does
// not fit is approximated.
AVRational Reduced(AVRational r) {
    int num = 0, den = 0;
    av_reduce(&num, &den, r.num, r.den, INT32_MAX);
    return AVRational{num, den};
}

// ---------------------------------------------------------------------------
// Reading

class VideoSource final : public FrameSource {
  public:
    // These free functions accept null pointers, so a source whose Open failed halfway is released
    // the same way as a complete one.
    ~VideoSource() override {
        CloseInput();
        sws_freeContext(scaler_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    bool Open(const std::string& path, std::string* error) {
        path_ = path;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return Fail(error, "out of memory");
        if (!OpenInput(error)) return false;
        // Indexing reads the file to its end, which is why Rewind has to follow before anything
        // can be decoded.
        if (!BuildIndex(error)) return false;
        if (!Rewind(error)) return false;
        // The first frame proves the file decodes before any render starts.
        Image first;
        return read(0, &first, error);
    }

    const ShotInfo& info() const override { return info_; }

    bool read(int64_t index, Image* out, std::string* error) override {
        return Decode(index, error) && Convert(out, error);
    }

    // Frames of more than 8 bits a channel (10-bit ProRes, 16-bit FFV1) at
    // 16 bits; others as their 8-bit codes.
    bool view_at_depth(int64_t index, FrameView* out, std::string* error) override {
        if (!Decode(index, error)) return false;
        out->eight = nullptr;
        out->deep = nullptr;
        if (ComponentBits(static_cast<AVPixelFormat>(frame_->format)) <= 8) {
            if (!Convert(&held_frame_, error)) return false;
            out->eight = &held_frame_;
            return true;
        }
        if (!ConvertDeep(&deep_frame_, error)) return false;
        out->deep = &deep_frame_;
        return true;
    }

  private:
    // Decodes frame `index` into frame_.
    bool Decode(int64_t index, std::string* error) {
        if (index < 0 || index >= info_.frame_count)
            return Fail(error, "frame " + std::to_string(index) + " is outside the video's frames 0-" +
                                   std::to_string(info_.frame_count - 1));
        if (current_ == index) return true;
        if (!timed_) return ReadCounted(index, error);

        // The keyframe at or before the frame; decoding forward from where the
        // decoder stands is as good when it stands past that keyframe, or
        // close before the frame.
        size_t key = static_cast<size_t>(std::upper_bound(key_frames_.begin(), key_frames_.end(), index,
                                                          [](int64_t i, const KeyFrame& k) { return i < k.index; }) -
                                         key_frames_.begin() - 1);
        bool forward = current_ >= 0 && index > current_ && !decoder_done_ &&
                       (key_frames_[key].index <= current_ || index - current_ <= 8);
        // A frame missed from a keyframe (an open group of pictures, an
        // imprecise seek) is looked for from earlier keyframes, at last from
        // the start.
        std::vector<size_t> tries = {key};
        if (key >= 1) tries.push_back(key - 1);
        if (key >= 2) tries.push_back(key - 2);
        if (key >= 3) tries.push_back(0);
        if (forward) tries.insert(tries.begin(), SIZE_MAX);
        for (size_t from : tries) {
            if (from != SIZE_MAX && !SeekTo(from, error)) return false;
            int found = DecodeUntil(index, error);
            if (found < 0) return false;
            if (found > 0) return true;
        }
        return Fail(error, "frame " + std::to_string(index) + " cannot be decoded");
    }

    struct KeyFrame {
        int64_t index;  // its place in presentation order
        // In the stream's time base; AV_NOPTS_VALUE asks for the file to be reopened instead of a
        // seek.
        int64_t seek_ts;
    };

    bool Fail(std::string* error, const std::string& what) {
        *error = path_ + ": " + what;
        return false;
    }

    bool OpenInput(std::string* error) {
        int ret = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
        if (ret < 0) return Fail(error, "cannot read the video (" + AvError(ret) + ")");
        ret = avformat_find_stream_info(format_, nullptr);
        if (ret < 0) return Fail(error, "not a readable video (" + AvError(ret) + ")");
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream_ == AVERROR_DECODER_NOT_FOUND) {
            AVCodecID id = AV_CODEC_ID_NONE;
            for (unsigned i = 0; i < format_->nb_streams; i++)
                if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                    id = format_->streams[i]->codecpar->codec_id;
            return Fail(error,
                        std::string("this build's FFmpeg has no decoder for its ") + avcodec_get_name(id) + " video");
        }
        if (stream_ < 0) return Fail(error, "holds no video stream");
        for (unsigned i = 0; i < format_->nb_streams; i++)
            if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_) return Fail(error, "out of memory");
        ret = avcodec_parameters_to_context(decoder_, format_->streams[stream_]->codecpar);
        if (ret >= 0) {
            decoder_->thread_count = CodecThreads();
            decoder_->pkt_timebase = format_->streams[stream_]->time_base;
            ret = avcodec_open2(decoder_, codec, nullptr);
        }
        if (ret < 0)
            return Fail(error, std::string("cannot open its ") + codec->name + " decoder (" + AvError(ret) + ")");
        input_done_ = decoder_done_ = false;
        current_ = -1;
        return true;
    }

    void CloseInput() {
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
    }

    // Every frame's presentation time from the packets (no decoding): the
    // exact count, and which frames are keyframes.
    bool BuildIndex(std::string* error) {
        struct Entry {
            int64_t pts, dts;
            bool key;
        };
        std::vector<Entry> entries;
        // Without reordering a packet's decoding time is its presentation time.
        const AVCodecDescriptor* codec = avcodec_descriptor_get(format_->streams[stream_]->codecpar->codec_id);
        bool in_order = codec && (codec->props & AV_CODEC_PROP_INTRA_ONLY);
        while (av_read_frame(format_, packet_) >= 0) {
            // A packet flagged for discard is decoded but not shown, so counting it would shift
            // every later index.
            if (packet_->stream_index == stream_ && !(packet_->flags & AV_PKT_FLAG_DISCARD)) {
                int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : in_order ? packet_->dts : AV_NOPTS_VALUE;
                // One packet without a time makes the whole file untimed. Its entry is still
                // added, as the number of entries becomes the frame count.
                if (pts == AV_NOPTS_VALUE) timed_ = false;
                entries.push_back(Entry{pts, packet_->dts, (packet_->flags & AV_PKT_FLAG_KEY) != 0});
            }
            // Each packet holds a reference to its data, which must be released before packet_ is
            // used again.
            av_packet_unref(packet_);
        }
        if (entries.empty()) return Fail(error, "holds no video frames");
        if (timed_) {
            times_.reserve(entries.size());
            for (const Entry& e : entries) times_.push_back(e.pts);
            std::sort(times_.begin(), times_.end());
            // Two frames with the same time could not be told apart by PlaceOf, so such a file is
            // counted from the start instead.
            if (std::adjacent_find(times_.begin(), times_.end()) != times_.end()) timed_ = false;
        }
        if (timed_) {
            for (const Entry& e : entries) {
                if (!e.key) continue;
                // Packets come in decoding order, so the index is the place of the time in the
                // sorted list: with times 0, 512, 1024 and 1536, a keyframe at 1024 is frame 2.
                int64_t index = std::lower_bound(times_.begin(), times_.end(), e.pts) - times_.begin();
                // The earlier of the two times is used, because containers differ in which one
                // they seek by. Landing too early only costs some decoding; landing too late would
                // miss the keyframe.
                key_frames_.push_back(KeyFrame{index, e.dts != AV_NOPTS_VALUE ? std::min(e.dts, e.pts) : e.pts});
            }
            std::sort(key_frames_.begin(), key_frames_.end(),
                      [](const KeyFrame& a, const KeyFrame& b) { return a.index < b.index; });
            // Frame 0 is always reached from the start of the file.
            if (key_frames_.empty() || key_frames_[0].index != 0)
                key_frames_.insert(key_frames_.begin(), KeyFrame{0, AV_NOPTS_VALUE});
            // Even when frame 0 is a keyframe with a time, SeekTo then goes through Rewind.
            key_frames_[0].seek_ts = AV_NOPTS_VALUE;
        } else {
            times_.clear();
        }

        const AVStream* st = format_->streams[stream_];
        info_.width = st->codecpar->width;
        info_.height = st->codecpar->height;
        if (info_.width <= 0 || info_.height <= 0) return Fail(error, "has no picture size");
        info_.frame_count = static_cast<int64_t>(entries.size());
        // The average rate comes first, then the stream's base rate, then 30 frames a second when
        // the file states neither.
        AVRational rate = st->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{30, 1};
        rate = Reduced(rate);
        info_.rate_num = rate.num;
        info_.rate_den = rate.den;
        info_.has_audio = false;
        for (unsigned i = 0; i < format_->nb_streams; i++)
            if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) info_.has_audio = true;
        return true;
    }

    // Back to the first frame: the file opened anew, as a seek to the start
    // is not exact in every container (MPEG transport streams).
    bool Rewind(std::string* error) {
        CloseInput();
        // ReadCounted numbers the frames from here, so the count has to restart together with the
        // file.
        counted_ = -1;
        return OpenInput(error);
    }

    bool SeekTo(size_t key, std::string* error) {
        int64_t ts = key_frames_[key].seek_ts;
        if (ts == AV_NOPTS_VALUE) return Rewind(error);
        // Drops the frames buffered from the old position, and also takes the decoder out of the
        // draining state it enters at the end of the stream.
        avcodec_flush_buffers(decoder_);
        input_done_ = decoder_done_ = false;
        // Without this, PlaceOf would number a frame that has no time as the successor of the
        // frame before the seek.
        current_ = -1;
        // When the container cannot seek, decoding from the start still reaches the frame, only
        // more slowly.
        if (av_seek_frame(format_, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0) return Rewind(error);
        return true;
    }

    // The next decoded frame into frame_: 1, or 0 at the end of the stream.
    int DecodeNext(std::string* error) {
        // Takes a finished frame first and feeds a packet only when the decoder asks for one with
        // EAGAIN, since one packet may yield no frame or several. Returns -1, with the error set,
        // when decoding fails.
        while (true) {
            av_frame_unref(frame_);
            int ret = avcodec_receive_frame(decoder_, frame_);
            if (ret == 0) return 1;
            if (ret == AVERROR_EOF) {
                decoder_done_ = true;
                return 0;
            }
            if (ret != AVERROR(EAGAIN)) {
                Fail(error, "decoding failed (" + AvError(ret) + ")");
                return -1;
            }
            // The end was already sent, so there is nothing left to feed; going on would loop
            // without progress.
            if (input_done_) {
                decoder_done_ = true;
                return 0;
            }
            // Feed one packet of the video stream; a damaged packet is
            // skipped as players do, the frames around it still decode.
            while (true) {
                ret = av_read_frame(format_, packet_);
                if (ret < 0) {
                    // A null packet starts draining: the decoder then hands out the frames it held
                    // back for reordering, and after them AVERROR_EOF. A read error is treated as
                    // the end of the stream too.
                    avcodec_send_packet(decoder_, nullptr);
                    input_done_ = true;
                    break;
                }
                if (packet_->stream_index != stream_) {
                    av_packet_unref(packet_);
                    continue;
                }
                ret = avcodec_send_packet(decoder_, packet_);
                av_packet_unref(packet_);
                // The refused packet is dropped and the next one tried, without returning to the
                // outer loop.
                if (ret < 0 && ret != AVERROR(EAGAIN)) continue;
                break;
            }
        }
    }

    // The frame's place in presentation order, from its time; -1 unknown.
    int64_t PlaceOf(const AVFrame* frame) const {
        int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // A frame without a time is taken to follow the one before it. Right after a seek there is
        // none before it, so its place is unknown.
        if (ts == AV_NOPTS_VALUE) return current_ >= 0 ? current_ + 1 : -1;
        // The first listed time not before ts: with times 0, 1001 and 2002, both 1000 and 1001
        // give frame 1. A time after the last entry has no place.
        auto at = std::lower_bound(times_.begin(), times_.end(), ts);
        if (at == times_.end()) return -1;
        return at - times_.begin();
    }

    // Decodes forward to frame `index`: 1 when frame_ holds it, 0 when the
    // decoder passed it (or ended) without it.
    int DecodeUntil(int64_t index, std::string* error) {
        while (true) {
            int got = DecodeNext(error);
            if (got <= 0) {
                // DecodeNext released the old picture before it tried for a new one, so frame_
                // holds nothing now.
                current_ = -1;
                return got;
            }
            int64_t place = PlaceOf(frame_);
            // A frame that cannot be placed is passed over, and the search goes on with the next.
            if (place < 0) continue;
            current_ = place;
            if (place == index) return 1;
            // The decoder has gone past the wanted frame. current_ still names the frame held, so
            // a later request for that one needs no decoding.
            if (place > index) return 0;
        }
    }

    // Video without timestamps: frames are counted from the start.
    bool ReadCounted(int64_t index, std::string* error) {
        if (current_ < 0 || index < current_) {
            if (!Rewind(error)) return false;
        }
        while (current_ < index) {
            int got = DecodeNext(error);
            if (got < 0) return false;
            if (got == 0) {
                current_ = -1;
                return Fail(error, "frame " + std::to_string(index) + " cannot be decoded");
            }
            current_ = ++counted_;
        }
        return true;
    }

    // A scaler from frame_ to `to` with the matrix and range it is tagged with.
    bool MakeScaler(AVPixelFormat to, std::string* error) {
        bool full_range = frame_->color_range == AVCOL_RANGE_JPEG;
        AVPixelFormat format = PlainFormat(static_cast<AVPixelFormat>(frame_->format), &full_range);
        AVColorSpace space = frame_->colorspace != AVCOL_SPC_UNSPECIFIED ? frame_->colorspace : decoder_->colorspace;
        int matrix = MatrixOf(space, info_.width, info_.height);
        scaler_ = sws_getCachedContext(scaler_, frame_->width, frame_->height, format, info_.width, info_.height, to,
                                       kScaleFlags, nullptr, nullptr, nullptr);
        if (!scaler_) {
            const char* name = av_get_pix_fmt_name(format);
            return Fail(error, std::string("cannot convert its pixels (") + (name ? name : "unknown") + ") to RGB");
        }
        if (scaler_ != details_for_ || matrix != details_matrix_ || full_range != details_full_) {
            if (!IsRgbFormat(format))
                sws_setColorspaceDetails(scaler_, sws_getCoefficients(matrix), full_range ? 1 : 0,
                                         sws_getCoefficients(matrix), 1, 0, 1 << 16, 1 << 16);
            details_for_ = scaler_;
            details_matrix_ = matrix;
            details_full_ = full_range;
        }
        return true;
    }

    // frame_ as 8-bit ARGB of the video's size.
    bool Convert(Image* out, std::string* error) {
        if (!MakeScaler(AV_PIX_FMT_ARGB, error)) return false;
        out->width = info_.width;
        out->height = info_.height;
        out->pixels.resize(static_cast<size_t>(info_.width) * info_.height);
        uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(out->pixels.data()), nullptr, nullptr, nullptr};
        int strides[4] = {info_.width * 4, 0, 0, 0};
        int rows = sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
        if (rows <= 0) return Fail(error, "cannot convert its pixels to RGB");
        return true;
    }

    // frame_ as the host's 16-bit ARGB (0 to 32768), through RGBA64.
    bool ConvertDeep(DeepImage* out, std::string* error) {
        if (!MakeScaler(AV_PIX_FMT_RGBA64, error)) return false;
        size_t count = static_cast<size_t>(info_.width) * info_.height;
        rows_.resize(count * 4);
        uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(rows_.data()), nullptr, nullptr, nullptr};
        int strides[4] = {info_.width * 8, 0, 0, 0};
        int rows = sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
        if (rows <= 0) return Fail(error, "cannot convert its pixels to RGB");
        out->width = info_.width;
        out->height = info_.height;
        out->depth = PixelDepth::kSixteen;
        out->bytes.resize(count * sizeof(PF_Pixel16));
        PF_Pixel16* pixels = reinterpret_cast<PF_Pixel16*>(out->bytes.data());
        for (size_t i = 0; i < count; ++i) {
            const uint16_t* p = &rows_[i * 4];
            pixels[i] = PF_Pixel16{HostLevel(p[3]), HostLevel(p[0]), HostLevel(p[1]), HostLevel(p[2])};
        }
        return true;
    }

    std::string path_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    int stream_ = -1;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<uint16_t> rows_;  // a deep frame's full-range samples
    Image held_frame_;            // the frame view_at_depth hands out at 8 bits
    DeepImage deep_frame_;        // or deeper
    // The context, matrix and range the colour details were last set for, so that Convert does not
    // set them for every frame.
    const SwsContext* details_for_ = nullptr;
    int details_matrix_ = -1;
    bool details_full_ = false;
    ShotInfo info_;
    bool timed_ = true;                 // false: frames are counted from the start
    std::vector<int64_t> times_;        // presentation time of each frame, ascending
    std::vector<KeyFrame> key_frames_;  // ascending by index; [0] is frame 0
    int64_t current_ = -1;              // the frame frame_ holds, -1 none
    // The last frame decoded since the file was opened, for video without usable times; -1 before
    // the first.
    int64_t counted_ = -1;
    bool input_done_ = false;    // the end of the stream was sent to the decoder
    bool decoder_done_ = false;  // and the decoder has given all it had
};

// ---------------------------------------------------------------------------
// Writing

struct CodecChoice {
    const char* name;     // as --codec takes it
    const char* encoder;  // FFmpeg's encoder
    const char* label;
    // The pixels the encoder is fed. The check for even sizes and the choice between RGB and YUV
    // tags both follow from it.
    AVPixelFormat format;
    const char* profile;  // prores_ks's profile, or null
};

// FindCodec takes the first entry with a matching name, so names must stay unique. The two ProRes
// entries share one encoder and differ in profile and pixel format.
const CodecChoice kCodecs[] = {
    {"h264", "libx264", "H.264", AV_PIX_FMT_YUV420P, nullptr},
    {"prores", "prores_ks", "ProRes 422 HQ", AV_PIX_FMT_YUV422P10LE, "hq"},
    {"prores4444", "prores_ks", "ProRes 4444", AV_PIX_FMT_YUVA444P10LE, "4444"},
    // Packed 8-bit BGRA holds ARGB's bits as they are: a lossless round trip.
    {"ffv1", "ffv1", "FFV1", AV_PIX_FMT_BGRA, nullptr},
};

// The presentation times of a video's frames in order, from its packets
// (no decoding), and their time base; empty when a packet has no time.
std::vector<int64_t> FrameTimes(const std::string& path, AVRational* base) {
    std::vector<int64_t> times;
    AVFormatContext* format = nullptr;
    AVPacket* packet = av_packet_alloc();
    int stream = -1;
    if (packet && avformat_open_input(&format, path.c_str(), nullptr, nullptr) >= 0 &&
        avformat_find_stream_info(format, nullptr) >= 0)
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0) *base = format->streams[stream]->time_base;
    bool timed = stream >= 0;
    while (timed && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            timed = packet->pts != AV_NOPTS_VALUE;
            times.push_back(packet->pts);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    if (!timed) times.clear();
    std::sort(times.begin(), times.end());
    return times;
}

// True when frames are not evenly spaced, a tick of rounding aside.
bool VariableRate(const std::vector<int64_t>& times) {
    for (size_t i = 2; i < times.size(); ++i)
        if (std::llabs((times[i] - times[i - 1]) - (times[1] - times[0])) > 1) return true;
    return false;
}

const CodecChoice* FindCodec(const std::string& name) {
    for (const CodecChoice& c : kCodecs)
        if (name == c.name) return &c;
    return nullptr;
}

class VideoSink final : public FrameSink {
  public:
    ~VideoSink() override {
        if (!finished_) abandon();
    }

    bool Create(const std::string& path, int width, int height, const VideoOutputOptions& options, std::string* error) {
        path_ = path;
        width_ = width;
        height_ = height;
        frame0_ = options.copy_from_frame0;
        std::string extension = Extension(path);
        std::string name;
        const CodecChoice* choice = ChooseCodec(extension, options, &name, error);
        if (!choice) return false;
        // Deep frames keep their bits where the codec holds more than 8.
        static const CodecChoice kDeepFfv1 = {"ffv1", "ffv1", "FFV1", AV_PIX_FMT_RGBA64LE, nullptr};
        if (options.deep && name == "ffv1") choice = &kDeepFfv1;
        deep_ = options.deep && ComponentBits(choice->format) > 8;
        const AVCodec* codec = avcodec_find_encoder_by_name(choice->encoder);
        if (!codec)
            return Fail(error,
                        std::string("this build's FFmpeg has no ") + choice->encoder + " encoder for " + choice->label);
        SourceTraits source;
        source.rate = AVRational{options.rate_num, options.rate_den};
        if (!options.copy_from.empty() && !ReadSource(options.copy_from, &source, error)) return false;
        if (source.rate.num <= 0 || source.rate.den <= 0) return Fail(error, "no frame rate");
        rate_ = Reduced(source.rate);

        int ret = avformat_alloc_output_context2(&muxer_, nullptr, nullptr, path.c_str());
        if (ret < 0 || !muxer_) return Fail(error, "FFmpeg writes no ." + extension + " files");
        if (avformat_query_codec(muxer_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
            return Fail(error, std::string(choice->label) + " cannot go into a ." + extension + " file");
        TagColours(choice, &source);
        if (!OpenEncoder(codec, *choice, name, options, source, error)) return false;
        if (!AddVideoStream(source, error)) return false;
        if (audio_in_ && !AddAudioStreams(options.copy_from, extension, error)) return false;
        if (!OpenFile(error)) return false;
        return MakeFrameAndScaler(*choice, source, error);
    }

  private:
    // What the copied-from video keeps: its rate, time base and colour tags.
    struct SourceTraits {
        AVRational rate{0, 0};
        AVRational stream_base{0, 0};
        AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
        AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
        AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
        bool rgb = false;
        int matrix = 0;
    };

    // The codec asked for, or the container's own, checked against the
    // options and the picture size.
    const CodecChoice* ChooseCodec(const std::string& extension, const VideoOutputOptions& options, std::string* name,
                                   std::string* error) {
        *name = Lower(options.codec);
        if (name->empty()) {
            if (extension == "mp4" || extension == "m4v") *name = "h264";
            else if (extension == "mov") *name = "prores";
            else if (extension == "mkv") *name = "ffv1";
            else {
                Fail(error, "no default video codec for ." + extension + " (choose h264, prores, prores4444 or ffv1)");
                return nullptr;
            }
        }
        const CodecChoice* choice = FindCodec(*name);
        std::string refusal;
        if (!choice) refusal = "unknown video codec '" + options.codec + "' (h264, prores, prores4444, ffv1)";
        else if (options.crf >= 0 && *name != "h264") refusal = "a CRF applies to H.264 only";
        else if (options.crf > 51) refusal = "the CRF must be 0-51";
        else if (width_ <= 0 || height_ <= 0) refusal = "no picture size";
        // x264 refuses 4:2:0 pictures of odd sizes.
        else if (choice->format == AV_PIX_FMT_YUV420P && ((width_ | height_) & 1))
            refusal = std::string(choice->label) + " needs an even width and height, not " + std::to_string(width_) +
                      "x" + std::to_string(height_);
        if (refusal.empty()) return choice;
        Fail(error, refusal);
        return nullptr;
    }

    // Opens the copied-from video (kept open for its audio) and reads its
    // traits; a variable rate keeps each frame's own time.
    bool ReadSource(const std::string& copy_from, SourceTraits* source, std::string* error) {
        int ret = avformat_open_input(&audio_in_, copy_from.c_str(), nullptr, nullptr);
        if (ret >= 0) ret = avformat_find_stream_info(audio_in_, nullptr);
        if (ret < 0) {
            *error = copy_from + ": cannot read the video (" + AvError(ret) + ")";
            return false;
        }
        int video = av_find_best_stream(audio_in_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video < 0) return true;
        const AVStream* st = audio_in_->streams[video];
        AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (r.num > 0 && r.den > 0) source->rate = Reduced(r);
        source->stream_base = st->time_base;
        source->space = st->codecpar->color_space;
        source->primaries = st->codecpar->color_primaries;
        source->transfer = st->codecpar->color_trc;
        source_start_ =
            st->start_time != AV_NOPTS_VALUE ? av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) : 0;
        source_times_ = FrameTimes(copy_from, &source_base_);
        if (!VariableRate(source_times_)) source_times_.clear();
        return true;
    }

    // Colour tags: the copied-from video's, else BT.709 for HD and BT.601
    // for SD; RGB pixels (FFV1) are tagged as RGB.
    void TagColours(const CodecChoice* choice, SourceTraits* source) {
        bool hd = IsHd(width_, height_);
        source->rgb = IsRgbFormat(choice->format);
        if (!KnownMatrix(source->space)) source->space = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        if (source->primaries == AVCOL_PRI_UNSPECIFIED) source->primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
        if (source->transfer == AVCOL_TRC_UNSPECIFIED) source->transfer = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
        source->matrix = MatrixOf(source->space, width_, height_);
    }

    bool OpenEncoder(const AVCodec* codec, const CodecChoice& choice, const std::string& name,
                     const VideoOutputOptions& options, const SourceTraits& source, std::string* error) {
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_) return Fail(error, "out of memory");
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = choice.format;
        encoder_->time_base = source_times_.empty() ? av_inv_q(rate_) : source_base_;
        encoder_->framerate = rate_;
        encoder_->sample_aspect_ratio = AVRational{1, 1};
        encoder_->color_primaries = source.primaries;
        encoder_->color_trc = source.transfer;
        encoder_->colorspace = source.rgb ? AVCOL_SPC_RGB : source.space;
        encoder_->color_range = source.rgb ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        encoder_->thread_count = CodecThreads();
        if (name == "ffv1") encoder_->gop_size = 1;  // every frame a keyframe: instant seeks
        if (muxer_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* settings = EncoderSettings(choice, name, options);
        int ret = avcodec_open2(encoder_, codec, &settings);
        // A setting left over is one the encoder does not know.
        const AVDictionaryEntry* unknown = av_dict_get(settings, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        std::string refused = unknown ? unknown->key : "";
        av_dict_free(&settings);
        if (ret >= 0 && !refused.empty())
            return Fail(error, std::string("the ") + choice.encoder + " encoder takes no setting " + refused);
        if (ret < 0)
            return Fail(error, std::string("cannot open the ") + choice.label + " encoder (" + AvError(ret) + ")");
        return true;
    }

    static AVDictionary* EncoderSettings(const CodecChoice& choice, const std::string& name,
                                         const VideoOutputOptions& options) {
        AVDictionary* settings = nullptr;
        if (name == "h264") {
            av_dict_set_int(&settings, "crf", options.crf >= 0 ? options.crf : 18, 0);
            // x264 holds every frame it looks ahead at (40 by default, 2 GB at 4K).
            av_dict_set(&settings, "rc-lookahead", "10", 0);
        }
        if (choice.profile) av_dict_set(&settings, "profile", choice.profile, 0);
        if (name == "ffv1") {
            av_dict_set(&settings, "level", "3", 0);
            av_dict_set(&settings, "slicecrc", "1", 0);
        }
        return settings;
    }

    bool AddVideoStream(const SourceTraits& source, std::string* error) {
        video_ = avformat_new_stream(muxer_, nullptr);
        if (!video_) return Fail(error, "out of memory");
        int ret = avcodec_parameters_from_context(video_->codecpar, encoder_);
        if (ret < 0) return Fail(error, "cannot set up the video stream (" + AvError(ret) + ")");
        video_->time_base = source.stream_base.num > 0 ? source.stream_base : encoder_->time_base;
        video_->avg_frame_rate = rate_;
        return true;
    }

    // The file is written as a temporary beside the output until it is finished.
    bool OpenFile(std::string* error) {
        partial_ = hz::PartialPath(path_);
        // A signal that ends the process removes it too.
        temporary_ = RegisterTemporary(partial_);
        if (!(muxer_->oformat->flags & AVFMT_NOFILE)) {
            int ret = avio_open(&muxer_->pb, partial_.c_str(), AVIO_FLAG_WRITE);
            if (ret < 0) {
                partial_.clear();
                return Fail(error, "cannot write (" + AvError(ret) + ")");
            }
        }
        int ret = avformat_write_header(muxer_, nullptr);
        if (ret < 0) return Fail(error, "cannot write the file's header (" + AvError(ret) + ")");
        return true;
    }

    bool MakeFrameAndScaler(const CodecChoice& choice, const SourceTraits& source, std::string* error) {
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return Fail(error, "out of memory");
        frame_->width = width_;
        frame_->height = height_;
        frame_->format = choice.format;
        frame_->color_primaries = source.primaries;
        frame_->color_trc = source.transfer;
        frame_->colorspace = encoder_->colorspace;
        frame_->color_range = encoder_->color_range;
        if (av_frame_get_buffer(frame_, 0) < 0) return Fail(error, "out of memory");
        scaler_ = sws_getContext(width_, height_, deep_ ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB, width_, height_,
                                 choice.format, kScaleFlags, nullptr, nullptr, nullptr);
        if (!scaler_) return Fail(error, "cannot convert RGB to the codec's pixels");
        if (!source.rgb)
            sws_setColorspaceDetails(scaler_, sws_getCoefficients(source.matrix), 1, sws_getCoefficients(source.matrix),
                                     0, 0, 1 << 16, 1 << 16);
        return true;
    }

  public:
    bool write(int64_t frame, const Image& image, std::string* error) override {
        if (!Accept(frame, image.width, image.height, error)) return false;
        if (deep_) {
            // An 8-bit frame in a deep video: each code spread over 16 bits.
            rows_.resize(image.pixels.size() * 4);
            for (size_t i = 0; i < image.pixels.size(); ++i) {
                const PF_Pixel& p = image.pixels[i];
                uint16_t* o = &rows_[i * 4];
                o[0] = static_cast<uint16_t>(p.red * 257), o[1] = static_cast<uint16_t>(p.green * 257);
                o[2] = static_cast<uint16_t>(p.blue * 257), o[3] = static_cast<uint16_t>(p.alpha * 257);
            }
            const uint8_t* planes[4] = {reinterpret_cast<const uint8_t*>(rows_.data()), nullptr, nullptr, nullptr};
            int strides[4] = {width_ * 8, 0, 0, 0};
            return EncodeRows(frame, planes, strides, error);
        }
        const uint8_t* planes[4] = {reinterpret_cast<const uint8_t*>(image.pixels.data()), nullptr, nullptr, nullptr};
        int strides[4] = {width_ * 4, 0, 0, 0};
        return EncodeRows(frame, planes, strides, error);
    }

    bool takes_deep() const override { return deep_; }
    bool write_deep(int64_t frame, const DeepImage& image, const Picture*, std::string* error) override {
        if (!deep_) return Fail(error, "this video takes 8-bit frames");
        if (!Accept(frame, image.width, image.height, error)) return false;
        FullRangeRows(image, &rows_);
        const uint8_t* planes[4] = {reinterpret_cast<const uint8_t*>(rows_.data()), nullptr, nullptr, nullptr};
        int strides[4] = {width_ * 8, 0, 0, 0};
        return EncodeRows(frame, planes, strides, error);
    }

    bool finish(std::string* error) override {
        if (finished_ || failed_) return Fail(error, "the video is no longer open");
        if (last_frame_ == INT64_MIN) {
            abandon();
            return Fail(error, "no frames were written");
        }
        if (!Encode(nullptr, error)) return false;
        if (!CopyAudioUntil(av_rescale_q(FramePts(last_frame_ + 1), encoder_->time_base, AV_TIME_BASE_Q), error))
            return false;
        int ret = av_write_trailer(muxer_);
        if (ret < 0) return Failed(error, "cannot finish the file (" + AvError(ret) + ")");
        ret = muxer_->pb ? avio_closep(&muxer_->pb) : 0;
        if (ret < 0) return Failed(error, "cannot finish the file (" + AvError(ret) + ")");
        if (std::rename(partial_.c_str(), path_.c_str()) != 0) return Failed(error, "cannot rename the finished file");
        ForgetTemporary(temporary_);
        temporary_ = -1;
        partial_.clear();
        finished_ = true;
        Close();
        return true;
    }

    // The file is closed before it is removed, and its slot is freed only after that, so a signal
    // in between still finds it. A second call does nothing more, as every pointer and the path
    // are cleared by then.
    void abandon() override {
        Close();
        if (!partial_.empty()) std::remove(partial_.c_str());
        ForgetTemporary(temporary_);
        temporary_ = -1;
        partial_.clear();
        finished_ = true;
    }

  private:
    // A frame of the video's size after the one before; the audio starts with the first.
    bool Accept(int64_t frame, int width, int height, std::string* error) {
        if (finished_ || failed_) return Fail(error, "the video is no longer open");
        if (width != width_ || height != height_)
            return Fail(error, "frame " + std::to_string(frame) + " is " + std::to_string(width) + "x" +
                                   std::to_string(height) + ", the video " + std::to_string(width_) + "x" +
                                   std::to_string(height_));
        if (last_frame_ != INT64_MIN && frame <= last_frame_)
            return Fail(error, "frame " + std::to_string(frame) + " comes after frame " + std::to_string(last_frame_));
        if (last_frame_ == INT64_MIN) {
            first_frame_ = frame;
            StartAudio();
        }
        last_frame_ = frame;
        return true;
    }

    // The rows into the codec's pixels, encoded, and the audio up to the next frame.
    bool EncodeRows(int64_t frame, const uint8_t* const planes[4], const int strides[4], std::string* error) {
        int ret = av_frame_make_writable(frame_);
        if (ret < 0) return Failed(error, "out of memory");
        sws_scale(scaler_, planes, strides, 0, height_, frame_->data, frame_->linesize);
        frame_->pts = FramePts(frame);
        if (!Encode(frame_, error)) return false;
        return CopyAudioUntil(av_rescale_q(FramePts(frame + 1), encoder_->time_base, AV_TIME_BASE_Q), error);
    }

    bool Fail(std::string* error, const std::string& what) {
        *error = path_ + ": " + what;
        return false;
    }
    // A failure after the file was begun: nothing more goes into it.
    bool Failed(std::string* error, const std::string& what) {
        // Packets may already be missing from the file, so write and finish refuse from here on;
        // the temporary stays until abandon.
        failed_ = true;
        return Fail(error, what);
    }

    void Close() {
        if (muxer_) {
            // avformat_free_context does not close pb, so it is closed here first.
            if (muxer_->pb && !(muxer_->oformat->flags & AVFMT_NOFILE)) avio_closep(&muxer_->pb);
            // Frees the streams as well: video_ points into the muxer and must not be used after
            // this.
            avformat_free_context(muxer_);
            muxer_ = nullptr;
        }
        avcodec_free_context(&encoder_);
        avformat_close_input(&audio_in_);
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        av_packet_free(&pending_);
    }

    bool AddAudioStreams(const std::string& copy_from, const std::string& extension, std::string* error) {
        // One entry for each input stream, so packets can be looked up by their stream_index; -1
        // marks those not copied.
        audio_map_.assign(audio_in_->nb_streams, -1);
        for (unsigned i = 0; i < audio_in_->nb_streams; i++) {
            AVStream* in = audio_in_->streams[i];
            if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
                in->discard = AVDISCARD_ALL;
                continue;
            }
            // Audio the container cannot hold stops the whole output instead of being left out
            // silently.
            if (avformat_query_codec(muxer_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0)
                return Fail(error, std::string("the ") + avcodec_get_name(in->codecpar->codec_id) + " audio of " +
                                       copy_from + " cannot go into a ." + extension + " file");
            AVStream* out = avformat_new_stream(muxer_, nullptr);
            if (!out) return Fail(error, "out of memory");
            int ret = avcodec_parameters_copy(out->codecpar, in->codecpar);
            if (ret < 0) return Fail(error, "cannot copy the audio (" + AvError(ret) + ")");
            // The tag belongs to the source's container; 0 lets the muxer pick its own.
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
            av_dict_copy(&out->metadata, in->metadata, 0);
            out->disposition = in->disposition;
            audio_map_[i] = out->index;
        }
        if (std::none_of(audio_map_.begin(), audio_map_.end(), [](int s) { return s >= 0; })) {
            // From here on a null audio_in_ means there is no audio, which StartAudio and
            // CopyAudioUntil both test.
            avformat_close_input(&audio_in_);
            return true;
        }
        pending_ = av_packet_alloc();
        if (!pending_) return Fail(error, "out of memory");
        return true;
    }

    // A frame's time in the output, in the encoder's time base: evenly
    // spaced at the rate, or copy_from's own time of the frame.
    int64_t FramePts(int64_t frame) const {
        if (source_times_.empty()) return frame - first_frame_;
        return SourceTime(frame - frame0_) - SourceTime(first_frame_ - frame0_);
    }

    // copy_from's time of its frame k; beyond its frames, at its mean spacing.
    int64_t SourceTime(int64_t k) const {
        int64_t n = static_cast<int64_t>(source_times_.size());
        if (k >= 0 && k < n) return source_times_[k];
        int64_t step = n > 1 ? std::max<int64_t>((source_times_[n - 1] - source_times_[0]) / (n - 1), 1) : 1;
        return k < 0 ? source_times_[0] + k * step : source_times_[n - 1] + (k - (n - 1)) * step;
    }

    // The audio from the time of the first frame written on: copy_from's
    // frame k is the shot's frame copy_from_frame0 + k.
    void StartAudio() {
        if (!audio_in_) return;
        audio_start_ = source_start_ + (source_times_.empty()
                                            ? av_rescale_q(first_frame_ - frame0_, av_inv_q(rate_), AV_TIME_BASE_Q)
                                            : av_rescale_q(SourceTime(first_frame_ - frame0_) - SourceTime(0),
                                                           source_base_, AV_TIME_BASE_Q));
        if (audio_start_ > source_start_) av_seek_frame(audio_in_, -1, audio_start_, AVSEEK_FLAG_BACKWARD);
    }

    // Copies the audio packets that begin before `until` (the output's time,
    // in microseconds), so that audio and video interleave as they are written.
    bool CopyAudioUntil(int64_t until, std::string* error) {
        if (!audio_in_) return true;
        while (true) {
            if (!pending_valid_) {
                int ret = av_read_frame(audio_in_, pending_);
                if (ret < 0) {
                    avformat_close_input(&audio_in_);
                    return true;
                }
                if (pending_->stream_index < 0 || pending_->stream_index >= static_cast<int>(audio_map_.size()) ||
                    audio_map_[pending_->stream_index] < 0) {
                    av_packet_unref(pending_);
                    continue;
                }
                pending_valid_ = true;
            }
            AVStream* in = audio_in_->streams[pending_->stream_index];
            int64_t ts = pending_->pts != AV_NOPTS_VALUE ? pending_->pts : pending_->dts;
            if (ts == AV_NOPTS_VALUE) {
                av_packet_unref(pending_);
                pending_valid_ = false;
                continue;
            }
            int64_t begin = av_rescale_q(ts, in->time_base, AV_TIME_BASE_Q) - audio_start_;
            if (begin >= until) return true;
            pending_valid_ = false;
            int64_t end = begin + av_rescale_q(pending_->duration, in->time_base, AV_TIME_BASE_Q);
            // Wholly before the first frame, but for the encoder's priming: the
            // packet whose samples the decoder skips (its side data says how
            // many) and needs to decode the first ones heard.
            bool priming = av_packet_get_side_data(pending_, AV_PKT_DATA_SKIP_SAMPLES, nullptr) != nullptr;
            if (end <= 0 && pending_->duration > 0 && !priming) {
                av_packet_unref(pending_);
                continue;
            }
            int64_t shift = av_rescale_q(audio_start_, AV_TIME_BASE_Q, in->time_base);
            if (pending_->pts != AV_NOPTS_VALUE) pending_->pts -= shift;
            if (pending_->dts != AV_NOPTS_VALUE) pending_->dts -= shift;
            AVStream* out = muxer_->streams[audio_map_[pending_->stream_index]];
            av_packet_rescale_ts(pending_, in->time_base, out->time_base);
            pending_->stream_index = out->index;
            pending_->pos = -1;
            int ret = av_interleaved_write_frame(muxer_, pending_);
            if (ret < 0) return Failed(error, "cannot write the audio (" + AvError(ret) + ")");
        }
    }

    // Sends a frame (null: the end) and writes what the encoder gives back.
    bool Encode(AVFrame* frame, std::string* error) {
        int ret = avcodec_send_frame(encoder_, frame);
        if (ret < 0) return Failed(error, "encoding failed (" + AvError(ret) + ")");
        // One frame may give no packet yet, or several, so packets are taken until the encoder
        // wants more input (EAGAIN) or has been drained (EOF).
        while (true) {
            ret = avcodec_receive_packet(encoder_, packet_);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
            if (ret < 0) return Failed(error, "encoding failed (" + AvError(ret) + ")");
            // From frame counts to the stream's ticks: with 1/25 and 1/12800, frame 3 becomes
            // 1536.
            av_packet_rescale_ts(packet_, encoder_->time_base, video_->time_base);
            packet_->stream_index = video_->index;
            ret = av_interleaved_write_frame(muxer_, packet_);
            if (ret < 0) return Failed(error, "cannot write (" + AvError(ret) + ")");
        }
    }

    std::string path_, partial_;
    int width_ = 0, height_ = 0;
    AVRational rate_{30, 1};
    AVFormatContext* muxer_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* video_ = nullptr;
    SwsContext* scaler_ = nullptr;
    bool deep_ = false;           // frames go in at 16 bits (RGBA64)
    std::vector<uint16_t> rows_;  // a deep frame's full-range samples
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    // The audio copied from copy_from.
    AVFormatContext* audio_in_ = nullptr;
    std::vector<int> audio_map_;   // its stream -> the output's, -1 none
    AVPacket* pending_ = nullptr;  // read, not yet due
    bool pending_valid_ = false;
    int64_t source_start_ = 0;           // copy_from's first frame, microseconds
    std::vector<int64_t> source_times_;  // copy_from's frame times when its rate varies, else empty
    AVRational source_base_{1, 1};       // their time base
    int64_t audio_start_ = 0;            // its time of the first frame written
    int64_t frame0_ = 0;
    int64_t first_frame_ = 0, last_frame_ = INT64_MIN;
    bool finished_ = false, failed_ = false;
    int temporary_ = -1;  // its slot among the temporaries a signal removes
};

}  // namespace

// Negative counts become 0, the automatic choice. Files already open keep the threads they were
// given.
void SetVideoThreads(int threads) { g_threads = std::max(threads, 0); }

std::unique_ptr<FrameSource> OpenVideo(const std::string& path, std::string* error) {
    QuietLibraries();
    auto source = std::make_unique<VideoSource>();
    if (!source->Open(path, error)) return nullptr;
    return source;
}

std::unique_ptr<FrameSink> CreateVideo(const std::string& path, int width, int height,
                                       const VideoOutputOptions& options, std::string* error) {
    QuietLibraries();
    auto sink = std::make_unique<VideoSink>();
    if (!sink->Create(path, width, height, options, error)) {
        // Create may have registered or begun the temporary file before it failed; this removes it
        // and frees its slot.
        sink->abandon();
        return nullptr;
    }
    return sink;
}

}  // namespace hz::media
