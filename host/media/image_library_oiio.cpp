// Every picture format but PNG, and colour conversions, through OpenImageIO.
// Built as the host's own shared library (libhazmora_oiio.so), which the host
// opens the first time a picture needs it: loading OpenImageIO and the
// libraries it links takes longer than a whole PNG render's start.
#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>
#include <png.h>

#include <algorithm>
#include <cstdio>

#include "image_library.h"
#include "image_library_tiff.h"

namespace hz::image_library {
namespace {

// The first line of a library's message, so every error stays one line.
std::string FirstLine(const std::string& text) {
    // Without a newline, find gives npos and substr keeps the whole text. Trailing carriage
    // returns and spaces go too.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? "not a picture it can read" : line;
}

// Built on the first call and kept while the library stays loaded, so Convert and KnownColorSpace
// look names up in one configuration.
const OIIO::ColorConfig& Colors() {
    static const OIIO::ColorConfig config;
    return config;
}

// Works in place on R G B A floats. When no processor can be made it returns false before any
// value is touched; a count of 0 passes without a call to apply.
bool Convert(float* rgba, size_t count, const std::string& from, const std::string& to) {
    OIIO::ColorProcessorHandle processor = Colors().createColorProcessor(from, to);
    if (!processor) return false;
    // Row by row: the processor takes int extents.
    constexpr size_t kRow = 1 << 16;
    // For 150000 pixels the rows are 65536, 65536 and 18928 long.
    for (size_t start = 0; start < count; start += kRow) {
        int n = static_cast<int>(std::min(kRow, count - start));
        // Three channels from channel 0 with a pixel stride of four floats: alpha is stepped over
        // and keeps its value.
        processor->apply(rgba + start * 4, n, 1, 3, sizeof(float), 4 * sizeof(float),
                         static_cast<OIIO::stride_t>(n) * 4 * sizeof(float));
    }
    return true;
}

// A name counts as known when a processor from it to sRGB can be made, so nothing is converted to
// find out.
bool KnownColorSpace(const std::string& name) { return static_cast<bool>(Colors().createColorProcessor(name, "sRGB")); }

// The names pair with DepthType, which turns them back into a type for the write. Double folds
// into "float" and signed 8-bit into "uint8".
std::string DepthName(const OIIO::TypeDesc& type) {
    if (type == OIIO::TypeDesc::UINT8 || type == OIIO::TypeDesc::INT8) return "uint8";
    if (type == OIIO::TypeDesc::HALF) return "half";
    if (type == OIIO::TypeDesc::FLOAT || type == OIIO::TypeDesc::DOUBLE) return "float";
    return "uint16";  // 10-, 12-, 16- and 32-bit integers
}

// "uint8" and every name not listed here give 8-bit.
OIIO::TypeDesc DepthType(const std::string& depth) {
    if (depth == "uint16") return OIIO::TypeDesc::UINT16;
    if (depth == "half") return OIIO::TypeDesc::HALF;
    if (depth == "float") return OIIO::TypeDesc::FLOAT;
    return OIIO::TypeDesc::UINT8;
}

// The samples, 8-bit or float. A decoder's complaint about the data (a
// JPEG cut short, a damaged deflated TIFF) makes the picture unreadable,
// even where the reader filled in the rest and called it done.
bool ReadPixels(OIIO::ImageInput* in, const std::string& path, const std::string& shown, Decoded* out,
                std::string* error) {
    const OIIO::ImageSpec& spec = in->spec();
    // The cast comes first so that the whole product is taken in size_t: 40000 x 30000 x 4 is 4.8
    // billion samples, more than a 32-bit int holds.
    size_t samples = static_cast<size_t>(spec.width) * spec.height * spec.nchannels;
    bool ok;
    // Just one of the two buffers is filled. The conversion code tells them apart by whether
    // `bytes` is empty.
    if (spec.format == OIIO::TypeDesc::UINT8) {
        out->bytes.resize(samples);
        ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, out->bytes.data());
    } else {
        out->floats.resize(samples);
        // Integer samples deeper than 8 bits arrive scaled, so a 16-bit 65535 becomes 1.0.
        ok = in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, out->floats.data());
    }
    if (!ok || in->has_error()) {
        *error = "cannot read " + shown + ": " + FirstLine(in->geterror());
        return false;
    }
    std::string why;
    // This opens the path a second time through libtiff, after the reader has delivered its
    // pixels. Compressions other than deflate pass at once.
    if (std::string(in->format_name()) == "tiff" && !DeflatedTiffIntact(path, &why)) {
        *error = "cannot read " + shown + ": " + why;
        return false;
    }
    return true;
}

// The header is judged before the pixels are read, and most of `out` is filled only after they are
// good. On false, `out` can hold part of a picture and must not be used.
bool ReadFile(const std::string& path, const std::string& shown, const SizeCheck& check, Decoded* out,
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
    // Runs before ReadPixels sizes a buffer from the header's numbers. Samples that are not
    // unsigned 8-bit count as 4 bytes because they are read as floats, whatever their size in the
    // file.
    if (!check(spec.width, spec.height, spec.nchannels, eight ? 1 : 4)) return false;
    if (spec.depth > 1 || spec.deep) {
        *error = "cannot read " + shown + ": volume and deep pictures are not handled";
        return false;
    }
    // DescribePicture takes a picture with alpha as premultiplied unless this is set.
    out->straight = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    if (!ReadPixels(in.get(), path, shown, out, error)) return false;
    in->close();
    out->width = spec.width;
    out->height = spec.height;
    out->channels = spec.nchannels;
    out->channel_names = spec.channelnames;
    out->alpha_channel = spec.alpha_channel;
    out->depth = DepthName(spec.format);
    out->floating = spec.format.is_floating_point();
    // Where the file names no bit count, the sample type's size stands in: half is 2 bytes, so 16.
    out->bits = spec.get_int_attribute("oiio:BitsPerSample", static_cast<int>(spec.format.size()) * 8);
    // Stays empty when the reader names no space; DescribePicture then takes floating samples as
    // linear and others as the working space.
    out->colorspace = spec.get_string_attribute("oiio:ColorSpace");
    out->x = spec.x;
    out->y = spec.y;
    out->full_x = spec.full_x;
    out->full_y = spec.full_y;
    out->full_width = spec.full_width;
    out->full_height = spec.full_height;
    out->pixel_aspect = spec.get_float_attribute("PixelAspectRatio", 1.0f);
    std::string name = spec.get_string_attribute("oiio:Format");
    auto probe = OIIO::ImageInput::create(path);
    out->format = probe ? probe->format_name() : name;
    // A copy that outlives the reader, held as void. The deleter casts back to the real type,
    // since a void pointer cannot be deleted.
    out->record = std::shared_ptr<const void>(new OIIO::ImageSpec(spec),
                                              [](const void* p) { delete static_cast<const OIIO::ImageSpec*>(p); });
    return true;
}

// Turns standard exceptions into the same one-line error as an ordinary failure, so they do not
// leave through the call table.
bool Read(const std::string& path, const std::string& shown, const SizeCheck& check, Decoded* out, std::string* error) {
    try {
        return ReadFile(path, shown, check, out, error);
    } catch (const std::exception& e) {
        *error = "cannot read " + shown + ": " + FirstLine(e.what());
        return false;
    }
}

std::unique_ptr<OIIO::ImageOutput> CreateOutput(const std::string& create_name) {
    std::unique_ptr<OIIO::ImageOutput> out;
    try {
        out = OIIO::ImageOutput::create(create_name);
    } catch (const std::exception&) {}
    // Called for its effect: it takes the pending message of the failed create, which a later,
    // unrelated error would otherwise carry.
    if (!out) OIIO::geterror();
    return out;
}

bool FormatOf(const std::string& create_name, std::string* format, bool* alpha) {
    std::unique_ptr<OIIO::ImageOutput> out = CreateOutput(create_name);
    if (!out) return false;
    *format = out->format_name();
    *alpha = out->supports("alpha");
    return true;
}

// The header of the write: the source's attributes but those of its
// encoding, the windows, the aspect, the colour space and the alpha.
OIIO::ImageSpec SpecOf(const WriteJob& job, const std::string& format) {
    // A PNG's attributes, set in the order its reader found them.
    OIIO::ImageSpec from_png;
    // from_png is declared outside this block because `kept` may point at it until the function
    // returns.
    if (job.attributes)
        for (const Attribute& a : *job.attributes) {
            if (a.is_number) from_png.attribute(a.name, a.number);
            else from_png.attribute(a.name, a.text);
        }
    // A record from this library's own reader wins over a PNG's list; with neither, no attributes
    // are carried over.
    const OIIO::ImageSpec* kept = job.record       ? static_cast<const OIIO::ImageSpec*>(job.record)
                                  : job.attributes ? &from_png
                                                   : nullptr;
    OIIO::ImageSpec spec(job.width, job.height, job.channels, DepthType(job.depth));
    if (!job.channel_names.empty()) {
        spec.channelnames = job.channel_names;
        // Needs at least `channels` names. The match is exact: "A" marks alpha, "Z" depth.
        for (int c = 0; c < job.channels; ++c) {
            if (job.channel_names[c] == "A") spec.alpha_channel = c;
            if (job.channel_names[c] == "Z") spec.z_channel = c;
        }
    }
    // Copied before the job's own settings below, so that those replace an attribute of the same
    // name.
    if (kept)
        for (const OIIO::ParamValue& p : kept->extra_attribs)
            if (!EncodingAttribute(p.name().string(), job.same_format)) spec.attribute(p.name(), p.type(), p.data());
    spec.x = job.x;
    spec.y = job.y;
    spec.full_x = job.full_x;
    spec.full_y = job.full_y;
    spec.full_width = job.full_width;
    spec.full_height = job.full_height;
    // An aspect of 1 is written only where the source carried the attribute.
    if (job.pixel_aspect != 1.0f || (kept && kept->extra_attribs.contains("PixelAspectRatio")))
        spec.attribute("PixelAspectRatio", job.pixel_aspect);
    // TIFF keeps the aspect as two resolutions and places the data window in
    // their units; without them the image library gets the offset wrong.
    if (format == "tiff" && job.pixel_aspect != 1.0f && !spec.extra_attribs.contains("XResolution")) {
        // The aspect is the vertical resolution over the horizontal: an aspect of 2 gives 72 and
        // 144.
        spec.attribute("XResolution", 72.0f);
        spec.attribute("YResolution", 72.0f * job.pixel_aspect);
        spec.attribute("ResolutionUnit", "inch");
    }
    spec.attribute("oiio:ColorSpace", job.colorspace);
    if (job.unassociated) spec.attribute("oiio:UnassociatedAlpha", 1);
    // Zero leaves the depth to the sample type. DepthType has no 10-bit type, so such a file is a
    // uint16 spec with 10 set here.
    if (job.bits_per_sample) spec.attribute("oiio:BitsPerSample", job.bits_per_sample);
    // No stamp of the write time: the same render makes the same bytes.
    if (!spec.extra_attribs.contains("DateTime") || spec.get_string_attribute("DateTime").empty())
        spec.attribute("DateTime", job.stamp);
    if (!job.software.empty()) spec.attribute("Software", job.software);
    if (!job.history.empty())
        spec.attribute("ImageHistory", AppendHistory(spec.get_string_attribute("ImageHistory"), job.history));
    if (format == "png") {
        spec.attribute("png:compressionLevel", job.png_level);
        spec.attribute("png:filter", job.png_filters);
    }
    return spec;
}

bool Write(const WriteJob& job, std::string* error) {
    std::unique_ptr<OIIO::ImageOutput> out = CreateOutput(job.create_name);
    if (!out) {
        *error = "no picture format";
        return false;
    }
    // Takes the writer's own format name, not `create_name`, since SpecOf compares it with "tiff"
    // and "png".
    OIIO::ImageSpec spec = SpecOf(job, out->format_name());
    bool ok = false;
    try {
        // Each step runs only if the one before succeeded. The result of close counts because a
        // writer may put out its last data there. The type passed describes the buffer; the
        // library converts to the spec's depth.
        ok = out->open(job.target, spec) &&
             (job.bytes ? out->write_image(OIIO::TypeDesc::UINT8, job.bytes)
                        : out->write_image(OIIO::TypeDesc::FLOAT, job.values)) &&
             out->close();
    } catch (const std::exception& e) {
        out->geterror();
        *error = FirstLine(e.what());
        // A failed write leaves no partial file under the target's name.
        std::remove(job.target.c_str());
        return false;
    }
    if (!ok) {
        *error = FirstLine(out->geterror());
        std::remove(job.target.c_str());
        return false;
    }
    return true;
}

// Filled by position, so the order here must follow the fields of Calls.
const Calls kCalls = {Read, FormatOf, Write, Convert, KnownColorSpace};

}  // namespace
}  // namespace hz::image_library

// C linkage keeps the symbol's name unmangled, so dlsym can find it by a plain string. The table
// is static: the pointer holds as long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const hz::image_library::Calls* hazmora_image_library() {
    return &hz::image_library::kCalls;
}
