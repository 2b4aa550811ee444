// Reading and writing pictures: PNG through libpng, everything else through
// OpenImageIO, colour spaces through OpenImageIO's colour configuration.
//
// PNG is read with libpng directly because the image library's PNG reader
// leaks a string in its error path and prints libpng's messages on stderr;
// here every failure becomes one line and releases what it made.
#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "picture.h"
#include "text.h"

namespace hz {

struct PictureAttributes {
    OIIO::ImageSpec spec;
    std::vector<uint8_t> above_one;  // per pixel: colour above 1 in the working space
};

namespace {

// The first line of a library's message, so every error stays one line.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? "not a picture it can read" : line;
}

// The colour space names the image library knows under one spelling.
std::string CanonicalColorSpace(const std::string& name) {
    std::string l = Lower(name);
    if (l == "linear" || l == "scene_linear" || l == "lin_srgb" || l == "linear srgb") return "linear";
    if (l == "srgb" || l == "srgb_texture") return "sRGB";
    if (l == "rec709") return "Rec709";
    return name;
}

bool SameColorSpace(const std::string& a, const std::string& b) {
    return Lower(CanonicalColorSpace(a)) == Lower(CanonicalColorSpace(b));
}

const OIIO::ColorConfig& Colors() {
    static const OIIO::ColorConfig config;
    return config;
}

// Converts `count` RGBA pixels in place; nothing when the spaces agree.
bool ConvertColors(std::vector<float>* rgba, size_t count, const std::string& from, const std::string& to,
                   std::string* error) {
    if (SameColorSpace(from, to) || count == 0) return true;
    OIIO::ColorProcessorHandle processor =
        Colors().createColorProcessor(CanonicalColorSpace(from), CanonicalColorSpace(to));
    if (!processor) {
        *error = "cannot convert colour from \"" + from + "\" to \"" + to + "\"";
        return false;
    }
    // Row by row: the processor takes int extents.
    constexpr size_t kRow = 1 << 16;
    for (size_t start = 0; start < count; start += kRow) {
        int n = static_cast<int>(std::min(kRow, count - start));
        processor->apply(rgba->data() + start * 4, n, 1, 3, sizeof(float), 4 * sizeof(float),
                         static_cast<OIIO::stride_t>(n) * 4 * sizeof(float));
    }
    return true;
}

uint8_t Code(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// A file copied from stdin or to be copied to stdout.
struct ScratchFile {
    std::string path;
    ~ScratchFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

std::string ScratchPath(const std::string& extension) {
    const char* dir = getenv("TMPDIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    static int serial = 0;
    return base + "/.hazmora-stdio." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".partial." +
           extension;
}

bool CopyStream(FILE* from, FILE* to) {
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, from)) > 0)
        if (fwrite(buffer, 1, n, to) != n) return false;
    return !ferror(from);
}

// What a decoder hands over: the header and the samples, 8-bit or float.
struct Decoded {
    OIIO::ImageSpec spec;
    bool straight = false;  // the file says its colour is not associated with alpha
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
};

bool CheckSize(const std::string& path, int width, int height, int channels, size_t sample_bytes,
               const ReadOptions& options, std::string* error) {
    if (width <= 0 || height <= 0 || channels < 1) {
        *error = "cannot read " + path + ": no picture in it";
        return false;
    }
    if (width > options.max_width || height > options.max_height) {
        *error = path + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; " +
                 (options.size_context.empty() ? "" : options.size_context + " ") + "a picture may be at most " +
                 std::to_string(std::min(options.max_width, options.max_height)) + " pixels across and down";
        return false;
    }
    // The decoded samples, the effects' picture and the kept source values.
    uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    uint64_t per_pixel = static_cast<uint64_t>(channels) * sample_bytes + sizeof(PF_Pixel);
    if (sample_bytes > 1) per_pixel += 4 * sizeof(float) + 1;  // the kept source values
    uint64_t bytes = pixels * per_pixel;
    if (bytes > options.max_bytes) {
        *error = path + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels and would take " +
                 std::to_string(bytes >> 20) + " MB to read; at most " + std::to_string(options.max_bytes >> 20) +
                 " MB are allowed";
        return false;
    }
    return true;
}

// libpng reports errors by longjmp; the message waits here.
struct PngErrors {
    char message[256] = "";
};

void PngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    snprintf(errors->message, sizeof errors->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct PngFile {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngFile() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file) fclose(file);
    }
};

bool IsPng(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char signature[8];
    bool png = fread(signature, 1, 8, f) == 8 && png_sig_cmp(signature, 0, 8) == 0;
    fclose(f);
    return png;
}

// The header's metadata, named as the image library names it, so a PNG's
// attributes travel to any format.
void PngMetadata(png_structp png, png_infop info, OIIO::ImageSpec* spec) {
    png_uint_32 xres = 0, yres = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xres, &yres, &unit) && xres && yres) {
        spec->attribute("PixelAspectRatio", static_cast<float>(yres) / static_cast<float>(xres));
        if (unit == PNG_RESOLUTION_METER) {
            spec->attribute("XResolution", static_cast<float>(xres) * 0.0254f);
            spec->attribute("YResolution", static_cast<float>(yres) * 0.0254f);
            spec->attribute("ResolutionUnit", "inch");
        }
    }
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
        std::string key = text[i].key ? text[i].key : "";
        if (key.empty() || !text[i].text) continue;
        if (key == "Description") key = "ImageDescription";
        spec->attribute(key, std::string(text[i].text));
    }
    png_timep stamp = nullptr;
    if (png_get_tIME(png, info, &stamp) && stamp) {
        char text[32];
        snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", stamp->year, stamp->month, stamp->day, stamp->hour,
                 stamp->minute, stamp->second);
        spec->attribute("DateTime", std::string(text));
    }
    double gamma = 0;
    int intent = 0;
    if (png_get_sRGB(png, info, &intent)) {
        spec->attribute("oiio:ColorSpace", "sRGB");
    } else if (png_get_gAMA(png, info, &gamma) && std::fabs(gamma - 1.0) < 0.01) {
        spec->attribute("oiio:ColorSpace", "linear");
    } else {
        spec->attribute("oiio:ColorSpace", "sRGB");
    }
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

bool PngSetTransforms(png_structp png, png_infop info, int depth) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (depth == 16) png_set_swap(png);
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

bool ReadPng(const std::string& path, const std::string& shown, const ReadOptions& options, Decoded* out,
             std::string* error) {
    PngFile f;
    PngErrors errors;
    f.file = fopen(path.c_str(), "rb");
    if (!f.file) {
        *error = "cannot read " + shown + ": " + strerror(errno);
        return false;
    }
    f.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (f.png) f.info = png_create_info_struct(f.png);
    if (!f.png || !f.info) {
        *error = "cannot read " + shown + ": out of memory";
        return false;
    }
    if (!PngReadHeader(f.png, f.info, f.file)) {
        *error = "cannot read " + shown + ": " + FirstLine(errors.message);
        return false;
    }
    png_uint_32 width = png_get_image_width(f.png, f.info), height = png_get_image_height(f.png, f.info);
    int depth = png_get_bit_depth(f.png, f.info);
    int type = png_get_color_type(f.png, f.info);
    bool transparency = png_get_valid(f.png, f.info, PNG_INFO_tRNS) != 0;
    int channels = (type & PNG_COLOR_MASK_COLOR ? 3 : 1) + ((type & PNG_COLOR_MASK_ALPHA) || transparency ? 1 : 0);
    if (width > 0x7fffffff || height > 0x7fffffff ||
        !CheckSize(shown, static_cast<int>(width), static_cast<int>(height), channels, depth == 16 ? 4 : 1, options,
                   error))
        return false;
    if (!PngSetTransforms(f.png, f.info, depth)) {
        *error = "cannot read " + shown + ": " + FirstLine(errors.message);
        return false;
    }
    channels = png_get_channels(f.png, f.info);
    size_t row_bytes = png_get_rowbytes(f.png, f.info);
    std::vector<png_bytep> rows(height);
    std::vector<uint8_t> samples(row_bytes * height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = samples.data() + row_bytes * y;
    if (!PngReadRows(f.png, f.info, rows.data())) {
        *error = "cannot read " + shown + ": " + FirstLine(errors.message);
        return false;
    }
    out->spec = OIIO::ImageSpec(static_cast<int>(width), static_cast<int>(height), channels,
                                depth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    out->spec.alpha_channel = (channels == 2 || channels == 4) ? channels - 1 : -1;
    PngMetadata(f.png, f.info, &out->spec);
    out->straight = true;
    if (depth == 16) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(samples.data());
        out->floats.resize(static_cast<size_t>(width) * height * channels);
        for (size_t i = 0; i < out->floats.size(); ++i) out->floats[i] = s[i] / 65535.0f;
    } else {
        out->bytes = std::move(samples);
    }
    return true;
}

bool ReadWithLibrary(const std::string& path, const std::string& shown, const ReadOptions& options, Decoded* out,
                     std::string* error) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);  // keep straight alpha as stored
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        *error = "cannot read " + shown + ": " + FirstLine(OIIO::geterror());
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    bool eight = spec.format == OIIO::TypeDesc::UINT8;
    if (!CheckSize(shown, spec.width, spec.height, spec.nchannels, eight ? 1 : 4, options, error)) return false;
    if (spec.depth > 1 || spec.deep) {
        *error = "cannot read " + shown + ": volume and deep pictures are not handled";
        return false;
    }
    out->spec = spec;
    out->straight = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    size_t samples = static_cast<size_t>(spec.width) * spec.height * spec.nchannels;
    bool ok;
    if (eight) {
        out->bytes.resize(samples);
        ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, out->bytes.data());
    } else {
        out->floats.resize(samples);
        ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, out->floats.data());
    }
    if (!ok) {
        *error = "cannot read " + shown + ": " + FirstLine(in->geterror());
        return false;
    }
    in->close();
    return true;
}

bool SamePixel(const PF_Pixel& a, const PF_Pixel& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string DepthName(const OIIO::TypeDesc& type) {
    if (type == OIIO::TypeDesc::UINT8 || type == OIIO::TypeDesc::INT8) return "uint8";
    if (type == OIIO::TypeDesc::HALF) return "half";
    if (type == OIIO::TypeDesc::FLOAT || type == OIIO::TypeDesc::DOUBLE) return "float";
    return "uint16";  // 10-, 12-, 16- and 32-bit integers
}

}  // namespace

bool KnownColorSpace(const std::string& name) {
    if (name.empty()) return false;
    if (SameColorSpace(name, kWorkingColorSpace)) return true;
    return static_cast<bool>(Colors().createColorProcessor(CanonicalColorSpace(name), kWorkingColorSpace));
}

std::string PartialPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(getpid()) + ".partial";
}

bool ReadPicture(const std::string& path, const ReadOptions& options, Picture* picture, std::string* error) {
    ScratchFile scratch;
    std::string file = path, shown = path;
    if (path == "-") {
        shown = "stdin";
        if (options.format.empty()) {
            *error = "reading a picture from stdin needs its format (--format png, exr, tif...)";
            return false;
        }
        scratch.path = ScratchPath(options.format);
        FILE* copy = fopen(scratch.path.c_str(), "wb");
        bool ok = copy && CopyStream(stdin, copy);
        if (copy && fclose(copy) != 0) ok = false;
        if (!ok) {
            *error = "cannot read stdin: " + std::string(strerror(errno));
            return false;
        }
        file = scratch.path;
    }
    Decoded d;
    try {
        if (!(IsPng(file) ? ReadPng(file, shown, options, &d, error) : ReadWithLibrary(file, shown, options, &d, error)))
            return false;
    } catch (const std::exception& e) {
        *error = "cannot read " + shown + ": " + FirstLine(e.what());
        return false;
    }
    const OIIO::ImageSpec& spec = d.spec;
    int channels = spec.nchannels;
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < channels
                    ? spec.alpha_channel
                    : (channels == 2 || channels == 4 ? channels - 1 : -1);
    PictureInfo& info = picture->info;
    info = PictureInfo();
    info.format = IsPng(file) ? "png" : "";
    if (info.format.empty()) {
        std::string name = spec.get_string_attribute("oiio:Format");
        auto probe = OIIO::ImageInput::create(file);
        info.format = probe ? probe->format_name() : name;
    }
    info.depth = DepthName(spec.format);
    info.bits = spec.get_int_attribute("oiio:BitsPerSample", static_cast<int>(spec.format.size()) * 8);
    info.channels = channels;
    info.has_alpha = alpha >= 0;
    info.premultiplied = info.has_alpha && !d.straight;
    std::string file_space = spec.get_string_attribute("oiio:ColorSpace");
    if (!options.colorspace.empty()) {
        info.colorspace = CanonicalColorSpace(options.colorspace);
    } else if (!file_space.empty()) {
        info.colorspace = CanonicalColorSpace(file_space);
    } else {
        info.colorspace = spec.format.is_floating_point() ? "linear" : kWorkingColorSpace;
    }
    if (!KnownColorSpace(info.colorspace)) {
        *error = "cannot read " + shown + ": unknown colour space \"" + info.colorspace + "\"";
        return false;
    }
    info.x = spec.x;
    info.y = spec.y;
    info.full_x = spec.full_x;
    info.full_y = spec.full_y;
    info.full_width = spec.full_width > 0 ? spec.full_width : spec.width;
    info.full_height = spec.full_height > 0 ? spec.full_height : spec.height;
    info.pixel_aspect = spec.get_float_attribute("PixelAspectRatio", 1.0f);

    size_t count = static_cast<size_t>(spec.width) * spec.height;
    auto attributes = std::make_shared<PictureAttributes>();
    attributes->spec = spec;
    picture->image = MakeImage(spec.width, spec.height);
    picture->source.clear();
    bool plain = !d.bytes.empty() && !info.premultiplied && SameColorSpace(info.colorspace, kWorkingColorSpace);
    if (plain) {
        // 8-bit straight colour in the working space: taken as stored.
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = &d.bytes[i * channels];
            PF_Pixel& o = picture->image.pixels[i];
            if (channels < 3) {
                o.red = o.green = o.blue = p[0];
            } else {
                o.red = p[0];
                o.green = p[1];
                o.blue = p[2];
            }
            o.alpha = alpha >= 0 ? p[alpha] : 255;
        }
    } else {
        std::vector<float>& source = picture->source;
        source.resize(count * 4);
        for (size_t i = 0; i < count; ++i) {
            float s[4];
            for (int c = 0; c < 4; ++c) {
                int from = c < 3 ? (channels < 3 ? 0 : c) : alpha;
                if (from < 0) {
                    s[c] = 1.0f;
                    continue;
                }
                size_t at = i * channels + static_cast<size_t>(from);
                s[c] = d.bytes.empty() ? d.floats[at] : d.bytes[at] / 255.0f;
            }
            std::copy(s, s + 4, &source[i * 4]);
        }
        d.bytes.clear();
        d.bytes.shrink_to_fit();
        d.floats.clear();
        d.floats.shrink_to_fit();
        // The effects' picture: straight, in the working space.
        std::vector<float> working(source);
        if (info.premultiplied)
            for (size_t i = 0; i < count; ++i) {
                float a = working[i * 4 + 3];
                for (int c = 0; c < 3; ++c) working[i * 4 + c] = a > 0 ? working[i * 4 + c] / a : 0.0f;
            }
        if (!ConvertColors(&working, count, info.colorspace, kWorkingColorSpace, error)) {
            *error = "cannot read " + shown + ": " + *error;
            return false;
        }
        attributes->above_one.assign(count, 0);
        for (size_t i = 0; i < count; ++i) {
            const float* w = &working[i * 4];
            if (w[0] > 1 || w[1] > 1 || w[2] > 1) {
                attributes->above_one[i] = 1;
                ++info.pixels_above_one;
            }
            picture->image.pixels[i] = PF_Pixel{Code(w[3]), Code(w[0]), Code(w[1]), Code(w[2])};
        }
    }
    picture->attributes = attributes;
    return true;
}

namespace {

// What a format holds, for the defaults and refusals of a write.
struct FormatTraits {
    bool alpha = true;
    bool premultiplied = false;  // its convention
    bool keeps_convention = false;  // stores either convention and says which
    std::vector<std::string> depths;  // first is the default for a depth it cannot hold
    bool exactly_three = false;
};

FormatTraits TraitsOf(const std::string& format, OIIO::ImageOutput* out) {
    FormatTraits t;
    t.alpha = out->supports("alpha");
    if (format == "openexr") {
        t.premultiplied = true;
        t.depths = {"half", "float"};
    } else if (format == "png") {
        t.depths = {"uint16", "uint8"};
    } else if (format == "tiff") {
        t.keeps_convention = true;
        t.depths = {"uint16", "uint8", "half", "float"};
    } else if (format == "dpx") {
        t.keeps_convention = true;
        t.depths = {"uint16", "uint8", "float"};
    } else if (format == "hdr") {
        t.alpha = false;
        t.exactly_three = true;
        t.depths = {"float"};
    } else if (format == "jpeg") {
        t.alpha = false;
        t.depths = {"uint8"};
    } else {
        t.depths = {"uint8"};
    }
    return t;
}

OIIO::TypeDesc DepthType(const std::string& depth) {
    if (depth == "uint16") return OIIO::TypeDesc::UINT16;
    if (depth == "half") return OIIO::TypeDesc::HALF;
    if (depth == "float") return OIIO::TypeDesc::FLOAT;
    return OIIO::TypeDesc::UINT8;
}

std::string Extension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// Attributes that describe one file's encoding rather than the picture.
bool EncodingAttribute(const std::string& name, bool same_format) {
    static const char* always[] = {"oiio:BitsPerSample", "oiio:UnassociatedAlpha", "oiio:ColorSpace", "oiio:subimages",
                                   "oiio:Gamma", "oiio:Format", "ICCProfile"};
    for (const char* a : always)
        if (name == a) return true;
    if (same_format) return false;
    std::string l = Lower(name);
    if (l == "compression" || l == "planarconfig" || l == "oiio:movie") return true;
    for (const char* prefix : {"tiff:", "png:", "jpeg:", "openexr:", "dpx:", "exif:Compression"})
        if (l.rfind(Lower(prefix), 0) == 0) return true;
    return false;
}

// A time stamp only when asked for: SOURCE_DATE_EPOCH, as reproducible builds use it.
std::string StampFromEnvironment() {
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) return "";
    char* end = nullptr;
    errno = 0;
    long long seconds = strtoll(epoch, &end, 10);
    if (errno || *end || seconds < 0) return "";
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    if (!gmtime_r(&t, &utc)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

}  // namespace

bool WritePicture(const std::string& path, const Picture& source, const Image& rendered, const WriteOptions& options,
                  WriteReport* report, std::string* error) {
    bool to_stdout = path == "-";
    std::string shown = to_stdout ? "stdout" : path;
    if (rendered.width != source.image.width || rendered.height != source.image.height) {
        *error = "cannot write " + shown + ": the rendered picture is not the input's size";
        return false;
    }
    std::string format_hint = options.format.empty() ? Extension(path) : options.format;
    if (to_stdout && options.format.empty()) {
        *error = "writing a picture to stdout needs its format (--format png, exr, tif...)";
        return false;
    }
    ScratchFile scratch;
    std::string target;
    if (to_stdout) {
        scratch.path = ScratchPath(format_hint);
        target = scratch.path;
    } else {
        target = PartialPath(path);
    }
    std::unique_ptr<OIIO::ImageOutput> out;
    try {
        out = OIIO::ImageOutput::create(options.format.empty() ? path : "x." + options.format);
    } catch (const std::exception&) {
    }
    if (!out) {
        OIIO::geterror();
        *error = "cannot write " + shown + ": no picture format " +
                 (format_hint.empty() ? std::string("(the name has no extension)") : "\"" + format_hint + "\"");
        return false;
    }
    std::string format = out->format_name();
    FormatTraits traits = TraitsOf(format, out.get());
    const PictureInfo& in = source.info;
    size_t count = rendered.pixels.size();

    bool transparent = false;
    for (const PF_Pixel& p : rendered.pixels)
        if (p.alpha != 255) {
            transparent = true;
            break;
        }
    // Channels: as asked, else the input's, with alpha added when the render made some.
    int channels;
    if (options.flatten) {
        if (options.channels == "rgba") {
            *error = "--flatten writes no alpha; it cannot be used with --channels rgba";
            return false;
        }
        channels = 3;
    } else if (options.channels == "rgba") {
        channels = 4;
    } else if (options.channels == "rgb") {
        channels = 3;
    } else {
        channels = (in.has_alpha || transparent) ? 4 : 3;
        if (!traits.alpha && channels == 4) {
            if (transparent) {
                *error = "cannot write " + shown + ": " + format +
                         " holds no alpha and the picture is not opaque; give --channels rgb to drop the alpha or "
                         "--flatten COLOUR to lay it over a colour";
                return false;
            }
            channels = 3;  // opaque: nothing is lost
        }
    }
    if (channels == 4 && !traits.alpha) {
        *error = "cannot write " + shown + ": " + format + " holds no alpha (use --channels rgb or --flatten COLOUR)";
        return false;
    }
    // Depth: as asked, else the input's where the format holds it.
    std::string depth = options.depth.empty() ? in.depth : options.depth;
    if (std::find(traits.depths.begin(), traits.depths.end(), depth) == traits.depths.end()) {
        if (!options.depth.empty()) {
            std::string held;
            for (const std::string& d : traits.depths) held += (held.empty() ? "" : ", ") + d;
            *error = "cannot write " + shown + ": " + format + " holds " + held + ", not " + depth;
            return false;
        }
        depth = traits.depths.front();
        if (depth == "uint16" && in.depth == "uint8" &&
            std::find(traits.depths.begin(), traits.depths.end(), "uint8") != traits.depths.end())
            depth = "uint8";
    }
    OIIO::TypeDesc type = DepthType(depth);
    // Colour space: as asked, else the input's; linear values put into
    // integers take the display encoding instead.
    std::string space = options.colorspace;
    if (space.empty()) {
        space = in.colorspace;
        // Floating point pictures are scene-linear by convention; integer
        // ones are display-encoded.
        if (!type.is_floating_point() && SameColorSpace(space, "linear")) space = kWorkingColorSpace;
        if (type.is_floating_point() && in.depth != "half" && in.depth != "float" &&
            SameColorSpace(space, kWorkingColorSpace))
            space = "linear";
    }
    space = CanonicalColorSpace(space);
    if (!KnownColorSpace(space)) {
        *error = "cannot write " + shown + ": unknown colour space \"" + space + "\"";
        return false;
    }
    bool premultiply = channels == 4 && (traits.keeps_convention ? (in.has_alpha ? in.premultiplied : false)
                                                                 : traits.premultiplied);

    const OIIO::ImageSpec* kept = source.attributes ? &source.attributes->spec : nullptr;
    bool same_format = in.format == format;
    OIIO::ImageSpec spec(rendered.width, rendered.height, channels, type);
    if (kept)
        for (const OIIO::ParamValue& p : kept->extra_attribs)
            if (!EncodingAttribute(p.name().string(), same_format)) spec.attribute(p.name(), p.type(), p.data());
    spec.x = in.x;
    spec.y = in.y;
    spec.full_x = in.full_x;
    spec.full_y = in.full_y;
    spec.full_width = in.full_width > 0 ? in.full_width : rendered.width;
    spec.full_height = in.full_height > 0 ? in.full_height : rendered.height;
    if (in.pixel_aspect != 1.0f || (kept && kept->extra_attribs.contains("PixelAspectRatio")))
        spec.attribute("PixelAspectRatio", in.pixel_aspect);
    // TIFF keeps the aspect as two resolutions and places the data window in
    // their units; without them the image library gets the offset wrong.
    if (format == "tiff" && in.pixel_aspect != 1.0f && !spec.extra_attribs.contains("XResolution")) {
        spec.attribute("XResolution", 72.0f);
        spec.attribute("YResolution", 72.0f * in.pixel_aspect);
        spec.attribute("ResolutionUnit", "inch");
    }
    spec.attribute("oiio:ColorSpace", space);
    if (channels == 4 && !premultiply) spec.attribute("oiio:UnassociatedAlpha", 1);
    if (format == "dpx" && depth == "uint16" && (in.bits == 10 || in.bits == 12) && options.depth.empty())
        spec.attribute("oiio:BitsPerSample", in.bits);
    // No stamp of the write time: the same render makes the same bytes.
    if (!spec.extra_attribs.contains("DateTime") || spec.get_string_attribute("DateTime").empty()) {
        std::string stamp = StampFromEnvironment();
        spec.attribute("DateTime", stamp);
    }

    // The plain path: 8-bit straight sRGB from an 8-bit straight sRGB file.
    bool plain = source.source.empty() && type == OIIO::TypeDesc::UINT8 && !premultiply && !options.flatten &&
                 SameColorSpace(space, kWorkingColorSpace);
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    if (plain) {
        bytes.resize(count * channels);
        for (size_t i = 0; i < count; ++i) {
            const PF_Pixel& p = rendered.pixels[i];
            uint8_t* o = &bytes[i * channels];
            o[0] = p.red;
            o[1] = p.green;
            o[2] = p.blue;
            if (channels == 4) o[3] = p.alpha;
        }
    } else {
        // Straight values in the output's space: the rendered codes, and the
        // source's own values where the effect left a pixel as it was.
        std::vector<float> straight(count * 4);
        for (size_t i = 0; i < count; ++i) {
            const PF_Pixel& p = rendered.pixels[i];
            float* o = &straight[i * 4];
            o[0] = p.red / 255.0f;
            o[1] = p.green / 255.0f;
            o[2] = p.blue / 255.0f;
            o[3] = p.alpha / 255.0f;
        }
        if (!ConvertColors(&straight, count, kWorkingColorSpace, space, error)) {
            *error = "cannot write " + shown + ": " + *error;
            return false;
        }
        bool keep_source = !source.source.empty();
        std::vector<uint8_t> unchanged(count, 0);
        int64_t clipped = 0;
        if (keep_source) {
            std::vector<float> from_source(source.source);
            if (in.premultiplied)
                for (size_t i = 0; i < count; ++i) {
                    float a = from_source[i * 4 + 3];
                    for (int c = 0; c < 3; ++c) from_source[i * 4 + c] = a > 0 ? from_source[i * 4 + c] / a : 0.0f;
                }
            if (!ConvertColors(&from_source, count, in.colorspace, space, error)) {
                *error = "cannot write " + shown + ": " + *error;
                return false;
            }
            const std::vector<uint8_t>* above = source.attributes ? &source.attributes->above_one : nullptr;
            for (size_t i = 0; i < count; ++i) {
                if (SamePixel(rendered.pixels[i], source.image.pixels[i])) {
                    unchanged[i] = 1;
                    std::copy(&from_source[i * 4], &from_source[i * 4] + 4, &straight[i * 4]);
                } else if (above && i < above->size() && (*above)[i]) {
                    ++clipped;
                }
            }
        }
        if (clipped > 0)
            report->warnings.push_back(std::to_string(clipped) + " pixels of the input had colour above 1 and were changed by the effect, "
                                       "which works in 0 to 1: they are clipped to 1");
        values.resize(count * channels);
        std::vector<float> background = {options.flatten_colour.red / 255.0f, options.flatten_colour.green / 255.0f,
                                         options.flatten_colour.blue / 255.0f, 1.0f};
        if (options.flatten && !ConvertColors(&background, 1, kWorkingColorSpace, space, error)) return false;
        // Exactly as read where nothing about the encoding changed.
        bool verbatim = keep_source && in.premultiplied == premultiply && SameColorSpace(in.colorspace, space) &&
                        !options.flatten && (channels == 4 || !in.has_alpha);
        for (size_t i = 0; i < count; ++i) {
            const float* s = &straight[i * 4];
            float* o = &values[i * channels];
            if (verbatim && unchanged[i]) {
                for (int c = 0; c < channels; ++c) o[c] = source.source[i * 4 + c];
                continue;
            }
            float a = s[3];
            for (int c = 0; c < 3; ++c) {
                float v = s[c];
                if (options.flatten) v = v * a + background[c] * (1 - a);
                else if (premultiply) v = v * a;
                o[c] = v;
            }
            if (channels == 4) o[3] = a;
        }
    }

    bool ok = false;
    try {
        ok = out->open(target, spec) &&
             (plain ? out->write_image(OIIO::TypeDesc::UINT8, bytes.data())
                    : out->write_image(OIIO::TypeDesc::FLOAT, values.data())) &&
             out->close();
    } catch (const std::exception& e) {
        out->geterror();
        *error = "cannot write " + shown + ": " + FirstLine(e.what());
        std::remove(target.c_str());
        return false;
    }
    if (!ok) {
        *error = "cannot write " + shown + ": " + FirstLine(out->geterror());
        std::remove(target.c_str());
        return false;
    }
    out.reset();
    if (to_stdout) {
        FILE* f = fopen(target.c_str(), "rb");
        bool copied = f && CopyStream(f, stdout) && fflush(stdout) == 0;
        if (f) fclose(f);
        if (!copied) {
            *error = "cannot write stdout";
            return false;
        }
        return true;
    }
    if (std::rename(target.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        std::remove(target.c_str());
        return false;
    }
    return true;
}

bool ReadImage(const std::string& path, Image* image, std::string* error) {
    Picture picture;
    ReadOptions options;
    if (!ReadPicture(path, options, &picture, error)) return false;
    *image = std::move(picture.image);
    return true;
}

bool WriteImage(const std::string& path, const Image& image, std::string* error) {
    // 8-bit RGBA, straight, sRGB, whatever the format.
    Picture blank;
    blank.image = MakeImage(image.width, image.height);
    blank.info.full_width = image.width;
    blank.info.full_height = image.height;
    blank.info.colorspace = kWorkingColorSpace;
    WriteOptions options;
    options.channels = "rgba";
    options.depth = "";
    WriteReport report;
    std::unique_ptr<OIIO::ImageOutput> probe(OIIO::ImageOutput::create(path));
    if (probe && !probe->supports("alpha")) options.channels = "rgb";
    OIIO::geterror();
    blank.info.depth = "uint8";
    return WritePicture(path, blank, image, options, &report, error);
}

}  // namespace hz
