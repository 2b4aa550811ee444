// Margins around the layer for a render.
#include "edges.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hz {

bool ParsePadding(const std::string& text, Padding* padding, std::string* error) {
    std::string count = text, how;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        count = text.substr(0, colon);
        how = text.substr(colon + 1);
    }
    char* end = nullptr;
    errno = 0;
    long n = count.empty() || count[0] < '0' || count[0] > '9' ? -1 : std::strtol(count.c_str(), &end, 10);
    if (n < 0 || errno || *end || n > 16383 || (!how.empty() && how != "transparent" && how != "edge")) {
        *error = "--pad takes N or N:transparent (N pixels, at most 16383), not \"" + text + "\"";
        return false;
    }
    padding->pixels = static_cast<int>(n);
    padding->transparent = how == "transparent";
    return true;
}

Image PadImage(const Image& image, const Padding& padding) {
    int n = padding.pixels;
    if (n == 0 || image.width == 0 || image.height == 0) return image;
    Image out = MakeImage(image.width + 2 * n, image.height + 2 * n);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sx = x - n, sy = y - n;
            bool inside = sx >= 0 && sy >= 0 && sx < image.width && sy < image.height;
            if (inside) {
                out.at(x, y) = image.at(sx, sy);
            } else if (!padding.transparent) {
                out.at(x, y) = image.at(std::clamp(sx, 0, image.width - 1), std::clamp(sy, 0, image.height - 1));
            }
        }
    return out;
}

Image CropImage(const Image& image, int x, int y, int width, int height) {
    Image out = MakeImage(width, height);
    for (int row = 0; row < height; ++row) std::copy_n(&image.at(x, y + row), width, &out.at(0, row));
    return out;
}

}  // namespace hz
