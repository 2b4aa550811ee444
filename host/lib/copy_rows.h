// The row loops of the copies at twice and at half the size, in 16-bit
// integers. A row of sums holds, for each byte of a span of source pixels,
// the bytes of the rows the destination row reads, each times its row's
// weight in quarters. The loops read only the spans handed in and write only
// the bytes they are asked for; the vector forms (SSE2) and the plain ones give
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hz::callbacks {

// sums[t] = the sum over i < rows of weights[i] x source[i][t], for t < values.
// The weights times 255 must add up to at most 65535.
void WeightedRowSums(const uint8_t* const* source, const uint16_t* weights, int rows, size_t values, uint16_t* sums);

// Destination pixels 2m and 2m + 1 for m < pairs, from the sums of a row whose
// two rows weigh 1 and 3 quarters (4 in all) and pixel sums[4 m .. 4 m + 3]:
//   pixel 2m     = (sums of m - 1 + 3 x sums of m + 8) >> 4,
//   pixel 2m + 1 = (3 x sums of m + sums of m + 1 + 8) >> 4,
// byte by byte; the sums of pixel -1 and of pixel `pairs` are read.
void TwiceAcross(const uint16_t* sums, size_t pairs, uint8_t* out);

// Destination pixel x for x < pixels, from the sums of a row whose two rows
// weigh 4 quarters each: (sums of 2x + sums of 2x + 1 + 8) >> 4, byte by byte.
void HalfAcross(const uint16_t* sums, size_t pixels, uint8_t* out);

}  // namespace hz::callbacks
