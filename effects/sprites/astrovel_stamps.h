// Astrovel's stamps of light: the brush added centred on a work pixel when
// no star can darken, in whole numbers, passing over pixels that can no
// longer change and brush cells too dim to add a unit. The bytes are those
// of adding the brush in order with double-precision light.
//
// What it may touch: the red, green and blue bytes of the work world's pixels
// from row 1 and column 1 on, within the stamp's square (and off the last row
// and column when the canvas keeps a guard); alpha never. It reads the brush,
// and keeps its links in the UnsettledPixels record, which the caller frees.
#pragma once

#include <cstdint>

#include "frame.h"

// Every Astrovel brush is this size; the stamps read it as exactly that.
constexpr int kStarBrushSide = 128;

// Every stamp and dot adds light of 0 or more to each channel, clamped at
// 255, so a pixel whose lit channels are all 255 never changes again and the
// order of the stamps does not matter. Each work row keeps, for every column,
// the distance to a later column that may still change, 0 for a column that
// may change itself (links followed and shortened as in a disjoint-set
// forest), so stamps pass over settled pixels. The links are made once the
// stamps have visited the world a few times over, when they start to pay.
struct UnsettledPixels {
    int* jump;           // (width + 1) entries a row, the last one the row's end; null when not kept
    int stride;          // width + 1
    bool lit[3];         // red, green, blue: can any star add to this channel
    int64_t visited;     // pixels the stamps visited before the links were made
    int64_t keep_after;  // the links are made past this many
    bool tried;          // the links were asked for (and may have been refused)
};

// Where the brush is bright enough to add light: for a threshold v of 1 to
// 255, the brush rows that hold a pixel whose brightest channel is v or more,
// and in each brush row the columns from the first to the last such pixel. A
// stamp whose brightest colour is c adds nothing where the brush is below
// ceil(255 / c), since b x c / 255 is then 0 in every channel.
struct BrushReach {
    int16_t row_from[256], row_to[256];
    int16_t column_from[kStarBrushSide][256], column_to[kStarBrushSide][256];
};

// What drawing needs of the work world and the brush.
struct Canvas {
    PF_EffectWorld* world;
    const PF_EffectWorld* brush;  // null for single dots
    int guard;                    // 1 at high quality: stamps keep off the last row and column
    float downsample;             // 1 / the downsample factor
    UnsettledPixels* unsettled;   // null when some colour could darken: stamps go in order
    const BrushReach* reach;      // null when not kept
};

// The channels any star lights, and no links yet (every pixel may change);
// false when some colour is below 0, which would darken.
bool PrepareUnsettledPixels(UnsettledPixels* unsettled, const PF_EffectWorld* world, const int16_t* red,
                            const int16_t* green, const int16_t* blue, int star_count);

// The brush's reach for every threshold; null without memory (stamps then
// visit their whole square).
BrushReach* MakeBrushReach(const PF_EffectWorld* brush);

// The brush added centred on work pixel (x, y), h its half extent, for light
// of 0 or more, as StampBrushInOrder adds it: with a pixel byte v, a brush byte b
// and a colour c >= 0, trunc(clamp(v + b c / 255.0)) is min(255, v + b c / 255)
// in whole numbers (b c / 255.0 is a whole number or at least 1/255 from
// one, far beyond the double's error). Settled pixels are passed over.
void StampBrushLight(const Canvas& canvas, int x, int y, int h, int red, int green, int blue);
