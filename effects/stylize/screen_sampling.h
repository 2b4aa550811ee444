// How Rararidar reads its screen pictures: the bilinear world sampler and the
// fold that repeats a screen picture across the layer.
#pragma once

#include "pf_host.h"

// The pixel of `world` at the real position (x, y), column x and row y, mixed
// bilinearly from its four neighbours and cut toward zero in each channel.
// Positions whose 2 x 2 neighbourhood is not wholly inside the world (and
// positions that are not numbers) give all zero.
PF_Pixel sample(const PF_EffectWorld* world, double x, double y);

// Brings a screen coordinate into 0 to p by whole periods: a value strictly
// inside stays as it is, a larger one lands in (0, p] (so p, 2p, ... give p),
// a negative one in [0, p] (so -p gives 0). The result is the one the loop
// "subtract p while above p, add p while below 0, rounding to float after each
// step" gives wherever each of its steps is exact; it is reached in constant
// time, and also for values where that loop would run for ages or forever.
// Infinities give p; not-a-number is returned unchanged. p must be positive.
float fold(float a, float p);
