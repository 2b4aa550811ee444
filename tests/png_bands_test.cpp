// A large PNG is filtered and deflated in bands on several threads. The file
// must still be one valid PNG: every chunk's CRC right, one zlib stream whose
// Adler-32 checks, the very rows (filter bytes included) that libpng itself
// makes at the same level, the same pixels read back, the same bytes on one
// core as on many, and a smaller file at a higher level.
#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Rows of four kinds, a quarter of the picture each (or one each when it has
// fewer than four): a pattern down the columns (Up makes it zeros), noise,
// clear black (None and Up tie) and a ramp along both axes (Up makes it small).
hz::Image Mixed(int width, int height) {
    hz::Image image = hz::MakeImage(width, height);
    int quarter = std::max(1, height / 4);
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        int kind = (y / quarter) % 4;
        for (int x = 0; x < width; ++x) {
            PF_Pixel& p = image.at(x, y);
            switch (kind) {
            case 0: p = PF_Pixel{255, static_cast<uint8_t>(7 * x), static_cast<uint8_t>(x / 3), 40}; break;
            case 1:
                state = state * 1664525u + 1013904223u;
                p = PF_Pixel{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
                             static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state >> 4)};
                break;
            case 2: p = PF_Pixel{0, 0, 0, 0}; break;
            default:
                p = PF_Pixel{static_cast<uint8_t>(255 - y), static_cast<uint8_t>(x + 3 * y),
                             static_cast<uint8_t>(2 * x + y), static_cast<uint8_t>(5 * x + 2 * y)};
            }
        }
    }
    return image;
}

uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A PNG taken apart: its chunk kinds in order (a run of IDAT once) and its
// rows as stored, or what is wrong with it.
struct Parsed {
    std::string fault;
    std::vector<std::string> kinds;
    Bytes rows;
};

Parsed Parse(const Bytes& file) {
    Parsed parsed;
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
        parsed.fault = "no signature";
        return parsed;
    }
    Bytes stream;
    bool ended = false;
    for (size_t at = 8; at < file.size();) {
        if (ended || file.size() - at < 12) {
            parsed.fault = "bytes after IEND or a cut chunk";
            return parsed;
        }
        uint32_t length = Get32(&file[at]);
        if (length > file.size() - at - 12) {
            parsed.fault = "a chunk longer than the file";
            return parsed;
        }
        std::string kind(reinterpret_cast<const char*>(&file[at + 4]), 4);
        uLong crc = crc32(0, &file[at + 4], length + 4);
        if (crc != Get32(&file[at + 8 + length])) {
            parsed.fault = "bad CRC in " + kind;
            return parsed;
        }
        if (kind == "IDAT") {
            if (!parsed.kinds.empty() && parsed.kinds.back() != "IDAT" &&
                std::find(parsed.kinds.begin(), parsed.kinds.end(), "IDAT") != parsed.kinds.end()) {
                parsed.fault = "IDAT chunks not in one run";
                return parsed;
            }
            stream.insert(stream.end(), file.begin() + static_cast<ptrdiff_t>(at + 8),
                          file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        }
        if (parsed.kinds.empty() || parsed.kinds.back() != kind || kind != "IDAT") parsed.kinds.push_back(kind);
        ended = kind == "IEND";
        at += 12 + length;
    }
    if (!ended) {
        parsed.fault = "no IEND";
        return parsed;
    }
    // One zlib stream, checked to its Adler-32, with nothing after it.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        parsed.fault = "inflateInit";
        return parsed;
    }
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    unsigned char buffer[1 << 16];
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        parsed.rows.insert(parsed.rows.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    if (status != Z_STREAM_END) parsed.fault = std::string("zlib: ") + (z.msg ? z.msg : "cut short");
    else if (z.avail_in != 0) parsed.fault = "bytes after the zlib stream";
    inflateEnd(&z);
    return parsed;
}

struct Memory {
    Bytes bytes;
};

void Append(png_structp png, png_bytep data, png_size_t length) {
    auto* m = static_cast<Memory*>(png_get_io_ptr(png));
    m->bytes.insert(m->bytes.end(), data, data + length);
}
void NoFlush(png_structp) {}

bool LibpngSteps(png_structp png, png_infop info, Memory* memory, int width, int height, int level, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, memory, Append, NoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_NONE | PNG_FILTER_UP);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

// The picture as libpng alone writes it, rows one after another.
Bytes ByLibpng(const hz::Image& image, int level) {
    Bytes packed(image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const PF_Pixel& p = image.pixels[i];
        packed[4 * i] = p.red;
        packed[4 * i + 1] = p.green;
        packed[4 * i + 2] = p.blue;
        packed[4 * i + 3] = p.alpha;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = packed.data() + y * 4 * static_cast<size_t>(image.width);
    Memory memory;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = png && info && LibpngSteps(png, info, &memory, image.width, image.height, level, rows.data());
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    EXPECT_TRUE(written);
    return memory.bytes;
}

// Undoes the None and Up filters; any other filter byte fails the test.
hz::Image Unfilter(const Bytes& rows, int width, int height) {
    hz::Image image = hz::MakeImage(width, height);
    size_t line = 4 * static_cast<size_t>(width) + 1;
    if (rows.size() != line * static_cast<size_t>(height)) {
        ADD_FAILURE() << "the rows hold " << rows.size() << " bytes, not " << line * height;
        return image;
    }
    Bytes above(line - 1, 0), row(line - 1);
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = &rows[line * static_cast<size_t>(y)];
        EXPECT_TRUE(in[0] == 0 || in[0] == 2) << "row " << y << " has filter " << int(in[0]);
        for (size_t i = 0; i + 1 < line; ++i)
            row[i] = static_cast<unsigned char>(in[1 + i] + (in[0] == 2 ? above[i] : 0));
        for (int x = 0; x < width; ++x)
            image.at(x, y) = PF_Pixel{row[4 * x + 3], row[4 * x], row[4 * x + 1], row[4 * x + 2]};
        above.swap(row);
    }
    return image;
}

Bytes Encode(const hz::Image& image, int level) {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(hz::EncodePng(image, level, &bytes, &error)) << error;
    return bytes;
}

Bytes FileBytes(const std::string& path) {
    std::string text = ts::FileBytes(path);
    return Bytes(text.begin(), text.end());
}

// Pictures of more than a megabyte of rows: many bands of many rows with a
// short last one, and a few bands of a few rows wider than deflate's window.
struct Size {
    int width, height;
};
const Size kSizes[] = {{1000, 640}, {32000, 9}};

TEST(PngBands, ALargePictureIsLibpngsOwnRowsInOneValidStream) {
    for (const Size& size : kSizes) {
        hz::Image image = Mixed(size.width, size.height);
        size_t raw = (4 * static_cast<size_t>(size.width) + 1) * size.height;
        size_t bytes_at[10] = {};
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + " at level " +
                         std::to_string(level));
            Bytes file = Encode(image, level);
            bytes_at[level] = file.size();
            Parsed ours = Parse(file);
            ASSERT_EQ(ours.fault, "");
            EXPECT_EQ(ours.kinds.front(), "IHDR");
            EXPECT_EQ(std::count(ours.kinds.begin(), ours.kinds.end(), "IDAT"), 1);
            Parsed theirs = Parse(ByLibpng(image, level));
            ASSERT_EQ(theirs.fault, "");
            EXPECT_TRUE(ours.rows == theirs.rows) << "the filtered rows differ from libpng's";
            EXPECT_EQ(ts::DifferingPixels(Unfilter(ours.rows, size.width, size.height), image), 0);
            // libpng reading the file back.
            ts::Folder folder("png-bands");
            std::ofstream(folder / "out.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
            EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(folder / "out.png"), image), 0);
        }
        EXPECT_GT(bytes_at[0], raw);  // stored
        EXPECT_GT(bytes_at[0], bytes_at[1]);
        EXPECT_GT(bytes_at[1], bytes_at[6]);
        EXPECT_GE(bytes_at[6], bytes_at[9]);
    }
}

// The mixed picture's rows take both filters at a compressing level, and none at 0.
TEST(PngBands, EachRowChoosesItsFilter) {
    hz::Image image = Mixed(1000, 640);
    size_t line = 4 * 1000 + 1;
    for (int level : {0, 6}) {
        Parsed parsed = Parse(Encode(image, level));
        ASSERT_EQ(parsed.fault, "");
        int up = 0;
        for (size_t at = 0; at < parsed.rows.size(); at += line) up += parsed.rows[at] == 2;
        if (level == 0) EXPECT_EQ(up, 0);
        else EXPECT_TRUE(up > 100 && up < 540) << up << " rows of 640 filtered Up";
    }
}

// The bands follow the picture's size alone: one core makes the same bytes as all.
TEST(PngBands, TheBytesDoNotDependOnTheCores) {
    hz::Image image = Mixed(1000, 640);
    Bytes everywhere = Encode(image, 6);
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    Bytes alone = Encode(image, 6);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(alone == everywhere);
    EXPECT_TRUE(Encode(image, 6) == everywhere);
}

// The host's own threads: the cores the process may run on, or fewer when a
// worker is given its share of them.
TEST(PngBands, TheHostsThreadsAreTheUsableCoresOrTheirShare) {
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int cores = CPU_COUNT(&all), first = 0;
    EXPECT_EQ(hz::HostThreads(), cores);
    hz::LimitHostThreads(1);
    EXPECT_EQ(hz::HostThreads(), 1);
    hz::LimitHostThreads(cores + 3);
    EXPECT_EQ(hz::HostThreads(), cores);
    hz::LimitHostThreads(0);
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(hz::HostThreads(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(hz::HostThreads(), cores);
}

// Through the command line: a pass-through of a large picture keeps every
// pixel as RGBA and as RGB, and a write the file-size limit cuts short in the
// middle of the bands leaves no file, neither the output nor its temporary.
TEST(PngBands, TheCommandLineWritesLargePicturesWhole) {
    ts::Folder folder("png-bands-cli");
    hz::Image image = Mixed(1000, 640);
    std::string input = folder / "in.png", output = folder / "out.png";
    ts::WritePicture(input, image);
    hz::Image opaque = image;
    for (PF_Pixel& p : opaque.pixels) p.alpha = 255;
    std::string opaque_input = folder / "opaque.png";
    ts::WritePicture(opaque_input, opaque);
    struct Case {
        const char* channels;
        const std::string* input;
        const hz::Image* expected;
    } cases[] = {{"rgba", &input, &image}, {"rgb", &opaque_input, &opaque}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        std::string err;
        ASSERT_EQ(
            ts::RunCli("render rimliner '" + *c.input + "' '" + output + "' --set Blend=0 --channels " + c.channels,
                       nullptr, &err),
            0)
            << err;
        Bytes file = FileBytes(output);
        ASSERT_GT(file.size(), 26u);
        EXPECT_EQ(file[25], std::string(c.channels) == "rgb" ? 2 : 6);  // the colour type
        EXPECT_EQ(Parse(file).fault, "");
        EXPECT_EQ(ts::DifferingPixels(ts::ReadPicture(output), *c.expected), 0);
        std::remove(output.c_str());
    }
    // 64 blocks of 512 bytes end the write within its first IDAT chunk.
    std::string said;
    EXPECT_EQ(
        ts::RunCliWithFileLimit(64, "render rimliner '" + input + "' '" + output + "' --set Blend=0", nullptr, &said),
        hz::kExitOutput);
    EXPECT_EQ(said.rfind("hazmora: cannot write " + output, 0), 0u) << said;
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.png", "opaque.png"}));
}

}  // namespace
