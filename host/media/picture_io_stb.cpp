// Reading and writing pictures for the Windows build, where OpenImageIO is
// not to be had: PNG (and the other formats stb_image reads) in, PNG out.
// Pictures are 8-bit RGBA with straight alpha, as with OpenImageIO: an input
// without alpha is opaque, a grey one has red, green and blue equal.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_FREOPEN
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>
#include <windows.h>

#include <cstdio>

#include "host.h"
#include "picture_io.h"

namespace hz {

// Both outcomes are told by the return value: on failure `image` is left as it was and `error`
// holds one line with stb's reason.
bool ReadImage(const std::string& path, Image* image, std::string* error) {
    int width = 0, height = 0, channels = 0;
    // The last argument asks stb for four channels whatever the file holds, so the loop below can
    // step four bytes a pixel. `channels` still receives the file's own count, which is not used
    // here.
    stbi_uc* raw = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (!raw) {
        *error = "cannot read " + path + ": " + stbi_failure_reason();
        return false;
    }
    *image = MakeImage(width, height);
    for (size_t i = 0; i < image->pixels.size(); ++i) {
        const stbi_uc* p = raw + i * 4;
        // stb gives R G B A and PF_Pixel is alpha first, so byte 3 moves to the front.
        image->pixels[i] = PF_Pixel{p[3], p[0], p[1], p[2]};
    }
    stbi_image_free(raw);
    return true;
}

// For "out/a.png" in process 42 this gives "out/.a.png.42.partial". Staying in the target's folder
// lets the final move be a plain rename, and the process id keeps two processes writing the same
// path apart.
std::string PartialPath(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(GetCurrentProcessId()) + ".partial";
}

// Writes to a file beside `path` and moves it into place, so a failed write
// leaves nothing half-written under `path`.
bool WriteImage(const std::string& path, const Image& image, std::string* error) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    // A dot counts only after the last separator: in "v1.2/frame" the dot belongs to the folder,
    // so there is no extension.
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string extension = has_extension ? path.substr(dot) : "";
    // The length test comes first and guards the three indexes. Setting bit 0x20 folds capitals to
    // small letters ('P' 0x50 becomes 'p' 0x70), so ".PNG" passes too.
    if (extension.size() != 4 || (extension[1] | 0x20) != 'p' || (extension[2] | 0x20) != 'n' ||
        (extension[3] | 0x20) != 'g') {
        *error = "cannot write " + path + ": only PNG pictures are written here";
        return false;
    }
    std::string temporary = PartialPath(path);
    std::vector<uint8_t> raw(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        raw[i * 4 + 0] = image.pixels[i].red;
        raw[i * 4 + 1] = image.pixels[i].green;
        raw[i * 4 + 2] = image.pixels[i].blue;
        raw[i * 4 + 3] = image.pixels[i].alpha;
    }
    // The last argument is the stride in bytes; the rows in `raw` are packed without padding,
    // hence width * 4.
    if (!stbi_write_png(temporary.c_str(), image.width, image.height, 4, raw.data(), image.width * 4)) {
        *error = "cannot write " + path;
        std::remove(temporary.c_str());
        return false;
    }
    // Without the replace flag the move would fail whenever `path` already exists.
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *error = "cannot write " + path;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// The richer calls, as far as stb goes: 8-bit sRGB pictures, PNG out; the
// size is checked from the header before anything is decoded.
bool KnownColorSpace(const std::string& name) { return name == kWorkingColorSpace; }

// Pictures are not read from stdin here.
bool HoldsOnePicture(const std::string&, const std::string&, std::string*) { return true; }

// The refusals run from cheapest to dearest: options, then header, then the full decode. `picture`
// is not touched until all the earlier checks have passed.
bool ReadPictureFile(const std::string& path, const ReadOptions& options, Picture* picture, std::string* error) {
    if (path == "-") {
        *error = "reading a picture from stdin is not offered on Windows";
        return false;
    }
    if (!options.colorspace.empty() && options.colorspace != kWorkingColorSpace) {
        *error = "only sRGB pictures are read on Windows";
        return false;
    }
    if (!options.work_depth.empty() && options.work_depth != "8") {
        *error = "the effects work at 8 bits on Windows";
        return false;
    }
    int width = 0, height = 0, channels = 0;
    if (!stbi_info(path.c_str(), &width, &height, &channels)) {
        *error = "cannot read " + path + ": " + stbi_failure_reason();
        return false;
    }
    // Eight bytes a pixel are counted because ReadImage holds stb's four-byte copy and the Image's
    // own at once. The casts widen before multiplying, as an int product could overflow. With the
    // default limits 32767 x 32767 needs 8589410312 bytes, just under the 8589934592 allowed.
    if (width > options.max_width || height > options.max_height ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 8 > options.max_bytes) {
        *error = path + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels; " +
                 (options.size_context.empty() ? "" : options.size_context + " ") + "a picture may be at most " +
                 std::to_string(options.max_width) + " pixels across and down";
        return false;
    }
    if (!ReadImage(path, &picture->image, error)) return false;
    // Starting from a fresh PictureInfo drops what an earlier read left and puts both windows at
    // 0, 0.
    picture->info = PictureInfo();
    picture->info.format = "png";
    picture->info.depth = "uint8";
    picture->info.channels = channels;
    // stb counts 2 for grey with alpha and 4 for RGBA; 1 and 3 have none. The decoded image has
    // four channels either way.
    picture->info.has_alpha = channels == 2 || channels == 4;
    picture->info.colorspace = kWorkingColorSpace;
    picture->info.full_width = picture->image.width;
    picture->info.full_height = picture->image.height;
    picture->source.clear();
    picture->attributes.reset();
    return true;
}

// Both CheckPictureWrite overloads and WritePictureFile come through here, so a check and the
// write after it refuse the same options with the same line.
bool CheckPictureOutput(const std::string& path, const WriteOptions& options, std::string* error) {
    if (path == "-") {
        *error = "writing a picture to stdout is not offered on Windows";
        return false;
    }
    // "rgb" is refused because WriteImage always stores four channels.
    if ((!options.depth.empty() && options.depth != "uint8") ||
        (!options.colorspace.empty() && options.colorspace != kWorkingColorSpace) || options.channels == "rgb") {
        *error = "cannot write " + path + ": on Windows pictures are written as 8-bit RGBA sRGB PNG";
        return false;
    }
    return true;
}

// The pictures go unnamed because no refusal made here depends on them.
bool CheckPictureWrite(const std::string& path, const Image&, const Picture&, const WriteOptions& options,
                       std::string* error) {
    return CheckPictureOutput(path, options, error);
}

bool WritePictureFile(const std::string& path, const Image& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport*, std::string* error) {
    if (!CheckPictureOutput(path, options, error)) return false;
    (void)source;
    // This is a global of stb's, not an argument, so it must be set before WriteImage and stays in
    // force for later writes in the process.
    stbi_write_png_compression_level = options.png_compression;
    if (!options.flatten) return WriteImage(path, rendered, error);
    Image flat = rendered;
    for (PF_Pixel& p : flat.pixels) {
        auto over = [&](uint8_t c, uint8_t b) {
            // Adding 127 rounds to nearest instead of down: 200 at alpha 127 over 0 is 25400 / 255
            // = 99.6, stored as 100. The largest sum, 65152, still divides to 255, so the cast
            // loses nothing.
            return static_cast<uint8_t>((c * p.alpha + b * (255 - p.alpha) + 127) / 255);
        };
        // `over` reads p.alpha through the reference; the new pixel is built in full before it is
        // assigned, so all three colours use the old alpha.
        p = PF_Pixel{255, over(p.red, options.flatten_colour.red), over(p.green, options.flatten_colour.green),
                     over(p.blue, options.flatten_colour.blue)};
    }
    return WriteImage(path, flat, error);
}

// Nothing deeper than 8 bits is read here; a deep picture is written as its levels.
bool CheckPictureWrite(const std::string& path, const DeepImage&, const Picture&, const WriteOptions& options,
                       std::string* error) {
    return CheckPictureOutput(path, options, error);
}

// Reduces to 8 bits first and hands on to the Image overload, so the option checks, flattening and
// compression level apply in one place.
bool WritePictureFile(const std::string& path, const DeepImage& rendered, const Picture& source,
                      const WriteOptions& options, WriteReport* report, std::string* error) {
    return WritePictureFile(path, ToEightBits(rendered), source, options, report, error);
}

}  // namespace hz
