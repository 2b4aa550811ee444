#include "warp_sampling.h"

#include <cmath>

float WrapFold(float v, float span) {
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

PF_Fixed SampleCoordinate(double layer_position) {
    double scaled = layer_position * 65536 + (layer_position >= 0 ? 0.5 : -0.5);
    if (scaled > -2147483649.0 && scaled < 2147483648.0) return static_cast<PF_Fixed>(scaled);
    return scaled > 0 ? INT32_MAX : INT32_MIN;
}
