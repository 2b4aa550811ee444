// Writing PNG with libpng directly: the header's chunks as the
// picture-format library's own PNG writer makes them for the same
// attributes, and the rows straight from the rendered pixels. Large pictures
// are deflated in bands (png_bands.cpp).
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "png_internal.h"
#include "text.h"

namespace hz::picture_io {
namespace {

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

}  // namespace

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

// The filters a PNG row may use: none or Up, whichever libpng finds smaller
// for the row. Up shrinks smooth pictures; on noisy ones it would make them
// larger, and the other filters cost time for little. Stored (level 0)
// pictures are not filtered.
int PngFilters(int level) { return level == 0 ? PNG_FILTER_NONE : PNG_FILTER_NONE | PNG_FILTER_UP; }

bool EncodePngBytes(const PngOut& job, std::vector<unsigned char>* bytes, std::string* error) {
    PngSink sink;
    sink.bytes = bytes;
    return EncodePngTo(sink, job, error);
}

}  // namespace hz::picture_io
