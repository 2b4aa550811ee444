// Worlds of 16 bits a channel (0 to 32768) and of float channels: making
// and disposing of them through the world suite, telling their pixel format,
// and the copies, fills and samples of the fill, transform and sampling
// suites. Each deep form computes what the 8-bit form computes, kept at the
// finer depth: the same taps and weights, rounded to the depth's own steps
// (16 bits) or not at all (float).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "callbacks_internal.h"
#include "deep_kernels.h"
#include "deep_worlds.h"
#include "pixel_depth.h"

#if !PF_LEGACY_RECORDS
namespace hz::callbacks {

namespace {

// The pixel format of every deep world this host holds, by its pixels, and
// how many of the worlds handed out hold those pixels (one picture may be the
// input of several renders at once): the world suite's format question names
// no call, so the table is the process's, and rendering threads share it.
struct HeldFormat {
    PF_PixelFormat format;
    int holders;
};
std::mutex g_formats_lock;
std::unordered_map<const void*, HeldFormat>& Formats() {
    static std::unordered_map<const void*, HeldFormat> formats;
    return formats;
}

size_t PixelBytesOf(PF_PixelFormat format) {
    switch (format) {
    case PF_PixelFormat_ARGB64: return sizeof(PF_Pixel16);
    case PF_PixelFormat_ARGB128: return sizeof(PF_PixelFloat);
    default: return sizeof(PF_Pixel);
    }
}

// --- Copies ---

// Copying a pixel is far less work than a pixel of a scaled copy; a deep
// pixel is two or four times an 8-bit one.
template <typename Pixel>
constexpr size_t kCopyPixelsPerUnit = kPlainPixelsPerUnit * sizeof(PF_Pixel) / sizeof(Pixel);

template <typename Pixel>
void CopySameSizeAt(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int w = d.right - d.left, h = d.bottom - d.top;
    int x_from = std::max(0, std::max(-d.left, -s.left));
    int x_to = std::min(w, std::min(dst->width - d.left, src->width - s.left));
    int y_from = std::max(0, std::max(-d.top, -s.top));
    int y_to = std::min(h, std::min(dst->height - d.top, src->height - s.top));
    if (x_from >= x_to || y_from >= y_to) return;
    const size_t row_bytes = static_cast<size_t>(x_to - x_from) * sizeof(Pixel);
    // A copy within one world reads the whole source first.
    std::vector<uint8_t> snapshot(src->data == dst->data ? row_bytes * static_cast<size_t>(y_to - y_from) : 0);
    for (int y = y_from; !snapshot.empty() && y < y_to; ++y)
        memcpy(&snapshot[row_bytes * (y - y_from)], callbacks::PixelAt<Pixel>(src, s.left + x_from, s.top + y),
               row_bytes);
    // Rows are independent once the source is read: large copies go over the cores.
    const size_t work =
        static_cast<size_t>(x_to - x_from) * static_cast<size_t>(y_to - y_from) / kCopyPixelsPerUnit<Pixel>;
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
            const void* from =
                snapshot.empty() ? static_cast<const void*>(callbacks::PixelAt<Pixel>(src, s.left + x_from, s.top + y))
                                 : &snapshot[row_bytes * (y - y_from)];
            memcpy(callbacks::PixelAt<Pixel>(dst, d.left + x_from, d.top + y), from, row_bytes);
        }
    });
}

// An axis's taps laid flat, with whole quarters when every weight is one.
FlatTaps Flatten(const AxisTapLists& taps) {
    FlatTaps flat;
    flat.begin.reserve(taps.size() + 1);
    for (const std::vector<Tap>& list : taps) {
        flat.begin.push_back(static_cast<int>(flat.index.size()));
        for (const Tap& t : list) {
            flat.index.push_back(t.index);
            flat.weight.push_back(t.weight);
        }
    }
    flat.begin.push_back(static_cast<int>(flat.index.size()));
    if (QuarterWeights(taps))
        for (double w : flat.weight) flat.quarters.push_back(static_cast<uint32_t>(w * 4));
    return flat;
}

// The largest sum of an axis's quarters for one destination pixel.
uint64_t MostQuarters(const FlatTaps& taps) {
    uint64_t most = 0;
    for (size_t d = 0; d + 1 < taps.begin.size(); ++d) {
        uint64_t sum = 0;
        for (int k = taps.begin[d]; k < taps.begin[d + 1]; ++k) sum += taps.quarters[k];
        most = std::max(most, sum);
    }
    return most;
}

SourceRows RowsOf(const PF_EffectWorld& source, const FlatTaps& ys, int y) {
    SourceRows rows;
    for (int k = ys.begin[y]; k < ys.begin[y + 1]; ++k) {
        rows.rows.push_back(reinterpret_cast<const uint8_t*>(callbacks::PixelAt<PF_Pixel8>(&source, 0, ys.index[k])));
        rows.weights.push_back(ys.weight[k]);
        if (!ys.quarters.empty()) rows.quarters.push_back(ys.quarters[k]);
    }
    return rows;
}

// Each destination pixel is the weighted mean of its taps (deep_kernels.h
// says how each depth rounds it); 16-bit sums in quarters go in integers
// while no sum can pass 32 bits.
template <typename Pixel>
void CopyScaledAt(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    const FlatTaps xs = Flatten(SourceTaps(sw, dw, s.left, src->width));
    const FlatTaps ys = Flatten(SourceTaps(sh, dh, s.top, src->height));
    int x_from = std::max(0, -d.left), x_to = std::min(dw, dst->width - d.left);
    int y_from = std::max(0, -d.top), y_to = std::min(dh, dst->height - d.top);
    if (x_from >= x_to || y_from >= y_to) return;
    // A copy within one world reads the source as it was.
    std::vector<uint8_t> snapshot;
    PF_EffectWorld source = *src;
    if (src->data == dst->data) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(src->data);
        snapshot.assign(bytes, bytes + static_cast<size_t>(src->rowbytes) * src->height);
        source.data = reinterpret_cast<PF_PixelPtr>(snapshot.data());
    }
    const bool in_quarters =
        !xs.quarters.empty() && !ys.quarters.empty() && MostQuarters(xs) * MostQuarters(ys) * 65535 <= UINT32_MAX;
    const size_t work = static_cast<size_t>(x_to - x_from) * static_cast<size_t>(y_to - y_from);
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
            const SourceRows rows = RowsOf(source, ys, y);
            Pixel* out_row = callbacks::PixelAt<Pixel>(dst, d.left, d.top + y);
            if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kFloat)
                WeightedRowFloat(rows, xs, x_from, x_to, out_row);
            else if (in_quarters) QuarterRow16(rows, xs, x_from, x_to, out_row);
            else WeightedRow16(rows, xs, x_from, x_to, out_row);
        }
    });
}

template <typename Pixel>
void CopyAt(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    if (s.right - s.left == d.right - d.left && s.bottom - s.top == d.bottom - d.top)
        CopySameSizeAt<Pixel>(src, dst, s, d);
    else CopyScaledAt<Pixel>(src, dst, s, d);
}

// --- Fills ---

template <typename Pixel>
PF_Err FillAt(PF_ProgPtr ref, const Pixel* color, const PF_Rect* rect, PF_EffectWorld* world, PF_PixelFormat format) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpFill, &code)) return code;
    if (!ValidWorld(world) || !color || WorldFormat(world) != format) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect r = rect ? *rect : WholeRect(world);
    int top = std::max<int>(r.top, 0), left = std::max<int>(r.left, 0);
    int bottom = std::min<int>(r.bottom, world->height), right = std::min<int>(r.right, world->width);
    if (top >= bottom || left >= right) return PF_Err_NONE;
    const Pixel value = *color;
    const size_t work =
        static_cast<size_t>(right - left) * static_cast<size_t>(bottom - top) / kCopyPixelsPerUnit<Pixel>;
    ForRowBands(bottom - top, work, [&](int band_begin, int band_end) {
        for (int y = top + band_begin; y < top + band_end; ++y)
            std::fill(callbacks::PixelAt<Pixel>(world, left, y), callbacks::PixelAt<Pixel>(world, right, y), value);
    });
    return PF_Err_NONE;
}

// --- Sampling ---

void Bilinear(const PF_Pixel16* top_pair, const PF_Pixel16* bottom_pair, uint32_t fx, uint32_t fy, PF_Pixel16* out) {
    Bilinear16(top_pair, bottom_pair, fx, fy, out);
}
void Bilinear(const PF_PixelFloat* top_pair, const PF_PixelFloat* bottom_pair, uint32_t fx, uint32_t fy,
              PF_PixelFloat* out) {
    BilinearFloat(top_pair, bottom_pair, fx, fy, out);
}

// A sample whose four pixels are not all inside: those outside as zero. Out
// of line, so that the common call stays short.
template <typename Pixel>
__attribute__((noinline)) void SampleAtBorder(const PF_EffectWorld* src, int x0, int y0, uint32_t fx, uint32_t fy,
                                              Pixel* dst_pixel) {
    Pixel corners[4];  // top left, top right, bottom left, bottom right
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        bool inside = px >= 0 && py >= 0 && px < src->width && py < src->height;
        corners[n] = inside ? *callbacks::PixelAt<Pixel>(src, px, py) : Pixel{};
    }
    Bilinear(corners, corners + 2, fx, fy, dst_pixel);
}

// The sampler of a depth takes its source to be of that depth, as the 8-bit
// one does; deep_kernels.h gives its sums.
template <typename Pixel>
PF_Err SampleAt(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst_pixel) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpSubpixelSample, &code)) return code;
    if (!params || !dst_pixel || !ValidWorld(params->src)) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_EffectWorld* src = params->src;
    const int x0 = x >> 16, y0 = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFF, fy = static_cast<uint32_t>(y) & 0xFFFF;
    if (static_cast<unsigned>(x0) >= static_cast<unsigned>(src->width - 1) ||
        static_cast<unsigned>(y0) >= static_cast<unsigned>(src->height - 1)) {
        SampleAtBorder(src, x0, y0, fx, fy, dst_pixel);
        return PF_Err_NONE;
    }
    const Pixel* top_pair = callbacks::PixelAt<Pixel>(src, x0, y0);
    Bilinear(top_pair, callbacks::PixelAt<Pixel>(src, x0, y0 + 1), fx, fy, dst_pixel);
    return PF_Err_NONE;
}

}  // namespace

void RememberWorldFormat(const void* pixels, PF_PixelFormat format) {
    if (format == PF_PixelFormat_ARGB32) return;  // what a world not in the table is
    std::lock_guard<std::mutex> hold(g_formats_lock);
    HeldFormat& held = Formats()[pixels];
    held.format = format;
    held.holders += 1;
}

void ForgetWorldFormat(const void* pixels) {
    std::lock_guard<std::mutex> hold(g_formats_lock);
    auto found = Formats().find(pixels);
    if (found != Formats().end() && --found->second.holders <= 0) Formats().erase(found);
}

PF_PixelFormat WorldFormat(const PF_EffectWorld* world) {
    std::lock_guard<std::mutex> hold(g_formats_lock);
    auto found = Formats().find(world->data);
    return found != Formats().end() ? found->second.format : PF_PixelFormat_ARGB32;
}

bool AllocateDeepWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_PixelFormat format,
                             PF_EffectWorld* world) {
    memset(world, 0, sizeof *world);
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    size_t rowbytes = static_cast<size_t>(width) * PixelBytesOf(format) + static_cast<size_t>(row_padding_bytes);
    size_t bytes = rowbytes * static_cast<size_t>(height);
    if (bytes > (size_t(1) << 32)) return false;  // more than a host world may hold
    void* data = clear ? calloc(1, bytes) : malloc(bytes);
    if (!data) return false;
    if (!clear) memset(data, 0xA5, bytes);  // not cleared: show it
    world->data = static_cast<PF_PixelPtr>(data);
    world->rowbytes = static_cast<int32_t>(rowbytes);
    world->width = width;
    world->height = height;
    world->extent_hint = MakeRect(0, 0, width, height);
    // 16-bit worlds say so in their flags, as the host's records have it.
    if (format == PF_PixelFormat_ARGB64) world->world_flags = PF_WorldFlag_DEEP;
    return true;
}

PF_Err NewWorldOfFormat(PF_ProgPtr ref, int32_t width, int32_t height, PF_Boolean clear_pix,
                        PF_PixelFormat pixel_format, PF_EffectWorld* world) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpNewWorld, &code)) return code;
    if (!world) return PF_Err_BAD_CALLBACK_PARAM;
    if (pixel_format != PF_PixelFormat_ARGB32 && pixel_format != PF_PixelFormat_ARGB64 &&
        pixel_format != PF_PixelFormat_ARGB128)
        return PF_Err_BAD_CALLBACK_PARAM;
    if (!AllocateDeepWorldPixels(width, height, ctx->faults.row_padding_bytes, clear_pix != 0, pixel_format, world))
        return PF_Err_OUT_OF_MEMORY;
    ctx->live_worlds.insert(world->data);
    RememberWorldFormat(world->data, pixel_format);
    ctx->report.worlds_created += 1;
    ctx->report.new_world_sizes.emplace_back(width, height);
    return PF_Err_NONE;
}

PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format) {
    if (!world || !pixel_format) return PF_Err_BAD_CALLBACK_PARAM;
    *pixel_format = WorldFormat(world);
    return PF_Err_NONE;
}

PF_Err CopyAnyDepth(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                    const PF_Rect* dst_r) {
    PF_HostContext* ctx = Context(ref);
    if (!ValidWorld(src) || !ValidWorld(dst)) return Copy(ref, src, dst, src_r, dst_r);
    const PF_PixelFormat format = WorldFormat(src);
    if (format == PF_PixelFormat_ARGB32 && WorldFormat(dst) == format) return Copy(ref, src, dst, src_r, dst_r);
    PF_Err code;
    if (RefuseCall(ctx, kOpCopy, &code)) return code;
    if (WorldFormat(dst) != format) return PF_Err_BAD_CALLBACK_PARAM;  // the copy does not convert
    PF_Rect s = src_r ? *src_r : WholeRect(src);
    PF_Rect d = dst_r ? *dst_r : WholeRect(dst);
    if (s.right <= s.left || s.bottom <= s.top || d.right <= d.left || d.bottom <= d.top) return PF_Err_NONE;
    if (format == PF_PixelFormat_ARGB64) CopyAt<PF_Pixel16>(src, dst, s, d);
    else CopyAt<PF_PixelFloat>(src, dst, s, d);
    return PF_Err_NONE;
}

PF_Err Fill16(PF_ProgPtr ref, const PF_Pixel16* color, const PF_Rect* rect, PF_EffectWorld* world) {
    return FillAt(ref, color, rect, world, PF_PixelFormat_ARGB64);
}

PF_Err FillFloat(PF_ProgPtr ref, const PF_PixelFloat* color, const PF_Rect* rect, PF_EffectWorld* world) {
    return FillAt(ref, color, rect, world, PF_PixelFormat_ARGB128);
}

PF_Err SubpixelSample16(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* dst_pixel) {
    return SampleAt(ref, x, y, params, dst_pixel);
}

PF_Err SubpixelSampleFloat(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* dst_pixel) {
    return SampleAt(ref, x, y, params, dst_pixel);
}

}  // namespace hz::callbacks
#endif
