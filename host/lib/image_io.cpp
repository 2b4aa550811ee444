// Reading and writing pictures: PNG through libpng, everything else and
// colour conversions through the host's picture-format library
// (image_library.h), opened on first use.
//
// PNG is read and written with libpng directly: a PNG render then never loads
// OpenImageIO (most of a short run's time went to loading it), and every
// failure becomes one line and releases what it made.
#include <dlfcn.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "image_library.h"
#include "picture.h"
#include "text.h"

namespace hz {

struct PictureAttributes {
    // A PNG's header in the order read, and its pHYs as stored, written back
    // as it was rather than through a round trip of floating-point units.
    std::vector<image_library::Attribute> png;
    bool has_phys = false;
    png_uint_32 phys_x = 0, phys_y = 0;
    int phys_unit = 0;
    // The picture-format library's record of any other file.
    std::shared_ptr<const void> record;
    std::vector<uint8_t> above_one;  // per pixel: colour above 1 in the working space
};

namespace {

using image_library::Decoded;

// The filters a PNG row may use: none or Up, whichever libpng finds smaller
// for the row. Up shrinks smooth pictures; on noisy ones it would make them
// larger, and the other filters cost time for little. Stored (level 0)
// pictures are not filtered.
int PngFilters(int level) { return level == 0 ? PNG_FILTER_NONE : PNG_FILTER_NONE | PNG_FILTER_UP; }

// The picture-format library, opened once; null with the reason when it
// cannot be (one line).
const image_library::Calls* Library(std::string* why) {
    static std::string failure;
    static const image_library::Calls* calls = [] {
        using Entry = const image_library::Calls* (*)();
        Entry entry = reinterpret_cast<Entry>(
            image_library::OpenLibraryEntry(image_library::kFileName, "hazmora_image_library",
                                            "formats other than PNG and colour conversions", &failure));
        return entry ? entry() : nullptr;
    }();
    if (!calls) *why = failure;
    return calls;
}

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

// Converts `count` RGBA pixels in place; nothing when the spaces agree.
bool ConvertColors(std::vector<float>* rgba, size_t count, const std::string& from, const std::string& to,
                   std::string* error) {
    if (SameColorSpace(from, to) || count == 0) return true;
    const image_library::Calls* library = Library(error);
    if (!library) return false;
    if (!library->convert(rgba->data(), count, CanonicalColorSpace(from), CanonicalColorSpace(to))) {
        *error = "cannot convert colour from \"" + from + "\" to \"" + to + "\"";
        return false;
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

// Sets an attribute as the image library's records do: a name already there
// in any case is replaced in its place, else the attribute goes last.
void SetAttribute(std::vector<image_library::Attribute>* list, const image_library::Attribute& a) {
    std::string name = Lower(a.name);
    for (image_library::Attribute& old : *list)
        if (Lower(old.name) == name) {
            old = a;
            return;
        }
    list->push_back(a);
}

void SetAttribute(std::vector<image_library::Attribute>* list, const std::string& name, float number) {
    image_library::Attribute a;
    a.name = name;
    a.is_number = true;
    a.number = number;
    SetAttribute(list, a);
}

void SetAttribute(std::vector<image_library::Attribute>* list, const std::string& name, const std::string& text) {
    image_library::Attribute a;
    a.name = name;
    a.text = text;
    SetAttribute(list, a);
}

const image_library::Attribute* FindAttribute(const std::vector<image_library::Attribute>& list,
                                              const std::string& name) {
    std::string lower = Lower(name);
    for (const image_library::Attribute& a : list)
        if (Lower(a.name) == lower) return &a;
    return nullptr;
}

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

// With `direct`, an 8-bit (or less) picture in the working colour space is
// decoded straight into it, as the effects' ARGB, with no copy of the samples.
bool ReadPng(const std::string& path, const std::string& shown, const ReadOptions& options, Decoded* out,
             PictureAttributes* kept, Image* direct, std::string* error) {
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
    // The colour space the picture will be taken in, as ReadPicture decides it.
    double gamma = 0;
    int intent = 0;
    bool linear =
        !png_get_sRGB(f.png, f.info, &intent) && png_get_gAMA(f.png, f.info, &gamma) && std::fabs(gamma - 1.0) < 0.01;
    std::string space =
        options.colorspace.empty() ? (linear ? "linear" : "sRGB") : CanonicalColorSpace(options.colorspace);
    bool argb = direct && depth <= 8 && SameColorSpace(space, kWorkingColorSpace);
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
    out->width = static_cast<int>(width);
    out->height = static_cast<int>(height);
    out->channels = channels;
    out->alpha_channel = (channels == 2 || channels == 4) ? channels - 1 : -1;
    out->depth = depth == 16 ? "uint16" : "uint8";
    out->bits = depth == 16 ? 16 : 8;
    out->full_width = out->width;
    out->full_height = out->height;
    PngMetadata(f.png, f.info, kept, out);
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

bool SamePixel(const PF_Pixel& a, const PF_Pixel& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

}  // namespace

namespace {

// KnownColorSpace, with the reason when the library that knows is missing.
bool CheckColorSpace(const std::string& name, std::string* why) {
    if (name.empty()) return false;
    if (SameColorSpace(name, kWorkingColorSpace)) return true;
    const image_library::Calls* library = Library(why);
    return library && library->known_colorspace(CanonicalColorSpace(name));
}

}  // namespace

bool KnownColorSpace(const std::string& name) {
    std::string why;
    return CheckColorSpace(name, &why);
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
    Image direct;
    auto attributes = std::make_shared<PictureAttributes>();
    bool png = IsPng(file);
    if (png) {
        try {
            if (!ReadPng(file, shown, options, &d, attributes.get(), &direct, error)) return false;
        } catch (const std::exception& e) {
            *error = "cannot read " + shown + ": " + FirstLine(e.what());
            return false;
        }
    } else {
        const image_library::Calls* library = Library(error);
        if (!library) {
            *error = "cannot read " + shown + ": " + *error;
            return false;
        }
        auto check = [&](int width, int height, int channels, size_t sample_bytes) {
            return CheckSize(shown, width, height, channels, sample_bytes, options, error);
        };
        if (!library->read(file, shown, check, &d, error)) return false;
        attributes->record = d.record;
    }
    int channels = d.channels;
    int alpha = d.alpha_channel >= 0 && d.alpha_channel < channels
                    ? d.alpha_channel
                    : (channels == 2 || channels == 4 ? channels - 1 : -1);
    PictureInfo& info = picture->info;
    info = PictureInfo();
    info.format = png ? "png" : d.format;
    info.depth = d.depth;
    info.bits = d.bits;
    info.channels = channels;
    info.has_alpha = alpha >= 0;
    info.premultiplied = info.has_alpha && !d.straight;
    const std::string& file_space = d.colorspace;
    if (!options.colorspace.empty()) {
        info.colorspace = CanonicalColorSpace(options.colorspace);
    } else if (!file_space.empty()) {
        info.colorspace = CanonicalColorSpace(file_space);
    } else {
        info.colorspace = d.floating ? "linear" : kWorkingColorSpace;
    }
    std::string why;
    if (!CheckColorSpace(info.colorspace, &why)) {
        *error =
            "cannot read " + shown + ": " + (why.empty() ? "unknown colour space \"" + info.colorspace + "\"" : why);
        return false;
    }
    info.x = d.x;
    info.y = d.y;
    info.full_x = d.full_x;
    info.full_y = d.full_y;
    info.full_width = d.full_width > 0 ? d.full_width : d.width;
    info.full_height = d.full_height > 0 ? d.full_height : d.height;
    info.pixel_aspect = d.pixel_aspect;

    size_t count = static_cast<size_t>(d.width) * d.height;
    picture->source.clear();
    bool decoded = !direct.pixels.empty();
    picture->image = decoded ? std::move(direct) : MakeImage(d.width, d.height);
    bool plain =
        decoded || (!d.bytes.empty() && !info.premultiplied && SameColorSpace(info.colorspace, kWorkingColorSpace));
    if (plain) {
        // 8-bit straight colour in the working space: taken as stored.
        for (size_t i = 0; !decoded && i < count; ++i) {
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
    bool premultiplied = false;       // its convention
    bool keeps_convention = false;    // stores either convention and says which
    std::vector<std::string> depths;  // first is the default for a depth it cannot hold
    bool exactly_three = false;
};

FormatTraits TraitsOf(const std::string& format, bool alpha) {
    FormatTraits t;
    t.alpha = alpha;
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

bool FloatingDepth(const std::string& depth) { return depth == "half" || depth == "float"; }

std::string Extension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// The format a name asks for and whether it holds alpha: PNG here, every
// other one from the picture-format library. False with `error` set when the
// library is missing, with it empty when no format has the name.
bool FormatOf(const std::string& create_name, std::string* format, bool* alpha, std::string* error) {
    if (Lower(Extension(create_name)) == "png") {
        *format = "png";
        *alpha = true;
        return true;
    }
    const image_library::Calls* library = Library(error);
    return library && library->format_of(create_name, format, alpha);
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

// An 8-bit PNG with what the image library's own PNG writer puts in its
// header for the same attributes: sRGB with its gamma and chromaticities,
// the data window's offset, the aspect, the time and one text chunk per text.
struct PngOut {
    const std::vector<image_library::Attribute>* attributes = nullptr;
    const PictureAttributes* kept = nullptr;  // the source PNG's pHYs
    int width = 0, height = 0, channels = 0;
    int x = 0, y = 0;
    int level = 6;
    const PF_Pixel* pixels = nullptr;  // the rendered rows themselves, alpha first
};

// Where an encoded PNG goes: a file, or bytes in memory (the preview's).
struct PngSink {
    FILE* file = nullptr;
    std::vector<unsigned char>* bytes = nullptr;
};

void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

void FlushNothing(png_structp) {}

struct PngWriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteStruct() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// The text keys the image library renames on the way into a PNG.
std::string PngKey(const std::string& name) {
    std::string l = Lower(name);
    if (l == "artist") return "Author";
    if (l == "documentname") return "Title";
    if (l == "imagedescription") return "Description";
    return name;
}

bool ParseStamp(const std::string& text, png_time* stamp) {
    int year, month, day, hour, minute, second;
    char s1, s2;
    if (sscanf(text.c_str(), "%4d%c%2d%c%2d %2d:%2d:%2d", &year, &s1, &month, &s2, &day, &hour, &minute, &second) != 8)
        return false;
    if ((s1 != ':' && s1 != '-' && s1 != '/') || s2 != s1) return false;
    stamp->year = static_cast<png_uint_16>(year);
    stamp->month = static_cast<png_byte>(month);
    stamp->day = static_cast<png_byte>(day);
    stamp->hour = static_cast<png_byte>(hour);
    stamp->minute = static_cast<png_byte>(minute);
    stamp->second = static_cast<png_byte>(second);
    return true;
}

// Each libpng step on its own with its own setjmp, as for reading.
bool PngWriteHeader(png_structp png, png_infop info, const PngSink& sink, const PngOut& job, png_text* texts,
                    int text_count, const png_time* stamp) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (sink.file) png_init_io(png, sink.file);
    else png_set_write_fn(png, sink.bytes, AppendPngBytes, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(job.width), static_cast<png_uint_32>(job.height), 8,
                 job.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_ABSOLUTE);
    png_set_oFFs(png, info, job.x, job.y, PNG_OFFSET_PIXEL);
    if (job.kept && job.kept->has_phys)
        png_set_pHYs(png, info, job.kept->phys_x, job.kept->phys_y, job.kept->phys_unit);
    if (stamp) png_set_tIME(png, info, stamp);
    if (text_count > 0) png_set_text(png, info, texts, text_count);
    png_set_compression_level(png, job.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PngFilters(job.level));
    // libpng would take zlib's strategy for filtered data once a filter is
    // allowed; the default strategy is smaller on noisy pictures.
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_write_info(png, info);
    // The rows are written from the rendered pixels with no packed copy:
    // libpng moves alpha last for RGBA and leaves it out for RGB.
    if (job.channels == 4) png_set_swap_alpha(png);
    else png_set_filler(png, 0, PNG_FILLER_BEFORE);
    return true;
}

bool PngWriteRows(png_structp png, png_infop info, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

// Large pictures are filtered and deflated in bands of rows, one band at a
// time on each of the cores this process may use, into one standard zlib
// stream: each band is raw deflate primed with the 32 KB of filtered rows
// before it (so matches reach back across the seam as in one stream), ended
// byte-aligned with a sync flush, the last one finished; the zlib header, the
// bands in order and the Adler-32 combined over them make the IDAT data.
// The bands depend only on the picture's size, never on the number of
// cores, so a file is the same bytes wherever it is written.
constexpr size_t kParallelFromBytes = size_t(1) << 20;  // filtered rows; smaller pictures go through libpng
constexpr size_t kBandBytes = size_t(1) << 19;          // filtered rows per band
constexpr size_t kWindowBytes = 32768;                  // deflate's window
constexpr size_t kIdatBytes = size_t(1) << 18;          // data per IDAT chunk

// A row's bytes as stored: R G B (A) from the rendered alpha-first pixels.
void PackRow(const PF_Pixel* pixels, int width, int channels, unsigned char* out) {
    if (channels == 4) {
        for (int x = 0; x < width; ++x, out += 4) {
            out[0] = pixels[x].red;
            out[1] = pixels[x].green;
            out[2] = pixels[x].blue;
            out[3] = pixels[x].alpha;
        }
    } else {
        for (int x = 0; x < width; ++x, out += 3) {
            out[0] = pixels[x].red;
            out[1] = pixels[x].green;
            out[2] = pixels[x].blue;
        }
    }
}

// libpng's measure of a filtered row: the sum of its bytes' magnitudes read
// as signed (a small sum compresses better). In this form the compiler
// sums many bytes at once; a row's sum fits 32 bits.
inline unsigned Magnitude(unsigned char v) {
    return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(v))));
}

// Filters packed rows in order, choosing None or Up per row as libpng does:
// Up only when its sum is strictly smaller, so the first row (Up against
// zeros equals None) and ties stay unfiltered.
struct RowFilter {
    const PngOut* job = nullptr;
    size_t row_bytes = 0;
    bool may_filter = false;
    std::vector<unsigned char> above, row;
    int next = 0;  // the row the next call filters

    RowFilter(const PngOut& out, size_t bytes, int first) : job(&out), row_bytes(bytes), next(first) {
        may_filter = out.level != 0 && out.height > 1;
        above.assign(row_bytes, 0);
        row.resize(row_bytes);
        if (first > 0) PackRow(Row(first - 1), out.width, out.channels, above.data());
    }
    const PF_Pixel* Row(int y) const { return job->pixels + static_cast<size_t>(job->width) * y; }

    // Writes the filter byte and the filtered row (row_bytes + 1) to `out`.
    void Filter(unsigned char* out) {
        PackRow(Row(next), job->width, job->channels, row.data());
        ++next;
        bool up = false;
        if (may_filter) {
            unsigned none = 0, diff = 0;
            for (size_t i = 0; i < row_bytes; ++i) {
                none += Magnitude(row[i]);
                diff += Magnitude(static_cast<unsigned char>(row[i] - above[i]));
            }
            up = diff < none;
        }
        out[0] = up ? PNG_FILTER_VALUE_UP : PNG_FILTER_VALUE_NONE;
        if (up)
            for (size_t i = 0; i < row_bytes; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
        else std::memcpy(out + 1, row.data(), row_bytes);
        row.swap(above);
    }
};

// One band's rows [first, end) as raw deflate, with the Adler-32 and length
// of its filtered bytes.
struct PngBand {
    int first = 0, end = 0;
    std::vector<unsigned char> deflated;
    uLong adler = 1;
    uLong length = 0;
};

struct DeflateStream {
    z_stream z{};
    bool open = false;
    ~DeflateStream() {
        if (open) deflateEnd(&z);
    }
};

// Runs deflate with `flush` until it has taken all input (and, for a sync
// flush or finish, written all it holds), growing the band's output.
bool DeflateInto(z_stream* z, int flush, std::vector<unsigned char>* out, size_t* used) {
    for (;;) {
        if (out->size() - *used < 4096) out->resize(out->size() + std::max<size_t>(out->size(), 65536));
        z->next_out = out->data() + *used;
        z->avail_out = static_cast<uInt>(std::min<size_t>(out->size() - *used, 1u << 30));
        uInt before = z->avail_out;
        int status = deflate(z, flush);
        *used += before - z->avail_out;
        if (status == Z_STREAM_END) return true;
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
        // Done once the input is taken and deflate left room it did not fill.
        if (z->avail_in == 0 && z->avail_out != 0) return flush != Z_FINISH || status == Z_STREAM_END;
    }
}

bool DeflateBand(const PngOut& job, size_t row_bytes, bool last, PngBand* band) {
    DeflateStream stream;
    if (deflateInit2(&stream.z, job.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    stream.open = true;
    size_t line = row_bytes + 1;
    if (band->first > 0) {
        // The previous band's last filtered bytes, filtered again here.
        int back = static_cast<int>(std::min<size_t>((kWindowBytes + line - 1) / line, band->first));
        RowFilter before(job, row_bytes, band->first - back);
        std::vector<unsigned char> window(line * back);
        for (int i = 0; i < back; ++i) before.Filter(window.data() + line * i);
        size_t keep = std::min(window.size(), kWindowBytes);
        if (deflateSetDictionary(&stream.z, window.data() + window.size() - keep, static_cast<uInt>(keep)) != Z_OK)
            return false;
    }
    size_t rows = static_cast<size_t>(band->end - band->first);
    // The output grows as it comes: a smooth band deflates to far less
    // than its rows, and every band is held until all are done.
    band->deflated.resize(std::min<size_t>(deflateBound(&stream.z, static_cast<uLong>(line * rows)) + 64, 65536));
    size_t used = 0;
    // Rows go to deflate some at a time; its output does not depend on how
    // its input is cut.
    size_t per_block = std::max<size_t>(1, (size_t(1) << 16) / line);
    std::vector<unsigned char> block(line * std::min(per_block, rows));
    RowFilter filter(job, row_bytes, band->first);
    for (size_t done = 0; done < rows;) {
        size_t n = std::min(per_block, rows - done);
        for (size_t i = 0; i < n; ++i) filter.Filter(block.data() + line * i);
        size_t bytes = line * n;
        band->adler = adler32(band->adler, block.data(), static_cast<uInt>(bytes));
        band->length += static_cast<uLong>(bytes);
        stream.z.next_in = block.data();
        stream.z.avail_in = static_cast<uInt>(bytes);
        if (!DeflateInto(&stream.z, Z_NO_FLUSH, &band->deflated, &used)) return false;
        done += n;
    }
    if (!DeflateInto(&stream.z, last ? Z_FINISH : Z_SYNC_FLUSH, &band->deflated, &used)) return false;
    band->deflated.resize(used);
    return true;
}

// The IDAT data, written as chunks of kIdatBytes through libpng.
struct IdatWriter {
    png_structp png = nullptr;
    std::vector<unsigned char> pending;
};

bool PngWriteChunk(png_structp png, const char* type, const unsigned char* data, size_t length) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, length);
    return true;
}

bool AppendIdat(IdatWriter* w, const unsigned char* data, size_t length) {
    while (length > 0) {
        size_t n = std::min(length, kIdatBytes - w->pending.size());
        w->pending.insert(w->pending.end(), data, data + n);
        data += n;
        length -= n;
        if (w->pending.size() == kIdatBytes) {
            if (!PngWriteChunk(w->png, "IDAT", w->pending.data(), w->pending.size())) return false;
            w->pending.clear();
        }
    }
    return true;
}

// Joins every thread it holds when it goes, on every path.
struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// The rows as IDAT chunks and the IEND chunk, after png_write_info. False
// with *out_of_memory set when a band cannot be made; a failed write leaves
// its message with libpng's error handler.
bool PngWriteBands(png_structp png, const PngOut& job, bool* out_of_memory) {
    size_t row_bytes = static_cast<size_t>(job.width) * static_cast<size_t>(job.channels);
    size_t line = row_bytes + 1;
    int per_band = static_cast<int>(std::max<size_t>(1, kBandBytes / line));
    std::vector<PngBand> bands(static_cast<size_t>((job.height + per_band - 1) / per_band));
    for (size_t i = 0; i < bands.size(); ++i) {
        bands[i].first = static_cast<int>(i) * per_band;
        bands[i].end = std::min(job.height, bands[i].first + per_band);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < bands.size();) {
            try {
                if (!DeflateBand(job, row_bytes, i + 1 == bands.size(), &bands[i])) failed = true;
            } catch (...) {  // out of memory
                failed = true;
            }
        }
    };
    {
        Joiner joiner;
        int threads = std::min(HostThreads(), static_cast<int>(bands.size()));
        try {
            joiner.threads.reserve(static_cast<size_t>(threads));
            for (int t = 1; t < threads; ++t) joiner.threads.emplace_back(work);
        } catch (...) {
            // Fewer threads than cores: this one does the rest.
        }
        work();
    }
    if (failed) {
        *out_of_memory = true;
        return false;
    }
    IdatWriter idat;
    idat.png = png;
    idat.pending.reserve(kIdatBytes);
    // The zlib header: deflate with a 32 KB window, the level's flag, no dictionary.
    unsigned header = 0x78u << 8;
    header |= (job.level < 2 ? 0u : job.level < 6 ? 1u : job.level == 6 ? 2u : 3u) << 6;
    header += 31 - header % 31;
    unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
    if (!AppendIdat(&idat, head, 2)) return false;
    uLong adler = 1;
    for (PngBand& band : bands) {
        if (!AppendIdat(&idat, band.deflated.data(), band.deflated.size())) return false;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        std::vector<unsigned char>().swap(band.deflated);
    }
    unsigned char tail[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                             static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    if (!AppendIdat(&idat, tail, 4)) return false;
    if (!idat.pending.empty() && !PngWriteChunk(png, "IDAT", idat.pending.data(), idat.pending.size())) return false;
    return PngWriteChunk(png, "IEND", nullptr, 0);
}

// Encodes the rows and the attributes' chunks into the sink; false with the
// library's first line.
bool EncodePngTo(const PngSink& sink, const PngOut& job, std::string* error) {
    PngWriteStruct f;
    PngErrors errors;
    f.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (f.png) f.info = png_create_info_struct(f.png);
    if (!f.png || !f.info) {
        *error = "out of memory";
        return false;
    }
    // Text chunks for the text attributes; the time goes into tIME.
    std::vector<std::string> keys;
    std::vector<const image_library::Attribute*> texts;
    png_time stamp_value{};
    const png_time* stamp = nullptr;
    for (const image_library::Attribute& a : *job.attributes) {
        if (a.is_number) continue;
        std::string l = Lower(a.name);
        if (l == "datetime") {
            if (ParseStamp(a.text, &stamp_value)) stamp = &stamp_value;
            continue;
        }
        if (l == "resolutionunit") continue;
        keys.push_back(PngKey(a.name));
        texts.push_back(&a);
    }
    std::vector<png_text> chunks(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
        chunks[i].key = const_cast<char*>(keys[i].c_str());
        chunks[i].text = const_cast<char*>(texts[i]->text.c_str());
        chunks[i].text_length = texts[i]->text.size();
    }
    if (!PngWriteHeader(f.png, f.info, sink, job, chunks.data(), static_cast<int>(chunks.size()), stamp)) {
        *error = FirstLine(errors.message);
        return false;
    }
    size_t filtered =
        (static_cast<size_t>(job.width) * static_cast<size_t>(job.channels) + 1) * static_cast<size_t>(job.height);
    if (filtered >= kParallelFromBytes) {
        bool out_of_memory = false;
        if (!PngWriteBands(f.png, job, &out_of_memory)) {
            *error = out_of_memory ? "out of memory" : FirstLine(errors.message);
            return false;
        }
        return true;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(job.height));
    for (size_t y = 0; y < rows.size(); ++y)
        rows[y] = reinterpret_cast<png_bytep>(const_cast<PF_Pixel*>(job.pixels + static_cast<size_t>(job.width) * y));
    if (!PngWriteRows(f.png, f.info, rows.data())) {
        *error = FirstLine(errors.message);
        return false;
    }
    return true;
}

bool WritePng(const std::string& target, const PngOut& job, std::string* error) {
    PngSink sink;
    sink.file = fopen(target.c_str(), "wb");
    if (!sink.file) {
        *error = strerror(errno);
        return false;
    }
    bool encoded = EncodePngTo(sink, job, error);
    if (fclose(sink.file) != 0 && encoded) {
        *error = strerror(errno);
        return false;
    }
    return encoded;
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
    std::string create_name = options.format.empty() ? path : "x." + options.format;
    std::string format, why;
    bool holds_alpha = false;
    if (!FormatOf(create_name, &format, &holds_alpha, &why)) {
        *error =
            "cannot write " + shown + ": " +
            (!why.empty() ? why
                          : "no picture format " + (format_hint.empty() ? std::string("(the name has no extension)")
                                                                        : "\"" + format_hint + "\""));
        return false;
    }
    FormatTraits traits = TraitsOf(format, holds_alpha);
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
    bool floating = FloatingDepth(depth);
    // Colour space: as asked, else the input's; linear values put into
    // integers take the display encoding instead.
    std::string space = options.colorspace;
    if (space.empty()) {
        space = in.colorspace;
        // Floating point pictures are scene-linear by convention; integer
        // ones are display-encoded.
        if (!floating && SameColorSpace(space, "linear")) space = kWorkingColorSpace;
        if (floating && in.depth != "half" && in.depth != "float" && SameColorSpace(space, kWorkingColorSpace))
            space = "linear";
    }
    space = CanonicalColorSpace(space);
    if (!CheckColorSpace(space, &why)) {
        *error = "cannot write " + shown + ": " + (why.empty() ? "unknown colour space \"" + space + "\"" : why);
        return false;
    }
    bool premultiply =
        channels == 4 && (traits.keeps_convention ? (in.has_alpha ? in.premultiplied : false) : traits.premultiplied);

    const PictureAttributes* kept = source.attributes.get();
    bool same_format = in.format == format;
    // The plain path: 8-bit straight sRGB from an 8-bit straight sRGB file.
    bool plain = source.source.empty() && depth == "uint8" && !premultiply && !options.flatten &&
                 SameColorSpace(space, kWorkingColorSpace);
    // A plain PNG goes to libpng straight from the rendered rows; other
    // formats take packed samples.
    bool png_rows = format == "png" && plain && !(kept && kept->record);
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    if (plain && !png_rows) {
        bytes.resize(count * channels);
        for (size_t i = 0; i < count; ++i) {
            const PF_Pixel& p = rendered.pixels[i];
            uint8_t* o = &bytes[i * channels];
            o[0] = p.red;
            o[1] = p.green;
            o[2] = p.blue;
            if (channels == 4) o[3] = p.alpha;
        }
    } else if (!plain) {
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
            report->warnings.push_back(std::to_string(clipped) +
                                       " pixels of the input had colour above 1 and were changed by the effect, "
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

    int level = std::min(std::max(options.png_compression, 0), 9);
    std::string stamp = StampFromEnvironment();
    if (png_rows) {
        // The attributes as the image library would hold them for the write.
        std::vector<image_library::Attribute> attributes;
        if (kept)
            for (const image_library::Attribute& a : kept->png)
                if (!image_library::EncodingAttribute(a.name, same_format)) SetAttribute(&attributes, a);
        SetAttribute(&attributes, "oiio:ColorSpace", space);
        const image_library::Attribute* date = FindAttribute(attributes, "DateTime");
        if (!date || date->is_number || date->text.empty()) SetAttribute(&attributes, "DateTime", stamp);
        PngOut job;
        job.attributes = &attributes;
        job.kept = kept;
        job.width = rendered.width;
        job.height = rendered.height;
        job.channels = channels;
        job.x = in.x;
        job.y = in.y;
        job.level = level;
        job.pixels = rendered.pixels.data();
        if (!WritePng(target, job, error)) {
            *error = "cannot write " + shown + ": " + *error;
            std::remove(target.c_str());
            return false;
        }
    } else {
        const image_library::Calls* library = Library(error);
        if (!library) {
            *error = "cannot write " + shown + ": " + *error;
            return false;
        }
        image_library::WriteJob job;
        job.create_name = create_name;
        job.target = target;
        job.width = rendered.width;
        job.height = rendered.height;
        job.channels = channels;
        job.depth = depth;
        job.record = kept ? kept->record.get() : nullptr;
        job.attributes = kept && !kept->record ? &kept->png : nullptr;
        job.same_format = same_format;
        job.x = in.x;
        job.y = in.y;
        job.full_x = in.full_x;
        job.full_y = in.full_y;
        job.full_width = in.full_width > 0 ? in.full_width : rendered.width;
        job.full_height = in.full_height > 0 ? in.full_height : rendered.height;
        job.pixel_aspect = in.pixel_aspect;
        job.colorspace = space;
        job.unassociated = channels == 4 && !premultiply;
        if (format == "dpx" && depth == "uint16" && (in.bits == 10 || in.bits == 12) && options.depth.empty())
            job.bits_per_sample = in.bits;
        job.stamp = stamp;
        job.png_level = level;
        job.png_filters = PngFilters(level);
        if (plain) job.bytes = bytes.data();
        else job.values = values.data();
        std::string failure;
        if (!library->write(job, &failure)) {
            *error = "cannot write " + shown + ": " + failure;
            return false;
        }
    }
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

bool EncodePng(const Image& image, int level, std::vector<unsigned char>* bytes, std::string* error) {
    bytes->clear();
    std::vector<image_library::Attribute> no_attributes;
    PngOut job;
    job.attributes = &no_attributes;
    job.width = image.width;
    job.height = image.height;
    job.channels = 4;
    job.level = level;
    job.pixels = image.pixels.data();
    PngSink sink;
    sink.bytes = bytes;
    if (EncodePngTo(sink, job, error)) return true;
    bytes->clear();
    *error = "cannot encode PNG: " + *error;
    return false;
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
    std::string format, why;
    bool alpha = true;
    if (FormatOf(path, &format, &alpha, &why) && !alpha) options.channels = "rgb";
    blank.info.depth = "uint8";
    return WritePicture(path, blank, image, options, &report, error);
}

}  // namespace hz

namespace hz::image_library {

void* OpenLibraryEntry(const char* file_name, const char* symbol, const std::string& needed_for, std::string* failure) {
    std::string path = ExecutableDir() + kFolderFromProgram + file_name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle ? dlsym(handle, symbol) : nullptr;
    if (entry) return entry;
    const char* reason = dlerror();
    std::string detail = reason ? reason : "no entry point";
    size_t colon = detail.rfind(": ");
    if (colon != std::string::npos) detail = detail.substr(colon + 2);
    *failure = needed_for + " need " + path + ", which cannot be loaded (" + detail.substr(0, detail.find('\n')) + ")";
    return nullptr;
}

}  // namespace hz::image_library
