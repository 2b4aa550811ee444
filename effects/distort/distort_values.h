// Working values the distortion effects read and compute alike.
#pragma once

#include "pf_host.h"

// A slider or angle as a real number.
inline double FixedValue(PF_Fixed v) { return v / 65536.0; }

// The integer part of a point coordinate, its upper 16 bits.
inline int PointWhole(PF_Fixed v) { return v >> 16; }

// The downsample factor as the distortions read it: in_data's downsample_y
// denominator as it stands. Unlike DownsampleFactor, 0 is kept: the warps
// divide by it, and the pictures a zero gives stay as they were.
inline double DownsampleDenominator(const PF_InData* in_data) { return static_cast<double>(in_data->downsample_y.den); }

// The distance from the centroid, sqrt(single(dx)^2 + single(dy)^2): each
// square rounded to single precision, their sum handed to the host's sqrt as
// a double.
inline double DistanceFromCentroid(const PF_InData* in_data, double dx, double dy) {
    float x = static_cast<float>(dx), y = static_cast<float>(dy);
    float xx = x * x, yy = y * y;
    return in_data->utils->ansi.sqrt(static_cast<double>(xx) + static_cast<double>(yy));
}

// A phase angle from whole degrees: the angle cut toward zero, its remainder
// on division by 360 (negative for negative angles), over 360 times 6.28.
inline double PhaseFromWholeDegrees(PF_Fixed angle) {
    int degrees = static_cast<int>(FixedValue(angle));
    return (degrees % 360) / 360.0 * 6.28;
}
