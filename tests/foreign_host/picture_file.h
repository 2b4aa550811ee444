// The foreign host's picture files, for the programs that talk to it:
// "HZRW", width and height as little-endian uint32, then the pixels row
// after row, 4 bytes each in memory order alpha, red, green, blue. Deep
// pictures begin "HZ16" (four little-endian uint16 a pixel) or "HZFL" (four
// little-endian floats) and are otherwise alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"

namespace foreign {

// Succeeds only if the header, the pixels and the close all succeed. The path is truncated on
// opening, so a failed write can leave a short file behind. No size is refused here, but
// ReadPicture takes back only sides from 1 to 4096.
inline bool WritePicture(const std::string& path, const hz::Image& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t header[12] = {'H', 'Z', 'R', 'W'};
    // Lowest byte first whatever the machine's own order: a width of 40 becomes 28 00 00 00 in
    // hex, 4096 becomes 00 10 00 00.
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(image.width) >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(image.height) >> (8 * i));
    }
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    for (const PF_Pixel& p : image.pixels) {
        uint8_t bytes[4] = {p.alpha, p.red, p.green, p.blue};
        // After the first short write, ok stops any further writes.
        ok = ok && std::fwrite(bytes, 1, 4, f) == 4;
    }
    // The close comes first in the condition so that it runs even after a failed write; buffered
    // bytes may reach the disk only here, so its result counts too.
    return std::fclose(f) == 0 && ok;
}

// On false, *image may already be replaced and partly filled, so callers must check the result
// before using it.
inline bool ReadPicture(const std::string& path, hz::Image* image) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t header[12];
    // A short read ends the condition before the unset header bytes are compared; the loop's test
    // of ok keeps them out of the sizes as well.
    bool ok = std::fread(header, 1, sizeof header, f) == sizeof header && std::string(header, header + 4) == "HZRW";
    uint32_t width = 0, height = 0;
    for (int i = 0; i < 4 && ok; ++i) {
        width |= static_cast<uint32_t>(header[4 + i]) << (8 * i);
        height |= static_cast<uint32_t>(header[8 + i]) << (8 * i);
    }
    // Checked before the allocation, so a damaged header cannot ask for a huge picture, and both
    // sides fit an int.
    ok = ok && width >= 1 && height >= 1 && width <= 4096 && height <= 4096;
    if (ok) {
        *image = hz::MakeImage(static_cast<int>(width), static_cast<int>(height));
        for (PF_Pixel& p : image->pixels) {
            uint8_t bytes[4];
            if (std::fread(bytes, 1, 4, f) != 4) {
                ok = false;
                break;
            }
            p.alpha = bytes[0];
            p.red = bytes[1];
            p.green = bytes[2];
            p.blue = bytes[3];
        }
        // The file must end right after the last pixel; one byte more and it is refused.
        ok = ok && std::fgetc(f) == EOF;
    }
    std::fclose(f);
    return ok;
}

// Each result is exactly four characters, which the memcpy and memcmp of the deep functions count
// on. Eight bits falls to the default and so shares the mark of the plain pictures.
inline const char* MagicOf(PixelDepth depth) {
    switch (depth) {
    case PixelDepth::kSixteen: return "HZ16";
    case PixelDepth::kFloat: return "HZFL";
    default: return "HZRW";
    }
}

// The machine's own byte order is the files' (the hosts run on x86).
inline bool WriteDeepPicture(const std::string& path, const hz::DeepImage& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t header[12];
    std::memcpy(header, MagicOf(image.depth), 4);
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(image.width) >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(image.height) >> (8 * i));
    }
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
              std::fwrite(image.bytes.data(), 1, image.bytes.size(), f) == image.bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The caller names the depth it expects. A file of another depth fails on its first four bytes and
// is not converted.
inline bool ReadDeepPicture(const std::string& path, PixelDepth depth, hz::DeepImage* image) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t header[12];
    bool ok = std::fread(header, 1, sizeof header, f) == sizeof header && std::memcmp(header, MagicOf(depth), 4) == 0;
    uint32_t width = 0, height = 0;
    for (int i = 0; i < 4 && ok; ++i) {
        width |= static_cast<uint32_t>(header[4 + i]) << (8 * i);
        height |= static_cast<uint32_t>(header[8 + i]) << (8 * i);
    }
    ok = ok && width >= 1 && height >= 1 && width <= 4096 && height <= 4096;
    if (ok) {
        image->width = static_cast<int>(width);
        image->height = static_cast<int>(height);
        image->depth = depth;
        // The buffer gets the exact length the header promises: 40 by 30 at sixteen bits, 8 bytes
        // a pixel, is 9600 bytes. The read below must fill it and then meet the end of the file.
        image->bytes.assign(static_cast<size_t>(width) * height * hz::PixelBytes(depth), 0);
        ok = std::fread(image->bytes.data(), 1, image->bytes.size(), f) == image->bytes.size() && std::fgetc(f) == EOF;
    }
    std::fclose(f);
    return ok;
}

}  // namespace foreign
