// What the host's operations share: the state behind effect_ref, the
// world's geometry, and the row bands that spread the host's own large work
// over the cores. Each concern's file (interaction, worlds, copies, sampling,
// convolution, handles) defines its operations here, in hz::callbacks, and
// callbacks.cpp sets them in the tables a module sees. The files hold the
// 8-bit forms; forms of other pixel depths go beside them, over PixelAt's
// pixel type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "session.h"

namespace hz::callbacks {

inline PF_HostContext* Context(PF_ProgPtr ref) { return reinterpret_cast<PF_HostContext*>(ref); }

// Whole-world rectangle.
inline PF_Rect WholeRect(const PF_EffectWorld* w) { return MakeRect(0, 0, w->width, w->height); }

// Pixel x of row y, as the world's pixel type.
template <typename Pixel = PF_Pixel>
inline Pixel* PixelAt(const PF_EffectWorld* w, int x, int y) {
    return reinterpret_cast<Pixel*>(reinterpret_cast<char*>(w->data) + static_cast<ptrdiff_t>(y) * w->rowbytes) + x;
}

inline bool ValidWorld(const PF_EffectWorld* w) { return w && w->data && w->width > 0 && w->height > 0; }

// Work the host does for a module, spread over the host's threads when it is
// large: rows [begin, end) of `rows` go to each thread. The module itself is
// still called on one thread; each row is computed alone, so the result does
// not depend on how the rows are shared out.
template <typename RowsFunction>
inline void ForRowBands(int rows, size_t work, const RowsFunction& run) {
#if defined(_WIN32)
    (void)work;
    run(0, rows);
#else
    constexpr size_t kWorkPerThread = size_t(1) << 18;
    int threads = static_cast<int>(std::min<size_t>(
        {static_cast<size_t>(HostThreads()), work / kWorkPerThread + 1, static_cast<size_t>(rows > 0 ? rows : 1), 16}));
    if (threads <= 1) {
        run(0, rows);
        return;
    }
    std::vector<std::thread> band_threads;
    for (int t = 1; t < threads; ++t)
        band_threads.emplace_back([&run, rows, threads, t] { run(rows * t / threads, rows * (t + 1) / threads); });
    run(0, rows / threads);
    for (std::thread& thread : band_threads) thread.join();
#endif
}

// Copying, filling or clearing a pixel is far less work than a pixel of a
// scaled copy: a thread takes this many times as many, so the few threads a
// plain copy gets are not outrun by their own start.
constexpr size_t kPlainPixelsPerUnit = 8;

// For one axis of a scaled copy: the source pixels that make destination
// pixel d, with their weights. Shrinking averages the covered source pixels
// (by how much of each is covered); enlarging interpolates between the two
// nearest source pixel centres. Every depth's copy takes the same taps.
struct Tap {
    int index;
    double weight;
};
// Each destination pixel's taps along the axis.
typedef std::vector<std::vector<Tap>> AxisTapLists;
AxisTapLists AxisTaps(int src_len, int dst_len);
// Taps that fall outside the source world are dropped and the rest reweighted
// (by the sums' own total).
void KeepInside(AxisTapLists* taps, int offset, int limit);
// The taps of an axis of src_len source pixels from `offset` onto dst_len,
// kept inside a source of `limit` pixels.
AxisTapLists SourceTaps(int src_len, int dst_len, int offset, int limit);
// True when every weight is a whole number of quarters, as in copies at twice
// and at half the size; then the taps can be summed in integers.
bool QuarterWeights(const AxisTapLists& taps);

// The module's operations, by concern.

// Interaction: parameters, progress and cancelling (interaction.cpp).
PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t time_step, uint32_t time_scale,
                     PF_ParamDef* param);
PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param);
PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);
PF_Err Abort(PF_ProgPtr ref);
PF_Err Progress(PF_ProgPtr ref, int32_t current, int32_t total);

// Worlds the module makes and disposes of (worlds.cpp).
PF_Err NewWorld(PF_ProgPtr ref, int32_t width, int32_t height, int32_t flags, PF_EffectWorld* world);
PF_Err DisposeWorld(PF_ProgPtr ref, PF_EffectWorld* world);

// Copies, scaled or not, and fills (copies.cpp).
PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r, const PF_Rect* dst_r);
PF_Err Fill(PF_ProgPtr ref, const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world);

// Sampling between pixel centres (sampling.cpp).
PF_Err SubpixelSample(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel* dst_pixel);

// The blur's kernel and the convolution (convolution.cpp).
PF_Err GaussianKernel(PF_ProgPtr ref, double k_radius, uint32_t flags, double multiplier, int32_t* diameter,
                      void* kernel);
PF_Err Convolve(PF_ProgPtr ref, PF_EffectWorld* src, const PF_Rect* area, uint32_t kernel_flags, int32_t kernel_size,
                void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst);

// Memory handles, whose size is as wide as the records' generation says (handles.cpp).
#if PF_LEGACY_RECORDS
typedef int32_t HandleSize;
#else
typedef uint64_t HandleSize;
#endif
PF_Handle HostNewHandle(HandleSize size);
void* HostLockHandle(PF_Handle handle);
void HostUnlockHandle(PF_Handle handle);
void HostDisposeHandle(PF_Handle handle);
HandleSize HostGetHandleSize(PF_Handle handle);
PF_Err HostResizeHandle(HandleSize size, PF_Handle* handle);

}  // namespace hz::callbacks
