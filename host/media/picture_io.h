// Picture files with what a compositing pipeline keeps: depth, channels,
// alpha convention, colour space, the data and display windows and the
// file's metadata. The effects see the picture with straight alpha in the
// working colour space (sRGB) at the depth they work at: 8-bit ARGB for
// 8-bit files, 16 bits (0 to 32768) for deeper integer files, float for
// half and float files; the write turns the rendered picture back into the
// file's own kind, or into the kind asked for.
//
//     hz::Picture plate;
//     if (!hz::ReadPictureFile("plate.exr", hz::ReadOptions(), &plate, &error)) ...
//     hz::RenderFrame(module, plate.image, request, &rendered);
//     hz::WritePictureFile("out.exr", rendered, plate, hz::WriteOptions(), &report, &error);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace hz {

// The colour space the effects work in.
constexpr const char* kWorkingColorSpace = "sRGB";

struct PictureInfo {
    std::string format;  // the image library's name: "png", "openexr", "tiff", "dpx", "jpeg", ...
    std::string depth;   // "uint8", "uint16", "half" or "float"
    int bits = 8;        // bits per sample as stored (10 for a 10-bit DPX)
    int channels = 4;    // as stored
    bool has_alpha = true;
    bool premultiplied = false;  // the file's colour is associated with its alpha
    std::string colorspace;      // what the values were read as: "sRGB", "linear", ...
    // The data window (the picture's own pixels) and the display window.
    int x = 0, y = 0;
    int full_x = 0, full_y = 0, full_width = 0, full_height = 0;
    float pixel_aspect = 1;
    int64_t pixels_above_one = 0;  // pixels whose colour exceeds 1 in the working space
};

struct PictureAttributes;  // every attribute of the file, kept for the write

struct Picture {
    // The data window as the effects see it, straight, in the working colour
    // space: 8-bit ARGB in `image`, or, when the work is deeper, 16-bit or
    // float pixels in `deep` (then `image` is empty). Float keeps what lies
    // beyond 0 and 1.
    Image image;
    DeepImage deep;
    PictureInfo info;
    // The values as read when they are deeper than 8 bits or needed a
    // conversion: four floats a pixel, R G B A, in the file's colour space and
    // alpha convention. Pixels an effect leaves unchanged are written from
    // these, so an identity render loses nothing. Empty for plain 8-bit files.
    std::vector<float> source;
    // The file's channels beyond colour and alpha (Z, other passes), by name,
    // and their values as read, extra_names.size() floats a pixel. They are
    // written back unchanged where the output's format holds them.
    std::vector<std::string> extra_names;
    std::vector<float> extra;
    std::shared_ptr<const PictureAttributes> attributes;
};

// The width and height of the picture the effects see, at whichever depth.
inline int PictureWidth(const Picture& picture) {
    return picture.deep.bytes.empty() ? picture.image.width : picture.deep.width;
}
inline int PictureHeight(const Picture& picture) {
    return picture.deep.bytes.empty() ? picture.image.height : picture.deep.height;
}

struct ReadOptions {
    std::string format;      // needed when reading "-" (stdin); else by the file
    std::string colorspace;  // overrides the file's own colour space
    // Refused from the header, before any pixel is read.
    int max_width = 32767, max_height = 32767;
    uint64_t max_bytes = uint64_t(8) << 30;  // the memory the decoded picture would take
    std::string size_context;                // says why the limits are what they are, e.g. "at high quality"
    // The depth the effects work at: "8", "16" or "float"; "" the file's own
    // (WorkDepthOf).
    std::string work_depth;
};

// The depth a picture of `info` is worked at: `option` when given, else 8
// bits for 8-bit files, 16 bits for deeper integer ones (10, 12 and 16-bit),
// float for half and float files.
PixelDepth WorkDepthOf(const PictureInfo& info, const std::string& option);

struct WriteOptions {
    std::string format;    // needed when writing "-" (stdout); else by the path's extension
    std::string depth;     // "", "uint8", "uint16", "half", "float"; "" keeps the input's where the format holds it
    std::string channels;  // "", "rgb", "rgba"
    bool flatten = false;  // composite over flatten_colour and write no alpha
    PF_Pixel flatten_colour = PF_Pixel{255, 0, 0, 0};
    std::string colorspace;  // "" keeps the input's
    // The program that writes, for the Software attribute, and the command
    // that made the picture, a line appended to ImageHistory; empty keeps the
    // input's.
    std::string software;
    std::string history;
    // A PNG's zlib level, 0 (stored) to 9 (smallest). At 6 a PNG is no larger
    // than other tools' at their defaults, on smooth and on noisy pictures.
    int png_compression = 6;
};

struct WriteReport {
    std::vector<std::string> warnings;  // one line each, for stderr
    std::vector<std::string> notes;     // the same, said once however many frames repeat them
};

// Reads `path` ("-" for stdin). Errors are one line naming the file.
bool ReadPictureFile(const std::string& path, const ReadOptions& options, Picture* picture, std::string* error);

// Writes `rendered` (the same size as `source.image`) to `path` ("-" for
// stdout), as `source` was stored unless `options` say otherwise. A file is
// written beside `path` and renamed into place.
bool WritePictureFile(const std::string& path, const Image& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport* report, std::string* error);
// The same from a render deeper than 8 bits: the file's samples come from
// the deep values, with no 8-bit step.
bool WritePictureFile(const std::string& path, const DeepImage& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport* report, std::string* error);

// The refusals WritePictureFile would make for these pictures and options,
// without writing: an unknown format, channels, depth or colour space the
// format cannot hold, alpha where it holds none.
bool CheckPictureWrite(const std::string& path, const Image& rendered, const Picture& source,
                       const WriteOptions& options, std::string* error);
bool CheckPictureWrite(const std::string& path, const DeepImage& rendered, const Picture& source,
                       const WriteOptions& options, std::string* error);
// The same before anything is rendered: the refusals that depend on the
// options and the format alone.
bool CheckPictureOutput(const std::string& path, const WriteOptions& options, std::string* error);

// False, with one line naming `shown`, when the file holds more than one
// picture: a stream of PNGs (ffmpeg's image2pipe) on stdin, of which only
// the first would be read. Other formats are not looked into.
bool HoldsOnePicture(const std::string& path, const std::string& shown, std::string* error);

// True when `name` is a colour space the image library can convert.
bool KnownColorSpace(const std::string& name);

// The plain calls: 8-bit RGBA with straight alpha. An input without alpha
// is opaque; grey and deeper inputs are converted.
bool ReadImage(const std::string& path, Image* image, std::string* error);
// Writes to a file beside `path` and renames it, so a failed write leaves
// nothing half-written under `path`. The file written first is
// PartialPath(path): ".<name>.<pid>.partial" in the same folder, which no
// picture glob matches.
std::string PartialPath(const std::string& path);
bool WriteImage(const std::string& path, const Image& image, std::string* error);
// `image` as 8-bit RGBA PNG bytes with straight alpha, in memory, through
// the encoder WriteImage uses; `level` is zlib's (0 stored .. 9 smallest).
bool EncodePng(const Image& image, int level, std::vector<unsigned char>* bytes, std::string* error);

}  // namespace hz
