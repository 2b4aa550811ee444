// Glowrift's stamps in whole units of light, the bloom's fast path.
//
// A stamp adds light g x f to a channel byte and cuts the sum toward zero,
// at most 255: it adds floor(g x f), unless the light lies so close below a
// whole unit that the byte plus the light rounds up to the next one, which
// the light tables rule out first. Since every stamp then adds a whole,
// non-negative amount and the byte stops at 255, the result is
// min(255, blurred + the sum of every stamp's units), in whatever order the
// stamps come: BloomInUnits computes exactly that, leaving out the stamps
// that reach only pixels a lower bound of their sums already takes to 255.
//
// What it may touch: the red, green and blue bytes of the output's pixels in
// the extent's rows and columns from 1 on that lie inside the output world
// (alpha never); it reads the input inside the extent, the brush and the
// blurred output, reports each row's progress, and frees every buffer it
// makes on every path.
#pragma once

#include <cstdint>

#include "frame.h"

// Every Glowrift brush is this size; the stamps read it as exactly that.
constexpr int kGlowBrushSize = 128;

// units[b][v]: the whole units a brush value v adds to a channel of source
// byte b (at most 255, which already saturates any byte).
struct LightTables {
    uint8_t units[256][256];
    int least_lit[256];  // by source byte: the least brush value that adds a unit, 256 for none
};

// Where stamps may land: rows and columns from 1 of the extent's width x
// height, and inside the output world should the extent hint reach past it.
struct StampArea {
    int x_begin, x_end, y_begin, y_end;
};
inline StampArea AreaOfStamps(const PF_Rect& extent, const PF_EffectWorld* output, int width, int height) {
    auto larger = [](int a, int b) { return a > b ? a : b; };
    auto smaller = [](int a, int b) { return a < b ? a : b; };
    return StampArea{larger(1, -extent.left), smaller(width, output->width - extent.left), larger(1, -extent.top),
                     smaller(height, output->height - extent.top)};
}

// The bloom of every source pixel whose channel sum reaches threshold_sum
// (black excepted), stamped with the extent-wide stamp of the brush, onto the
// blurred output over the extent's width x height pixels. Returns
// PF_Err_OUT_OF_MEMORY when memory runs out, the first non-zero progress
// answer (which leaves the rows stamped before it), or 0.
PF_Err BloomInUnits(PF_InData* in_data, int16_t threshold_sum, const LightTables& tables, const PF_EffectWorld* brush,
                    int16_t extent, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height);
