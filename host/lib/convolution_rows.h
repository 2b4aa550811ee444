// The convolution's row loops for a kernel small enough for 16-bit products
// (see FitsSixteenBitPasses in convolution.cpp): the horizontal sums of one
// row split in high and low parts, and one output row from the kernel's rows
// of them. Vector loops (SSE2, and AVX2 where the processor has it) and the
// plain loops give the same integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hz::callbacks {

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

SixteenBitKernel MakeSixteenBitKernel(const std::vector<int64_t>& k);

// One row's horizontal sums: `padded` holds the source pixels from c columns
// left of the area on, zero outside the source, with room for every tap of
// `values` sums; they go out split in high and low parts.
void AcrossSixteenBit(const SixteenBitKernel& kernel, const uint8_t* padded, size_t values, int16_t* high,
                      int16_t* low);

// One output row from the kernel's n rows of split horizontal sums (`high[i]`,
// `low[i]` for tap i, and a row of zeros at i = n), `values` of them, as
// clamped bytes.
void DownSixteenBit(const SixteenBitKernel& kernel, const int16_t* const* high, const int16_t* const* low,
                    size_t values, uint8_t* bytes);

}  // namespace hz::callbacks
