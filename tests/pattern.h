// The test picture in which every pixel differs, for the test programs and for
// the reference renderer that the foreign host's runs compare with.
#pragma once

#include "host.h"

namespace ts {

// Alpha, red, green and blue vary with x and y.
inline hz::Image Pattern(int width, int height) {
    hz::Image image = hz::MakeImage(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at(x, y) = PF_Pixel{static_cast<uint8_t>(255 - 3 * x - y), static_cast<uint8_t>(17 * x + 5 * y),
                                      static_cast<uint8_t>(11 * y + x), static_cast<uint8_t>(7 * x * y + 3)};
    return image;
}

}  // namespace ts
