// The bilinear world sampler that reads Rararidar's halftone screen.
#pragma once

#include "pf_host.h"

// The pixel of `world` at the real position (x, y), column x and row y, mixed
// bilinearly from its four neighbours and cut toward zero in each channel.
// Positions whose 2 x 2 neighbourhood is not wholly inside the world (and
// positions that are not numbers) give all zero.
PF_Pixel sample(const PF_EffectWorld* world, double x, double y);
