// The convolution's row loops over 16-bit parts of the sums; only the
// rows handed in are read and written.
#include "convolution_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the processor is picked at run time, the convolution also has AVX2
// loops (the same integer sums, twice as wide).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define HZ_CONVOLVE_AVX2 1
#include <immintrin.h>
#endif

namespace hz::callbacks {

namespace {

// Two 16-bit weights in one 32-bit lane, the first in the low half, as the
// vector multiply-add takes them.
int32_t WeightPair(int32_t first, int32_t second) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(first)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16));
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

}  // namespace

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

}  // namespace hz::callbacks
