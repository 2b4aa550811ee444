// What the picture files' parts share: the kept attributes of a read, the
// picture-format library, colour and attribute helpers, the PNG reader and
// writer, and the plan of a write that the writers carry out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_library.h"
#include "picture_io.h"

namespace hz {

struct PictureAttributes {
    // A PNG's header in the order read, and its pHYs as stored, written back
    // as it was rather than through a round trip of floating-point units.
    std::vector<image_library::Attribute> png;
    bool has_phys = false;
    uint32_t phys_x = 0, phys_y = 0;
    int phys_unit = 0;
    // The picture-format library's record of any other file.
    std::shared_ptr<const void> record;
    std::vector<uint8_t> above_one;  // per pixel: colour above 1 in the working space
};

namespace picture_io {

using image_library::Attribute;
using image_library::Decoded;

// The picture-format library, opened once; null with the reason when it
// cannot be (one line).
const image_library::Calls* Library(std::string* why);

// The first line of a library's message, so every error stays one line.
std::string FirstLine(const std::string& text);

// Refuses a picture from its header: no picture, too large, too much memory.
bool CheckSize(const std::string& path, int width, int height, int channels, size_t sample_bytes,
               const ReadOptions& options, std::string* error);

// Colour spaces: one spelling of the names the image library knows, their
// comparison, conversions of RGBA floats in place, and whether a name is
// known (with the reason when the library that knows is missing).
std::string CanonicalColorSpace(const std::string& name);
bool SameColorSpace(const std::string& a, const std::string& b);
bool ConvertColors(std::vector<float>* rgba, size_t count, const std::string& from, const std::string& to,
                   std::string* error);
bool CheckColorSpace(const std::string& name, std::string* why);

// Attributes as the image library's records hold them: a name already there
// in any case is replaced in its place, else the attribute goes last.
void SetAttribute(std::vector<Attribute>* list, const Attribute& a);
void SetAttribute(std::vector<Attribute>* list, const std::string& name, float number);
void SetAttribute(std::vector<Attribute>* list, const std::string& name, const std::string& text);
const Attribute* FindAttribute(const std::vector<Attribute>& list, const std::string& name);

// A read's header and samples turned into the picture the effects see.
bool DescribePicture(const Decoded& decoded, bool png, const ReadOptions& options, const std::string& shown,
                     PictureInfo* info, std::string* error);
bool TakePixels(Decoded* decoded, Image* direct, const ReadOptions& options, const std::string& shown, Picture* picture,
                PictureAttributes* attributes, std::string* error);

// PNG through libpng. With `direct`, an 8-bit (or less) picture in the
// working colour space is decoded straight into it, as the effects' ARGB.
bool IsPng(const std::string& path);
// False when bytes follow the PNG's IEND chunk (another picture, as a rule).
bool PngEndsAtItsEnd(const std::string& path);
bool ReadPng(const std::string& path, const std::string& shown, const ReadOptions& options, Decoded* out,
             PictureAttributes* kept, Image* direct, std::string* error);

// The filters a PNG row may use for a zlib level (libpng's PNG_FILTER_ flags).
int PngFilters(int level);

// An 8-bit PNG with what the image library's own PNG writer puts in its
// header for the same attributes: sRGB with its gamma and chromaticities,
// the data window's offset, the aspect, the time and one text chunk per text.
struct PngOut {
    const std::vector<Attribute>* attributes = nullptr;
    const PictureAttributes* kept = nullptr;  // the source PNG's pHYs
    int width = 0, height = 0, channels = 0;
    int x = 0, y = 0;
    int level = 6;
    const PF_Pixel* pixels = nullptr;  // the rendered rows themselves, alpha first
};
bool WritePng(const std::string& target, const PngOut& job, std::string* error);
bool EncodePngBytes(const PngOut& job, std::vector<unsigned char>* bytes, std::string* error);

// Everything a write has decided before a sample is made: what goes into
// the file, and how it is carried out.
struct WritePlan {
    std::string shown;        // the path, or "stdout"
    std::string create_name;  // the name the format is picked by
    std::string format;       // the image library's name of it
    int channels = 4;         // 3 or 4
    std::string depth;        // "uint8", "uint16", "half" or "float"
    std::string colorspace;   // canonical
    bool premultiply = false;
    bool flatten = false;
    bool same_format = false;  // the source was read from the same format
    // 8-bit straight colour in the working space, as rendered; a plain PNG
    // goes to libpng straight from the rendered rows.
    bool plain = false;
    bool png_rows = false;
    int bits_per_sample = 0;  // 0: as the depth says
    int png_level = 6;
    bool adds_alpha = false;     // the input had none, the render made some, and nothing asked for RGB
    bool cannot_tell = false;    // refused because the picture-format library that knows is missing
    bool carries_extra = false;  // the source's extra channels follow colour and alpha
};

// The rendered picture as the file's samples: packed 8-bit codes of a plain
// plan, else floats in the plan's colour space, alpha and channels, with the
// source's own values where the effect left a pixel as it was.
void PackPlain(const Image& rendered, int channels, std::vector<uint8_t>* bytes);
bool FileValues(const Picture& source, const Image& rendered, const WritePlan& plan, const WriteOptions& options,
                std::vector<float>* values, WriteReport* report, std::string* error);
bool FileValues(const Picture& source, const DeepImage& rendered, const WritePlan& plan, const WriteOptions& options,
                std::vector<float>* values, WriteReport* report, std::string* error);

// Said once a shot: the source's extra channels were carried through as
// read, or the output's format leaves them out.
void NoteExtraChannels(const WritePlan& plan, const Picture& source, const WriteOptions& options, WriteReport* report);

bool SamePixel(const PF_Pixel& a, const PF_Pixel& b);

}  // namespace picture_io
}  // namespace hz
