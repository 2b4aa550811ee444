// What the PNG reader, writer and banded writer share: libpng's errors,
// which it reports by longjmp with the message waiting in PngErrors.
#pragma once

#include <png.h>

#include <cstdio>

#include "picture_io_internal.h"

namespace hz::picture_io {

struct PngErrors {
    char message[256] = "";
};

inline void PngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    snprintf(errors->message, sizeof errors->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

inline void PngWarning(png_structp, png_const_charp) {}

// Pictures whose filtered rows take at least this many bytes are deflated in
// bands on several cores (png_bands.cpp); smaller ones go through libpng.
constexpr size_t kParallelFromBytes = size_t(1) << 20;

// The rows as IDAT chunks and the IEND chunk, after png_write_info. False
// with *out_of_memory set when a band cannot be made; a failed write leaves
// its message with libpng's error handler.
bool PngWriteBands(png_structp png, const PngOut& job, bool* out_of_memory);

}  // namespace hz::picture_io
