// A check of a TIFF's deflated pixel data that the image library's reader
// does not make: each strip or tile's zlib stream must end and match its
// Adler-32. A damaged stream otherwise often still inflates to the full
// size, and the picture reads as success with wrong pixels.
#pragma once

#include <string>

namespace hz::image_library {

// True when `path` is not a deflated TIFF or every strip or tile of its
// first picture inflates whole; else false with `why` one line.
bool DeflatedTiffIntact(const std::string& path, std::string* why);

}  // namespace hz::image_library
