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
#include "deep_worlds.h"
#include "pixel_depth.h"

#if !PF_LEGACY_RECORDS
namespace hz::callbacks {

namespace {

// The pixel format of every deep world this host holds, by its pixels: the
// world suite's format question names no call, so the table is the
// process's, and rendering threads share it.
std::mutex g_formats_lock;
std::unordered_map<const void*, PF_PixelFormat>& Formats() {
    static std::unordered_map<const void*, PF_PixelFormat> formats;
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
    for (int y = y_from; y < y_to; ++y) {
        const void* from = snapshot.empty()
                               ? static_cast<const void*>(callbacks::PixelAt<Pixel>(src, s.left + x_from, s.top + y))
                               : &snapshot[row_bytes * (y - y_from)];
        memcpy(callbacks::PixelAt<Pixel>(dst, d.left + x_from, d.top + y), from, row_bytes);
    }
}

// A channel's weighted mean in the depth's own steps: rounded to the
// nearest 16-bit step as the 8-bit copy rounds to the nearest byte; kept in float.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel MeanOf(double sum, double total) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kFloat) {
        return static_cast<float>(sum / total);
    } else {
        double r = std::floor(sum / total + 0.5);
        return static_cast<uint16_t>(r < 0 ? 0 : (r > 65535 ? 65535 : r));
    }
}

template <typename Pixel>
void CopyScaledAt(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    AxisTapLists xs = SourceTaps(sw, dw, s.left, src->width), ys = SourceTaps(sh, dh, s.top, src->height);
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
    using Channel = typename DepthTraits<Pixel>::Channel;
    for (int y = y_from; y < y_to; ++y) {
        Pixel* out_row = callbacks::PixelAt<Pixel>(dst, d.left, d.top + y);
        for (int x = x_from; x < x_to; ++x) {
            double sum[4] = {0, 0, 0, 0}, total = 0;
            for (const Tap& ty : ys[y]) {
                for (const Tap& tx : xs[x]) {
                    const Channel* p =
                        reinterpret_cast<const Channel*>(callbacks::PixelAt<Pixel>(&source, tx.index, ty.index));
                    double w = tx.weight * ty.weight;
                    for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
                    total += w;
                }
            }
            Channel* out = reinterpret_cast<Channel*>(&out_row[x]);
            for (int c = 0; c < 4; ++c) out[c] = total > 0 ? MeanOf<Pixel>(sum[c], total) : Channel(0);
        }
    }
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
    for (int y = top; y < bottom; ++y)
        std::fill(callbacks::PixelAt<Pixel>(world, left, y), callbacks::PixelAt<Pixel>(world, right, y), *color);
    return PF_Err_NONE;
}

// --- Sampling ---

// The 8-bit sampler's sums at the depth: the four pixels weighted by
// (65536 - fx)(65536 - fy), fx (65536 - fy), (65536 - fx) fy and fx fy, over
// 2^32: exact integers rounded at 2^31 for 16 bits, exact in double for float.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel BilinearChannel(double tl, double tr, double bl, double br, uint32_t fx,
                                                     uint32_t fy) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kFloat) {
        double top = tl * 65536.0 + fx * (tr - tl), bottom = bl * 65536.0 + fx * (br - bl);
        return static_cast<float>(((65536.0 - fy) * top + fy * bottom) / 4294967296.0);
    } else {
        int64_t top = (int64_t(tl) << 16) + int64_t(fx) * (int64_t(tr) - int64_t(tl));
        int64_t bottom = (int64_t(bl) << 16) + int64_t(fx) * (int64_t(br) - int64_t(bl));
        int64_t sum = (65536 - int64_t(fy)) * top + int64_t(fy) * bottom;
        return static_cast<uint16_t>((sum + (int64_t(1) << 31)) >> 32);
    }
}

// The sampler of a depth takes its source to be of that depth, as the 8-bit one does.
template <typename Pixel>
PF_Err SampleAt(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst_pixel) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpSubpixelSample, &code)) return code;
    if (!params || !dst_pixel || !ValidWorld(params->src)) return PF_Err_BAD_CALLBACK_PARAM;
    using Channel = typename DepthTraits<Pixel>::Channel;
    const PF_EffectWorld* src = params->src;
    const int x0 = x >> 16, y0 = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFF, fy = static_cast<uint32_t>(y) & 0xFFFF;
    // Pixels outside the source read as all zero.
    Pixel corners[4];
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        bool inside = px >= 0 && py >= 0 && px < src->width && py < src->height;
        corners[n] = inside ? *callbacks::PixelAt<Pixel>(src, px, py) : Pixel{};
    }
    const Channel* c[4];
    for (int n = 0; n < 4; ++n) c[n] = reinterpret_cast<const Channel*>(&corners[n]);
    Channel* out = reinterpret_cast<Channel*>(dst_pixel);
    for (int k = 0; k < 4; ++k) out[k] = BilinearChannel<Pixel>(c[0][k], c[1][k], c[2][k], c[3][k], fx, fy);
    return PF_Err_NONE;
}

}  // namespace

void RememberWorldFormat(const void* pixels, PF_PixelFormat format) {
    std::lock_guard<std::mutex> hold(g_formats_lock);
    if (format == PF_PixelFormat_ARGB32) Formats().erase(pixels);
    else Formats()[pixels] = format;
}

void ForgetWorldFormat(const void* pixels) {
    std::lock_guard<std::mutex> hold(g_formats_lock);
    Formats().erase(pixels);
}

PF_PixelFormat WorldFormat(const PF_EffectWorld* world) {
    std::lock_guard<std::mutex> hold(g_formats_lock);
    auto found = Formats().find(world->data);
    return found != Formats().end() ? found->second : PF_PixelFormat_ARGB32;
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
