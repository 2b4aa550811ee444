// Pictures for the page and the contact sheet: PNG in memory, and scaling.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz::preview {

// PNG bytes of a picture, 8-bit RGBA with straight alpha as WriteImage
// stores it; `compression` is zlib's level (1 fast .. 9 small).
bool EncodePng(const Image& image, int compression, std::vector<unsigned char>* bytes, std::string* error);

// A picture scaled to `width` (the height keeps the aspect, at least 1): each
// output pixel the area-weighted mean of the input pixels it covers, or
// the nearest pixel when enlarging.
Image ScaleToWidth(const Image& image, int width);

}  // namespace hz::preview
