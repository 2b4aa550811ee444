// Glowrift's bloom at 16 bits and in float.
//
// A stamp adds to each channel what it adds at 8 bits: the whole 8-bit
// levels of its light, floor(brush value x strength x colour fraction),
// with the source's colour fraction kept at the finer depth. Whole levels
// add up the same in any order, so they are gathered per pixel and channel
// and go onto the blurred picture once: held to white at 16 bits, beyond 1
// in float. A source pixel blooms when its channels, held to 0 .. white and
// summed in 8-bit levels, reach the threshold sum less half a level (and half
// a level at least): the 8-bit sums that bloom are whole numbers from the
// threshold sum on, never 0, and a deep sum blooms from halfway below them.
//
// As at 8 bits the stamps are kept as differences along the rows they reach:
// where a channel's colour changes along a source row, only the stamp's
// change is added, and between neighbouring colours few cells change.
//
// What it may touch: the red, green and blue of the output's pixels in the
// extent's rows and columns from 1 on that lie inside the output world
// (alpha never); it reads the input inside the extent and the brush, reports
// each row's progress, and frees every buffer it makes on every path.
#pragma once

#include <cstdint>

#include "frame.h"

// The bloom of every source pixel of the extent's width x height that blooms
// at `threshold_sum`, stamped with the extent-wide stamp of the brush at
// `strength`, onto the blurred output. Returns PF_Err_OUT_OF_MEMORY when
// memory runs out, the first non-zero progress answer (the rows stamped
// before it reach the output), or 0.
template <typename Pixel>
PF_Err BloomAtDepth(PF_InData* in_data, int threshold_sum, const PF_EffectWorld* brush, int16_t extent, float strength,
                    const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height);
