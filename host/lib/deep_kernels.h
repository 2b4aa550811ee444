// The inner loops of the host's 16-bit and float copies and samples
// (deep_kernels.cpp), in SSE2 where the machine has it and plainly where it
// does not; both forms give the same bits as the arithmetic deep_worlds.cpp
// describes: the four channels of a pixel go through the same operations in
// the same order, side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pf_host.h"

namespace hz::callbacks {

// One axis of a scaled copy's taps, laid flat: destination pixel d reads the
// source pixels index[begin[d] .. begin[d + 1]) with those weights, and, when
// every weight of the axis is a whole number of quarters, `quarters` holds
// them as integers.
struct FlatTaps {
    std::vector<int> begin;
    std::vector<int> index;
    std::vector<double> weight;
    std::vector<uint32_t> quarters;  // empty unless every weight is whole quarters
};

// A destination row's source rows: their first pixels and weights.
struct SourceRows {
    std::vector<const uint8_t*> rows;
    std::vector<double> weights;
    std::vector<uint32_t> quarters;
};

// Columns [x_from, x_to) of one destination row of a scaled 16-bit copy, in
// whole quarters (both axes' quarters present): per channel
// (2S + T) / 2T of the integer sums S of weight x channel and T of the weights,
// which is the nearest 16-bit step to the weighted mean. A pixel whose
// weights sum to none is all zero.
void QuarterRow16(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_Pixel16* out_row);

// The same row for any weights: the mean in double precision, rounded to the
// nearest step and held to 0 .. 65535.
void WeightedRow16(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_Pixel16* out_row);

// The same row in float: per channel the double sums of weight x channel in
// the order of the rows, then of the columns, over the sum of the weights,
// rounded once to single precision.
void WeightedRowFloat(const SourceRows& rows, const FlatTaps& xs, int x_from, int x_to, PF_PixelFloat* out_row);

// The bilinear sample of four pixels (top left, top right; bottom left,
// bottom right) at fractions fx, fy in 1/65536: per channel, exactly,
// (65536 - fy)(65536 tl + fx (tr - tl)) + fy (65536 bl + fx (br - bl)) over
// 2^32, rounded at 2^31 for 16 bits, in double and then to single
// precision for float.
void Bilinear16(const PF_Pixel16* top_pair, const PF_Pixel16* bottom_pair, uint32_t fx, uint32_t fy, PF_Pixel16* out);
void BilinearFloat(const PF_PixelFloat* top_pair, const PF_PixelFloat* bottom_pair, uint32_t fx, uint32_t fy,
                   PF_PixelFloat* out);

}  // namespace hz::callbacks
