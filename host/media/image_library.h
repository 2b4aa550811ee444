// The calls between the host and its picture-format library
// (libhazmora_oiio.so, OpenImageIO behind it). PNG is read and written by the
// host itself; every other format, and every colour conversion, goes through
// this library, which the host opens on first use so that a run that never
// needs it never pays for loading OpenImageIO and what it links.
//
// Both sides are built together by the same compiler, so C++ types cross.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hz::image_library {

// One attribute as a PNG's header gives it, in the order it was set.
struct Attribute {
    std::string name;
    bool is_number = false;
    float number = 0;
    std::string text;
};

// What a read hands back: the header and the samples, 8-bit or float.
struct Decoded {
    int width = 0, height = 0, channels = 0;
    int alpha_channel = -1;
    std::string depth;  // "uint8", "uint16", "half" or "float"
    bool floating = false;
    int bits = 8;            // bits per sample as stored
    std::string colorspace;  // the file's own, "" when it says none
    int x = 0, y = 0, full_x = 0, full_y = 0, full_width = 0, full_height = 0;
    float pixel_aspect = 1;
    bool straight = false;                   // the file says its colour is not associated with alpha
    std::string format;                      // the library's name of the format
    std::vector<std::string> channel_names;  // empty: R, G, B, A as the count says
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
    // The library's own record of every attribute (opaque to the host).
    std::shared_ptr<const void> record;
};

// Refuses a picture from its header, before any pixel is read.
using SizeCheck = std::function<bool(int width, int height, int channels, size_t sample_bytes)>;

// A write with everything the host has decided.
struct WriteJob {
    std::string create_name;  // the path, or "x.<format>", for the library to pick the format by
    std::string target;       // the file to write
    int width = 0, height = 0, channels = 0;
    std::vector<std::string> channel_names;  // empty: R, G, B (A) as the count says
    std::string depth;
    // The source's attributes: the library's record of a file it read, or a PNG's.
    const void* record = nullptr;
    const std::vector<Attribute>* attributes = nullptr;
    bool same_format = false;
    int x = 0, y = 0, full_x = 0, full_y = 0, full_width = 0, full_height = 0;
    float pixel_aspect = 1;
    std::string colorspace;
    bool unassociated = false;
    int bits_per_sample = 0;         // 0: as the depth says
    std::string stamp;               // DateTime when the source has none
    std::string software;            // Software, when not empty
    std::string history;             // a line for ImageHistory, when not empty
    int png_level = 6;               // zlib level of a PNG
    int png_filters = 0;             // libpng's PNG_FILTER_ flags a row may use
    const uint8_t* bytes = nullptr;  // 8-bit samples, or
    const float* values = nullptr;   // float samples
};

struct Calls {
    bool (*read)(const std::string& path, const std::string& shown, const SizeCheck& check, Decoded* out,
                 std::string* error);
    // The format a name picks and whether it holds alpha; false when none.
    bool (*format_of)(const std::string& create_name, std::string* format, bool* alpha);
    bool (*write)(const WriteJob& job, std::string* error);
    // Converts RGBA floats in place; false when no conversion is known.
    bool (*convert)(float* rgba, size_t count, const std::string& from, const std::string& to);
    bool (*known_colorspace)(const std::string& name);
};

}  // namespace hz::image_library

// The library's one entry point.
extern "C" const hz::image_library::Calls* hazmora_image_library();

namespace hz::image_library {

// Where the host finds the library: a folder relative to the running program,
// the same in the build tree (build/bin, build/lib/hazmora) and under an
// installed prefix (bin, lib/hazmora).
constexpr const char* kFolderFromProgram = "/../lib/hazmora/";
constexpr const char* kFileName = "libhazmora_oiio.so";

// The entry point `symbol` of the host's library `file_name`, in the folder
// above; null when it cannot be opened, with `*failure` one line:
// "<needed_for> need <path>, which cannot be loaded (<reason>)". The image
// and the video library are both opened through it, each once.
void* OpenLibraryEntry(const char* file_name, const char* symbol, const std::string& needed_for, std::string* failure);

// ImageHistory with one more line: each program that touched the picture
// adds the command it ran.
inline std::string AppendHistory(const std::string& history, const std::string& line) {
    return history.empty() ? line : history + "\n" + line;
}

// Attributes that describe one file's encoding rather than the picture.
inline bool EncodingAttribute(const std::string& name, bool same_format) {
    static const char* always[] = {"oiio:BitsPerSample", "oiio:UnassociatedAlpha",
                                   "oiio:ColorSpace",    "oiio:subimages",
                                   "oiio:Gamma",         "oiio:Format",
                                   "ICCProfile"};
    for (const char* a : always)
        if (name == a) return true;
    if (same_format) return false;
    std::string l = name;
    for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (l == "compression" || l == "planarconfig" || l == "oiio:movie") return true;
    for (const char* prefix : {"tiff:", "png:", "jpeg:", "openexr:", "dpx:", "exif:compression"})
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace hz::image_library
