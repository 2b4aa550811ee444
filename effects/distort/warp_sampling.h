// Where a warp reads the input: the wrap fold that brings a source position
// back into the picture (shared with Rararidar's screen, so it stands in the
// frame), and the rounding of a source position to the sampler's 16.16 point.
// Pinchex, Whirlix, Orbiflex, Undulor and Cornerax share both.
#pragma once

#include "fixed_point.h"
#include "pf_host.h"
#include "wrap_fold.h"

// The sampler's point for a position in layer pixels: trunc(p x 65536 + 0.5),
// the half taken with the sign of p. Positions beyond the 16.16 range (farther
// than 32768 pixels from the layer's corner), and a position that is not a
// number, lie outside every layer; they become the nearest end of the range,
// which the sampler reads as outside too.
inline PF_Fixed SampleCoordinate(double layer_position) {
    double scaled = layer_position * kFixedOne + (layer_position >= 0 ? 0.5 : -0.5);
    if (scaled > -2147483649.0 && scaled < 2147483648.0) return static_cast<PF_Fixed>(scaled);
    return scaled > 0 ? INT32_MAX : INT32_MIN;
}
