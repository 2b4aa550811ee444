// Reading PNG with libpng directly: a PNG render then never loads the
// picture-format library, and every failure becomes one line and releases
// what it made.
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "png_internal.h"

namespace hz::picture_io {
namespace {

struct PngFile {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngFile() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file) fclose(file);
    }
};

// The header's metadata, named as the image library names it, so a PNG's
// attributes travel to any format.
void PngMetadata(png_structp png, png_infop info, PictureAttributes* kept, Decoded* out) {
    std::vector<image_library::Attribute>* spec = &kept->png;
    png_uint_32 xres = 0, yres = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xres, &yres, &unit) && xres && yres) {
        kept->has_phys = true;
        kept->phys_x = xres;
        kept->phys_y = yres;
        kept->phys_unit = unit;
        out->pixel_aspect = static_cast<float>(yres) / static_cast<float>(xres);
        SetAttribute(spec, "PixelAspectRatio", out->pixel_aspect);
        if (unit == PNG_RESOLUTION_METER) {
            SetAttribute(spec, "XResolution", static_cast<float>(xres) * 0.0254f);
            SetAttribute(spec, "YResolution", static_cast<float>(yres) * 0.0254f);
            SetAttribute(spec, "ResolutionUnit", std::string("inch"));
        }
    }
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
        std::string key = text[i].key ? text[i].key : "";
        if (key.empty() || !text[i].text) continue;
        if (key == "Description") key = "ImageDescription";
        SetAttribute(spec, key, std::string(text[i].text));
    }
    png_timep stamp = nullptr;
    if (png_get_tIME(png, info, &stamp) && stamp) {
        char text[32];
        snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", stamp->year, stamp->month, stamp->day, stamp->hour,
                 stamp->minute, stamp->second);
        SetAttribute(spec, "DateTime", std::string(text));
    }
    double gamma = 0;
    int intent = 0;
    if (png_get_sRGB(png, info, &intent)) {
        out->colorspace = "sRGB";
    } else if (png_get_gAMA(png, info, &gamma) && std::fabs(gamma - 1.0) < 0.01) {
        out->colorspace = "linear";
    } else {
        out->colorspace = "sRGB";
    }
    SetAttribute(spec, "oiio:ColorSpace", out->colorspace);
    // A text chunk may have named the aspect; the record's value is what counts.
    if (const image_library::Attribute* aspect = FindAttribute(*spec, "PixelAspectRatio"))
        out->pixel_aspect = aspect->is_number ? aspect->number : 1.0f;
}

// Each libpng step on its own, with its own setjmp and no C++ object in its
// frame: a longjmp out of libpng then skips no destructor.
bool PngReadHeader(png_structp png, png_infop info, FILE* file) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    return true;
}

bool PngSetTransforms(png_structp png, png_infop info, int depth, bool argb, bool alpha) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (depth == 16) png_set_swap(png);
    if (argb) {
        // Rows straight into the effects' pixels: grey to RGB, alpha first,
        // opaque where the file has none.
        png_set_gray_to_rgb(png);
        if (alpha) png_set_swap_alpha(png);
        else png_set_filler(png, 0xff, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool PngReadRows(png_structp png, png_infop info, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);  // text and time after the pixels join the header's
    return true;
}

// Opens the file and reads its header.
bool OpenPng(const std::string& path, const std::string& shown, PngFile* f, PngErrors* errors, std::string* error) {
    f->file = fopen(path.c_str(), "rb");
    if (!f->file) {
        *error = "cannot read " + shown + ": " + strerror(errno);
        return false;
    }
    f->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, errors, PngError, PngWarning);
    if (f->png) f->info = png_create_info_struct(f->png);
    if (!f->png || !f->info) {
        *error = "cannot read " + shown + ": out of memory";
        return false;
    }
    if (!PngReadHeader(f->png, f->info, f->file)) {
        *error = "cannot read " + shown + ": " + FirstLine(errors->message);
        return false;
    }
    return true;
}

// Whether the rows can go straight into the effects' picture: 8 bits or
// less, in the colour space the picture will be taken in (as
// ReadPictureFile decides it) when that is the working one.
bool DecodesDirect(const PngFile& f, const ReadOptions& options, int depth, const Image* direct) {
    double gamma = 0;
    int intent = 0;
    bool linear =
        !png_get_sRGB(f.png, f.info, &intent) && png_get_gAMA(f.png, f.info, &gamma) && std::fabs(gamma - 1.0) < 0.01;
    std::string space =
        options.colorspace.empty() ? (linear ? "linear" : "sRGB") : CanonicalColorSpace(options.colorspace);
    return direct && depth <= 8 && SameColorSpace(space, kWorkingColorSpace);
}

// The header and samples as the picture-format library would hand them back.
void FillDecoded(const PngFile& f, int width, int height, int channels, int depth, std::vector<uint8_t>* samples,
                 PictureAttributes* kept, Decoded* out) {
    out->width = width;
    out->height = height;
    out->channels = channels;
    out->alpha_channel = (channels == 2 || channels == 4) ? channels - 1 : -1;
    out->depth = depth == 16 ? "uint16" : "uint8";
    out->bits = depth == 16 ? 16 : 8;
    out->full_width = out->width;
    out->full_height = out->height;
    PngMetadata(f.png, f.info, kept, out);
    out->straight = true;
    if (depth == 16) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(samples->data());
        out->floats.resize(static_cast<size_t>(width) * height * channels);
        for (size_t i = 0; i < out->floats.size(); ++i) out->floats[i] = s[i] / 65535.0f;
    } else {
        out->bytes = std::move(*samples);
    }
}

}  // namespace

bool IsPng(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char signature[8];
    bool png = fread(signature, 1, 8, f) == 8 && png_sig_cmp(signature, 0, 8) == 0;
    fclose(f);
    return png;
}

bool PngEndsAtItsEnd(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return true;
    // The chunks one by one from the signature to IEND: length, type, data
    // and CRC; anything after IEND is more than the picture.
    unsigned char head[8];
    bool whole = true;
    if (fread(head, 1, 8, f) == 8 && png_sig_cmp(head, 0, 8) == 0) {
        while (fread(head, 1, 8, f) == 8) {
            long length = (long(head[0]) << 24) | (long(head[1]) << 16) | (long(head[2]) << 8) | long(head[3]);
            if (fseek(f, length + 4, SEEK_CUR) != 0) break;
            if (memcmp(head + 4, "IEND", 4) == 0) {
                whole = fgetc(f) == EOF;
                break;
            }
        }
    }
    fclose(f);
    return whole;
}

bool ReadPng(const std::string& path, const std::string& shown, const ReadOptions& options, Decoded* out,
             PictureAttributes* kept, Image* direct, std::string* error) {
    PngFile f;
    PngErrors errors;
    if (!OpenPng(path, shown, &f, &errors, error)) return false;
    png_uint_32 width = png_get_image_width(f.png, f.info), height = png_get_image_height(f.png, f.info);
    int depth = png_get_bit_depth(f.png, f.info);
    int type = png_get_color_type(f.png, f.info);
    bool transparency = png_get_valid(f.png, f.info, PNG_INFO_tRNS) != 0;
    int channels = (type & PNG_COLOR_MASK_COLOR ? 3 : 1) + ((type & PNG_COLOR_MASK_ALPHA) || transparency ? 1 : 0);
    if (width > 0x7fffffff || height > 0x7fffffff ||
        !CheckSize(shown, static_cast<int>(width), static_cast<int>(height), channels, depth == 16 ? 4 : 1, options,
                   error))
        return false;
    bool argb = DecodesDirect(f, options, depth, direct);
    bool alpha = channels == 2 || channels == 4;
    if (!PngSetTransforms(f.png, f.info, depth, argb, alpha)) {
        *error = "cannot read " + shown + ": " + FirstLine(errors.message);
        return false;
    }
    if (!argb) channels = png_get_channels(f.png, f.info);
    size_t row_bytes = png_get_rowbytes(f.png, f.info);
    std::vector<png_bytep> rows(height);
    std::vector<uint8_t> samples;
    if (argb) {
        *direct = MakeImage(static_cast<int>(width), static_cast<int>(height));
        for (png_uint_32 y = 0; y < height; ++y)
            rows[y] = reinterpret_cast<png_bytep>(&direct->pixels[static_cast<size_t>(y) * width]);
    } else {
        samples.resize(row_bytes * height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = samples.data() + row_bytes * y;
    }
    if (!PngReadRows(f.png, f.info, rows.data())) {
        *error = "cannot read " + shown + ": " + FirstLine(errors.message);
        if (direct) *direct = Image();
        return false;
    }
    FillDecoded(f, static_cast<int>(width), static_cast<int>(height), channels, depth, &samples, kept, out);
    return true;
}

}  // namespace hz::picture_io
