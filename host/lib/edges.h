// A margin around the layer for the render, taken off again afterwards: the
// effects that warp, stamp or fade at the layer's border then reach the
// margin instead of the picture's own edge.
#pragma once

#include <string>

#include "host.h"

namespace hz {

struct Padding {
    int pixels = 0;
    bool transparent = false;  // transparent black; else the edge pixels repeated
};

// "N" or "N:transparent" (also "N:edge").
bool ParsePadding(const std::string& text, Padding* padding, std::string* error);

Image PadImage(const Image& image, const Padding& padding);
// The width x height picture at (x, y) of `image`.
Image CropImage(const Image& image, int x, int y, int width, int height);
// The same at 16 bits or in float.
DeepImage PadImage(const DeepImage& image, const Padding& padding);
DeepImage CropImage(const DeepImage& image, int x, int y, int width, int height);

}  // namespace hz
