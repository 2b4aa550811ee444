/*
 * Rounds layer positions to 16.16 sampler coordinates, clamping at the ends.
 */
#include "warp_sampling.h"

#include <cmath>

PF_Fixed SampleCoordinate(double layer_position) {
    double scaled = layer_position * kFixedOne + (layer_position >= 0 ? 0.5 : -0.5);
    // The cast truncates, so -2147483648.5 still fits; NaN fails both tests and yields INT32_MIN.
    if (scaled > -2147483649.0 && scaled < 2147483648.0) return static_cast<PF_Fixed>(scaled);
    return scaled > 0 ? INT32_MAX : INT32_MIN;
}
