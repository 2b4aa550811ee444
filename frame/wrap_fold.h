// The wrap fold: brings a position back into a span that repeats. The warps
// fold their source positions into the picture with it, Rararidar its screen
// coordinates into the screen's period.
#pragma once

#include <cmath>

// Brings v into [0, span] by whole multiples of span, a repeat rather than a
// mirror: the result of subtracting span while v > span, or adding it while
// v < 0, one single-precision step at a time (above the span the result lies
// in (0, span], below 0 in [0, span)). The fold is computed in closed form, so
// its cost does not grow with |v|. For |v| < 2^24 and a whole-number span
// below 2^24 it is bit for bit the stepwise result. Beyond 2^24, where single
// steps stop being exact (and past about 2^37 stop changing v at all), it
// returns the exact repeat of v, its remainder by span, in single precision.
// A v that is not a number or infinite, and every v when span is 0 or less,
// is returned unchanged: there is no repeat to take.
inline float WrapFold(float v, float span) {
    if (!(span > 0)) return v;
    if (v >= 0 && v <= span) return v;
    if (!std::isfinite(v)) return v;
    // fmod is exact, and for |v| < 2^24 each stepwise subtraction and every
    // addition but the last is exact too, so the remainder is the value the
    // steps reach.
    float remainder = std::fmod(v, span);
    if (v > span) return remainder > 0 ? remainder : span;
    // Below 0 the last step adds span to a negative remainder in single
    // precision, as the stepwise fold does; a whole multiple of span ends at 0.
    return remainder < 0 ? remainder + span : 0.0f;
}
