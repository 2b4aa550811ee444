// Sampling a world between its pixel centres.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "callbacks_internal.h"

namespace hz::callbacks {

namespace {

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

}  // namespace

PF_Err SubpixelSample(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel) {
    PF_HostContext* ctx = Context(ref);
    if (!ctx->faults.refusals.empty()) return SampleWithFaults(ctx, x, y, params, dst_pixel);
    // Without faults RefuseCall is this count alone.
    ctx->calls[kOpSubpixelSample] += 1;
    return Sample(x, y, params, dst_pixel);
}

}  // namespace hz::callbacks
