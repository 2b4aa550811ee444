// The host's operations: what a module may ask of the host during a call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the processor is picked at run time, the convolution also has AVX2
// loops (the same integer sums, twice as wide).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define HZ_CONVOLVE_AVX2 1
#include <immintrin.h>
#endif

#include "host_platform.h"
#include "session.h"
#include "times.h"

namespace hz {

namespace {

std::atomic<bool> g_cancel_requested{false};
std::atomic<int> g_host_thread_limit{0};  // 0: none

PF_HostContext* Context(PF_ProgPtr ref) { return reinterpret_cast<PF_HostContext*>(ref); }

// Whole-world rectangle.
PF_Rect WholeRect(const PF_EffectWorld* w) { return MakeRect(0, 0, w->width, w->height); }

PF_Pixel* PixelAt(const PF_EffectWorld* w, int x, int y) {
    return reinterpret_cast<PF_Pixel*>(reinterpret_cast<char*>(w->data) + static_cast<ptrdiff_t>(y) * w->rowbytes) + x;
}

bool ValidWorld(const PF_EffectWorld* w) { return w && w->data && w->width > 0 && w->height > 0; }

// --- Interaction callbacks ---

PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t /*time_step*/, uint32_t time_scale,
                     PF_ParamDef* param) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpCheckoutParam, &code)) return code;
    if (ctx->faults.fail_checkout) return PF_Err_BAD_CALLBACK_PARAM;
    if (!param || !ctx->request || !ctx->module || time_scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 0 || index > static_cast<int>(ctx->module->params.size())) return PF_Err_INVALID_INDEX;
    if (index == 0) {
        memset(param, 0, sizeof *param);
        param->param_type = PF_Param_LAYER;
        param->u.ld = *ctx->input_layer;
        return PF_Err_NONE;
    }
    double frame = FrameAtTime(what_time, time_scale, ctx->request->fps);
    *param = ValueAt(*ctx->module, *ctx->request, index, frame, ctx->layer_width, ctx->layer_height);
    return PF_Err_NONE;
}

PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* /*param*/) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpCheckinParam, &code)) return code;
    return PF_Err_NONE;
}

PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex /*index*/, PF_ParamDefPtr def) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpAddParam, &code)) return code;
    if (!def || !ctx->declared) return PF_Err_BAD_CALLBACK_PARAM;
    ParamInfo info;
    info.index = static_cast<int>(ctx->declared->size()) + 1;
    info.name.assign(def->name, strnlen(def->name, sizeof def->name));
    info.kind = def->param_type;
    info.def = *def;
    if (def->param_type == PF_Param_CHECKBOX) {
        if (def->u.bd.u.nameptr) info.checkbox_label = def->u.bd.u.nameptr;
        info.def.u.bd.u.nameptr = nullptr;
    } else if (def->param_type == PF_Param_POPUP) {
        std::string all = def->u.pd.u.namesptr ? def->u.pd.u.namesptr : "";
        size_t start = 0;
        for (int i = 0; i < def->u.pd.num_choices; ++i) {
            size_t bar = all.find('|', start);
            info.choices.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        info.def.u.pd.u.namesptr = nullptr;
    }
    ctx->declared->push_back(info);
    return PF_Err_NONE;
}

PF_Err Abort(PF_ProgPtr ref) {
    PF_HostContext* ctx = Context(ref);
    return ctx->cancelled || g_cancel_requested ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err Progress(PF_ProgPtr ref, int32_t current, int32_t total) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpProgress, &code)) return code;
    ctx->report.progress.push_back(ProgressCall{current, total});
    int calls = static_cast<int>(ctx->report.progress.size());
    if (ctx->faults.cancel_at_progress > 0 && calls >= ctx->faults.cancel_at_progress) ctx->cancelled = true;
    if (ctx->request && ctx->request->on_progress && ctx->request->on_progress(current, total)) ctx->cancelled = true;
    if (g_cancel_requested) ctx->cancelled = true;
    return ctx->cancelled ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

// --- Worlds ---

PF_Err NewWorld(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpNewWorld, &code)) return code;
    if (!world) return PF_Err_BAD_CALLBACK_PARAM;
    if (!AllocateWorldPixels(width, height, ctx->faults.row_padding_bytes, (flags & PF_NewWorldFlag_CLEAR_PIXELS) != 0,
                             world))
        return PF_Err_OUT_OF_MEMORY;
    ctx->live_worlds.insert(world->data);
    ctx->report.worlds_created += 1;
    ctx->report.new_world_sizes.emplace_back(width, height);
    return PF_Err_NONE;
}

PF_Err DisposeWorld(PF_ProgPtr ref, PF_EffectWorld* world) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpDisposeWorld, &code)) return code;
    if (!world || ctx->live_worlds.erase(world->data) == 0) return PF_Err_BAD_CALLBACK_PARAM;
    FreeWorldPixels(world);
    return PF_Err_NONE;
}

// --- Copy ---

// For one axis of a scaled copy: the source pixels that make destination
// pixel d, with their weights. Shrinking averages the covered source pixels
// (by how much of each is covered); enlarging interpolates between the two
// nearest source pixel centres.
struct Tap {
    int index;
    double weight;
};

std::vector<std::vector<Tap>> AxisTaps(int src_len, int dst_len) {
    std::vector<std::vector<Tap>> taps(dst_len);
    double ratio = static_cast<double>(src_len) / dst_len;
    for (int d = 0; d < dst_len; ++d) {
        if (src_len >= dst_len) {
            double lo = d * ratio, hi = (d + 1) * ratio;
            for (int i = static_cast<int>(std::floor(lo)); i < hi && i < src_len; ++i) {
                double cover = std::fmin(hi, i + 1.0) - std::fmax(lo, static_cast<double>(i));
                if (cover > 0) taps[d].push_back(Tap{i, cover});
            }
        } else {
            double centre = (d + 0.5) * ratio - 0.5;
            int i0 = static_cast<int>(std::floor(centre));
            double t = centre - i0;
            int a = i0 < 0 ? 0 : (i0 >= src_len ? src_len - 1 : i0);
            int b = i0 + 1 < 0 ? 0 : (i0 + 1 >= src_len ? src_len - 1 : i0 + 1);
            taps[d].push_back(Tap{a, 1.0 - t});
            if (t > 0) taps[d].push_back(Tap{b, t});
        }
    }
    return taps;
}

uint8_t RoundToByte(double v) {
    double r = std::floor(v + 0.5);
    return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// Work the host does for a module, spread over the host's threads when it is
// large: rows [begin, end) of `rows` go to each thread. The module itself is
// still called on one thread; each row is computed alone, so the result does
// not depend on how the rows are shared out.
template <typename RowsFunction>
void ForRowBands(int rows, size_t work, const RowsFunction& run) {
#if defined(_WIN32)
    (void)work;
    run(0, rows);
#else
    constexpr size_t kWorkPerThread = size_t(1) << 18;
    int threads = static_cast<int>(std::min<size_t>(
        {static_cast<size_t>(HostThreads()), work / kWorkPerThread + 1, static_cast<size_t>(rows > 0 ? rows : 1), 16}));
    if (threads <= 1) {
        run(0, rows);
        return;
    }
    std::vector<std::thread> band_threads;
    for (int t = 1; t < threads; ++t)
        band_threads.emplace_back([&run, rows, threads, t] { run(rows * t / threads, rows * (t + 1) / threads); });
    run(0, rows / threads);
    for (std::thread& thread : band_threads) thread.join();
#endif
}

// Copying, filling or clearing a pixel is far less work than a pixel of a
// scaled copy: a thread takes this many times as many, so the few threads a
// plain copy gets are not outrun by their own start.
constexpr size_t kPlainPixelsPerUnit = 8;

void CopySameSize(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int w = d.right - d.left, h = d.bottom - d.top;
    // The part of the rectangle that lies inside both worlds.
    int x_from = std::max(0, std::max(-d.left, -s.left));
    int x_to = std::min(w, std::min(dst->width - d.left, src->width - s.left));
    int y_from = std::max(0, std::max(-d.top, -s.top));
    int y_to = std::min(h, std::min(dst->height - d.top, src->height - s.top));
    if (x_from >= x_to || y_from >= y_to) return;
    size_t row_bytes = static_cast<size_t>(x_to - x_from) * sizeof(PF_Pixel);
    // A copy within one world reads the whole source first.
    std::vector<uint8_t> snapshot;
    if (src->data == dst->data) {
        snapshot.resize(row_bytes * static_cast<size_t>(y_to - y_from));
        for (int y = y_from; y < y_to; ++y)
            memcpy(&snapshot[row_bytes * (y - y_from)], PixelAt(src, s.left + x_from, s.top + y), row_bytes);
    }
    // Rows are independent once the source is read: large copies go over the cores.
    size_t work = static_cast<size_t>(x_to - x_from) * static_cast<size_t>(y_to - y_from) / kPlainPixelsPerUnit;
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
            const void* from = snapshot.empty() ? static_cast<const void*>(PixelAt(src, s.left + x_from, s.top + y))
                                                : &snapshot[row_bytes * (y - y_from)];
            memcpy(PixelAt(dst, d.left + x_from, d.top + y), from, row_bytes);
        }
    });
}

// True when every weight is a whole number of quarters, as in copies at twice
// and at half the size; then the taps can be summed in integers.
bool QuarterWeights(const std::vector<std::vector<Tap>>& taps) {
    for (const std::vector<Tap>& list : taps)
        for (const Tap& t : list)
            if (t.weight * 4 != std::floor(t.weight * 4)) return false;
    return true;
}

void CopyScaled(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    std::vector<std::vector<Tap>> xs = AxisTaps(sw, dw), ys = AxisTaps(sh, dh);
    // Taps that fall outside the source world are dropped and the rest reweighted.
    auto inside = [](std::vector<std::vector<Tap>>& taps, int offset, int limit) {
        for (auto& list : taps) {
            std::vector<Tap> kept;
            for (const Tap& t : list)
                if (offset + t.index >= 0 && offset + t.index < limit) kept.push_back(Tap{offset + t.index, t.weight});
            list.swap(kept);
        }
    };
    inside(xs, s.left, src->width);
    inside(ys, s.top, src->height);
    // Only the destination pixels inside the destination world are made.
    int x_from = std::max(0, -d.left), x_to = std::min(dw, dst->width - d.left);
    int y_from = std::max(0, -d.top), y_to = std::min(dh, dst->height - d.top);
    if (x_from >= x_to || y_from >= y_to) return;
    // A copy within one world reads the source as it was.
    std::vector<uint8_t> snapshot;
    PF_EffectWorld source = *src;
    if (src->data == dst->data) {
        snapshot.assign(static_cast<const uint8_t*>(static_cast<const void*>(src->data)),
                        static_cast<const uint8_t*>(static_cast<const void*>(src->data)) +
                            static_cast<size_t>(src->rowbytes) * src->height);
        source.data = reinterpret_cast<PF_PixelPtr>(snapshot.data());
    }
    size_t work = static_cast<size_t>(x_to - x_from) * (y_to - y_from);
    if (QuarterWeights(xs) && QuarterWeights(ys)) {
        // Weights in quarters: with integer sums S (per channel) and T (of the
        // weights) the double-precision floor(S / T + 0.5) is floor((2S + T) / 2T)
        // exactly, since S / T never lies within double rounding of a half.
        ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
            for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
                PF_Pixel* out_row = PixelAt(dst, d.left, d.top + y);
                for (int x = x_from; x < x_to; ++x) {
                    uint64_t sum[4] = {0, 0, 0, 0}, total = 0;
                    for (const Tap& ty : ys[y]) {
                        uint64_t wy = static_cast<uint64_t>(ty.weight * 4);
                        const PF_Pixel* row = PixelAt(&source, 0, ty.index);
                        for (const Tap& tx : xs[x]) {
                            uint64_t w = wy * static_cast<uint64_t>(tx.weight * 4);
                            const PF_Pixel& p = row[tx.index];
                            sum[0] += w * p.alpha;
                            sum[1] += w * p.red;
                            sum[2] += w * p.green;
                            sum[3] += w * p.blue;
                            total += w;
                        }
                    }
                    PF_Pixel& out = out_row[x];
                    if (total == 0) {
                        out = PF_Pixel{0, 0, 0, 0};
                        continue;
                    }
                    out.alpha = static_cast<uint8_t>((2 * sum[0] + total) / (2 * total));
                    out.red = static_cast<uint8_t>((2 * sum[1] + total) / (2 * total));
                    out.green = static_cast<uint8_t>((2 * sum[2] + total) / (2 * total));
                    out.blue = static_cast<uint8_t>((2 * sum[3] + total) / (2 * total));
                }
            }
        });
        return;
    }
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
            PF_Pixel* out_row = PixelAt(dst, d.left, d.top + y);
            for (int x = x_from; x < x_to; ++x) {
                double sum[4] = {0, 0, 0, 0}, total = 0;
                for (const Tap& ty : ys[y]) {
                    for (const Tap& tx : xs[x]) {
                        const PF_Pixel* p = PixelAt(&source, tx.index, ty.index);
                        double w = tx.weight * ty.weight;
                        sum[0] += w * p->alpha;
                        sum[1] += w * p->red;
                        sum[2] += w * p->green;
                        sum[3] += w * p->blue;
                        total += w;
                    }
                }
                PF_Pixel& out = out_row[x];
                if (total <= 0) {
                    out = PF_Pixel{0, 0, 0, 0};
                    continue;
                }
                out.alpha = RoundToByte(sum[0] / total);
                out.red = RoundToByte(sum[1] / total);
                out.green = RoundToByte(sum[2] / total);
                out.blue = RoundToByte(sum[3] / total);
            }
        }
    });
}

PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r, const PF_Rect* dst_r) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpCopy, &code)) return code;
    if (!ValidWorld(src) || !ValidWorld(dst)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect s = src_r ? *src_r : WholeRect(src);
    PF_Rect d = dst_r ? *dst_r : WholeRect(dst);
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return PF_Err_NONE;
    if (sw == dw && sh == dh) CopySameSize(src, dst, s, d);
    else CopyScaled(src, dst, s, d);
    return PF_Err_NONE;
}

PF_Err Fill(PF_ProgPtr ref, const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpFill, &code)) return code;
    if (!ValidWorld(world)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Pixel value = color ? *color : PF_Pixel{0, 0, 0, 0};
    PF_Rect r = rect ? *rect : WholeRect(world);
    int top = r.top < 0 ? 0 : r.top, left = r.left < 0 ? 0 : r.left;
    int bottom = r.bottom > world->height ? world->height : r.bottom;
    int right = r.right > world->width ? world->width : r.right;
    if (top >= bottom || left >= right) return PF_Err_NONE;
    size_t work = static_cast<size_t>(right - left) * static_cast<size_t>(bottom - top) / kPlainPixelsPerUnit;
    ForRowBands(bottom - top, work, [&](int band_begin, int band_end) {
        for (int y = top + band_begin; y < top + band_end; ++y) {
            PF_Pixel* row = PixelAt(world, 0, y);
            std::fill(row + left, row + right, value);
        }
    });
    return PF_Err_NONE;
}

// Bilinear at (x, y) in 16.16, integer coordinates at pixel centres; pixels
// outside the source read as all zero. Each channel is the sum of the four
// pixels times the weights (65536 - fx)(65536 - fy), fx (65536 - fy),
// (65536 - fx) fy and fx fy, rounded at 2^31 and divided by 2^32. The sum is
// taken in two exact integer steps: first along each row,
// t = 65536 left + fx (right - left) < 2^24, then between the rows,
// (65536 - fy) t_top + fy t_bottom < 2^40, which is the same whole number.
#if defined(__SSE2__)
// The four channels at once: the row step in 16-bit products of bytes and
// fx, the step between the rows in 64-bit lanes.
inline void BilinearFourChannels(const uint8_t* top_pair, const uint8_t* bottom_pair, uint32_t fx, uint32_t fy,
                                 uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i fx16 = _mm_set1_epi16(static_cast<short>(fx));
    // [left 4 channels, right 4 channels] of each row, as 16-bit lanes.
    const __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top_pair)), zero);
    const __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom_pair)), zero);
    // t = (left << 16) - left fx + right fx, in 32-bit lanes.
    auto row_step = [&](__m128i pair) {
        __m128i low = _mm_mullo_epi16(pair, fx16), high = _mm_mulhi_epu16(pair, fx16);
        __m128i left_fx = _mm_unpacklo_epi16(low, high), right_fx = _mm_unpackhi_epi16(low, high);
        __m128i left_shifted = _mm_unpacklo_epi16(zero, pair);
        return _mm_add_epi32(_mm_sub_epi32(left_shifted, left_fx), right_fx);
    };
    const __m128i t_top = row_step(top), t_bottom = row_step(bottom);
    // (65536 - fy) t_top + fy t_bottom + 2^31 in 64-bit lanes: channels 0 and 2, then 1 and 3.
    const __m128i weight_top = _mm_set1_epi32(static_cast<int>(65536 - fy));
    const __m128i weight_bottom = _mm_set1_epi32(static_cast<int>(fy));
    const __m128i half = _mm_set1_epi64x(int64_t(1) << 31);
    const __m128i even =
        _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(t_top, weight_top), _mm_mul_epu32(t_bottom, weight_bottom)), half);
    const __m128i odd = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(t_top, 32), weight_top),
                                                    _mm_mul_epu32(_mm_srli_epi64(t_bottom, 32), weight_bottom)),
                                      half);
    // The high halves, each channel back in its own 32-bit lane.
    __m128i rounded = _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
    rounded = _mm_packs_epi32(rounded, rounded);
    rounded = _mm_packus_epi16(rounded, rounded);
    const int32_t result = _mm_cvtsi128_si32(rounded);
    memcpy(out, &result, 4);
}
#endif

// The plain form of the same sums: four channels, the same bytes.
inline void BilinearPlain(const uint8_t* top_pair, const uint8_t* bottom_pair, uint32_t fx, uint32_t fy, uint8_t* out) {
    const uint64_t wy = 65536 - fy;
    const uint64_t half = uint64_t(1) << 31;
    const int32_t step = static_cast<int32_t>(fx);
    for (int c = 0; c < 4; ++c) {
        int32_t top = (int32_t(top_pair[c]) << 16) + step * (int32_t(top_pair[4 + c]) - int32_t(top_pair[c]));
        int32_t bottom =
            (int32_t(bottom_pair[c]) << 16) + step * (int32_t(bottom_pair[4 + c]) - int32_t(bottom_pair[c]));
        uint64_t sum = wy * uint32_t(top) + uint64_t(fy) * uint32_t(bottom);
        out[c] = static_cast<uint8_t>((sum + half) >> 32);
    }
}

inline void Bilinear(const uint8_t* top_pair, const uint8_t* bottom_pair, uint32_t fx, uint32_t fy, PF_Pixel* out) {
#if defined(__SSE2__)
    BilinearFourChannels(top_pair, bottom_pair, fx, fy, reinterpret_cast<uint8_t*>(out));
#else
    BilinearPlain(top_pair, bottom_pair, fx, fy, reinterpret_cast<uint8_t*>(out));
#endif
}

// A sample whose four pixels are not all inside: those outside as zero.
// Out of line, like the faults' check, so that the common call stays short.
__attribute__((noinline)) PF_Err SampleAtBorder(const PF_EffectWorld* src, int x0, int y0, uint32_t fx, uint32_t fy,
                                                PF_Pixel* dst_pixel) {
    uint8_t gathered[16];  // top left, top right, bottom left, bottom right
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        if (px < 0 || py < 0 || px >= src->width || py >= src->height) memset(gathered + 4 * n, 0, 4);
        else memcpy(gathered + 4 * n, PixelAt(src, px, py), 4);
    }
    Bilinear(gathered, gathered + 8, fx, fy, dst_pixel);
    return PF_Err_NONE;
}

inline PF_Err Sample(PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel) {
    if (!params || !dst_pixel) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_EffectWorld* src = params->src;
    if (!ValidWorld(src)) return PF_Err_BAD_CALLBACK_PARAM;
    const int x0 = x >> 16, y0 = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFF, fy = static_cast<uint32_t>(y) & 0xFFFF;
    if (static_cast<unsigned>(x0) >= static_cast<unsigned>(src->width - 1) ||
        static_cast<unsigned>(y0) >= static_cast<unsigned>(src->height - 1))
        return SampleAtBorder(src, x0, y0, fx, fy, dst_pixel);
    const uint8_t* top_pair = reinterpret_cast<const uint8_t*>(PixelAt(src, x0, y0));
    Bilinear(top_pair, top_pair + src->rowbytes, fx, fy, dst_pixel);
    return PF_Err_NONE;
}

__attribute__((noinline)) PF_Err SampleWithFaults(PF_HostContext* ctx, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                                                  PF_Pixel* dst_pixel) {
    PF_Err code;
    if (RefuseCall(ctx, kOpSubpixelSample, &code)) return code;
    return Sample(x, y, params, dst_pixel);
}

PF_Err SubpixelSample(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel) {
    PF_HostContext* ctx = Context(ref);
    if (!ctx->faults.refusals.empty()) return SampleWithFaults(ctx, x, y, params, dst_pixel);
    // Without faults RefuseCall is this count alone.
    ctx->calls[kOpSubpixelSample] += 1;
    return Sample(x, y, params, dst_pixel);
}

// --- Blur ---
//
// The kernel PF_GAUSSIAN_KERNEL writes: n x n 32-bit integer entries, row
// after row, in 2.30 fixed point (the entries of a normalised kernel add up to
// exactly 1 << 30). Each entry is k[i] x k[j] for an integer one-dimensional
// kernel k whose entries add up to 1 << 15, so PF_CONVOLVE can filter in two
// exact integer passes and still give the direct two-dimensional sum.

constexpr int64_t kOneDimSum = 1 << 15;
constexpr int kKernelShift = 30;

std::vector<int64_t> GaussianTaps(double radius, int n) {
    int centre = n / 2;
    std::vector<double> w(n);
    double sigma = radius / 3.0;
    double total = 0;
    for (int i = 0; i < n; ++i) {
        double d = i - centre;
        w[i] = sigma > 0 ? std::exp(-d * d / (2 * sigma * sigma)) : (i == centre ? 1.0 : 0.0);
        total += w[i];
    }
    // Integer taps adding up to exactly kOneDimSum: floors, then the remainder
    // handed out from the centre outwards, symmetric pairs together.
    std::vector<int64_t> taps(n);
    int64_t given = 0;
    for (int i = 0; i < n; ++i) {
        taps[i] = static_cast<int64_t>(std::floor(w[i] / total * kOneDimSum));
        given += taps[i];
    }
    int64_t left = kOneDimSum - given;
    if (left % 2 != 0) {
        taps[centre] += 1;
        left -= 1;
    }
    for (int d = 1; d <= centre && left > 0; ++d) {
        taps[centre - d] += 1;
        taps[centre + d] += 1;
        left -= 2;
    }
    taps[centre] += left;
    return taps;
}

PF_Err GaussianKernel(PF_ProgPtr ref, double k_radius, uint32_t flags, double multiplier, int32_t* diameter,
                      void* kernel) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpGaussianKernel, &code)) return code;
    if (!diameter || !kernel || !(k_radius >= 0) || (flags & PF_KernelFlag_1D) != 0 || multiplier != 1.0)
        return PF_Err_BAD_CALLBACK_PARAM;
    int n = *diameter;
    if (n < 1) return PF_Err_BAD_CALLBACK_PARAM;
    if (n % 2 == 0) n -= 1;  // the buffer holds at least (n - 1)^2 entries too
    std::vector<int64_t> taps = GaussianTaps(k_radius, n);
    int32_t* out = static_cast<int32_t*>(kernel);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out[i * n + j] = static_cast<int32_t>(taps[i] * taps[j]);
    *diameter = n;
    return PF_Err_NONE;
}

// The one-dimensional factor of an n x n kernel, when it is an exact outer
// product of one (k[i] x k[j]); empty otherwise.
std::vector<int64_t> SeparableFactor(const int32_t* kernel, int n) {
    int c = n / 2;
    int64_t centre = kernel[c * n + c];
    if (centre <= 0) return {};
    int64_t root = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(centre))));
    if (root * root != centre) return {};
    std::vector<int64_t> k(n);
    for (int j = 0; j < n; ++j) {
        if (kernel[c * n + j] % root != 0) return {};
        k[j] = kernel[c * n + j] / root;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (static_cast<int64_t>(kernel[i * n + j]) != k[i] * k[j]) return {};
    return k;
}

uint8_t ConvolvedByte(int64_t sum) {
    int64_t v = (sum + (int64_t(1) << (kKernelShift - 1))) >> kKernelShift;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One channel (byte offset within PF_Pixel) of the area, into `out` (area
// width x height). Pixels outside the source read as zero, so each output
// pixel sums only the taps that land inside: the bounds are worked out once
// per pixel, not tested per tap. The sums are integers, so their order does
// not matter.
void ConvolveChannel(const PF_EffectWorld* src, const PF_Rect& area, int n, const int32_t* kernel,
                     const std::vector<int64_t>& k, int channel, std::vector<uint8_t>* out) {
    int c = n / 2, aw = area.right - area.left, ah = area.bottom - area.top;
    auto byte_row = [&](int y) { return reinterpret_cast<const uint8_t*>(PixelAt(src, 0, y)) + channel; };
    // Taps j with 0 <= x + j - c < width, for the source column x.
    auto first_tap = [&](int x) { return std::max(0, c - x); };
    auto end_tap = [&](int x) { return std::min(n, src->width - x + c); };
    size_t work = static_cast<size_t>(aw) * ah * n;
    if (k.empty()) {
        ForRowBands(ah, work * n, [&](int band_begin, int band_end) {
            for (int y = band_begin; y < band_end; ++y)
                for (int x = 0; x < aw; ++x) {
                    int sx = area.left + x, sy = area.top + y;
                    int64_t sum = 0;
                    for (int i = std::max(0, c - sy); i < std::min(n, src->height - sy + c); ++i) {
                        const uint8_t* row = byte_row(sy + i - c);
                        for (int j = first_tap(sx); j < end_tap(sx); ++j)
                            sum += kernel[i * n + j] * static_cast<int64_t>(row[4 * (sx + j - c)]);
                    }
                    (*out)[static_cast<size_t>(y) * aw + x] = ConvolvedByte(sum);
                }
        });
        return;
    }
    // Horizontal pass over every source row the vertical pass needs; rows
    // outside the source stay zero.
    int rows = ah + n - 1;
    std::vector<int64_t> across(static_cast<size_t>(rows) * aw, 0);
    ForRowBands(rows, static_cast<size_t>(rows) * aw * n, [&](int band_begin, int band_end) {
        for (int r = band_begin; r < band_end; ++r) {
            int y = area.top + r - c;
            if (y < 0 || y >= src->height) continue;
            const uint8_t* row = byte_row(y);
            int64_t* sums = &across[static_cast<size_t>(r) * aw];
            for (int x = 0; x < aw; ++x) {
                int sx = area.left + x;
                int64_t sum = 0;
                for (int j = first_tap(sx); j < end_tap(sx); ++j)
                    sum += k[j] * static_cast<int64_t>(row[4 * (sx + j - c)]);
                sums[x] = sum;
            }
        }
    });
    ForRowBands(ah, work, [&](int band_begin, int band_end) {
        for (int y = band_begin; y < band_end; ++y)
            for (int x = 0; x < aw; ++x) {
                int64_t sum = 0;
                const int64_t* column = &across[static_cast<size_t>(y) * aw + x];
                for (int i = 0; i < n; ++i) sum += k[i] * column[static_cast<size_t>(i) * aw];
                (*out)[static_cast<size_t>(y) * aw + x] = ConvolvedByte(sum);
            }
    });
}

// The separable case with one factor for all four channels, the usual blur:
// both passes run over whole pixels, four bytes at a time, into `out` (area
// width x height pixels). Each tap's span of whole columns inside the source
// is found once per row, so the inner loops run over plain runs of bytes.
// The horizontal sums fit 32 bits (the caller checks the factor's size);
// the vertical ones are 64-bit. Integer sums, so the order does not matter
// and the bytes equal the per-channel passes'.
void ConvolveSeparablePixels(const PF_EffectWorld* src, const PF_Rect& area, const std::vector<int64_t>& k,
                             std::vector<uint8_t>* out) {
    int n = static_cast<int>(k.size()), c = n / 2;
    int aw = area.right - area.left, ah = area.bottom - area.top;
    size_t row_values = static_cast<size_t>(aw) * 4;
    int rows = ah + n - 1;
    std::vector<int32_t> across(static_cast<size_t>(rows) * row_values, 0);
    ForRowBands(rows, static_cast<size_t>(rows) * aw * n, [&](int band_begin, int band_end) {
        for (int r = band_begin; r < band_end; ++r) {
            int y = area.top + r - c;
            if (y < 0 || y >= src->height) continue;  // rows outside the source stay zero
            const uint8_t* row = reinterpret_cast<const uint8_t*>(PixelAt(src, 0, y));
            int32_t* sums = &across[static_cast<size_t>(r) * row_values];
            for (int j = 0; j < n; ++j) {
                // Output columns x whose tap j reads inside: 0 <= area.left + x + j - c < width.
                int x_begin = std::max(0, c - j - area.left);
                int x_end = std::min(aw, src->width - area.left - j + c);
                if (x_begin >= x_end) continue;
                const int32_t weight = static_cast<int32_t>(k[j]);
                const uint8_t* bytes = row + 4 * static_cast<ptrdiff_t>(area.left + x_begin + j - c);
                int32_t* run = sums + 4 * static_cast<ptrdiff_t>(x_begin);
                for (size_t t = 0; t < static_cast<size_t>(x_end - x_begin) * 4; ++t)
                    run[t] += weight * static_cast<int32_t>(bytes[t]);
            }
        }
    });
    out->resize(static_cast<size_t>(ah) * row_values);
    ForRowBands(ah, static_cast<size_t>(ah) * aw * n, [&](int band_begin, int band_end) {
        std::vector<int64_t> sums(row_values);
        for (int y = band_begin; y < band_end; ++y) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int i = 0; i < n; ++i) {
                const int64_t weight = k[i];
                const int32_t* column = &across[static_cast<size_t>(y + i) * row_values];
                for (size_t t = 0; t < row_values; ++t) sums[t] += weight * column[t];
            }
            uint8_t* bytes = &(*out)[static_cast<size_t>(y) * row_values];
            for (size_t t = 0; t < row_values; ++t) bytes[t] = ConvolvedByte(sums[t]);
        }
    });
}

// The separable case with one factor for all four channels whose taps are
// small enough that both passes run in 16-bit products with 32-bit sums, the
// usual normalised blur: every |k[j]| <= 32767 and the |k[j]| add up to at
// most 1 << 15.
//
// Then a horizontal sum h = sum k[j] * byte has |h| < 1 << 23 and splits
// exactly as h = 512 * high + low, with |high| <= 16320 and low in 0..511, so
// that two rows' parts still add up within 16 bits. The vertical pass sums
// the two parts on their own, A = sum k[i] * high (|A| < 1 << 29) and
// B = sum k[i] * low, and since 512 * A + B is the full two-dimensional sum,
//   (512 * A + B + (1 << 29)) >> 30 == (A + (1 << 20) + (B >> 9)) >> 21
// (floor division in two steps), the very byte of the 64-bit sum.
bool FitsSixteenBitPasses(const std::vector<int64_t>& k) {
    int64_t reach = 0;
    for (int64_t weight : k) {
        if (weight < -32767 || weight > 32767) return false;
        reach += weight < 0 ? -weight : weight;
    }
    return reach <= kOneDimSum;
}

// Two 16-bit weights in one 32-bit lane, the first in the low half, as the
// vector multiply-add takes them.
int32_t WeightPair(int32_t first, int32_t second) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(first)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16));
}

// Taps are taken in pairs (the vector form multiplies and adds two at once);
// an odd count gets a zero tap at the end. The vertical pass takes terms in
// pairs too: a term is the sum of two rows of one weight (rows i and n - 1 - i
// of a symmetric kernel, which halves the multiplies) or one row and a row of
// zeros; an odd count of terms gets a zero term.
struct SixteenBitKernel {
    int taps = 0;                       // the kernel's own count, odd
    int pairs = 0;                      // (taps + 1) / 2
    std::vector<int32_t> pair_weights;  // k[2p] in the low 16 bits, k[2p + 1] in the high
    std::vector<int16_t> weights;       // taps, then the zero
    int term_pairs = 0;
    std::vector<int32_t> term_weights;  // as pair_weights, for the terms
    std::vector<int> term_rows;         // the two rows of each term, `taps` for the row of zeros
};

SixteenBitKernel MakeSixteenBitKernel(const std::vector<int64_t>& k) {
    SixteenBitKernel kernel;
    const int n = static_cast<int>(k.size()), c = n / 2;
    kernel.taps = n;
    kernel.pairs = (n + 1) / 2;
    kernel.weights.assign(2 * static_cast<size_t>(kernel.pairs), 0);
    for (int j = 0; j < n; ++j) kernel.weights[j] = static_cast<int16_t>(k[j]);
    for (int p = 0; p < kernel.pairs; ++p)
        kernel.pair_weights.push_back(WeightPair(kernel.weights[2 * p], kernel.weights[2 * p + 1]));
    bool symmetric = true;
    for (int i = 0; i < c; ++i) symmetric = symmetric && k[i] == k[n - 1 - i];
    std::vector<int32_t> term_weight;
    for (int i = 0; i < n; ++i) {
        if (symmetric && i > c) break;
        term_weight.push_back(kernel.weights[i]);
        kernel.term_rows.push_back(i);
        kernel.term_rows.push_back(symmetric && i < c ? n - 1 - i : n);
    }
    if (term_weight.size() % 2 != 0) {
        term_weight.push_back(0);
        kernel.term_rows.push_back(n);
        kernel.term_rows.push_back(n);
    }
    kernel.term_pairs = static_cast<int>(term_weight.size() / 2);
    for (int p = 0; p < kernel.term_pairs; ++p)
        kernel.term_weights.push_back(WeightPair(term_weight[2 * p], term_weight[2 * p + 1]));
    return kernel;
}

#if defined(HZ_CONVOLVE_AVX2)
// Asked once, on first use (the processor's features are read before).
bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// AcrossSixteenBit's vector loop 32 values at a time; returns how many it did.
// The AVX2 unpacks and packs work within each 16-byte half, hence the final
// exchange of halves.
__attribute__((target("avx2"))) size_t AcrossAvx2(const SixteenBitKernel& kernel, const uint8_t* padded, size_t values,
                                                  int16_t* high, int16_t* low) {
    const __m256i zero = _mm256_setzero_si256(), low_mask = _mm256_set1_epi32(0x1FF);
    size_t t = 0;
    for (; t + 32 <= values; t += 32) {
        // Values 0-3 and 16-19, 4-7 and 20-23, 8-11 and 24-27, 12-15 and 28-31.
        __m256i sums[4] = {zero, zero, zero, zero};
        for (int p = 0; p < kernel.pairs; ++p) {
            const __m256i weights = _mm256_set1_epi32(kernel.pair_weights[p]);
            const uint8_t* bytes = padded + t + 8 * static_cast<size_t>(p);
            __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
            __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 4));
            __m256i pairs_low = _mm256_unpacklo_epi8(first, second), pairs_high = _mm256_unpackhi_epi8(first, second);
            sums[0] = _mm256_add_epi32(sums[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs_low, zero), weights));
            sums[1] = _mm256_add_epi32(sums[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs_low, zero), weights));
            sums[2] = _mm256_add_epi32(sums[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs_high, zero), weights));
            sums[3] = _mm256_add_epi32(sums[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs_high, zero), weights));
        }
        // Packed: values 0-7 and 16-23, then 8-15 and 24-31.
        __m256i high_a = _mm256_packs_epi32(_mm256_srai_epi32(sums[0], 9), _mm256_srai_epi32(sums[1], 9));
        __m256i high_b = _mm256_packs_epi32(_mm256_srai_epi32(sums[2], 9), _mm256_srai_epi32(sums[3], 9));
        __m256i low_a = _mm256_packs_epi32(_mm256_and_si256(sums[0], low_mask), _mm256_and_si256(sums[1], low_mask));
        __m256i low_b = _mm256_packs_epi32(_mm256_and_si256(sums[2], low_mask), _mm256_and_si256(sums[3], low_mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + t), _mm256_permute2x128_si256(high_a, high_b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + t + 16), _mm256_permute2x128_si256(high_a, high_b, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + t), _mm256_permute2x128_si256(low_a, low_b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + t + 16), _mm256_permute2x128_si256(low_a, low_b, 0x31));
    }
    return t;
}

// A term's sixteen values: its two rows added.
__attribute__((target("avx2"))) inline __m256i TermAvx2(const int16_t* const* rows, const int* pair, size_t at) {
    return _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[pair[0]] + at)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[pair[1]] + at)));
}

// DownSixteenBit's vector loop 16 values at a time; returns how many it did.
__attribute__((target("avx2"))) size_t DownAvx2(const SixteenBitKernel& kernel, const int16_t* const* high,
                                                const int16_t* const* low, size_t values, uint8_t* bytes) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi32(1 << 20);
    size_t t = 0;
    for (; t + 16 <= values; t += 16) {
        // Values 0-3 and 8-11, then 4-7 and 12-15.
        __m256i high_sums[2] = {zero, zero}, low_sums[2] = {zero, zero};
        for (int p = 0; p < kernel.term_pairs; ++p) {
            const __m256i weights = _mm256_set1_epi32(kernel.term_weights[p]);
            const int* rows = &kernel.term_rows[4 * static_cast<size_t>(p)];
            __m256i high_a = TermAvx2(high, rows, t), high_b = TermAvx2(high, rows + 2, t);
            __m256i low_a = TermAvx2(low, rows, t), low_b = TermAvx2(low, rows + 2, t);
            high_sums[0] =
                _mm256_add_epi32(high_sums[0], _mm256_madd_epi16(_mm256_unpacklo_epi16(high_a, high_b), weights));
            high_sums[1] =
                _mm256_add_epi32(high_sums[1], _mm256_madd_epi16(_mm256_unpackhi_epi16(high_a, high_b), weights));
            low_sums[0] =
                _mm256_add_epi32(low_sums[0], _mm256_madd_epi16(_mm256_unpacklo_epi16(low_a, low_b), weights));
            low_sums[1] =
                _mm256_add_epi32(low_sums[1], _mm256_madd_epi16(_mm256_unpackhi_epi16(low_a, low_b), weights));
        }
        __m256i v[2];
        for (int half = 0; half < 2; ++half)
            v[half] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(high_sums[half], bias), _mm256_srai_epi32(low_sums[half], 9)), 21);
        // The packs put values 0-15 in order, 0-7 in the low half and 8-15 in
        // the high; the bytes' two 8-byte runs are brought together.
        __m256i words = _mm256_packs_epi32(v[0], v[1]);
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + t), _mm256_castsi256_si128(packed));
    }
    return t;
}
#endif

// One row's horizontal sums: `padded` holds the source pixels from c columns
// left of the area on, zero outside the source, with room for every tap of
// `values` sums; they go out split in high and low parts.
void AcrossSixteenBit(const SixteenBitKernel& kernel, const uint8_t* padded, size_t values, int16_t* high,
                      int16_t* low) {
    size_t t = 0;
#if defined(HZ_CONVOLVE_AVX2)
    if (HasAvx2()) t = AcrossAvx2(kernel, padded, values, high, low);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), low_mask = _mm_set1_epi32(0x1FF);
    for (; t + 16 <= values; t += 16) {
        __m128i sums[4] = {zero, zero, zero, zero};
        for (int p = 0; p < kernel.pairs; ++p) {
            const __m128i weights = _mm_set1_epi32(kernel.pair_weights[p]);
            const uint8_t* bytes = padded + t + 8 * static_cast<size_t>(p);
            __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
            __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4));
            // Each value's two bytes side by side, widened to 16 bits.
            __m128i pairs_low = _mm_unpacklo_epi8(first, second), pairs_high = _mm_unpackhi_epi8(first, second);
            sums[0] = _mm_add_epi32(sums[0], _mm_madd_epi16(_mm_unpacklo_epi8(pairs_low, zero), weights));
            sums[1] = _mm_add_epi32(sums[1], _mm_madd_epi16(_mm_unpackhi_epi8(pairs_low, zero), weights));
            sums[2] = _mm_add_epi32(sums[2], _mm_madd_epi16(_mm_unpacklo_epi8(pairs_high, zero), weights));
            sums[3] = _mm_add_epi32(sums[3], _mm_madd_epi16(_mm_unpackhi_epi8(pairs_high, zero), weights));
        }
        // The parts fit 16 bits, so the saturating packs are exact.
        for (int half = 0; half < 2; ++half) {
            __m128i a = sums[2 * half], b = sums[2 * half + 1];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(high + t + 8 * half),
                             _mm_packs_epi32(_mm_srai_epi32(a, 9), _mm_srai_epi32(b, 9)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + t + 8 * half),
                             _mm_packs_epi32(_mm_and_si128(a, low_mask), _mm_and_si128(b, low_mask)));
        }
    }
#endif
    for (; t < values; ++t) {
        int32_t sum = 0;
        for (int j = 0; j < kernel.taps; ++j) sum += kernel.weights[j] * static_cast<int32_t>(padded[t + 4 * j]);
        high[t] = static_cast<int16_t>(sum >> 9);
        low[t] = static_cast<int16_t>(sum & 0x1FF);
    }
}

// One output row from the kernel's n rows of split horizontal sums (`high[i]`,
// `low[i]` for tap i, and a row of zeros at i = n), `values` of them, as
// clamped bytes.
void DownSixteenBit(const SixteenBitKernel& kernel, const int16_t* const* high, const int16_t* const* low,
                    size_t values, uint8_t* bytes) {
    size_t t = 0;
#if defined(HZ_CONVOLVE_AVX2)
    if (HasAvx2()) t = DownAvx2(kernel, high, low, values, bytes);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(1 << 20);
    // A term's eight values: its two rows added (each part fits 16 bits).
    auto term = [](const int16_t* const* rows, const int* pair, size_t at) {
        return _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[pair[0]] + at)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[pair[1]] + at)));
    };
    for (; t + 8 <= values; t += 8) {
        __m128i high_sums[2] = {zero, zero}, low_sums[2] = {zero, zero};
        for (int p = 0; p < kernel.term_pairs; ++p) {
            const __m128i weights = _mm_set1_epi32(kernel.term_weights[p]);
            const int* rows = &kernel.term_rows[4 * static_cast<size_t>(p)];
            __m128i high_a = term(high, rows, t), high_b = term(high, rows + 2, t);
            __m128i low_a = term(low, rows, t), low_b = term(low, rows + 2, t);
            high_sums[0] = _mm_add_epi32(high_sums[0], _mm_madd_epi16(_mm_unpacklo_epi16(high_a, high_b), weights));
            high_sums[1] = _mm_add_epi32(high_sums[1], _mm_madd_epi16(_mm_unpackhi_epi16(high_a, high_b), weights));
            low_sums[0] = _mm_add_epi32(low_sums[0], _mm_madd_epi16(_mm_unpacklo_epi16(low_a, low_b), weights));
            low_sums[1] = _mm_add_epi32(low_sums[1], _mm_madd_epi16(_mm_unpackhi_epi16(low_a, low_b), weights));
        }
        __m128i v[2];
        for (int half = 0; half < 2; ++half)
            v[half] = _mm_srai_epi32(
                _mm_add_epi32(_mm_add_epi32(high_sums[half], bias), _mm_srai_epi32(low_sums[half], 9)), 21);
        // |v| stays under 512: the signed pack is exact, the unsigned one clamps to 0..255.
        __m128i words = _mm_packs_epi32(v[0], v[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + t), _mm_packus_epi16(words, words));
    }
#endif
    for (; t < values; ++t) {
        int32_t high_sum = 0, low_sum = 0;
        for (int i = 0; i < kernel.taps; ++i) {
            high_sum += kernel.weights[i] * static_cast<int32_t>(high[i][t]);
            low_sum += kernel.weights[i] * static_cast<int32_t>(low[i][t]);
        }
        int32_t v = (high_sum + (1 << 20) + (low_sum >> 9)) >> 21;
        bytes[t] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

// Whether the bytes of two worlds' pixel rows may overlap.
bool WorldsOverlap(const PF_EffectWorld* a, const PF_EffectWorld* b) {
    const char* a_begin = reinterpret_cast<const char*>(a->data);
    const char* b_begin = reinterpret_cast<const char*>(b->data);
    const char* a_end = a_begin + static_cast<ptrdiff_t>(a->height) * a->rowbytes;
    const char* b_end = b_begin + static_cast<ptrdiff_t>(b->height) * b->rowbytes;
    return a_begin < b_end && b_begin < a_end;
}

// The blur of `area` from `src` into the same rectangle of `dst` in the
// 16-bit passes above; false, having done nothing, when the worlds share
// memory without being one world. Rows are shared out in bands; each band keeps a ring
// of the last n rows of horizontal sums (so they stay in the cache) and
// computes the n - 1 rows it shares with its neighbour itself.
//
// The destination may be the source: a band reads source row y + c before
// writing row y + 1, so its own rows are read before they are overwritten;
// the c rows at each end of a band are read by the neighbouring band too, so
// they are written only after every band is done.
bool ConvolveSixteenBit(const PF_EffectWorld* src, const PF_Rect& area, const std::vector<int64_t>& k,
                        PF_EffectWorld* dst) {
    const SixteenBitKernel kernel = MakeSixteenBitKernel(k);
    const int n = kernel.taps, c = n / 2;
    const int aw = area.right - area.left, ah = area.bottom - area.top;
    const size_t row_bytes = static_cast<size_t>(aw) * 4;
    // The vector loops take 16 or 8 values at a time, the plain ones the rest.
    const size_t values = row_bytes;
    // The padded row reaches c pixels left and right of the area and one more
    // for an odd kernel's zero tap.
    const size_t padded_bytes = values + 4 * (2 * static_cast<size_t>(kernel.pairs));
    // Bands of at least 8 n rows, so the rows computed twice stay under an eighth.
    const int chunks = std::max(1, std::min(ah, ah / (8 * n)));
    const bool shared_rows = WorldsOverlap(src, dst);
    if (shared_rows && (src->data != dst->data || src->rowbytes != dst->rowbytes)) return false;
    // A source column's place in the padded row, and the source columns there.
    const int first_column = area.left - c;
    const int copy_begin = std::max(0, first_column), copy_end = std::min(src->width, area.right + c);
    std::vector<uint8_t> ends;
    std::vector<int> end_rows;
    if (shared_rows && chunks > 1) {
        ends.resize(static_cast<size_t>(chunks) * 2 * c * row_bytes);
        end_rows.assign(static_cast<size_t>(chunks) * 2 * c, -1);
    }
    ForRowBands(chunks, static_cast<size_t>(aw) * ah * kernel.pairs, [&](int chunk_begin, int chunk_end) {
        const int band_begin = static_cast<int>(static_cast<int64_t>(ah) * chunk_begin / chunks);
        const int band_end = static_cast<int>(static_cast<int64_t>(ah) * chunk_end / chunks);
        std::vector<uint8_t> padded(padded_bytes, 0), out_row(values);
        std::vector<int16_t> ring(2 * static_cast<size_t>(n) * values);
        auto high_row = [&](int r) { return &ring[(static_cast<size_t>(r % n) * 2) * values]; };
        auto low_row = [&](int r) { return &ring[(static_cast<size_t>(r % n) * 2 + 1) * values]; };
        // Horizontal sums of row r of the band's reach: source row area.top + r - c.
        auto across = [&](int r) {
            int y = area.top + r - c;
            if (y < 0 || y >= src->height) {
                std::fill(high_row(r), high_row(r) + values, int16_t(0));
                std::fill(low_row(r), low_row(r) + values, int16_t(0));
                return;
            }
            if (copy_begin < copy_end)
                memcpy(&padded[4 * static_cast<size_t>(copy_begin - first_column)], PixelAt(src, copy_begin, y),
                       4 * static_cast<size_t>(copy_end - copy_begin));
            AcrossSixteenBit(kernel, padded.data(), values, high_row(r), low_row(r));
        };
        const std::vector<int16_t> zeros(values, 0);
        std::vector<const int16_t*> highs(n + 1, zeros.data()), lows(n + 1, zeros.data());
        for (int r = band_begin; r < band_begin + n - 1; ++r) across(r);
        for (int y = band_begin; y < band_end; ++y) {
            across(y + n - 1);
            for (int i = 0; i < n; ++i) {
                highs[i] = high_row(y + i);
                lows[i] = low_row(y + i);
            }
            DownSixteenBit(kernel, highs.data(), lows.data(), values, out_row.data());
            uint8_t* target = reinterpret_cast<uint8_t*>(PixelAt(dst, area.left, area.top + y));
            if (!ends.empty()) {
                int slot = -1;
                if (y - band_begin < c) slot = chunk_begin * 2 * c + (y - band_begin);
                else if (band_end - y <= c) slot = (chunk_end - 1) * 2 * c + c + (band_end - 1 - y);
                if (slot >= 0) {
                    end_rows[slot] = area.top + y;
                    target = &ends[static_cast<size_t>(slot) * row_bytes];
                }
            }
            memcpy(target, out_row.data(), row_bytes);
        }
    });
    for (size_t slot = 0; slot < end_rows.size(); ++slot)
        if (end_rows[slot] >= 0) memcpy(PixelAt(dst, area.left, end_rows[slot]), &ends[slot * row_bytes], row_bytes);
    return true;
}

// Whether every horizontal sum of `k` over bytes fits 32 bits.
bool FitsHorizontalSums(const std::vector<int64_t>& k) {
    int64_t reach = 0;
    for (int64_t weight : k) reach += weight < 0 ? -weight : weight;
    return reach * 255 <= INT32_MAX;
}

PF_Err Convolve(PF_ProgPtr ref, PF_EffectWorld* src, const PF_Rect* area, uint32_t kernel_flags, int32_t kernel_size,
                void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpConvolve, &code)) return code;
    if (!ValidWorld(src) || !ValidWorld(dst) || kernel_size < 1 || kernel_size % 2 == 0 ||
        (kernel_flags & PF_KernelFlag_1D) != 0)
        return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect r = area ? *area : WholeRect(dst);
    if (r.top < 0) r.top = 0;
    if (r.left < 0) r.left = 0;
    if (r.bottom > dst->height) r.bottom = static_cast<PF_RectCoord>(dst->height);
    if (r.right > dst->width) r.right = static_cast<PF_RectCoord>(dst->width);
    int aw = r.right - r.left, ah = r.bottom - r.top;
    if (aw <= 0 || ah <= 0) return PF_Err_NONE;
    void* kernels[4] = {a_kernel, r_kernel, g_kernel, b_kernel};
    // All four channels are computed before anything is written, so the
    // destination may be the source.
    if (kernels[0] && kernels[0] == kernels[1] && kernels[0] == kernels[2] && kernels[0] == kernels[3]) {
        std::vector<int64_t> shared = SeparableFactor(static_cast<const int32_t*>(kernels[0]), kernel_size);
        if (!shared.empty() && FitsSixteenBitPasses(shared) && ConvolveSixteenBit(src, r, shared, dst))
            return PF_Err_NONE;
        if (!shared.empty() && FitsHorizontalSums(shared)) {
            std::vector<uint8_t> pixels;
            ConvolveSeparablePixels(src, r, shared, &pixels);
            for (int y = 0; y < ah; ++y)
                memcpy(PixelAt(dst, r.left, r.top + y), &pixels[static_cast<size_t>(y) * aw * 4],
                       static_cast<size_t>(aw) * 4);
            return PF_Err_NONE;
        }
    }
    std::vector<uint8_t> planes[4];
    std::vector<int64_t> factor;
    for (int ch = 0; ch < 4; ++ch) {
        if (!kernels[ch]) continue;
        planes[ch].assign(static_cast<size_t>(aw) * ah, 0);
        const int32_t* kernel = static_cast<const int32_t*>(kernels[ch]);
        // The channels mostly share one kernel: its factor is found once.
        if (ch == 0 || kernels[ch] != kernels[ch - 1]) factor = SeparableFactor(kernel, kernel_size);
        ConvolveChannel(src, r, kernel_size, kernel, factor, ch, &planes[ch]);
    }
    for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x) {
            uint8_t* p = reinterpret_cast<uint8_t*>(PixelAt(dst, r.left + x, r.top + y));
            for (int ch = 0; ch < 4; ++ch)
                if (!planes[ch].empty()) p[ch] = planes[ch][static_cast<size_t>(y) * aw + x];
        }
    return PF_Err_NONE;
}

PF_Err GetPlatformData(PF_ProgPtr /*ref*/, int32_t which, void* data) {
    if (!data) return PF_Err_BAD_CALLBACK_PARAM;
    if (which == PF_PlatData_MAIN_WND) *static_cast<void**>(data) = nullptr;  // no main window on Linux
    return PF_Err_NONE;
}

// --- ANSI block: the C library's functions with its own signatures ---

double AnsiAtan(double v) { return std::atan(v); }
double AnsiAtan2(double y, double x) { return std::atan2(y, x); }
double AnsiCeil(double v) { return std::ceil(v); }
double AnsiCos(double v) { return std::cos(v); }
double AnsiExp(double v) { return std::exp(v); }
double AnsiFabs(double v) { return std::fabs(v); }
double AnsiFloor(double v) { return std::floor(v); }
double AnsiFmod(double x, double y) { return std::fmod(x, y); }
double AnsiHypot(double x, double y) { return std::hypot(x, y); }
double AnsiLog(double v) { return std::log(v); }
double AnsiLog10(double v) { return std::log10(v); }
double AnsiPow(double x, double y) { return std::pow(x, y); }
double AnsiSin(double v) { return std::sin(v); }
double AnsiSqrt(double v) { return std::sqrt(v); }
double AnsiTan(double v) { return std::tan(v); }
double AnsiAsin(double v) { return std::asin(v); }
double AnsiAcos(double v) { return std::acos(v); }

// As the C library's: no size, the caller sees to the room.
int AnsiSprintf(char* dst, const char* format, ...) {
    if (!dst || !format) return -1;
    va_list args;
    va_start(args, format);
    int n = vsprintf(dst, format, args);
    va_end(args);
    return n;
}

char* AnsiStrcpy(char* dst, const char* src) {
    if (!dst || !src) return dst;
    return strcpy(dst, src);
}

// --- Memory handles ---
//
// A handle points at the block's pointer; the block's size is kept in front
// of that pointer. None of Hazmora's effects use handles; the suite is here
// because a module of this API may call it.

#if PF_LEGACY_RECORDS
typedef int32_t HandleSize;
#else
typedef uint64_t HandleSize;
#endif

struct HandleBlock {
    void* data;
    HandleSize size;
};

PF_Handle HostNewHandle(HandleSize size) {
    HandleBlock* block = static_cast<HandleBlock*>(calloc(1, sizeof(HandleBlock)));
    if (!block) return nullptr;
    block->data = calloc(1, size > HandleSize(0) ? static_cast<size_t>(size) : 1);
    if (!block->data) {
        free(block);
        return nullptr;
    }
    block->size = size;
    return &block->data;
}

HandleBlock* BlockOf(PF_Handle handle) { return reinterpret_cast<HandleBlock*>(handle); }

void* HostLockHandle(PF_Handle handle) { return handle ? *handle : nullptr; }
void HostUnlockHandle(PF_Handle) {}

void HostDisposeHandle(PF_Handle handle) {
    if (!handle) return;
    free(BlockOf(handle)->data);
    free(BlockOf(handle));
}

HandleSize HostGetHandleSize(PF_Handle handle) { return handle ? BlockOf(handle)->size : 0; }

PF_Err HostResizeHandle(HandleSize size, PF_Handle* handle) {
    if (!handle || !*handle) return PF_Err_BAD_CALLBACK_PARAM;
    HandleBlock* block = BlockOf(*handle);
    void* grown = realloc(block->data, size > HandleSize(0) ? static_cast<size_t>(size) : 1);
    if (!grown) return PF_Err_OUT_OF_MEMORY;
    if (size > block->size) memset(static_cast<char*>(grown) + block->size, 0, static_cast<size_t>(size - block->size));
    block->data = grown;
    block->size = size;
    return PF_Err_NONE;
}

// Every slot this host does not provide points here: a module that calls one
// gets an error, never a jump through a null pointer. The host's callbacks
// are cdecl, so the caller removes whatever arguments it passed.
PF_Err NotProvided() { return PF_Err_INVALID_CALLBACK; }

void* NotProvidedSlot() { return reinterpret_cast<void*>(&NotProvided); }

}  // namespace

const char* const kHostOperationNames[kHostOperationCount] = {
    "add_param", "checkout_param", "checkin_param",   "progress",        "new_world", "dispose_world",
    "copy",      "fill",           "subpixel_sample", "gaussian_kernel", "convolve"};

void CountCalls(PF_HostContext* ctx) {
    for (int op = 0; op < kHostOperationCount; ++op)
        if (ctx->calls[op] > 0) ctx->report.calls[kHostOperationNames[op]] = ctx->calls[op];
}

PF_InteractCallbacks InteractCallbacks() {
    PF_InteractCallbacks inter;
    memset(&inter, 0, sizeof inter);
    inter.checkout_param = CheckoutParam;
    inter.checkin_param = CheckinParam;
    inter.add_param = AddParam;
    inter.abort = Abort;
    inter.progress = Progress;
    inter.register_ui = NotProvidedSlot();
    inter.checkout_layer_audio = NotProvidedSlot();
    inter.checkin_layer_audio = NotProvidedSlot();
    inter.get_audio_data = NotProvidedSlot();
    return inter;
}

PF_UtilCallbacks* UtilCallbacks() {
    static PF_UtilCallbacks utils = [] {
        PF_UtilCallbacks u;
        memset(&u, 0, sizeof u);
        void* const none = NotProvidedSlot();
        u.begin_sampling = none;
        u.subpixel_sample = SubpixelSample;
        u.area_sample = none;
#if PF_LEGACY_RECORDS
        u.get_batch_func = none;
        u.get_platform_refs = none;
        u.get_cgraf_data = none;
#else
        u.get_batch_func_is_deprecated = none;
#endif
        u.end_sampling = none;
        u.composite_rect = none;
        u.blend = none;
        u.convolve = Convolve;
        u.copy = Copy;
        u.fill = Fill;
        u.gaussian_kernel = GaussianKernel;
        u.iterate = none;
        u.premultiply = none;
        u.premultiply_color = none;
        u.new_world = NewWorld;
        u.dispose_world = DisposeWorld;
        u.iterate_origin = none;
        u.iterate_lut = none;
        u.transfer_rect = none;
        u.transform_world = none;
        u.host_new_handle = reinterpret_cast<void*>(&HostNewHandle);
        u.host_lock_handle = reinterpret_cast<void*>(&HostLockHandle);
        u.host_unlock_handle = reinterpret_cast<void*>(&HostUnlockHandle);
        u.host_dispose_handle = reinterpret_cast<void*>(&HostDisposeHandle);
        u.get_callback_addr = none;
        u.app = none;
        u.ansi.atan = AnsiAtan;
        u.ansi.atan2 = AnsiAtan2;
        u.ansi.ceil = AnsiCeil;
        u.ansi.cos = AnsiCos;
        u.ansi.exp = AnsiExp;
        u.ansi.fabs = AnsiFabs;
        u.ansi.floor = AnsiFloor;
        u.ansi.fmod = AnsiFmod;
        u.ansi.hypot = AnsiHypot;
        u.ansi.log = AnsiLog;
        u.ansi.log10 = AnsiLog10;
        u.ansi.pow = AnsiPow;
        u.ansi.sin = AnsiSin;
        u.ansi.sqrt = AnsiSqrt;
        u.ansi.tan = AnsiTan;
        u.ansi.sprintf = AnsiSprintf;
        u.ansi.strcpy = AnsiStrcpy;
        u.ansi.asin = AnsiAsin;
        u.ansi.acos = AnsiAcos;
        u.colorCB.RGBtoHLS = none;
        u.colorCB.HLStoRGB = none;
        u.colorCB.RGBtoYIQ = none;
        u.colorCB.YIQtoRGB = none;
        u.colorCB.Luminance = none;
        u.colorCB.Hue = none;
        u.colorCB.Lightness = none;
        u.colorCB.Saturation = none;
        u.get_platform_data = GetPlatformData;
        u.host_get_handle_size = reinterpret_cast<void*>(&HostGetHandleSize);
        u.iterate_origin_non_clip_src = none;
        u.iterate_generic = none;
        u.host_resize_handle = reinterpret_cast<void*>(&HostResizeHandle);
        u.subpixel_sample16 = none;
        u.area_sample16 = none;
        u.fill16 = none;
        u.premultiply_color16 = none;
        u.iterate16 = none;
        u.iterate_origin16 = none;
        u.iterate_origin_non_clip_src16 = none;
        u.get_pixel_data8 = none;
        u.get_pixel_data16 = none;
        return u;
    }();
    return &utils;
}

void ClearPixels(PF_Pixel* pixels, int rows, size_t row_pixels) {
    ForRowBands(rows, static_cast<size_t>(rows) * row_pixels / kPlainPixelsPerUnit, [&](int band_begin, int band_end) {
        memset(pixels + static_cast<size_t>(band_begin) * row_pixels, 0,
               static_cast<size_t>(band_end - band_begin) * row_pixels * sizeof(PF_Pixel));
    });
}

bool AllocateWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_EffectWorld* world) {
    memset(world, 0, sizeof *world);
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    size_t rowbytes = static_cast<size_t>(width) * sizeof(PF_Pixel) + static_cast<size_t>(row_padding_bytes);
    size_t bytes = rowbytes * static_cast<size_t>(height);
    if (bytes > (size_t(1) << 31)) return false;  // more than a host world may hold
    void* data = clear ? calloc(1, bytes) : malloc(bytes);
    if (!data) return false;
    if (!clear) memset(data, 0xA5, bytes);  // not cleared: show it
    world->data = static_cast<PF_PixelPtr>(data);
    world->rowbytes = static_cast<int32_t>(rowbytes);
    world->width = width;
    world->height = height;
    world->extent_hint = MakeRect(0, 0, width, height);
    return true;
}

void FreeWorldPixels(PF_EffectWorld* world) {
    free(world->data);
    world->data = nullptr;
}

void ReleaseLeftoverWorlds(PF_HostContext* ctx) {
    ctx->report.worlds_leaked = static_cast<int>(ctx->live_worlds.size());
    for (void* data : ctx->live_worlds) free(data);
    ctx->live_worlds.clear();
}

void RequestCancel() { g_cancel_requested = true; }

void LimitHostThreads(int threads) { g_host_thread_limit = threads > 0 ? threads : 0; }

int HostThreads() {
    int cores = UsableCores(), limit = g_host_thread_limit;
    return limit > 0 && limit < cores ? limit : cores;
}

}  // namespace hz
