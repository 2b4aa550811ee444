// Where a warp reads the input: the wrap fold that brings a source position
// back into the picture, and the rounding of a source position to the
// sampler's 16.16 point. Pinchex, Whirlix, Orbiflex, Undulor and Cornerax
// share both.
#pragma once

#include "pf_host.h"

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
float WrapFold(float v, float span);

// The sampler's point for a position in layer pixels: trunc(p x 65536 + 0.5),
// the half taken with the sign of p. Positions beyond the 16.16 range (farther
// than 32768 pixels from the layer's corner), and a position that is not a
// number, lie outside every layer; they become the nearest end of the range,
// which the sampler reads as outside too.
PF_Fixed SampleCoordinate(double layer_position);
