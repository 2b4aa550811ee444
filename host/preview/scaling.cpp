// The contact sheet's scaling.
#include "scaling.h"

#include <algorithm>
#include <cmath>

namespace hz::preview {

// Resizes a picture to the given width, taking the height from the aspect ratio. Each output pixel
// is mapped back to a rectangle of the input, sx by sy pixels large; it takes the mean over that
// rectangle when both axes shrink, and otherwise the single pixel under its centre.
Image ScaleToWidth(const Image& image, int width) {
    width = std::max(1, width);
    if (width == image.width) return image;
    int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height) * width / image.width)));
    Image out = MakeImage(width, height);
    double sx = static_cast<double>(image.width) / width, sy = static_cast<double>(image.height) / height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (sx <= 1 || sy <= 1) {
                // Sampled at the pixel's centre: from width 2 to 4, sx is 0.5 and columns 0 to 3
                // read 0, 0, 1, 1.
                int ix = std::min(image.width - 1, static_cast<int>((x + 0.5) * sx));
                int iy = std::min(image.height - 1, static_cast<int>((y + 0.5) * sy));
                out.at(x, y) = image.at(ix, iy);
                continue;
            }
            // Box filter over the covered area, with fractional edge weights.
            double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
            double sum[4] = {0, 0, 0, 0}, total = 0;
            for (int j = static_cast<int>(y0); j < std::min(image.height, static_cast<int>(std::ceil(y1))); ++j) {
                double wy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
                for (int i = static_cast<int>(x0); i < std::min(image.width, static_cast<int>(std::ceil(x1))); ++i) {
                    // The overlap of input pixel and rectangle: from width 5 to 2, sx is 2.5, so
                    // output column 0 weighs columns 0, 1 and 2 by 1, 1 and 0.5.
                    double w = wy * (std::min<double>(i + 1, x1) - std::max<double>(i, x0));
                    const PF_Pixel& p = image.at(i, j);
                    sum[0] += w * p.alpha, sum[1] += w * p.red, sum[2] += w * p.green, sum[3] += w * p.blue;
                    total += w;
                }
            }
            PF_Pixel& o = out.at(x, y);
            // Dividing by the weights actually added keeps the mean within 0 to 255, so the cast
            // loses nothing.
            o.alpha = static_cast<uint8_t>(std::lround(sum[0] / total));
            o.red = static_cast<uint8_t>(std::lround(sum[1] / total));
            o.green = static_cast<uint8_t>(std::lround(sum[2] / total));
            o.blue = static_cast<uint8_t>(std::lround(sum[3] / total));
        }
    return out;
}

}  // namespace hz::preview
