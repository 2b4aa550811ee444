// Every kind of 8-bit-or-less PNG reads as the effects' straight ARGB: grey at
// 1, 2, 4 and 8 bits, grey with alpha, RGB, RGBA, a palette with and without
// transparency, grey and RGB with a transparent colour, interlaced or not.
// The files are made here byte by byte (stored deflate blocks), so the test
// depends on no encoder.
#include <cstdio>
#include <cstring>
#include <vector>

#include "picture_io.h"
#include "support.h"

namespace {

// Builds small PNG files by hand and checks that hz::ReadPictureFile turns them into the right
// pixels. Samples derives a pixel's stored values from its coordinates; MakePng packs them into
// rows, a zlib stream and chunks, while Expected works out the ARGB pixel from the same values. A
// change to the pattern in Samples therefore reaches both sides, but the transparent values must
// still occur in it. The checksum here returns its raw register, so the caller makes the final
// inversion.
uint32_t Crc(const uint8_t* data, size_t size, uint32_t crc = 0xffffffffu) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // mixed in only for a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return crc;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(std::vector<uint8_t>* file, const char* type, const std::vector<uint8_t>& data) {
    Put32(file, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file->insert(file->end(), body.begin(), body.end());
    Put32(file, Crc(body.data(), body.size()) ^ 0xffffffffu);
}

// A zlib stream of stored blocks.
std::vector<uint8_t> Stored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    // The body runs once even for empty input, because a deflate stream needs a final block.
    do {
        size_t n = std::min<size_t>(raw.size() - at, 65535);
        // Bit 0 marks the last block; the zero bits above it mean a stored block and pad to the
        // byte boundary. A block's length has 16 bits, hence the limit of 65535.
        z.push_back(at + n == raw.size() ? 1 : 0);
        // Length and complement go low byte first, unlike the big-endian fields of Put32: 5 bytes
        // give 05 00 FA FF.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 of the raw bytes, not of the blocks: a starts at 1, so a single zero byte gives a =
    // 1 and b = 1.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Put32(&z, (b << 16) | a);
    return z;
}

// Depths below 8 fit only types 0 and 3, as the other types take samples modulo 256; a palette
// needs at least 2 bits for its four indices.
struct Kind {
    const char* name;
    int colour_type;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int bits;
    bool transparent_entry;  // tRNS: a transparent grey or RGB value, or palette alphas
    bool interlaced;
};

// The samples of pixel (x, y) as stored: grey or index, or R G B (A).
std::vector<int> Samples(const Kind& k, int x, int y) {
    int top = (1 << k.bits) - 1;
    int v = (x * 7 + y * 5) % (top + 1);
    switch (k.colour_type) {
    case 0: return {v};
    case 3: return {(x + 2 * y) % 4};
    case 4: return {v, (x * 40 + y * 17) % 256};
    case 2: return {v, (x * 31) % 256, (y * 53) % 256};
    default: return {v, (x * 31) % 256, (y * 53) % 256, (x * 40 + y * 17) % 256};
    }
}

// The grey a tRNS chunk makes transparent; (7, 31, 0) for RGB.
int TransparentGrey(const Kind& k) { return k.bits == 8 ? 12 : 3; }

const uint8_t kPalette[4][3] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 0}, {255, 255, 255}};
const uint8_t kPaletteAlpha[4] = {0, 128, 255, 255};

PF_Pixel Expected(const Kind& k, int x, int y) {
    std::vector<int> s = Samples(k, x, y);
    // The division is exact at each depth: the factor is 255, 85, 17 or 1 for 1, 2, 4 or 8 bits,
    // so the top grey becomes exactly 255.
    int scale = 255 / ((1 << k.bits) - 1);
    switch (k.colour_type) {
    case 0: {
        uint8_t g = static_cast<uint8_t>(s[0] * scale);
        // Compares the stored sample, since tRNS holds the value at the file's depth: 3 at 2 bits,
        // not the scaled 255. The grey is kept under alpha 0, because the result is straight ARGB.
        bool clear = k.transparent_entry && s[0] == TransparentGrey(k);
        return PF_Pixel{static_cast<uint8_t>(clear ? 0 : 255), g, g, g};
    }
    case 3: {
        const uint8_t* c = kPalette[s[0]];
        return PF_Pixel{k.transparent_entry ? kPaletteAlpha[s[0]] : uint8_t{255}, c[0], c[1], c[2]};
    }
    case 4:
        return PF_Pixel{static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[0]),
                        static_cast<uint8_t>(s[0])};
    case 2: {
        // In the 13 by 9 picture only pixel (1, 0) matches: 1 * 7 + 0 * 5 = 7, 1 * 31 = 31 and 0 *
        // 53 = 0.
        bool clear = k.transparent_entry && s[0] == 7 && s[1] == 31 && s[2] == 0;
        return PF_Pixel{static_cast<uint8_t>(clear ? 0 : 255), static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]),
                        static_cast<uint8_t>(s[2])};
    }
    default:
        return PF_Pixel{static_cast<uint8_t>(s[3]), static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]),
                        static_cast<uint8_t>(s[2])};
    }
}

// The rows of one pass (or of the whole picture) packed at the kind's depth.
void PackRows(const Kind& k, int x0, int dx, int y0, int dy, int width, int height, std::vector<uint8_t>* raw) {
    for (int y = y0; y < height; y += dy) {
        // A pass without columns has no rows at all, so not even a filter byte may be written.
        if (x0 >= width) return;
        raw->push_back(0);  // no filter
        int bit = 0;
        uint8_t byte = 0;
        for (int x = x0; x < width; x += dx) {
            for (int sample : Samples(k, x, y)) {
                if (k.bits == 8) {
                    raw->push_back(static_cast<uint8_t>(sample));
                    continue;
                }
                // Samples fill a byte from its high end: at 2 bits 1, 0, 3, 2 are shifted by 6, 4,
                // 2, 0 and give 0x4E.
                byte = static_cast<uint8_t>(byte | (sample << (8 - k.bits - bit)));
                bit += k.bits;
                if (bit == 8) {
                    raw->push_back(byte);
                    byte = 0;
                    bit = 0;
                }
            }
        }
        // Each row starts on a byte boundary, so 13 pixels at 1 bit take two bytes, the last three
        // bits zero.
        if (bit) raw->push_back(byte);
    }
}

std::vector<uint8_t> MakePng(const Kind& k, int width, int height) {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    Put32(&header, static_cast<uint32_t>(width));
    Put32(&header, static_cast<uint32_t>(height));
    header.insert(header.end(), {static_cast<uint8_t>(k.bits), static_cast<uint8_t>(k.colour_type), 0, 0,
                                 static_cast<uint8_t>(k.interlaced ? 1 : 0)});
    Chunk(&file, "IHDR", header);
    if (k.colour_type == 3) {
        std::vector<uint8_t> palette;
        for (const auto& c : kPalette) palette.insert(palette.end(), c, c + 3);
        Chunk(&file, "PLTE", palette);
        if (k.transparent_entry) Chunk(&file, "tRNS", std::vector<uint8_t>(kPaletteAlpha, kPaletteAlpha + 4));
    } else if (k.transparent_entry && k.colour_type == 0) {
        // A tRNS grey takes two bytes, high byte first, even when the samples have only 2 bits.
        Chunk(&file, "tRNS", {0, static_cast<uint8_t>(TransparentGrey(k))});
    } else if (k.transparent_entry && k.colour_type == 2) {
        Chunk(&file, "tRNS", {0, 7, 0, 31, 0, 0});
    }
    std::vector<uint8_t> raw;
    if (k.interlaced) {
        // Adam7, as first column, column step, first row, row step. The first pass of a 13 by 9
        // picture takes columns 0 and 8 of rows 0 and 8.
        const int passes[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                  {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
        for (const auto& p : passes) PackRows(k, p[0], p[1], p[2], p[3], width, height, &raw);
    } else {
        PackRows(k, 0, 1, 0, 1, width, height, &raw);
    }
    Chunk(&file, "IDAT", Stored(raw));
    Chunk(&file, "IEND", {});
    return file;
}

TEST(PngKinds, EveryKindReadsAsStraightArgb) {
    const Kind kinds[] = {
        {"grey1", 0, 1, false, false},          {"grey2", 0, 2, false, false},
        {"grey4", 0, 4, false, false},          {"grey8", 0, 8, false, false},
        {"grey8 tRNS", 0, 8, true, false},      {"grey2 tRNS", 0, 2, true, false},
        {"grey alpha", 4, 8, false, false},     {"rgb", 2, 8, false, false},
        {"rgb tRNS", 2, 8, true, false},        {"rgba", 6, 8, false, false},
        {"palette2", 3, 2, false, false},       {"palette8 tRNS", 3, 8, true, false},
        {"rgba interlaced", 6, 8, false, true}, {"grey4 interlaced", 0, 4, false, true},
    };
    // 13 columns leave a part-filled last byte at 1, 2 and 4 bits, and 9 rows give each interlace
    // pass at least one row.
    const int width = 13, height = 9;
    for (const Kind& k : kinds) {
        std::string path =
            ts::TempPath(std::string("kind-") + std::to_string(k.colour_type) + "-" + std::to_string(k.bits) +
                         (k.transparent_entry ? "t" : "") + (k.interlaced ? "i" : "") + ".png");
        std::vector<uint8_t> bytes = MakePng(k, width, height);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        hz::Picture picture;
        std::string error;
        ASSERT_TRUE(hz::ReadPictureFile(path, hz::ReadOptions(), &picture, &error)) << k.name << ": " << error;
        ASSERT_EQ(picture.image.width, width) << k.name;
        ASSERT_EQ(picture.image.height, height) << k.name;
        EXPECT_TRUE(picture.source.empty()) << k.name;
        int differing = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (!(picture.image.at(x, y) == Expected(k, x, y))) {
                    // Only the first wrong pixel is printed in full; the check after the loops
                    // gives the count.
                    if (differing++ == 0)
                        ADD_FAILURE() << k.name << " at " << x << "," << y << ": " << picture.image.at(x, y)
                                      << " instead of " << Expected(k, x, y);
                }
        EXPECT_EQ(differing, 0) << k.name;
        std::remove(path.c_str());
    }
}

}  // namespace
