// Light added in whole 8-bit levels, at every depth. The sprites' stamps and
// dots add light as whole levels of 8 bits (what lies below a level is cut
// away there); at 16 bits and in float the same levels go onto the finer
// channel as an amount of the depth: held to 0 .. white at 8 and 16 bits,
// kept beyond 0 and 1 in float.
#pragma once

#include "pixel_depth.h"

template <typename Pixel>
typename DepthTraits<Pixel>::Channel AddLevels(typename DepthTraits<Pixel>::Channel v, double levels) {
    using Traits = DepthTraits<Pixel>;
    const double sum = v + AmountOfLevels<Pixel>(levels);
    if constexpr (Traits::kDepth == PixelDepth::kFloat) return Traits::Store(sum);
    else return Traits::Store(sum < 0 ? 0 : (sum > Traits::kWhite ? Traits::kWhite : sum));
}
