// Margins around the layer for a render.
#include "edges.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hz {

// Splits the text at its first colon: "8:transparent" gives the count "8" and the manner
// "transparent", while "8", "8:" and "8:edge" all repeat the edge pixels. On failure only `error`
// is written and `padding` keeps its old values.
bool ParsePadding(const std::string& text, Padding* padding, std::string* error) {
    std::string count = text, how;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        count = text.substr(0, colon);
        how = text.substr(colon + 1);
    }
    char* end = nullptr;
    errno = 0;
    // strtol would take leading spaces and signs, so the first character must be a digit;
    // otherwise n is -1 and `end` stays null.
    long n = count.empty() || count[0] < '0' || count[0] > '9' ? -1 : std::strtol(count.c_str(), &end, 10);
    // The order matters: n < 0 is tested first, so a null `end` is never read. errno catches a
    // count too large for a long, and *end catches trailing characters, as in "12px".
    if (n < 0 || errno || *end || n > 16383 || (!how.empty() && how != "transparent" && how != "edge")) {
        *error = "--pad takes N or N:transparent (N pixels, at most 16383), not \"" + text + "\"";
        return false;
    }
    padding->pixels = static_cast<int>(n);
    padding->transparent = how == "transparent";
    return true;
}

namespace {

// `pixels` (width x height) with the margin around it, into `out`, which
// holds the grown picture cleared.
template <typename Pixel>
void PadPixels(const Pixel* pixels, int width, int height, const Padding& padding, Pixel* out) {
    int n = padding.pixels, out_width = width + 2 * n, out_height = height + 2 * n;
    for (int y = 0; y < out_height; ++y)
        for (int x = 0; x < out_width; ++x) {
            // With n = 2 and a width of 3, x runs from 0 to 6 and sx from -2 to 4; clamping sends
            // -2 to column 0 and 4 to column 2. A transparent margin is not written at all, which
            // is why `out` must come in cleared.
            int sx = x - n, sy = y - n;
            bool inside = sx >= 0 && sy >= 0 && sx < width && sy < height;
            Pixel* o = &out[static_cast<size_t>(y) * out_width + x];
            if (inside) {
                *o = pixels[static_cast<size_t>(sy) * width + sx];
            } else if (!padding.transparent) {
                *o = pixels[static_cast<size_t>(std::clamp(sy, 0, height - 1)) * width + std::clamp(sx, 0, width - 1)];
            }
        }
}

// `stride` counts pixels, not bytes. Nothing is clamped here, so the rectangle must lie inside the
// source.
template <typename Pixel>
void CropPixels(const Pixel* pixels, int stride, int x, int y, int width, int height, Pixel* out) {
    for (int row = 0; row < height; ++row)
        std::copy_n(&pixels[static_cast<size_t>(y + row) * stride + x], width, &out[static_cast<size_t>(row) * width]);
}

// Calls `body` with a pixel of the picture's depth, for its type.
template <typename Body>
void WithPixelType(PixelDepth depth, const Body& body) {
    // The pixel passed is only a carrier for its type, which the body recovers with decltype; its
    // value is not used.
    if (depth == PixelDepth::kSixteen) body(PF_Pixel16{});
    else if (depth == PixelDepth::kFloat) body(PF_PixelFloat{});
    else body(PF_Pixel{});
}

// A cleared width x height picture at the depth of `image`.
DeepImage SizedLike(const DeepImage& image, int width, int height) {
    DeepImage out;
    out.width = width;
    out.height = height;
    out.depth = image.depth;
    // Rows are packed without padding, so the width alone serves as the stride in pixels.
    out.bytes.assign(static_cast<size_t>(width) * height * PixelBytes(image.depth), 0);
    return out;
}

}  // namespace

Image PadImage(const Image& image, const Padding& padding) {
    int n = padding.pixels;
    // An empty picture has no edge pixel to repeat, and clamping to 0 .. -1 would be undefined.
    if (n == 0 || image.width == 0 || image.height == 0) return image;
    Image out = MakeImage(image.width + 2 * n, image.height + 2 * n);
    PadPixels(image.pixels.data(), image.width, image.height, padding, out.pixels.data());
    return out;
}

// Cropping a padded picture at (n, n) with the original width and height gives back the original
// pixels.
Image CropImage(const Image& image, int x, int y, int width, int height) {
    Image out = MakeImage(width, height);
    CropPixels(image.pixels.data(), image.width, x, y, width, height, out.pixels.data());
    return out;
}

DeepImage PadImage(const DeepImage& image, const Padding& padding) {
    int n = padding.pixels;
    if (n == 0 || image.width == 0 || image.height == 0) return image;
    DeepImage out = SizedLike(image, image.width + 2 * n, image.height + 2 * n);
    WithPixelType(image.depth, [&](auto pixel) {
        using Pixel = decltype(pixel);
        // The bytes are viewed as pixels of the type chosen at run time, so both depths share the
        // 8-bit loop.
        PadPixels(reinterpret_cast<const Pixel*>(image.bytes.data()), image.width, image.height, padding,
                  reinterpret_cast<Pixel*>(out.bytes.data()));
    });
    return out;
}

DeepImage CropImage(const DeepImage& image, int x, int y, int width, int height) {
    DeepImage out = SizedLike(image, width, height);
    WithPixelType(image.depth, [&](auto pixel) {
        using Pixel = decltype(pixel);
        CropPixels(reinterpret_cast<const Pixel*>(image.bytes.data()), image.width, x, y, width, height,
                   reinterpret_cast<Pixel*>(out.bytes.data()));
    });
    return out;
}

}  // namespace hz
