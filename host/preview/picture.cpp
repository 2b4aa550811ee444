// PNG in memory through libpng, and the contact sheet's scaling.
#include "picture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

namespace hz::preview {

namespace {

// Turns a picture into PNG bytes in memory, and resizes pictures to a given width. EncodePng
// flattens the pixels into RGBA rows and Encode hands them to libpng, whose output and errors both
// come back through one Sink: Append grows the byte vector, Fail keeps the message and jumps back
// into Encode. ScaleToWidth shares nothing with the encoder.
struct Sink {
    std::vector<unsigned char>* bytes;
    char message[256];
};

void Append(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->bytes->insert(sink->bytes->end(), data, data + length);
}

// Nothing to flush in memory, but it must be passed: given a null flush function, libpng falls
// back to its own, which takes the io pointer for a FILE.
void Flush(png_structp) {}

// Must not return, as libpng cannot go on after an error. The text is copied first, cut to 255
// characters, because the jump abandons the frames it may live in.
void Fail(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    snprintf(sink->message, sizeof sink->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

void Ignore(png_structp, png_const_charp) {}

// No C++ object in this frame: libpng's longjmp skips no destructor.
bool Encode(png_structp png, png_infop info, Sink* sink, const Image& image, int compression, png_bytep* rows) {
    // Zero on the first pass; a later jump from Fail lands here with 1, so an error in any call
    // below ends as false.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, Append, Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_oFFs(png, info, 0, 0, PNG_OFFSET_PIXEL);
    png_set_compression_level(png, compression);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}  // namespace

bool EncodePng(const Image& image, int compression, std::vector<unsigned char>* bytes, std::string* error) {
    bytes->clear();
    std::vector<uint8_t> raw(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        raw[i * 4 + 0] = image.pixels[i].red;
        raw[i * 4 + 1] = image.pixels[i].green;
        raw[i * 4 + 2] = image.pixels[i].blue;
        raw[i * 4 + 3] = image.pixels[i].alpha;
    }
    // Both raw and rows live in this frame, outside the reach of the jump, so they are freed
    // normally after a failed encode too.
    std::vector<png_bytep> rows(static_cast<size_t>(std::max(image.height, 0)));
    // Four bytes a pixel without padding: at width 3, row 2 starts at byte 24.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = raw.data() + y * static_cast<size_t>(image.width) * 4;
    Sink sink{bytes, ""};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, Fail, Ignore);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && Encode(png, info, &sink, image, compression, rows.data());
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    // An error midway may leave part of a PNG in bytes, hence the clear. The message is still
    // empty when libpng returned null without calling Fail.
    if (!ok) {
        bytes->clear();
        *error = std::string("cannot encode PNG: ") + (sink.message[0] ? sink.message : "out of memory");
        return false;
    }
    return true;
}

Image ScaleToWidth(const Image& image, int width) {
    width = std::max(1, width);
    if (width == image.width) return image;
    int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height) * width / image.width)));
    Image out = MakeImage(width, height);
    double sx = static_cast<double>(image.width) / width, sy = static_cast<double>(image.height) / height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Nearest pixel unless both axes shrink. A 10 x 1 picture brought to width 5 keeps
            // height 1, so sy is 1 and it is sampled here.
            if (sx <= 1 || sy <= 1) {
                int ix = std::min(image.width - 1, static_cast<int>((x + 0.5) * sx));
                int iy = std::min(image.height - 1, static_cast<int>((y + 0.5) * sy));
                out.at(x, y) = image.at(ix, iy);
                continue;
            }
            // Box filter over the covered area, with fractional edge weights.
            double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
            double sum[4] = {0, 0, 0, 0}, total = 0;
            // The bound on the image's size matters when rounding puts y1 just past the last row:
            // ceil would then add a row that does not exist.
            for (int j = static_cast<int>(y0); j < std::min(image.height, static_cast<int>(std::ceil(y1))); ++j) {
                double wy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
                for (int i = static_cast<int>(x0); i < std::min(image.width, static_cast<int>(std::ceil(x1))); ++i) {
                    double w = wy * (std::min<double>(i + 1, x1) - std::max<double>(i, x0));
                    const PF_Pixel& p = image.at(i, j);
                    sum[0] += w * p.alpha, sum[1] += w * p.red, sum[2] += w * p.green, sum[3] += w * p.blue;
                    total += w;
                }
            }
            PF_Pixel& o = out.at(x, y);
            o.alpha = static_cast<uint8_t>(std::lround(sum[0] / total));
            o.red = static_cast<uint8_t>(std::lround(sum[1] / total));
            o.green = static_cast<uint8_t>(std::lround(sum[2] / total));
            o.blue = static_cast<uint8_t>(std::lround(sum[3] / total));
        }
    return out;
}

}  // namespace hz::preview
