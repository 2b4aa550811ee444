// The blur's kernel and the convolution of a world's area with a kernel of
// integers, in exact integer sums whichever path serves.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "callbacks_internal.h"
#include "convolution_rows.h"

namespace hz::callbacks {

namespace {

// The kernel PF_GAUSSIAN_KERNEL writes: n x n 32-bit integer entries, row
// after row, in 2.30 fixed point (the entries of a normalised kernel add up to
// exactly 1 << 30). Each entry is k[i] x k[j] for an integer one-dimensional
// kernel k whose entries add up to 1 << 15, so PF_CONVOLVE can filter in two
// exact integer passes and still give the direct two-dimensional sum.

constexpr int64_t kOneDimSum = 1 << 15;
constexpr int kKernelShift = 30;

std::vector<int64_t> GaussianTaps(double radius, int n) {
    int centre = n / 2;
    std::vector<double> w(n);
    double sigma = radius / 3.0;
    double total = 0;
    for (int i = 0; i < n; ++i) {
        double d = i - centre;
        w[i] = sigma > 0 ? std::exp(-d * d / (2 * sigma * sigma)) : (i == centre ? 1.0 : 0.0);
        total += w[i];
    }
    // Integer taps adding up to exactly kOneDimSum: floors, then the remainder
    // handed out from the centre outwards, symmetric pairs together.
    std::vector<int64_t> taps(n);
    int64_t given = 0;
    for (int i = 0; i < n; ++i) {
        taps[i] = static_cast<int64_t>(std::floor(w[i] / total * kOneDimSum));
        given += taps[i];
    }
    int64_t left = kOneDimSum - given;
    if (left % 2 != 0) {
        taps[centre] += 1;
        left -= 1;
    }
    for (int d = 1; d <= centre && left > 0; ++d) {
        taps[centre - d] += 1;
        taps[centre + d] += 1;
        left -= 2;
    }
    taps[centre] += left;
    return taps;
}

// The one-dimensional factor of an n x n kernel, when it is an exact outer
// product of one (k[i] x k[j]); empty otherwise.
std::vector<int64_t> SeparableFactor(const int32_t* kernel, int n) {
    int c = n / 2;
    int64_t centre = kernel[c * n + c];
    if (centre <= 0) return {};
    int64_t root = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(centre))));
    if (root * root != centre) return {};
    std::vector<int64_t> k(n);
    for (int j = 0; j < n; ++j) {
        if (kernel[c * n + j] % root != 0) return {};
        k[j] = kernel[c * n + j] / root;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (static_cast<int64_t>(kernel[i * n + j]) != k[i] * k[j]) return {};
    return k;
}

uint8_t ConvolvedByte(int64_t sum) {
    int64_t v = (sum + (int64_t(1) << (kKernelShift - 1))) >> kKernelShift;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One channel (byte offset within PF_Pixel) of the area, into `out` (area
// width x height). Pixels outside the source read as zero, so each output
// pixel sums only the taps that land inside: the bounds are worked out once
// per pixel, not tested per tap. The sums are integers, so their order does
// not matter.
void ConvolveChannel(const PF_EffectWorld* src, const PF_Rect& area, int n, const int32_t* kernel,
                     const std::vector<int64_t>& k, int channel, std::vector<uint8_t>* out) {
    int c = n / 2, aw = area.right - area.left, ah = area.bottom - area.top;
    auto byte_row = [&](int y) { return reinterpret_cast<const uint8_t*>(PixelAt(src, 0, y)) + channel; };
    // Taps j with 0 <= x + j - c < width, for the source column x.
    auto first_tap = [&](int x) { return std::max(0, c - x); };
    auto end_tap = [&](int x) { return std::min(n, src->width - x + c); };
    size_t work = static_cast<size_t>(aw) * ah * n;
    if (k.empty()) {
        ForRowBands(ah, work * n, [&](int band_begin, int band_end) {
            for (int y = band_begin; y < band_end; ++y)
                for (int x = 0; x < aw; ++x) {
                    int sx = area.left + x, sy = area.top + y;
                    int64_t sum = 0;
                    for (int i = std::max(0, c - sy); i < std::min(n, src->height - sy + c); ++i) {
                        const uint8_t* row = byte_row(sy + i - c);
                        for (int j = first_tap(sx); j < end_tap(sx); ++j)
                            sum += kernel[i * n + j] * static_cast<int64_t>(row[4 * (sx + j - c)]);
                    }
                    (*out)[static_cast<size_t>(y) * aw + x] = ConvolvedByte(sum);
                }
        });
        return;
    }
    // Horizontal pass over every source row the vertical pass needs; rows
    // outside the source stay zero.
    int rows = ah + n - 1;
    std::vector<int64_t> across(static_cast<size_t>(rows) * aw, 0);
    ForRowBands(rows, static_cast<size_t>(rows) * aw * n, [&](int band_begin, int band_end) {
        for (int r = band_begin; r < band_end; ++r) {
            int y = area.top + r - c;
            if (y < 0 || y >= src->height) continue;
            const uint8_t* row = byte_row(y);
            int64_t* sums = &across[static_cast<size_t>(r) * aw];
            for (int x = 0; x < aw; ++x) {
                int sx = area.left + x;
                int64_t sum = 0;
                for (int j = first_tap(sx); j < end_tap(sx); ++j)
                    sum += k[j] * static_cast<int64_t>(row[4 * (sx + j - c)]);
                sums[x] = sum;
            }
        }
    });
    ForRowBands(ah, work, [&](int band_begin, int band_end) {
        for (int y = band_begin; y < band_end; ++y)
            for (int x = 0; x < aw; ++x) {
                int64_t sum = 0;
                const int64_t* column = &across[static_cast<size_t>(y) * aw + x];
                for (int i = 0; i < n; ++i) sum += k[i] * column[static_cast<size_t>(i) * aw];
                (*out)[static_cast<size_t>(y) * aw + x] = ConvolvedByte(sum);
            }
    });
}

// The separable case with one factor for all four channels, the usual blur:
// both passes run over whole pixels, four bytes at a time, into `out` (area
// width x height pixels). Each tap's span of whole columns inside the source
// is found once per row, so the inner loops run over plain runs of bytes.
// The horizontal sums fit 32 bits (the caller checks the factor's size);
// the vertical ones are 64-bit. Integer sums, so the order does not matter
// and the bytes equal the per-channel passes'.
void ConvolveSeparablePixels(const PF_EffectWorld* src, const PF_Rect& area, const std::vector<int64_t>& k,
                             std::vector<uint8_t>* out) {
    int n = static_cast<int>(k.size()), c = n / 2;
    int aw = area.right - area.left, ah = area.bottom - area.top;
    size_t row_values = static_cast<size_t>(aw) * 4;
    int rows = ah + n - 1;
    std::vector<int32_t> across(static_cast<size_t>(rows) * row_values, 0);
    ForRowBands(rows, static_cast<size_t>(rows) * aw * n, [&](int band_begin, int band_end) {
        for (int r = band_begin; r < band_end; ++r) {
            int y = area.top + r - c;
            if (y < 0 || y >= src->height) continue;  // rows outside the source stay zero
            const uint8_t* row = reinterpret_cast<const uint8_t*>(PixelAt(src, 0, y));
            int32_t* sums = &across[static_cast<size_t>(r) * row_values];
            for (int j = 0; j < n; ++j) {
                // Output columns x whose tap j reads inside: 0 <= area.left + x + j - c < width.
                int x_begin = std::max(0, c - j - area.left);
                int x_end = std::min(aw, src->width - area.left - j + c);
                if (x_begin >= x_end) continue;
                const int32_t weight = static_cast<int32_t>(k[j]);
                const uint8_t* bytes = row + 4 * static_cast<ptrdiff_t>(area.left + x_begin + j - c);
                int32_t* run = sums + 4 * static_cast<ptrdiff_t>(x_begin);
                for (size_t t = 0; t < static_cast<size_t>(x_end - x_begin) * 4; ++t)
                    run[t] += weight * static_cast<int32_t>(bytes[t]);
            }
        }
    });
    out->resize(static_cast<size_t>(ah) * row_values);
    ForRowBands(ah, static_cast<size_t>(ah) * aw * n, [&](int band_begin, int band_end) {
        std::vector<int64_t> sums(row_values);
        for (int y = band_begin; y < band_end; ++y) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int i = 0; i < n; ++i) {
                const int64_t weight = k[i];
                const int32_t* column = &across[static_cast<size_t>(y + i) * row_values];
                for (size_t t = 0; t < row_values; ++t) sums[t] += weight * column[t];
            }
            uint8_t* bytes = &(*out)[static_cast<size_t>(y) * row_values];
            for (size_t t = 0; t < row_values; ++t) bytes[t] = ConvolvedByte(sums[t]);
        }
    });
}

// The separable case with one factor for all four channels whose taps are
// small enough that both passes run in 16-bit products with 32-bit sums, the
// usual normalised blur: every |k[j]| <= 32767 and the |k[j]| add up to at
// most 1 << 15.
//
// Then a horizontal sum h = sum k[j] * byte has |h| < 1 << 23 and splits
// exactly as h = 512 * high + low, with |high| <= 16320 and low in 0..511, so
// that two rows' parts still add up within 16 bits. The vertical pass sums
// the two parts on their own, A = sum k[i] * high (|A| < 1 << 29) and
// B = sum k[i] * low, and since 512 * A + B is the full two-dimensional sum,
//   (512 * A + B + (1 << 29)) >> 30 == (A + (1 << 20) + (B >> 9)) >> 21
// (floor division in two steps), the very byte of the 64-bit sum.
bool FitsSixteenBitPasses(const std::vector<int64_t>& k) {
    int64_t reach = 0;
    for (int64_t weight : k) {
        if (weight < -32767 || weight > 32767) return false;
        reach += weight < 0 ? -weight : weight;
    }
    return reach <= kOneDimSum;
}

// Whether the bytes of two worlds' pixel rows may overlap.
bool WorldsOverlap(const PF_EffectWorld* a, const PF_EffectWorld* b) {
    const char* a_begin = reinterpret_cast<const char*>(a->data);
    const char* b_begin = reinterpret_cast<const char*>(b->data);
    const char* a_end = a_begin + static_cast<ptrdiff_t>(a->height) * a->rowbytes;
    const char* b_end = b_begin + static_cast<ptrdiff_t>(b->height) * b->rowbytes;
    return a_begin < b_end && b_begin < a_end;
}

// The blur of `area` from `src` into the same rectangle of `dst` in the
// 16-bit passes above; false, having done nothing, when the worlds share
// memory without being one world. Rows are shared out in bands; each band keeps a ring
// of the last n rows of horizontal sums (so they stay in the cache) and
// computes the n - 1 rows it shares with its neighbour itself.
//
// The destination may be the source: a band reads source row y + c before
// writing row y + 1, so its own rows are read before they are overwritten;
// the c rows at each end of a band are read by the neighbouring band too, so
// they are written only after every band is done.
// What every band of one blur in 16-bit passes shares.
struct SixteenBitBlur {
    const PF_EffectWorld* src = nullptr;
    PF_EffectWorld* dst = nullptr;
    PF_Rect area{};
    SixteenBitKernel kernel;
    int n = 0, c = 0, height = 0, chunks = 0;
    // The values of an area row (its bytes): the vector loops take 16 or 8 at
    // a time, the plain ones the rest.
    size_t values = 0;
    // The padded row reaches c pixels left and right of the area and one more
    // for an odd kernel's zero tap.
    size_t padded_bytes = 0;
    // A source column's place in the padded row, and the source columns there.
    int first_column = 0, copy_begin = 0, copy_end = 0;
    // The rows at the bands' ends, held back while the destination is the source.
    std::vector<uint8_t> ends;
    std::vector<int> end_rows;
};

// One band's padded source row and ring of the last n rows of horizontal
// sums, each split in high and low parts.
struct SumRing {
    std::vector<uint8_t> padded;
    std::vector<int16_t> sums;
    size_t values = 0;
    int n;

    int16_t* High(int r) { return &sums[(static_cast<size_t>(r % n) * 2) * values]; }
    int16_t* Low(int r) { return &sums[(static_cast<size_t>(r % n) * 2 + 1) * values]; }
};

// Horizontal sums of row r of a band's reach: source row area.top + r - c.
void SumsAcross(const SixteenBitBlur& blur, int r, SumRing* ring) {
    int y = blur.area.top + r - blur.c;
    if (y < 0 || y >= blur.src->height) {
        std::fill(ring->High(r), ring->High(r) + blur.values, int16_t(0));
        std::fill(ring->Low(r), ring->Low(r) + blur.values, int16_t(0));
        return;
    }
    if (blur.copy_begin < blur.copy_end)
        memcpy(&ring->padded[4 * static_cast<size_t>(blur.copy_begin - blur.first_column)],
               PixelAt(blur.src, blur.copy_begin, y), 4 * static_cast<size_t>(blur.copy_end - blur.copy_begin));
    AcrossSixteenBit(blur.kernel, ring->padded.data(), blur.values, ring->High(r), ring->Low(r));
}

// Where area row y of the band [band_begin, band_end) of chunks
// [chunk_begin, chunk_end) goes: its place in the destination, or its slot
// among the held-back end rows.
uint8_t* BandRowTarget(SixteenBitBlur* blur, int chunk_begin, int chunk_end, int band_begin, int band_end, int y) {
    const int c = blur->c;
    uint8_t* target = reinterpret_cast<uint8_t*>(PixelAt(blur->dst, blur->area.left, blur->area.top + y));
    if (blur->ends.empty()) return target;
    int slot = -1;
    if (y - band_begin < c) slot = chunk_begin * 2 * c + (y - band_begin);
    else if (band_end - y <= c) slot = (chunk_end - 1) * 2 * c + c + (band_end - 1 - y);
    if (slot < 0) return target;
    blur->end_rows[slot] = blur->area.top + y;
    return &blur->ends[static_cast<size_t>(slot) * blur->values];
}

// The output rows of chunks [chunk_begin, chunk_end), one band.
void BlurChunks(SixteenBitBlur* blur, int chunk_begin, int chunk_end) {
    const int n = blur->n, ah = blur->height;
    const int band_begin = static_cast<int>(static_cast<int64_t>(ah) * chunk_begin / blur->chunks);
    const int band_end = static_cast<int>(static_cast<int64_t>(ah) * chunk_end / blur->chunks);
    SumRing ring{std::vector<uint8_t>(blur->padded_bytes, 0),
                 std::vector<int16_t>(2 * static_cast<size_t>(n) * blur->values), blur->values, n};
    std::vector<uint8_t> out_row(blur->values);
    const std::vector<int16_t> zeros(blur->values, 0);
    std::vector<const int16_t*> highs(n + 1, zeros.data()), lows(n + 1, zeros.data());
    for (int r = band_begin; r < band_begin + n - 1; ++r) SumsAcross(*blur, r, &ring);
    for (int y = band_begin; y < band_end; ++y) {
        SumsAcross(*blur, y + n - 1, &ring);
        for (int i = 0; i < n; ++i) {
            highs[i] = ring.High(y + i);
            lows[i] = ring.Low(y + i);
        }
        DownSixteenBit(blur->kernel, highs.data(), lows.data(), blur->values, out_row.data());
        memcpy(BandRowTarget(blur, chunk_begin, chunk_end, band_begin, band_end, y), out_row.data(), blur->values);
    }
}

bool ConvolveSixteenBit(const PF_EffectWorld* src, const PF_Rect& area, const std::vector<int64_t>& k,
                        PF_EffectWorld* dst) {
    SixteenBitBlur blur;
    blur.src = src;
    blur.dst = dst;
    blur.area = area;
    blur.kernel = MakeSixteenBitKernel(k);
    blur.n = blur.kernel.taps;
    blur.c = blur.n / 2;
    blur.height = area.bottom - area.top;
    const int aw = area.right - area.left, ah = blur.height;
    blur.values = static_cast<size_t>(aw) * 4;
    blur.padded_bytes = blur.values + 4 * (2 * static_cast<size_t>(blur.kernel.pairs));
    // Bands of at least 8 n rows, so the rows computed twice stay under an eighth.
    blur.chunks = std::max(1, std::min(ah, ah / (8 * blur.n)));
    const bool shared_rows = WorldsOverlap(src, dst);
    if (shared_rows && (src->data != dst->data || src->rowbytes != dst->rowbytes)) return false;
    blur.first_column = area.left - blur.c;
    blur.copy_begin = std::max(0, blur.first_column);
    blur.copy_end = std::min(src->width, area.right + blur.c);
    if (shared_rows && blur.chunks > 1) {
        blur.ends.resize(static_cast<size_t>(blur.chunks) * 2 * blur.c * blur.values);
        blur.end_rows.assign(static_cast<size_t>(blur.chunks) * 2 * blur.c, -1);
    }
    ForRowBands(blur.chunks, static_cast<size_t>(aw) * ah * blur.kernel.pairs,
                [&](int chunk_begin, int chunk_end) { BlurChunks(&blur, chunk_begin, chunk_end); });
    for (size_t slot = 0; slot < blur.end_rows.size(); ++slot)
        if (blur.end_rows[slot] >= 0)
            memcpy(PixelAt(dst, area.left, blur.end_rows[slot]), &blur.ends[slot * blur.values], blur.values);
    return true;
}

// Whether every horizontal sum of `k` over bytes fits 32 bits.
bool FitsHorizontalSums(const std::vector<int64_t>& k) {
    int64_t reach = 0;
    for (int64_t weight : k) reach += weight < 0 ? -weight : weight;
    return reach * 255 <= INT32_MAX;
}

}  // namespace

PF_Err GaussianKernel(PF_ProgPtr ref, double k_radius, uint32_t flags, double multiplier, int32_t* diameter,
                      void* kernel) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpGaussianKernel, &code)) return code;
    if (!diameter || !kernel || !(k_radius >= 0) || (flags & PF_KernelFlag_1D) != 0 || multiplier != 1.0)
        return PF_Err_BAD_CALLBACK_PARAM;
    int n = *diameter;
    if (n < 1) return PF_Err_BAD_CALLBACK_PARAM;
    if (n % 2 == 0) n -= 1;  // the buffer holds at least (n - 1)^2 entries too
    std::vector<int64_t> taps = GaussianTaps(k_radius, n);
    int32_t* out = static_cast<int32_t*>(kernel);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out[i * n + j] = static_cast<int32_t>(taps[i] * taps[j]);
    *diameter = n;
    return PF_Err_NONE;
}

PF_Err Convolve(PF_ProgPtr ref, PF_EffectWorld* src, const PF_Rect* area, uint32_t kernel_flags, int32_t kernel_size,
                void* a_kernel, void* r_kernel, void* g_kernel, void* b_kernel, PF_EffectWorld* dst) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpConvolve, &code)) return code;
    if (!ValidWorld(src) || !ValidWorld(dst) || kernel_size < 1 || kernel_size % 2 == 0 ||
        (kernel_flags & PF_KernelFlag_1D) != 0)
        return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect r = area ? *area : WholeRect(dst);
    if (r.top < 0) r.top = 0;
    if (r.left < 0) r.left = 0;
    if (r.bottom > dst->height) r.bottom = static_cast<PF_RectCoord>(dst->height);
    if (r.right > dst->width) r.right = static_cast<PF_RectCoord>(dst->width);
    int aw = r.right - r.left, ah = r.bottom - r.top;
    if (aw <= 0 || ah <= 0) return PF_Err_NONE;
    void* kernels[4] = {a_kernel, r_kernel, g_kernel, b_kernel};
    // All four channels are computed before anything is written, so the
    // destination may be the source.
    if (kernels[0] && kernels[0] == kernels[1] && kernels[0] == kernels[2] && kernels[0] == kernels[3]) {
        std::vector<int64_t> shared = SeparableFactor(static_cast<const int32_t*>(kernels[0]), kernel_size);
        if (!shared.empty() && FitsSixteenBitPasses(shared) && ConvolveSixteenBit(src, r, shared, dst))
            return PF_Err_NONE;
        if (!shared.empty() && FitsHorizontalSums(shared)) {
            std::vector<uint8_t> pixels;
            ConvolveSeparablePixels(src, r, shared, &pixels);
            for (int y = 0; y < ah; ++y)
                memcpy(PixelAt(dst, r.left, r.top + y), &pixels[static_cast<size_t>(y) * aw * 4],
                       static_cast<size_t>(aw) * 4);
            return PF_Err_NONE;
        }
    }
    std::vector<uint8_t> planes[4];
    std::vector<int64_t> factor;
    for (int ch = 0; ch < 4; ++ch) {
        if (!kernels[ch]) continue;
        planes[ch].assign(static_cast<size_t>(aw) * ah, 0);
        const int32_t* kernel = static_cast<const int32_t*>(kernels[ch]);
        // The channels mostly share one kernel: its factor is found once.
        if (ch == 0 || kernels[ch] != kernels[ch - 1]) factor = SeparableFactor(kernel, kernel_size);
        ConvolveChannel(src, r, kernel_size, kernel, factor, ch, &planes[ch]);
    }
    for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x) {
            uint8_t* p = reinterpret_cast<uint8_t*>(PixelAt(dst, r.left + x, r.top + y));
            for (int ch = 0; ch < 4; ++ch)
                if (!planes[ch].empty()) p[ch] = planes[ch][static_cast<size_t>(y) * aw + x];
        }
    return PF_Err_NONE;
}

}  // namespace hz::callbacks
