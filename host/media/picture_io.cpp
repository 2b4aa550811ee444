// Reading and writing pictures: PNG through libpng (png_read.cpp,
// png_write.cpp), everything else and colour conversions through the host's
// picture-format library (image_library.h), opened on first use.
//
// A write first decides everything (PlanWrite), then makes the samples
// (picture_convert.cpp), then hands them to a writer and puts the file in
// place.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "picture_io_internal.h"
#include "text.h"

namespace hz {
namespace picture_io {

// The lambda runs on the first call alone, so the outcome is kept for the life of the process, a
// failed opening included. `failure` is static and declared before `calls` because the lambda
// fills it and later callers still need the reason. `why` is left untouched on success.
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

// Keeps multi-line library messages to one line: "bad header\r\nat byte 8" becomes "bad header".
// Without a newline, find gives npos and substr takes the whole text. A text that is empty or
// blank up to its first newline gets the stock phrase, so a message built from it does not end in
// nothing.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? "not a picture it can read" : line;
}

bool CheckSize(const std::string& path, int width, int height, int channels, size_t sample_bytes,
               const ReadOptions& options, std::string* error) {
    // This test comes first because the casts to unsigned below would turn a negative size into a
    // huge one.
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
    // Worked for 16-bit RGBA at the default depth: 4 * 2 for the samples and 4 for PF_Pixel make
    // 12, the kept source values add 17, and the step up to PF_PixelFloat adds 12, so 41 bytes per
    // pixel. At 1000 x 1000 that is 41,000,000 bytes, shown as 39 MB. An 8-bit RGBA file counts 8
    // bytes per pixel.
    uint64_t per_pixel = static_cast<uint64_t>(channels) * sample_bytes + sizeof(PF_Pixel);
    if (sample_bytes > 1) per_pixel += 4 * sizeof(float) + 1;  // the kept source values
    // A deeper file is worked deeper, up to float, unless asked at 8 bits.
    if (sample_bytes > 1 && options.work_depth != "8") per_pixel += sizeof(PF_PixelFloat) - sizeof(PF_Pixel);
    uint64_t bytes = pixels * per_pixel;
    if (bytes > options.max_bytes) {
        *error = path + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels and would take " +
                 std::to_string(bytes >> 20) + " MB to read; at most " + std::to_string(options.max_bytes >> 20) +
                 " MB are allowed";
        return false;
    }
    return true;
}

namespace {

// A file copied from stdin or to be copied to stdout.
struct ScratchFile {
    // Empty means there is nothing to remove. Functions fill this in through a pointer, so one
    // object owns the name and its destructor clears the file away on every return, early or not.
    std::string path;
    ~ScratchFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// The process id keeps two running programs apart and the serial keeps calls within one apart. The
// extension comes last so that the name still tells the format, as in
// /tmp/.hazmora-stdio.812.1.partial.png.
std::string ScratchPath(const std::string& extension) {
    const char* dir = getenv("TMPDIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    static int serial = 0;
    return base + "/.hazmora-stdio." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".partial." +
           extension;
}

// Copies until fread gives nothing, which means either the end or an error; ferror tells which.
// Both streams stay open, and bytes may still sit in the buffer of `to`, so the caller has to
// flush or close it before counting the copy as done.
bool CopyStream(FILE* from, FILE* to) {
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, from)) > 0)
        if (fwrite(buffer, 1, n, to) != n) return false;
    return !ferror(from);
}

// Stdin into a scratch file, which the readers then open by name.
bool CopyStdin(const ReadOptions& options, ScratchFile* scratch, std::string* error) {
    // A stream has no file name to take the format from, so the option is required here and
    // becomes the scratch file's extension.
    if (options.format.empty()) {
        *error = "reading a picture from stdin needs its format (--format png, exr, tif...)";
        return false;
    }
    // Stored before the file is opened, so that a copy which fails halfway is still removed by the
    // destructor.
    scratch->path = ScratchPath(options.format);
    FILE* copy = fopen(scratch->path.c_str(), "wb");
    bool ok = copy && CopyStream(stdin, copy);
    // Closing writes out what is still buffered, so a full disk may show up here and not in
    // CopyStream.
    if (copy && fclose(copy) != 0) ok = false;
    if (!ok) {
        *error = "cannot read stdin: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

// The header and samples of `file`: a PNG here, any other format through
// the picture-format library.
bool Decode(const std::string& file, const std::string& shown, const ReadOptions& options, bool png, Decoded* d,
            Image* direct, PictureAttributes* attributes, std::string* error) {
    if (png) {
        // An exception from the PNG reader ends here and becomes an ordinary failure, so callers
        // need to look at the result and `error` alone.
        try {
            return ReadPng(file, shown, options, d, attributes, direct, error);
        } catch (const std::exception& e) {
            *error = "cannot read " + shown + ": " + FirstLine(e.what());
            return false;
        }
    }
    // Library puts its bare reason into `error`; the message below is built from that text before
    // it is overwritten.
    const image_library::Calls* library = Library(error);
    if (!library) {
        *error = "cannot read " + shown + ": " + *error;
        return false;
    }
    // Binds the shown name, the limits and `error`, so the library has to supply sizes alone and a
    // refusal leaves its message in the same place as other failures.
    auto check = [&](int width, int height, int channels, size_t sample_bytes) {
        return CheckSize(shown, width, height, channels, sample_bytes, options, error);
    };
    if (!library->read(file, shown, check, d, error)) return false;
    // The PNG branch hands `attributes` to its reader directly. Here the library's record carries
    // the metadata, and WriteThroughLibrary later prefers it to the PNG attribute list.
    attributes->record = d->record;
    return true;
}

// What a format holds, for the defaults and refusals of a write.
struct FormatTraits {
    bool alpha = true;
    bool premultiplied = false;       // its convention
    bool keeps_convention = false;    // stores either convention and says which
    std::vector<std::string> depths;  // first is the default for a depth it cannot hold
    bool exactly_three = false;
};

// `alpha` is what FormatOf reported; hdr and jpeg override it with false. A format not named here
// is treated as holding uint8 alone, with straight alpha if it has any.
FormatTraits TraitsOf(const std::string& format, bool alpha) {
    FormatTraits t;
    t.alpha = alpha;
    if (format == "openexr") {
        t.premultiplied = true;
        // The order matters: ChooseDepth falls back to the front entry, so a uint8 input written
        // as openexr becomes half.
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

// A dot before the last slash belongs to a directory, so "shots.v2/frame" has no extension. Case
// is kept: "a/b.PNG" gives "PNG", and FormatOf lowers it for its comparison.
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
    // PNG is settled without touching the library, so recognising this format works even where the
    // library is not installed.
    if (Lower(Extension(create_name)) == "png") {
        *format = "png";
        *alpha = true;
        return true;
    }
    // `error` is written here only when the library cannot be opened. Callers must pass it in
    // empty, since PlanWrite reads an empty text as an unknown format.
    const image_library::Calls* library = Library(error);
    return library && library->format_of(create_name, format, alpha);
}

// A time stamp only when asked for: SOURCE_DATE_EPOCH, as reproducible builds use it.
std::string StampFromEnvironment() {
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) return "";
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // would reject a good number. Testing *end refuses trailing text such as "12x". A value that
    // fails any test gives an empty stamp and not an error.
    errno = 0;
    long long seconds = strtoll(epoch, &end, 10);
    if (errno || *end || seconds < 0) return "";
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    // UTC keeps the stamp the same in every time zone: 86400 becomes "1970:01:02 00:00:00".
    if (!gmtime_r(&t, &utc)) return "";
    char text[32];
    strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

// One pixel below full alpha is enough to answer, so the scan stops there; an opaque picture is
// read to the end. An empty picture counts as opaque.
bool Transparent(const Image& rendered) {
    for (const PF_Pixel& p : rendered.pixels)
        if (p.alpha != 255) return true;
    return false;
}

bool Transparent(const DeepImage& rendered) {
    // Widened before multiplying. The loops below treat `bytes` as width * height pixels in a row,
    // with no padding between rows.
    size_t count = static_cast<size_t>(rendered.width) * rendered.height;
    if (rendered.depth == PixelDepth::kFloat) {
        const PF_PixelFloat* pixels = reinterpret_cast<const PF_PixelFloat*>(rendered.bytes.data());
        // Written as a negated comparison so that NaN counts as transparent, while alpha above 1
        // counts as opaque.
        for (size_t i = 0; i < count; ++i)
            if (!(pixels[i].alpha >= 1)) return true;
        return false;
    }
    if (rendered.depth == PixelDepth::kEight) return Transparent(ToEightBits(rendered));
    const PF_Pixel16* pixels = reinterpret_cast<const PF_Pixel16*>(rendered.bytes.data());
    for (size_t i = 0; i < count; ++i)
        if (pixels[i].alpha != PF_MAX_CHAN16) return true;
    return false;
}

// What a write needs to know of the rendered picture before its samples.
struct RenderedShape {
    int width = 0, height = 0;
    bool transparent = false;
    bool deep = false;  // deeper than 8 bits: its samples are made from floats
};

// Finding `transparent` may read the whole picture, so a write makes the shape once and passes it
// on.
RenderedShape ShapeOf(const Image& rendered) {
    return RenderedShape{rendered.width, rendered.height, Transparent(rendered), false};
}
// `deep` is set even for a DeepImage at 8 bits. That does not affect CheckWrite, because PlanWrite
// uses `deep` after its last refusal, and WritePictureFile converts such a picture to an Image
// before planning.
RenderedShape ShapeOf(const DeepImage& rendered) {
    return RenderedShape{rendered.width, rendered.height, Transparent(rendered), true};
}

// Channels: as asked, else the input's, with alpha added when the render made some.
bool ChooseChannels(const WriteOptions& options, const PictureInfo& in, const FormatTraits& traits, bool transparent,
                    WritePlan* plan, std::string* error) {
    // Flattening is looked at first because it settles the count at 3 whatever the input or render
    // holds; asking for rgba as well is a contradiction and is refused.
    if (options.flatten) {
        if (options.channels == "rgba") {
            *error = "--flatten writes no alpha; it cannot be used with --channels rgba";
            return false;
        }
        plan->channels = 3;
    } else if (options.channels == "rgba") {
        plan->channels = 4;
    } else if (options.channels == "rgb") {
        plan->channels = 3;
    } else {
        // With nothing asked, an RGB input with an opaque render stays at 3, and one transparent
        // pixel makes it 4. For a format without alpha, 4 is refused if the render is transparent
        // and otherwise goes back to 3.
        plan->channels = (in.has_alpha || transparent) ? 4 : 3;
        if (!traits.alpha && plan->channels == 4) {
            if (transparent) {
                *error = "cannot write " + plan->shown + ": " + plan->format +
                         " holds no alpha and the picture is not opaque; give --channels rgb to drop the alpha or "
                         "--flatten COLOUR to lay it over a colour";
                return false;
            }
            plan->channels = 3;  // opaque: nothing is lost
        }
    }
    // Only an explicit --channels rgba can get here with 4 for such a format; the automatic choice
    // above has already returned or gone down to 3.
    if (plan->channels == 4 && !traits.alpha) {
        *error = "cannot write " + plan->shown + ": " + plan->format +
                 " holds no alpha (use --channels rgb or --flatten COLOUR)";
        return false;
    }
    return true;
}

// Depth: as asked, else the input's where the format holds it.
bool ChooseDepth(const WriteOptions& options, const PictureInfo& in, const FormatTraits& traits, WritePlan* plan,
                 std::string* error) {
    const std::vector<std::string>& depths = traits.depths;
    std::string depth = options.depth.empty() ? in.depth : options.depth;
    if (std::find(depths.begin(), depths.end(), depth) == depths.end()) {
        // A depth the user asked for is refused, never replaced. The fallback below is for a depth
        // taken from the input: half going into a PNG becomes uint16, and into a JPEG uint8.
        if (!options.depth.empty()) {
            std::string held;
            for (const std::string& d : depths) held += (held.empty() ? "" : ", ") + d;
            *error = "cannot write " + plan->shown + ": " + plan->format + " holds " + held + ", not " + depth;
            return false;
        }
        depth = depths.front();
        if (depth == "uint16" && in.depth == "uint8" &&
            std::find(depths.begin(), depths.end(), "uint8") != depths.end())
            depth = "uint8";
    }
    plan->depth = depth;
    return true;
}

// Colour space: as asked, else the input's; linear values put into integers
// take the display encoding instead. Floating point pictures are
// scene-linear by convention; integer ones are display-encoded.
bool ChooseColorSpace(const WriteOptions& options, const PictureInfo& in, WritePlan* plan, std::string* error) {
    // Reads plan->depth, so ChooseDepth has to run before this.
    bool floating = FloatingDepth(plan->depth);
    std::string space = options.colorspace;
    if (space.empty()) {
        space = in.colorspace;
        // These two conversions apply to a space taken from the input, never to one given as an
        // option. A linear EXR written as PNG takes the working space; an 8-bit PNG in the working
        // space written as EXR becomes linear. A floating input keeps its space in a floating
        // output.
        if (!floating && SameColorSpace(space, "linear")) space = kWorkingColorSpace;
        if (floating && in.depth != "half" && in.depth != "float" && SameColorSpace(space, kWorkingColorSpace))
            space = "linear";
    }
    plan->colorspace = CanonicalColorSpace(space);
    std::string why;
    if (!CheckColorSpace(plan->colorspace, &why)) {
        // A reason in `why` means the check could not be made; an empty one means the name is
        // unknown. CheckWrite relies on this difference to decide whether to refuse early.
        plan->cannot_tell = !why.empty();
        *error = "cannot write " + plan->shown + ": " +
                 (why.empty() ? "unknown colour space \"" + plan->colorspace + "\"" : why);
        return false;
    }
    return true;
}

// Every decision of a write, in the order its refusals are made: the size,
// the format, the channels, the depth, the colour space, then how alpha is
// stored and which writer takes the samples.
bool PlanWrite(const std::string& path, const RenderedShape& rendered, const Picture& source,
               const WriteOptions& options, WritePlan* plan, std::string* error) {
    bool to_stdout = path == "-";
    plan->shown = to_stdout ? "stdout" : path;
    // The write takes its offsets and full size from the source, so a picture of another size
    // would not match them.
    if (rendered.width != PictureWidth(source) || rendered.height != PictureHeight(source)) {
        *error = "cannot write " + plan->shown + ": the rendered picture is not the input's size";
        return false;
    }
    std::string format_hint = options.format.empty() ? Extension(path) : options.format;
    if (to_stdout && options.format.empty()) {
        *error = "writing a picture to stdout needs its format (--format png, exr, tif...)";
        return false;
    }
    // An explicit format beats the file's own extension: with --format tif, "out.dat" is looked up
    // as "x.tif". `format_hint` serves the error message alone.
    plan->create_name = options.format.empty() ? path : "x." + options.format;
    std::string why;
    bool holds_alpha = false;
    if (!FormatOf(plan->create_name, &plan->format, &holds_alpha, &why)) {
        plan->cannot_tell = !why.empty();
        *error =
            "cannot write " + plan->shown + ": " +
            (!why.empty() ? why
                          : "no picture format " + (format_hint.empty() ? std::string("(the name has no extension)")
                                                                        : "\"" + format_hint + "\""));
        return false;
    }
    FormatTraits traits = TraitsOf(plan->format, holds_alpha);
    const PictureInfo& in = source.info;
    if (!ChooseChannels(options, in, traits, rendered.transparent, plan, error) ||
        !ChooseDepth(options, in, traits, plan, error) || !ChooseColorSpace(options, in, plan, error))
        return false;
    // Without alpha there is nothing to multiply. openexr always gets premultiplied colour and png
    // never does; tiff and dpx follow the input's convention, or stay straight when the input had
    // no alpha.
    plan->premultiply = plan->channels == 4 &&
                        (traits.keeps_convention ? (in.has_alpha ? in.premultiplied : false) : traits.premultiplied);
    plan->flatten = options.flatten;
    plan->same_format = in.format == plan->format;
    // A plain write can use the rendered 8-bit samples as they are, with no trip through floats.
    // Each condition rules out one reason to change or look up values, so this must follow the
    // choices of depth, colour space and premultiplication.
    plan->plain = !rendered.deep && source.source.empty() && plan->depth == "uint8" && !plan->premultiply &&
                  !options.flatten && SameColorSpace(plan->colorspace, kWorkingColorSpace);
    const PictureAttributes* kept = source.attributes.get();
    // A library record cannot go through WritePngRows, which copies the PNG attribute list, so a
    // plain PNG from such an input is written by the library.
    plan->png_rows = plan->format == "png" && plan->plain && !(kept && kept->record);
    // A 10-bit or 12-bit input keeps its own bit count inside uint16 samples. An explicit --depth
    // turns this off.
    if (plan->format == "dpx" && plan->depth == "uint16" && (in.bits == 10 || in.bits == 12) && options.depth.empty())
        plan->bits_per_sample = in.bits;
    // Out-of-range levels are pulled in and not refused: 12 becomes 9 and -1 becomes 0.
    plan->png_level = std::min(std::max(options.png_compression, 0), 9);
    plan->adds_alpha = plan->channels == 4 && !in.has_alpha && options.channels.empty();
    // Other channels go where the format names them, unless --channels names what is written.
    plan->carries_extra = !source.extra_names.empty() && options.channels.empty() && !options.flatten &&
                          !source.source.empty() && (plan->format == "openexr" || plan->format == "tiff");
    return true;
}

// A plain PNG from the rendered rows, with the attributes as the image
// library would hold them for the write.
bool WritePngRows(const WritePlan& plan, const Image& rendered, const Picture& source, const WriteOptions& options,
                  const std::string& target, std::string* error) {
    const PictureAttributes* kept = source.attributes.get();
    std::vector<Attribute> attributes;
    // Attributes about how the old file was encoded are left behind, since this write makes its
    // own choices. The ones set below come after this copy so that they have the last word.
    if (kept)
        for (const Attribute& a : kept->png)
            if (!image_library::EncodingAttribute(a.name, plan.same_format)) SetAttribute(&attributes, a);
    SetAttribute(&attributes, "oiio:ColorSpace", plan.colorspace);
    const Attribute* date = FindAttribute(attributes, "DateTime");
    // A date text from the input is kept. One that is missing, empty or a number is replaced by
    // the environment's stamp, which may itself be empty.
    if (!date || date->is_number || date->text.empty()) SetAttribute(&attributes, "DateTime", StampFromEnvironment());
    if (!options.software.empty()) SetAttribute(&attributes, "Software", options.software);
    if (!options.history.empty()) {
        const Attribute* history = FindAttribute(attributes, "ImageHistory");
        // The old text is copied out first, because `history` points into the list that
        // SetAttribute is about to change.
        std::string before = history && !history->is_number ? history->text : "";
        SetAttribute(&attributes, "ImageHistory", image_library::AppendHistory(before, options.history));
    }
    PngOut job;
    // The job borrows the list, the kept attributes and the pixels; all three must outlive the
    // WritePng call.
    job.attributes = &attributes;
    job.kept = kept;
    job.width = rendered.width;
    job.height = rendered.height;
    job.channels = plan.channels;
    job.x = source.info.x;
    job.y = source.info.y;
    job.level = plan.png_level;
    job.pixels = rendered.pixels.data();
    if (!WritePng(target, job, error)) {
        *error = "cannot write " + plan.shown + ": " + *error;
        std::remove(target.c_str());
        return false;
    }
    return true;
}

// Packed samples of any format through the picture-format library.
bool WriteThroughLibrary(const WritePlan& plan, const RenderedShape& rendered, const Picture& source,
                         const WriteOptions& options, const std::string& target, const void* samples,
                         std::string* error) {
    const image_library::Calls* library = Library(error);
    if (!library) {
        *error = "cannot write " + plan.shown + ": " + *error;
        return false;
    }
    const PictureAttributes* kept = source.attributes.get();
    const PictureInfo& in = source.info;
    image_library::WriteJob job;
    job.create_name = plan.create_name;
    job.target = target;
    job.width = rendered.width;
    job.height = rendered.height;
    job.channels = plan.channels;
    // The names follow the order of the samples: colour, then alpha if written, then the extras.
    // RGBA with one extra channel makes 5, and job.channels is taken from the list so the two
    // cannot differ.
    if (plan.carries_extra) {
        job.channel_names = {"R", "G", "B"};
        if (plan.channels == 4) job.channel_names.push_back("A");
        job.channel_names.insert(job.channel_names.end(), source.extra_names.begin(), source.extra_names.end());
        job.channels = static_cast<int>(job.channel_names.size());
    }
    job.depth = plan.depth;
    // At most one of record and attributes is set; the record wins when the input came through the
    // library.
    job.record = kept ? kept->record.get() : nullptr;
    job.attributes = kept && !kept->record ? &kept->png : nullptr;
    job.same_format = plan.same_format;
    job.x = in.x;
    job.y = in.y;
    job.full_x = in.full_x;
    job.full_y = in.full_y;
    // An input without a full size gets the size of the picture itself.
    job.full_width = in.full_width > 0 ? in.full_width : rendered.width;
    job.full_height = in.full_height > 0 ? in.full_height : rendered.height;
    job.pixel_aspect = in.pixel_aspect;
    job.colorspace = plan.colorspace;
    // Tells the library that colour is not multiplied by alpha. It stays false for 3 channels,
    // where the question does not arise.
    job.unassociated = plan.channels == 4 && !plan.premultiply;
    job.bits_per_sample = plan.bits_per_sample;
    job.stamp = StampFromEnvironment();
    job.software = options.software;
    job.history = options.history;
    job.png_level = plan.png_level;
    job.png_filters = PngFilters(plan.png_level);
    // `samples` carries no type, so plan.plain decides how it is read. Callers must pass packed
    // bytes for a plain plan and floats otherwise; a mismatch would read the wrong memory.
    if (plan.plain) job.bytes = static_cast<const uint8_t*>(samples);
    else job.values = static_cast<const float*>(samples);
    std::string failure;
    if (!library->write(job, &failure)) {
        *error = "cannot write " + plan.shown + ": " + failure;
        return false;
    }
    return true;
}

// The written file to stdout, or renamed into place.
bool Deliver(const std::string& path, const std::string& target, std::string* error) {
    // For stdout, `target` is a scratch file that the caller's ScratchFile removes, so this branch
    // leaves it alone. The flush is part of the test because a closed pipe or full disk may show
    // up only then.
    if (path == "-") {
        FILE* f = fopen(target.c_str(), "rb");
        bool copied = f && CopyStream(f, stdout) && fflush(stdout) == 0;
        if (f) fclose(f);
        if (!copied) {
            *error = "cannot write stdout";
            return false;
        }
        return true;
    }
    // The partial file is in the same directory, so the rename stays on one file system and
    // replaces an existing file in one step. The message is built before std::remove, which could
    // change errno.
    if (std::rename(target.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        std::remove(target.c_str());
        return false;
    }
    return true;
}

}  // namespace
}  // namespace picture_io

using namespace picture_io;

// An option other than these three names leaves the choice to the file. Floating samples are
// worked in float, and more than 8 bits in sixteen: a 10-bit DPX gives kSixteen.
PixelDepth WorkDepthOf(const PictureInfo& info, const std::string& option) {
    if (option == "8") return PixelDepth::kEight;
    if (option == "16") return PixelDepth::kSixteen;
    if (option == "float") return PixelDepth::kFloat;
    if (info.depth == "half" || info.depth == "float") return PixelDepth::kFloat;
    return info.bits > 8 || info.depth == "uint16" ? PixelDepth::kSixteen : PixelDepth::kEight;
}

// False covers both an unknown name and a check that could not be made; the reason in `why` is
// dropped.
bool KnownColorSpace(const std::string& name) {
    std::string why;
    return CheckColorSpace(name, &why);
}

// "out/a.png" in process 812 gives "out/.a.png.812.partial". The name does not end in the
// picture's extension, so a writer has to learn the format from the plan and not from this path.
std::string PartialPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(getpid()) + ".partial";
}

bool ReadPictureFile(const std::string& path, const ReadOptions& options, Picture* picture, std::string* error) {
    // Declared before the decoding so that the copy of stdin stays on disk until the function
    // returns.
    ScratchFile scratch;
    std::string file = path, shown = path;
    if (path == "-") {
        shown = "stdin";
        if (!CopyStdin(options, &scratch, error) || !HoldsOnePicture(scratch.path, shown, error)) return false;
        file = scratch.path;
    }
    Decoded d;
    Image direct;
    auto attributes = std::make_shared<PictureAttributes>();
    bool png = IsPng(file);
    // The order is fixed: DescribePicture needs the decoded header, and TakePixels comes after
    // picture->info is filled. A failure stops the chain, and `picture` may then be partly filled,
    // so callers should not use it.
    if (!Decode(file, shown, options, png, &d, &direct, attributes.get(), error) ||
        !DescribePicture(d, png, options, shown, &picture->info, error) ||
        !TakePixels(&d, &direct, options, shown, picture, attributes.get(), error))
        return false;
    picture->attributes = attributes;
    return true;
}

bool HoldsOnePicture(const std::string& path, const std::string& shown, std::string* error) {
    // Only a PNG is examined: it must end where its file ends. Other formats pass without a look.
    if (!IsPng(path) || PngEndsAtItsEnd(path)) return true;
    *error = "cannot read " + shown +
             ": it holds more than one picture, and only one is read (give the pictures as files, or a video)";
    return false;
}

namespace {

// Says what the write adds or leaves out, and where it is written first.
std::string StartWrite(const std::string& path, const WritePlan& plan, const Picture& source,
                       const WriteOptions& options, WriteReport* report, ScratchFile* scratch) {
    if (plan.adds_alpha)
        report->notes.push_back(plan.format +
                                " outputs get alpha: the input had none and the effect made some (--channels rgb "
                                "or --flatten COLOUR writes RGB)");
    NoteExtraChannels(plan, source, options, report);
    if (path != "-") return PartialPath(path);
    // options.format cannot be empty here, since PlanWrite refuses stdout without one. StartWrite
    // must therefore run after a plan has succeeded.
    scratch->path = ScratchPath(options.format);
    return scratch->path;
}

// Runs the same plan as a real write but creates no file, so a bad combination of options can be
// refused before any rendering is saved.
template <typename Rendered>
bool CheckWrite(const std::string& path, const Rendered& rendered, const Picture& source, const WriteOptions& options,
                std::string* error) {
    WritePlan plan;
    if (PlanWrite(path, ShapeOf(rendered), source, options, &plan, error)) return true;
    // A missing library is the write's to report, as a failure to write.
    if (!plan.cannot_tell) return false;
    error->clear();
    return true;
}

}  // namespace

// After the plan, samples take one of three routes: rendered rows straight to the PNG writer,
// packed bytes to the library, or floats from FileValues to the library. All write to `target`,
// and Deliver puts the result in place last, so a failed write leaves an existing file at `path`
// as it was.
bool WritePictureFile(const std::string& path, const Image& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport* report, std::string* error) {
    WritePlan plan;
    RenderedShape shape = ShapeOf(rendered);
    if (!PlanWrite(path, shape, source, options, &plan, error)) return false;
    ScratchFile scratch;
    std::string target = StartWrite(path, plan, source, options, report, &scratch);
    // Both buffers are declared outside the branches because `samples` points into one of them
    // until the library has written it.
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    if (plan.png_rows) {
        if (!WritePngRows(plan, rendered, source, options, target, error)) return false;
    } else {
        if (plan.plain) PackPlain(rendered, plan.channels, &bytes);
        else if (!FileValues(source, rendered, plan, options, &values, report, error)) return false;
        const void* samples = plan.plain ? static_cast<const void*>(bytes.data()) : values.data();
        if (!WriteThroughLibrary(plan, shape, source, options, target, samples, error)) return false;
    }
    return Deliver(path, target, error);
}

bool WritePictureFile(const std::string& path, const DeepImage& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport* report, std::string* error) {
    // An 8-bit picture goes to the other overload, where it can still qualify as plain and avoid
    // the float route.
    if (rendered.depth == PixelDepth::kEight)
        return WritePictureFile(path, ToEightBits(rendered), source, options, report, error);
    WritePlan plan;
    RenderedShape shape = ShapeOf(rendered);
    if (!PlanWrite(path, shape, source, options, &plan, error)) return false;
    ScratchFile scratch;
    std::string target = StartWrite(path, plan, source, options, report, &scratch);
    // A deep shape is never plain, so the library always receives floats here, and a PNG made from
    // a deep picture also goes through the library.
    std::vector<float> values;
    return FileValues(source, rendered, plan, options, &values, report, error) &&
           WriteThroughLibrary(plan, shape, source, options, target, values.data(), error) &&
           Deliver(path, target, error);
}

bool CheckPictureWrite(const std::string& path, const Image& rendered, const Picture& source,
                       const WriteOptions& options, std::string* error) {
    return CheckWrite(path, rendered, source, options, error);
}

bool CheckPictureWrite(const std::string& path, const DeepImage& rendered, const Picture& source,
                       const WriteOptions& options, std::string* error) {
    return CheckWrite(path, rendered, source, options, error);
}

bool CheckPictureOutput(const std::string& path, const WriteOptions& options, std::string* error) {
    // An opaque 8-bit picture in the working space asks nothing of the
    // format that the options do not.
    Picture blank;
    // Alpha is the first field of PF_Pixel, so this is one opaque black pixel. The same blank
    // picture serves as render and source, which makes the size test pass.
    blank.image = MakeImage(1, 1, PF_Pixel{255, 0, 0, 0});
    blank.info.has_alpha = false;
    blank.info.depth = "uint8";
    blank.info.colorspace = kWorkingColorSpace;
    return CheckPictureWrite(path, blank.image, blank, options, error);
}

bool ReadImage(const std::string& path, Image* image, std::string* error) {
    Picture picture;
    ReadOptions options;
    // Asking for 8 bits gives pixels that fit an Image and also lowers the memory that CheckSize
    // counts for deeper files. `image` is replaced only after the read succeeds.
    options.work_depth = "8";
    if (!ReadPictureFile(path, options, &picture, error)) return false;
    *image = std::move(picture.image);
    return true;
}

bool EncodePng(const Image& image, int level, std::vector<unsigned char>* bytes, std::string* error) {
    // Cleared here and again on failure, so the caller never sees old or half-made bytes.
    bytes->clear();
    std::vector<Attribute> no_attributes;
    PngOut job;
    job.attributes = &no_attributes;
    job.width = image.width;
    job.height = image.height;
    job.channels = 4;
    job.level = level;
    job.pixels = image.pixels.data();
    if (EncodePngBytes(job, bytes, error)) return true;
    bytes->clear();
    *error = "cannot encode PNG: " + *error;
    return false;
}

bool WriteImage(const std::string& path, const Image& image, std::string* error) {
    // 8-bit RGBA, straight, sRGB, whatever the format.
    Picture blank;
    // The blank source exists to match the size of `image`, as PlanWrite demands; its pixels are
    // not the ones written.
    blank.image = MakeImage(image.width, image.height);
    blank.info.full_width = image.width;
    blank.info.full_height = image.height;
    blank.info.colorspace = kWorkingColorSpace;
    WriteOptions options;
    options.channels = "rgba";
    // With no depth asked, ChooseDepth starts from the blank's uint8: a PNG stays at uint8, while
    // openexr falls back to half and its colour space then becomes linear.
    options.depth = "";
    WriteReport report;
    std::string format, why;
    bool alpha = true;
    // ChooseChannels would refuse rgba for a format without alpha, so rgb is asked for and any
    // alpha in `image` is dropped. If FormatOf fails, nothing is reported here, because
    // WritePictureFile asks again and gives the error.
    if (FormatOf(path, &format, &alpha, &why) && !alpha) options.channels = "rgb";
    blank.info.depth = "uint8";
    return WritePictureFile(path, image, blank, options, &report, error);
}

}  // namespace hz
