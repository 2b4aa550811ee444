// Working values the distortion effects read and compute alike.
#pragma once

#include "pf_host.h"

// The downsample factor as the distortions read it: in_data's downsample_y
// denominator as it stands. Unlike DownsampleFactor, 0 is kept: the warps
// divide by it, and the pictures a zero gives stay as they were.
inline double DownsampleDenominator(const PF_InData* in_data) { return static_cast<double>(in_data->downsample_y.den); }

// The distance from the centroid, sqrt(single(dx)^2 + single(dy)^2): each
// square rounded to single precision, their sum handed to the host's sqrt as
// a double.
inline double DistanceFromCentroid(double (*host_sqrt)(double), double dx, double dy) {
    float x = static_cast<float>(dx), y = static_cast<float>(dy);
    float xx = x * x, yy = y * y;
    return host_sqrt(static_cast<double>(xx) + static_cast<double>(yy));
}
inline double DistanceFromCentroid(const PF_InData* in_data, double dx, double dy) {
    return DistanceFromCentroid(in_data->utils->ansi.sqrt, dx, dy);
}
