// Pictures for the contact sheet: scaling. (PNG bytes for the page come from
// the host's own encoder, EncodePng in picture_io.h.)
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz::preview {

// A picture scaled to `width` (the height keeps the aspect, at least 1): each
// output pixel the area-weighted mean of the input pixels it covers, or
// the nearest pixel when enlarging.
Image ScaleToWidth(const Image& image, int width);

}  // namespace hz::preview
