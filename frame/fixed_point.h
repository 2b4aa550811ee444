// 16.16 fixed point, the host's number format for sliders, angles and point
// coordinates: the upper 16 bits hold the whole part, the lower 16 a fraction
// of 65536. Every conversion to and from it goes through these.
#pragma once

#include <cmath>

#include "pf_host.h"

constexpr double kFixedOne = 65536.0;  // 1 in 16.16

// A 16.16 value as a real number.
inline double FixedToDouble(PF_Fixed v) { return v / kFixedOne; }

// A 16.16 value's whole part, its upper 16 bits: the floor, also below zero.
inline int FixedWholePart(PF_Fixed v) { return v >> 16; }

// A whole number as 16.16 (the host's point coordinates moved by whole pixels).
inline PF_Fixed FixedFromWhole(int v) { return static_cast<PF_Fixed>(v * 65536); }

// A real number as 16.16, rounded to the nearest (0.1 is 6554).
inline PF_Fixed FixedFromDouble(double v) { return static_cast<PF_Fixed>(std::lround(v * kFixedOne)); }
