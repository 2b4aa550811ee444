// The host's operations on 16-bit and float worlds (deep_worlds.cpp), which
// the suites hand a module, and the table of the pixel formats of the deep
// worlds the host holds.
#pragma once

#include "callbacks_internal.h"

namespace hz::callbacks {

#if PF_LEGACY_RECORDS
// The legacy generation has no pixel formats: every world is 8-bit.
inline void ForgetWorldFormat(const void*) {}
#else
// Worlds are 8-bit unless remembered otherwise. Each world handed out over
// the pixels remembers them once and forgets them once, when it is freed or
// its render ends.
void RememberWorldFormat(const void* pixels, PF_PixelFormat format);
void ForgetWorldFormat(const void* pixels);
PF_PixelFormat WorldFormat(const PF_EffectWorld* world);

// Allocates a world's pixels in a format (rowbytes = width x pixel size + padding).
bool AllocateDeepWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_PixelFormat format,
                             PF_EffectWorld* world);

// The world suite's slots.
PF_Err NewWorldOfFormat(PF_ProgPtr ref, int32_t width, int32_t height, PF_Boolean clear_pix,
                        PF_PixelFormat pixel_format, PF_EffectWorld* world);
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);

// A copy between two worlds of one format, whichever it is.
PF_Err CopyAnyDepth(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                    const PF_Rect* dst_r);
PF_Err Fill16(PF_ProgPtr ref, const PF_Pixel16* color, const PF_Rect* rect, PF_EffectWorld* world);
PF_Err FillFloat(PF_ProgPtr ref, const PF_PixelFloat* color, const PF_Rect* rect, PF_EffectWorld* world);
PF_Err SubpixelSample16(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* dst_pixel);
PF_Err SubpixelSampleFloat(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* dst_pixel);

#endif

}  // namespace hz::callbacks
