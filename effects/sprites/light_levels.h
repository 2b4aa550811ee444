// Light added in whole 8-bit levels, at every depth. The sprites' stamps and
// dots add light as whole levels of 8 bits (what lies below a level is cut
// away there); at 16 bits and in float the same levels go onto the finer
// channel: held to 0 .. white at 8 and 16 bits, kept beyond 0 and 1 in float.
#pragma once

#include <cmath>

#include "pixel_depth.h"

template <typename Pixel>
typename DepthTraits<Pixel>::Channel AddLevels(typename DepthTraits<Pixel>::Channel v, double levels) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth == PixelDepth::kFloat) {
        return Traits::Store(v + levels / 255.0);
    } else {
        constexpr double kWhite = Traits::kDepth == PixelDepth::kSixteen ? 32768.0 : 255.0;
        // A level at 16 bits is 32768 / 255 of its units, rounded to the nearest.
        const double sum = v + std::floor(levels * (kWhite / 255.0) + 0.5);
        return Traits::Store(sum < 0 ? 0 : (sum > kWhite ? kWhite : sum));
    }
}
