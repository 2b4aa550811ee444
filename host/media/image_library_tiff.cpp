// The deflated strips and tiles of a TIFF, inflated once more with their
// checksums through libtiff's raw reads and zlib.
#include "image_library_tiff.h"

#include <tiffio.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

namespace hz::image_library {
namespace {

// Deflate as TIFF writers tag it today (8); 32946 is its older tag.
constexpr uint16_t kDeflateTag = 8;

// libtiff's messages for this handle are kept, not printed.
int KeepMessage(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    auto* kept = static_cast<std::string*>(user_data);
    if (kept->empty()) *kept = text;
    return 1;
}

int IgnoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
};

// True when `data` is one whole zlib stream whose checksum matches.
bool InflatesWhole(const std::vector<unsigned char>& data, size_t length) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(length);
    unsigned char scratch[1 << 16];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;  // more output to come
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

}  // namespace

bool DeflatedTiffIntact(const std::string& path, std::string* why) {
    std::string message;
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    if (!options) return true;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepMessage, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreMessage, nullptr);
    TiffHandle handle;
    handle.tiff = TIFFOpenExt(path.c_str(), "r", options.get());
    if (!handle.tiff) return true;  // not a TIFF: the image library's reader says what it is
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(handle.tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression != kDeflateTag && compression != COMPRESSION_DEFLATE) return true;
    bool tiled = TIFFIsTiled(handle.tiff);
    uint32_t count = tiled ? TIFFNumberOfTiles(handle.tiff) : TIFFNumberOfStrips(handle.tiff);
    std::vector<unsigned char> raw;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t size = TIFFGetStrileByteCount(handle.tiff, i);
        if (size == 0 || size > (uint64_t(1) << 31)) continue;  // absent, or not ours to judge
        raw.resize(static_cast<size_t>(size));
        tmsize_t read = tiled ? TIFFReadRawTile(handle.tiff, i, raw.data(), static_cast<tmsize_t>(size))
                              : TIFFReadRawStrip(handle.tiff, i, raw.data(), static_cast<tmsize_t>(size));
        if (read <= 0 || !InflatesWhole(raw, static_cast<size_t>(read))) {
            *why = std::string("damaged pixel data in ") + (tiled ? "tile " : "strip ") + std::to_string(i) +
                   (message.empty() ? "" : " (" + message + ")");
            return false;
        }
    }
    return true;
}

}  // namespace hz::image_library
