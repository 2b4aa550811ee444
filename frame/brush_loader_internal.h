// What the brush loader's two halves share: the platform's lookup of a
// picture carried by a loaded module, and the reading of the stored form
// into a host world. The reading is inline here so that tests can hand it
// byte buffers of their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pf_host.h"

// Finds the brush picture `resource_name` (compared without regard to case)
// carried by the module loaded in this process under the file name
// `module_name` (also compared without regard to case). On success *bytes and
// *size give the stored picture, which lives as long as that module stays
// loaded. One implementation per platform.
bool PlatformFindBrushPicture(const char* module_name, const char* resource_name, const uint8_t** bytes, size_t* size);

// The Linux lookup's walk of one note segment of `length` bytes whose
// entries are aligned to `alignment` (4 or 8): the picture of our bitmap note
// named `resource_name`. Every size is checked against the segment's end.
bool FindBrushInNotes(const uint8_t* notes, uint64_t length, uint64_t alignment, const char* resource_name,
                      const uint8_t** bytes, size_t* size);

namespace brush_stored_form {

constexpr size_t kHeaderFieldsSize = 40;  // the fields read below end within the first 40 bytes

inline uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Where the pixels of a stored picture lie, once its header is known to fit.
struct Layout {
    int32_t width, height;
    int bytes_per_pixel;  // 1: palette index, 3: blue, green, red
    uint64_t palette_entries;
    uint64_t first_pixel;  // from the start of the header
    uint64_t row_stride;
};

// Reads the header; false for a bit count other than 8 and 24, and for any
// size that does not fit within `size` bytes (a header cut short, a header
// size below 40, a colour table or pixel rows running past the end, a width
// or height of 0 or less).
inline bool ReadLayout(const uint8_t* bytes, size_t size, Layout* layout) {
    if (bytes == nullptr || size < kHeaderFieldsSize) return false;
    uint32_t header_size = ReadU32(bytes + 0);
    int32_t width = static_cast<int32_t>(ReadU32(bytes + 4));
    int32_t height = static_cast<int32_t>(ReadU32(bytes + 8));
    uint16_t bit_count = ReadU16(bytes + 14);
    uint32_t colours_used = ReadU32(bytes + 32);
    if (bit_count != 8 && bit_count != 24) return false;
    if (header_size < kHeaderFieldsSize || width <= 0 || height <= 0) return false;
    layout->width = width;
    layout->height = height;
    layout->bytes_per_pixel = bit_count == 8 ? 1 : 3;
    layout->palette_entries = colours_used != 0 ? colours_used : (bit_count == 8 ? 256 : 0);
    // All in 64 bits: a 32-bit header value times 4 or times 3 cannot overflow.
    layout->first_pixel = header_size + 4 * layout->palette_entries;
    layout->row_stride = (static_cast<uint64_t>(width) * layout->bytes_per_pixel + 3) / 4 * 4;
    uint64_t end = layout->first_pixel + layout->row_stride * static_cast<uint64_t>(height);
    return end <= size;
}

}  // namespace brush_stored_form

// Turns a stored picture (a device-independent bitmap without file header)
// into a zero-filled heap record holding a host world of the picture's size:
// world row k, pixel j gets stored row k, pixel j; alpha stays 0. Null when
// the picture is refused or the host refuses the world; nothing is left
// allocated then. A palette index beyond the colour table gives black.
inline PF_EffectWorld* BrushFromStoredPicture(PF_InData* in_data, const uint8_t* bytes, size_t size) {
    using namespace brush_stored_form;
    Layout layout;
    if (!ReadLayout(bytes, size, &layout)) return nullptr;

    PF_EffectWorld* brush = static_cast<PF_EffectWorld*>(calloc(1, sizeof(PF_EffectWorld)));
    if (!brush) return nullptr;
    if (PF_NEW_WORLD(layout.width, layout.height, PF_NewWorldFlag_CLEAR_PIXELS, brush) != PF_Err_NONE) {
        free(brush);
        return nullptr;
    }

    const uint8_t* palette = bytes + ReadU32(bytes);
    for (int32_t k = 0; k < layout.height; ++k) {
        const uint8_t* stored = bytes + layout.first_pixel + layout.row_stride * static_cast<uint64_t>(k);
        PF_Pixel* row = reinterpret_cast<PF_Pixel*>(reinterpret_cast<char*>(brush->data) +
                                                    static_cast<ptrdiff_t>(k) * brush->rowbytes);
        for (int32_t j = 0; j < layout.width; ++j) {
            PF_Pixel* pixel = row + j;
            if (layout.bytes_per_pixel == 1) {
                uint8_t index = stored[j];
                if (index >= layout.palette_entries) continue;  // left black
                const uint8_t* entry = palette + 4 * index;     // blue, green, red, reserved
                pixel->blue = entry[0];
                pixel->green = entry[1];
                pixel->red = entry[2];
            } else {
                const uint8_t* bgr = stored + 3 * j;
                pixel->blue = bgr[0];
                pixel->green = bgr[1];
                pixel->red = bgr[2];
            }
        }
    }
    return brush;
}
