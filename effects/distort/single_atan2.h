// The angle of a point, rounded to single precision, as the host's atan2
// gives it: float(host_atan2(y, x)), most of the time without the call.
//
// The warps round the host's atan2 to a float at once. A float has 24 bits,
// the host's double far more, so an approximation that is known to lie close
// enough to the true angle tells the float without the host whenever no
// float rounding boundary lies near it:
//   t     the true atan2(y, x);
//   h     the host's result, assumed within 2^-45 |t| of t (a C library is
//         far closer: within an ulp or two, about 2^-52 |t|);
//   a     the approximation below, within 2^-44 |t| of t (bound below).
// Then h lies within m = 2^-42 |a| of a (2^-44 + 2^-45 over |t| <= |a| (1 +
// 2^-44), with room for the rounding of a - m and a + m), and when a - m and
// a + m round to the same float, so does every number between them, h among
// them. Otherwise, about once in 2^17 points, and on the axes, the host's
// atan2 is called.
//
// The approximation. With ax = |x|, ay = |y| both non-zero and finite:
//   z = min / max of (ax, ay), in [0, 1], one rounding: z (1 + e), |e| <= u
//       (u = 2^-53, one rounding of a double);
//   k = the nearest whole number to 16 z, c = k / 16 (exact), so that
//       |z - c| <= 1/32;
//   atan z = atan c + atan w, w = (z - c) / (1 + z c) (exact identity for
//       z, c >= 0); z - c is exact (Sterbenz: c/2 <= z <= 2c for k >= 1,
//       z itself for k = 0); 1 + z c and the division: three roundings, |w| <=
//       1/32;
//   atan w = w - w^3/3 + ... - w^11/11, an alternating series of decreasing
//       terms whose remainder is below the first term left out, w^13/13 <
//       2^-68 |w|; Horner's evaluation in double: at most 12 roundings, each
//       on a value within 1.001 |w| of atan w;
//   atan c, correctly rounded constants (within u/2 relative).
// For k = 0 (c = 0, w = z) the error of atan z is at most (1 + 12 x 1.001 + 1) u
// relative, about 14u. For k >= 1, atan z >= atan(1/32) > 1/33, and the
// absolute error is at most u (pi/4) (atan c) + 12.1 u/32 (the series)
// + 3u/32 (w) + u/2 (z's rounding through atan's slope 1/(1 + z^2) < 1,
// z <= 1) + u pi/4 (the sum) < 2.6u, so below 86u relative.
// Then the octant and quadrant, exact identities of the true function:
//   ay > ax: pi/2 - atan z, in [pi/4, pi/2]; x < 0: pi - that, in [pi/2, pi];
//   y < 0: the negative (exact).
// pi/2 and pi are correctly rounded (u/2 relative each) and each subtraction
// rounds once; the absolute errors add up to at most 86u (pi/4) + 2u (pi/2)
// + 2u pi < 78u on an angle of at least pi/4, so below 100u relative, and
// everywhere below 2^7 u = 2^-46 relative; 2^-44 leaves four times that.
// Inputs are kept to magnitudes in [2^-200, 2^200], where z, the margin and
// every step stay normal doubles.
// An x87 unit's extended intermediates round twice at most, within the same
// bounds' slack.
#pragma once

#include <cmath>

namespace single_atan2 {

// atan(k / 16) for k = 0 to 16, correctly rounded.
constexpr double kAtanSixteenths[17] = {
    0.0,
    0x1.ff55bb72cfdeap-5,
    0x1.fd5ba9aac2f6ep-4,
    0x1.7b97b4bce5b02p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.362773707ebccp-2,
    0x1.6f61941e4def1p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.dac670561bb4fp-2,
    0x1.0657e94db30d0p-1,
    0x1.1e00babdefeb4p-1,
    0x1.345f01cce37bbp-1,
    0x1.4978fa3269ee1p-1,
    0x1.5d58987169b18p-1,
    0x1.700a7c5784634p-1,
    0x1.819d0b7158a4dp-1,
    0x1.921fb54442d18p-1,
};
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kPi = 0x1.921fb54442d18p+1;

// The approximation a of atan2(y, x) for |x| and |y| in [2^-200, 2^200];
// within 2^-44 of the true value, relative.
inline double Approximate(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool steep = ay > ax;
    const double z = steep ? ax / ay : ay / ax;
    const int k = static_cast<int>(z * 16 + 0.5);
    const double c = k * (1.0 / 16);
    const double w = (z - c) / (1 + z * c);
    const double s = w * w;
    const double series =
        w + w * (s * (-1.0 / 3 + s * (1.0 / 5 + s * (-1.0 / 7 + s * (1.0 / 9 + s * (-1.0 / 11))))));
    double angle = kAtanSixteenths[k] + series;
    if (steep) angle = kHalfPi - angle;
    if (x < 0) angle = kPi - angle;
    return y < 0 ? -angle : angle;
}

}  // namespace single_atan2

// float(host_atan2(y, x)), bit for bit, for a host whose atan2 lies within
// 2^-45 of the true angle, relative.
inline float SingleAtan2(double (*host_atan2)(double, double), double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (ax >= 0x1p-200 && ax <= 0x1p200 && ay >= 0x1p-200 && ay <= 0x1p200) {
        const double a = single_atan2::Approximate(y, x);
        const double margin = std::fabs(a) * 0x1p-42;
        const float low = static_cast<float>(a - margin), high = static_cast<float>(a + margin);
        if (low == high) return low;
    }
    return static_cast<float>(host_atan2(y, x));
}
