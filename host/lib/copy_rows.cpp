// The row loops of the copies at twice and at half the size: integer sums of
// bytes in 16-bit lanes, whose largest values (4 x 1020 + 8 across a row of
// twice the size, 2 x 2040 + 8 across one of half) stay far inside them.
#include "copy_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hz::callbacks {

void WeightedRowSums(const uint8_t* const* source, const uint16_t* weights, int rows, size_t values, uint16_t* sums) {
    size_t t = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; t + 16 <= values; t += 16) {
        __m128i low = zero, high = zero;
        for (int i = 0; i < rows; ++i) {
            const __m128i weight = _mm_set1_epi16(static_cast<short>(weights[i]));
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source[i] + t));
            low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), weight));
            high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), weight));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + t), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + t + 8), high);
    }
#endif
    for (; t < values; ++t) {
        uint32_t sum = 0;
        for (int i = 0; i < rows; ++i) sum += uint32_t(weights[i]) * source[i][t];
        sums[t] = static_cast<uint16_t>(sum);
    }
}

void TwiceAcross(const uint16_t* sums, size_t pairs, uint8_t* out) {
    size_t m = 0;
#if defined(__SSE2__)
    const __m128i eight = _mm_set1_epi16(8);
    // Two source pixels a step, four destination pixels.
    for (; m + 2 <= pairs; m += 2) {
        const uint16_t* at = sums + 4 * m;
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 4));
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
        const __m128i three = _mm_add_epi16(here, _mm_add_epi16(here, here));
        // Pixels 2m and 2m + 2, then 2m + 1 and 2m + 3.
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(before, three), eight), 4);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(three, after), eight), 4);
        const __m128i bytes = _mm_packus_epi16(_mm_unpacklo_epi64(even, odd), _mm_unpackhi_epi64(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * m), bytes);
    }
#endif
    for (; m < pairs; ++m)
        for (int c = 0; c < 4; ++c) {
            const uint32_t before = sums[4 * m + c - 4], here = sums[4 * m + c], after = sums[4 * m + c + 4];
            out[8 * m + c] = static_cast<uint8_t>((before + 3 * here + 8) >> 4);
            out[8 * m + 4 + c] = static_cast<uint8_t>((3 * here + after + 8) >> 4);
        }
}

void HalfAcross(const uint16_t* sums, size_t pixels, uint8_t* out) {
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i eight = _mm_set1_epi16(8);
    // Eight source pixels a step, four destination pixels.
    for (; x + 4 <= pixels; x += 4) {
        const uint16_t* at = sums + 8 * x;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 24));
        // Each pair of neighbours added: pixels x and x + 1, then x + 2 and x + 3.
        const __m128i first = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
        const __m128i second = _mm_add_epi16(_mm_unpacklo_epi64(c, d), _mm_unpackhi_epi64(c, d));
        const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(first, eight), 4),
                                               _mm_srli_epi16(_mm_add_epi16(second, eight), 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), bytes);
    }
#endif
    for (; x < pixels; ++x)
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = static_cast<uint8_t>((uint32_t(sums[8 * x + c]) + sums[8 * x + 4 + c] + 8) >> 4);
}

}  // namespace hz::callbacks
