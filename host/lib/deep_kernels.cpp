// The 16-bit and float kernels of the host's copies and samples: each has a
// vector form (SSE2) that carries a pixel's four channels side by side, and a
// plain form, one channel after another, which gives the same bits.
#include "deep_kernels.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hz::callbacks {

namespace {

#if defined(__SSE2__)
// Four 32-bit lanes that each hold 0 .. 65535, as four 16-bit channels: moved
// down into the signed range for the saturating pack, which then saturates
// nothing, and back up.
inline void StoreSixteen(__m128i lanes, PF_Pixel16* out) {
    // A lane of 65535 becomes 32767, packs unchanged, and the flip of the top bit gives 65535
    // again; 0 goes through -32768 the same way. Callers must keep each lane within 0 .. 65535, as
    // the pack would clamp anything else without notice.
    const __m128i lowered = _mm_sub_epi32(lanes, _mm_set1_epi32(32768));
    const __m128i packed = _mm_xor_si128(_mm_packs_epi32(lowered, lowered), _mm_set1_epi16(static_cast<short>(0x8000)));
    // Only the low eight bytes are written, one pixel, so storing the last pixel of a row touches
    // nothing after it.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
}

// A pixel's four channels times w (at most 65535 x 65535), as 32-bit lanes.
inline __m128i TimesWeight(const PF_Pixel16* p, __m128i weight16) {
    // An eight-byte load reads just this pixel, so a tap on the last column does not read beyond
    // the row.
    const __m128i channels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no 16 x 16 to 32-bit unsigned multiply, so the low and high halves of each product
    // are made apart and interleaved into whole 32-bit lanes.
    const __m128i low = _mm_mullo_epi16(channels, weight16), high = _mm_mulhi_epu16(channels, weight16);
    return _mm_unpacklo_epi16(low, high);
}

// A float pixel as two pairs of doubles: channels 0 and 1, then 2 and 3.
inline void ToDoubles(const PF_PixelFloat* p, __m128d* first, __m128d* second) {
    const __m128 channels = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    *first = _mm_cvtps_pd(channels);
    *second = _mm_cvtps_pd(_mm_movehl_ps(channels, channels));
}

// Each pair of doubles is narrowed to float here and nowhere earlier, so a result is rounded to
// float once, as in the plain forms.
inline void StoreFloats(__m128d first, __m128d second, PF_PixelFloat* out) {
    _mm_storeu_ps(reinterpret_cast<float*>(out), _mm_movelh_ps(_mm_cvtpd_ps(first), _mm_cvtpd_ps(second)));
}
#endif

// Whether v is a power of two whose reciprocal is a normal double: then a
// division by v and a product with 1 / v are the same rounding of the same
// number (the weights of copies at twice and at half the size add up to 1
// and to 4).
inline bool ExactReciprocal(double v, double* reciprocal) {
    // The test reads the bit pattern: a power of two has an empty fraction field. 4.0 has exponent
    // field 1025 and passes with reciprocal 0.25, while 3.0 has a fraction bit set and is refused.
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    const uint64_t exponent = bits >> 52;  // the sign bit is in it: negative values are refused
    // Field 0 is zero or a subnormal, 2047 is infinity or NaN, and 2046 is 2^1023, whose
    // reciprocal would be subnormal. A zero total is therefore refused here and left to the
    // caller's own check.
    if ((bits & ((uint64_t(1) << 52) - 1)) != 0 || exponent < 1 || exponent > 2045) return false;
    *reciprocal = 1.0 / v;
    return true;
}

// The exponent of a power of two, or -1.
inline int PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0 ? __builtin_ctzll(v) : -1; }

// The nearest 16-bit step to S / T, as the scaled copies round: (2S + T) / 2T.
inline uint16_t Nearest(uint64_t sum, uint64_t total) { return static_cast<uint16_t>((2 * sum + total) / (2 * total)); }

}  // namespace

// Each pixel is the weighted mean of its taps in integers. A row's quarters times a column's
// quarters give weights in sixteenths, and dividing by the weights actually summed keeps the mean
// right when a pixel has fewer taps. The sums are 32 bits wide, so the weights of one pixel must
// add up to at most 65535: 65535 x 65535 plus the rounding half still fits.
void QuarterRow16(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_Pixel16* out_row) {
    const size_t row_count = rows.rows.size();
    for (int x = x_from; x < x_to; ++x) {
        // The taps of all columns lie in one flat array, column x owning [begin[x], begin[x + 1]);
        // `begin` thus needs an entry at x_to as well. An empty range is a column without taps.
        const int tap_begin = xs.begin[x], tap_end = xs.begin[x + 1];
        uint64_t total = 0;
#if defined(__SSE2__)
        __m128i sum = _mm_setzero_si128();
        for (size_t i = 0; i < row_count; ++i) {
            const PF_Pixel16* row = reinterpret_cast<const PF_Pixel16*>(rows.rows[i]);
            for (int k = tap_begin; k < tap_end; ++k) {
                const uint32_t w = rows.quarters[i] * xs.quarters[k];
                // The cast to short keeps the low 16 bits, which TimesWeight multiplies as
                // unsigned, so weights above 32767 still count in full.
                sum = _mm_add_epi32(sum, TimesWeight(row + xs.index[k], _mm_set1_epi16(static_cast<short>(w))));
                total += w;
            }
        }
        // For a power of two the rounded division of Nearest is an add and a shift: with T = 16
        // and S = 40, (40 + 8) >> 4 = 3, as is (80 + 16) / 32. A total of 0 gives -1 and goes on
        // to the zero pixel below.
        const int shift = PowerOfTwo(total);
        if (shift >= 0) {
            const __m128i half = _mm_set1_epi32(static_cast<int>(total >> 1));
            // The shift must be the logical one, since a sum may have its top bit set. A mean of
            // 16-bit channels is at most 65535, which is the range StoreSixteen needs.
            StoreSixteen(_mm_srl_epi32(_mm_add_epi32(sum, half), _mm_cvtsi32_si128(shift)), &out_row[x]);
            continue;
        }
        // Other totals, such as 3 quarters across times 4 down = 12, have no shift and are divided
        // channel by channel: S = 30 gives (60 + 12) / 24 = 3.
        uint32_t sums[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum);
#else
        uint32_t sums[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < row_count; ++i) {
            const PF_Pixel16* row = reinterpret_cast<const PF_Pixel16*>(rows.rows[i]);
            for (int k = tap_begin; k < tap_end; ++k) {
                const uint32_t w = rows.quarters[i] * xs.quarters[k];
                const PF_Pixel16& p = row[xs.index[k]];
                sums[0] += w * p.alpha;
                sums[1] += w * p.red;
                sums[2] += w * p.green;
                sums[3] += w * p.blue;
                total += w;
            }
        }
#endif
        PF_Pixel16& out = out_row[x];
        // No taps or no rows leave nothing to average; the pixel becomes all zeros and the
        // division by zero is avoided.
        if (total == 0) {
            out = PF_Pixel16{0, 0, 0, 0};
            continue;
        }
        out = PF_Pixel16{Nearest(sums[0], total), Nearest(sums[1], total), Nearest(sums[2], total),
                         Nearest(sums[3], total)};
    }
}

// This is the form for weights that are not whole quarters. It has a single body for both builds,
// so the order of its additions is the same in each.
void WeightedRow16(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_Pixel16* out_row) {
    const size_t row_count = rows.rows.size();
    for (int x = x_from; x < x_to; ++x) {
        double sum[4] = {0, 0, 0, 0}, total = 0;
        for (size_t i = 0; i < row_count; ++i) {
            const uint16_t* row = reinterpret_cast<const uint16_t*>(rows.rows[i]);
            for (int k = xs.begin[x]; k < xs.begin[x + 1]; ++k) {
                // Tap indices count pixels, and each pixel is four 16-bit channels; the product is
                // taken in size_t so that it cannot overflow an int.
                const uint16_t* p = row + 4 * static_cast<size_t>(xs.index[k]);
                const double w = xs.weight[k] * rows.weights[i];
                for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
                total += w;
            }
        }
        uint16_t* out = reinterpret_cast<uint16_t*>(&out_row[x]);
        for (int c = 0; c < 4; ++c) {
            const double r = total > 0 ? std::floor(sum[c] / total + 0.5) : 0;
            // The clamp has to precede the cast, because converting a double outside the target's
            // range is undefined.
            out[c] = static_cast<uint16_t>(r < 0 ? 0 : (r > 65535 ? 65535 : r));
        }
    }
}

// Float channels are neither rounded to steps nor clamped, so values below 0 or above 1 pass
// through.
void WeightedRowFloat(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_PixelFloat* out_row) {
    const size_t row_count = rows.rows.size();
    for (int x = x_from; x < x_to; ++x) {
        const int tap_begin = xs.begin[x], tap_end = xs.begin[x + 1];
        double total = 0;
#if defined(__SSE2__)
        __m128d first = _mm_setzero_pd(), second = _mm_setzero_pd();
        for (size_t i = 0; i < row_count; ++i) {
            const PF_PixelFloat* row = reinterpret_cast<const PF_PixelFloat*>(rows.rows[i]);
            for (int k = tap_begin; k < tap_end; ++k) {
                // Both forms multiply the weights in this order and add the taps row by row.
                // Reordering or fusing these operations would change the rounding, and the two
                // forms would no longer give the same bits.
                const double w = xs.weight[k] * rows.weights[i];
                __m128d p01, p23;
                ToDoubles(row + xs.index[k], &p01, &p23);
                const __m128d weight = _mm_set1_pd(w);
                first = _mm_add_pd(first, _mm_mul_pd(weight, p01));
                second = _mm_add_pd(second, _mm_mul_pd(weight, p23));
                total += w;
            }
        }
        double reciprocal;
        // A total of 4 turns the division into a product with 0.25; one of 0.75 is not a power of
        // two and takes the real division. Zero and negative totals fail both tests and give a
        // zero pixel.
        if (ExactReciprocal(total, &reciprocal)) {
            const __m128d by = _mm_set1_pd(reciprocal);
            StoreFloats(_mm_mul_pd(first, by), _mm_mul_pd(second, by), &out_row[x]);
        } else if (total > 0) {
            const __m128d by = _mm_set1_pd(total);
            StoreFloats(_mm_div_pd(first, by), _mm_div_pd(second, by), &out_row[x]);
        } else {
            out_row[x] = PF_PixelFloat{0, 0, 0, 0};
        }
#else
        double sum[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < row_count; ++i) {
            const float* row = reinterpret_cast<const float*>(rows.rows[i]);
            for (int k = tap_begin; k < tap_end; ++k) {
                const float* p = row + 4 * static_cast<size_t>(xs.index[k]);
                const double w = xs.weight[k] * rows.weights[i];
                for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
                total += w;
            }
        }
        float* out = reinterpret_cast<float*>(&out_row[x]);
        for (int c = 0; c < 4; ++c) out[c] = total > 0 ? static_cast<float>(sum[c] / total) : 0.0f;
#endif
    }
}

// Each pair is a left pixel and its right neighbour, and both are read even when fx is 0. The
// fractions are in 65536ths, and fx must stay below 65536 because the vector form keeps it in 16
// bits.
void Bilinear16(const PF_Pixel16* top_pair, const PF_Pixel16* bottom_pair, uint32_t fx, uint32_t fy, PF_Pixel16* out) {
#if defined(__SSE2__)
    // Along each row, t = 65536 left + fx (right - left), which lies in
    // 0 .. 2^32 - 2^16: taken as (left << 16) - left fx + right fx modulo 2^32.
    const __m128i zero = _mm_setzero_si128();
    const __m128i fx16 = _mm_set1_epi16(static_cast<short>(fx));
    auto row_step = [&](const PF_Pixel16* pair) {
        const __m128i channels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair));
        const __m128i low = _mm_mullo_epi16(channels, fx16), high = _mm_mulhi_epu16(channels, fx16);
        const __m128i left_fx = _mm_unpacklo_epi16(low, high), right_fx = _mm_unpackhi_epi16(low, high);
        // Interleaving zeros below the channels is the shift by 16. With left 100, right 200 and
        // fx 32768: 6553600 - 3276800 + 6553600 = 9830400, which is 150 x 65536.
        return _mm_add_epi32(_mm_sub_epi32(_mm_unpacklo_epi16(zero, channels), left_fx), right_fx);
    };
    const __m128i t_top = row_step(top_pair), t_bottom = row_step(bottom_pair);
    // Between the rows in 64-bit lanes: channels 0 and 2, then 1 and 3.
    const __m128i weight_top = _mm_set1_epi32(static_cast<int>(65536 - fy));
    // The row weights take 32-bit lanes because 65536 - fy needs 17 bits when fy is 0.
    const __m128i weight_bottom = _mm_set1_epi32(static_cast<int>(fy));
    // Half of the final divisor 2^32, so the shift rounds to nearest with halves going up.
    const __m128i half = _mm_set1_epi64x(int64_t(1) << 31);
    const __m128i even =
        _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(t_top, weight_top), _mm_mul_epu32(t_bottom, weight_bottom)), half);
    // _mm_mul_epu32 reads only lanes 0 and 2, so channels 1 and 3 are first shifted down into
    // them.
    const __m128i odd = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(t_top, 32), weight_top),
                                                    _mm_mul_epu32(_mm_srli_epi64(t_bottom, 32), weight_bottom)),
                                      half);
    // The results are the upper 32 bits of each 64-bit sum. The even ones are shifted down into
    // lanes 0 and 2; the odd ones already sit in lanes 1 and 3 and only need their fractions
    // masked off, which puts the channels back in order.
    StoreSixteen(_mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0))), out);
#else
    const uint16_t* top = reinterpret_cast<const uint16_t*>(top_pair);
    const uint16_t* bottom = reinterpret_cast<const uint16_t*>(bottom_pair);
    uint16_t* channels = reinterpret_cast<uint16_t*>(out);
    for (int c = 0; c < 4; ++c) {
        // Signed 64-bit arithmetic is needed here since right - left can be negative, though t
        // itself never is.
        int64_t t = (int64_t(top[c]) << 16) + int64_t(fx) * (int64_t(top[4 + c]) - int64_t(top[c]));
        int64_t b = (int64_t(bottom[c]) << 16) + int64_t(fx) * (int64_t(bottom[4 + c]) - int64_t(bottom[c]));
        int64_t sum = (65536 - int64_t(fy)) * t + int64_t(fy) * b;
        // With t = 150 x 65536, b = 151 x 65536 and fy = 32768 the mean is 150.5, and the added
        // half makes it 151.
        channels[c] = static_cast<uint16_t>((sum + (int64_t(1) << 31)) >> 32);
    }
#endif
}

void BilinearFloat(const PF_PixelFloat* top_pair, const PF_PixelFloat* bottom_pair, uint32_t fx, uint32_t fy,
                   PF_PixelFloat* out) {
    // Subtracting fy from a double avoids unsigned arithmetic; all three values are whole numbers
    // that a double holds exactly.
    const double step = fx, weight_top = 65536.0 - fy, weight_bottom = fy;
#if defined(__SSE2__)
    const __m128d scale = _mm_set1_pd(65536.0), across = _mm_set1_pd(step);
    const __m128d upper = _mm_set1_pd(weight_top), lower = _mm_set1_pd(weight_bottom);
    const __m128d whole = _mm_set1_pd(4294967296.0);
    __m128d tl[2], tr[2], bl[2], br[2], result[2];
    ToDoubles(top_pair, &tl[0], &tl[1]);
    ToDoubles(top_pair + 1, &tr[0], &tr[1]);
    ToDoubles(bottom_pair, &bl[0], &bl[1]);
    ToDoubles(bottom_pair + 1, &br[0], &br[1]);
    for (int h = 0; h < 2; ++h) {
        // The steps follow the plain form one for one, difference first, then product, then sum,
        // because another order could round differently.
        const __m128d top = _mm_add_pd(_mm_mul_pd(tl[h], scale), _mm_mul_pd(across, _mm_sub_pd(tr[h], tl[h])));
        const __m128d bottom = _mm_add_pd(_mm_mul_pd(bl[h], scale), _mm_mul_pd(across, _mm_sub_pd(br[h], bl[h])));
        result[h] = _mm_div_pd(_mm_add_pd(_mm_mul_pd(upper, top), _mm_mul_pd(lower, bottom)), whole);
    }
    StoreFloats(result[0], result[1], out);
#else
    const float* top = reinterpret_cast<const float*>(top_pair);
    const float* bottom = reinterpret_cast<const float*>(bottom_pair);
    float* channels = reinterpret_cast<float*>(out);
    for (int c = 0; c < 4; ++c) {
        // Widening before the subtraction keeps the difference from being rounded to float. Left
        // 1, right 3 and fx 16384 give 65536 + 32768 = 98304, which is 1.5 x 65536.
        const double t = top[c] * 65536.0 + step * (double(top[4 + c]) - top[c]);
        const double b = bottom[c] * 65536.0 + step * (double(bottom[4 + c]) - bottom[c]);
        channels[c] = static_cast<float>((weight_top * t + weight_bottom * b) / 4294967296.0);
    }
#endif
}

}  // namespace hz::callbacks
