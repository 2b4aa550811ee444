// The host's Gaussian blur at 16 bits and in float. The host's convolution
// takes 8-bit worlds only, so the frame convolves deeper worlds itself, with
// the kernel the host's PF_GAUSSIAN_KERNEL gives (2.30 fixed point) and the
// host's rules: pixels outside the source count as zero, the area is kept to
// the destination, every channel uses the one kernel, and the destination may
// be the source. A 16-bit channel is the sum rounded as the host rounds a
// byte, held to 0 .. 32768; a float channel keeps the sum, beyond 0 and 1 too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "render_conventions.h"

// Where the machine has them, the sums run on wider vector units, chosen when
// the module loads; the operations and their order are the same, so are the
// results (no fused multiply-adds: the build keeps every product rounded).
// Clang clones no templates, so its builds keep the one plain version.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
#define HZ_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define HZ_WIDE_VECTORS
#endif

namespace {

constexpr double kKernelOne = 1073741824.0;  // 1 << 30, the kernel's 1.0
constexpr double kKernelHalf = 536870912.0;  // 1 << 29

// The one-dimensional factor of an n x n kernel whose entries are k[i] x k[j]
// for whole k[i]; empty when the kernel is not such a product.
std::vector<double> SeparableFactor(const int32_t* kernel, int n) {
    const int c = n / 2;
    const int64_t centre = kernel[c * n + c];
    if (centre <= 0) return {};
    const int64_t root = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(centre))));
    if (root * root != centre) return {};
    std::vector<int64_t> k(n);
    for (int j = 0; j < n; ++j) {
        if (kernel[c * n + j] % root != 0) return {};
        k[j] = kernel[c * n + j] / root;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (static_cast<int64_t>(kernel[i * n + j]) != k[i] * k[j]) return {};
    return std::vector<double>(k.begin(), k.end());
}

// A sum of kernel x channel products as the channel of the depth. Sums of
// 16-bit channels are whole numbers below 2^53, exact in a double, so the
// rounding is the host's (sum + 2^29) >> 30.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel Convolved(double sum) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen) {
        constexpr double kMost = PF_MAX_CHAN16;
        const double v = std::floor((sum + kKernelHalf) / kKernelOne);
        return static_cast<uint16_t>(v < 0 ? 0 : (v > kMost ? kMost : v));
    } else {
        return static_cast<float>(sum / kKernelOne);
    }
}

// The same rounding of a sum that cannot be below zero, in whole numbers.
template <typename Pixel>
uint16_t Convolved(uint64_t sum) {
    return static_cast<uint16_t>(std::min<uint64_t>((sum + (uint64_t{1} << 29)) >> 30, PF_MAX_CHAN16));
}

// What one convolution works on: the source, the area (kept to the
// destination), the kernel and the destination.
template <typename Pixel>
struct Convolution {
    using Channel = typename DepthTraits<Pixel>::Channel;
    const PF_EffectWorld* src;
    PF_Rect area;
    int n, c;
    PF_EffectWorld* dst;
    int Width() const { return area.right - area.left; }
    int Height() const { return area.bottom - area.top; }
    const Channel* SourceRow(int y) const { return reinterpret_cast<const Channel*>(PixelAt<Pixel>(src, 0, y)); }
};

// Writes `count` rows of results, area width x 4 channels each, to the
// area's rows from `first` on.
template <typename Pixel>
void WriteRows(const Convolution<Pixel>& job, const typename Convolution<Pixel>::Channel* rows, int first, int count) {
    const size_t values = static_cast<size_t>(job.Width()) * 4;
    for (int y = 0; y < count; ++y)
        std::copy_n(&rows[static_cast<size_t>(y) * values], values,
                    reinterpret_cast<typename Convolution<Pixel>::Channel*>(
                        PixelAt<Pixel>(job.dst, job.area.left, job.area.top + first + y)));
}

// The sums of a separable convolution, across the rows and then down: at
// 16 bits whole numbers, exact (32-bit across when the kernel keeps them
// there, doubles below 2^53 down), so the rounding is the host's; in float,
// floats, as the channels themselves are.
template <typename Pixel>
constexpr bool kWholeSums = DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen;

// Whether every sum across a row of 16-bit channels fits 32 bits.
bool FitsThirtyTwoBits(const std::vector<double>& k) {
    double reach = 0;
    for (double weight : k) reach += std::fabs(weight);
    return reach * static_cast<double>(PF_MAX_CHAN16) <= INT32_MAX;
}

// Whether every weight is a 16-bit whole number of no sign, as a Gaussian's
// are: then the sums are unsigned too, and the products of 16-bit channels
// widen from 16 to 32 bits across and from 32 to 64 bits down, which vector
// units multiply directly.
bool FitsUnsignedSixteenBits(const std::vector<double>& k) {
    return std::all_of(k.begin(), k.end(), [](double weight) { return weight >= 0 && weight <= UINT16_MAX; });
}

// Sample is the type a source channel and a weight across are held in,
// Across the type of the sums across, Down that of the sums down. Each sum
// keeps the order of its taps, so float sums round as they always have.
// The destination may be the source: a band's results are written once the
// next band has read its rows, which, the band being at least c rows high,
// lie beyond them.
template <typename Pixel, typename Sample, typename Across, typename Down>
HZ_WIDE_VECTORS void ConvolveSeparable(const std::vector<double>& factor, Convolution<Pixel>* job) {
    using Channel = typename Convolution<Pixel>::Channel;
    const int aw = job->Width(), ah = job->Height(), n = job->n, c = job->c;
    const size_t values = static_cast<size_t>(aw) * 4;
    const std::vector<Sample> k_across(factor.begin(), factor.end());
    const std::vector<Across> k_down(factor.begin(), factor.end());
    const int kBand = std::max(128, c);
    std::vector<Across> across(static_cast<size_t>(kBand + n - 1) * values);
    std::vector<Sample> padded(values + 4 * static_cast<size_t>(n - 1));
    std::vector<Down> sums(values);
    std::vector<Channel> finished[2];  // the results of this band and of the one before
    for (auto& results : finished) results.resize(static_cast<size_t>(std::min(kBand, ah)) * values);
    // The source columns inside the padded row: area.left - c + first .. area.left - c + last.
    const int first = std::max(0, c - job->area.left);
    const int last = std::min(aw + n - 1, job->src->width - job->area.left + c);
    for (int band = 0; band < ah; band += kBand) {
        const int rows = std::min(kBand, ah - band);
        std::vector<Channel>& results = finished[(band / kBand) % 2];
        for (int r = 0; r < rows + n - 1; ++r) {
            Across* to = &across[static_cast<size_t>(r) * values];
            std::fill(to, to + values, Across(0));
            const int y = job->area.top + band + r - c;
            if (y < 0 || y >= job->src->height || first >= last) continue;  // rows outside the source are zero
            // Only the columns inside the source change from row to row; the rest stay zero.
            const auto* row = job->SourceRow(y);
            const ptrdiff_t shift = 4 * static_cast<ptrdiff_t>(job->area.left - c);
            for (ptrdiff_t t = 4 * first; t < 4 * last; ++t) padded[t] = static_cast<Sample>(row[t + shift]);
            for (int j = 0; j < n; ++j) {
                const Across weight = k_across[j];
                const Sample* from = &padded[4 * static_cast<size_t>(j)];
                for (size_t t = 0; t < values; ++t) to[t] += weight * static_cast<Across>(from[t]);
            }
        }
        if (band > 0) WriteRows(*job, finished[(band / kBand + 1) % 2].data(), band - kBand, kBand);
        for (int y = 0; y < rows; ++y) {
            std::fill(sums.begin(), sums.end(), Down(0));
            for (int i = 0; i < n; ++i) {
                const Down weight = static_cast<Down>(k_down[i]);
                const Across* column = &across[static_cast<size_t>(y + i) * values];
                for (size_t t = 0; t < values; ++t) sums[t] += weight * static_cast<Down>(column[t]);
            }
            Channel* out = &results[static_cast<size_t>(y) * values];
            for (size_t t = 0; t < values; ++t) out[t] = Convolved<Pixel>(sums[t]);
        }
    }
    const int last_band = (ah - 1) / kBand * kBand;
    WriteRows(*job, finished[(last_band / kBand) % 2].data(), last_band, ah - last_band);
}

// Any other kernel: the direct sum over the taps that land inside the
// source, all summed before any is written.
template <typename Pixel>
void ConvolveDirect(const int32_t* kernel, Convolution<Pixel>* job) {
    const int aw = job->Width(), ah = job->Height(), n = job->n, c = job->c;
    std::vector<typename Convolution<Pixel>::Channel> result(static_cast<size_t>(aw) * ah * 4);
    for (int y = 0; y < ah; ++y)
        for (int x = 0; x < aw; ++x) {
            const int sx = job->area.left + x, sy = job->area.top + y;
            double sums[4] = {0, 0, 0, 0};
            for (int i = std::max(0, c - sy); i < std::min(n, job->src->height - sy + c); ++i) {
                const auto* row = job->SourceRow(sy + i - c);
                for (int j = std::max(0, c - sx); j < std::min(n, job->src->width - sx + c); ++j)
                    for (int ch = 0; ch < 4; ++ch)
                        sums[ch] += kernel[i * n + j] * static_cast<double>(row[4 * (sx + j - c) + ch]);
            }
            for (int ch = 0; ch < 4; ++ch)
                result[(static_cast<size_t>(y) * aw + x) * 4 + ch] = Convolved<Pixel>(sums[ch]);
        }
    WriteRows(*job, result.data(), 0, ah);
}

template <typename Pixel>
void ConvolveAtDepth(const PF_EffectWorld* src, const PF_Rect* area, int n, const int32_t* kernel,
                     PF_EffectWorld* dst) {
    PF_Rect r = {};  // the whole destination unless an area is given
    r.right = static_cast<PF_RectCoord>(dst->width);
    r.bottom = static_cast<PF_RectCoord>(dst->height);
    if (area) r = *area;
    r.top = std::max<PF_RectCoord>(r.top, 0);
    r.left = std::max<PF_RectCoord>(r.left, 0);
    r.bottom = std::min<PF_RectCoord>(r.bottom, static_cast<PF_RectCoord>(dst->height));
    r.right = std::min<PF_RectCoord>(r.right, static_cast<PF_RectCoord>(dst->width));
    Convolution<Pixel> job{src, r, n, n / 2, dst};
    if (job.Width() <= 0 || job.Height() <= 0) return;
    const std::vector<double> factor = SeparableFactor(kernel, n);
    if (factor.empty()) ConvolveDirect(kernel, &job);
    else if constexpr (!kWholeSums<Pixel>) ConvolveSeparable<Pixel, float, float, float>(factor, &job);
    else if (FitsThirtyTwoBits(factor) && FitsUnsignedSixteenBits(factor))
        ConvolveSeparable<Pixel, uint16_t, uint32_t, uint64_t>(factor, &job);
    else if (FitsThirtyTwoBits(factor)) ConvolveSeparable<Pixel, int32_t, int32_t, double>(factor, &job);
    else ConvolveSeparable<Pixel, double, double, double>(factor, &job);
}

}  // namespace

template <>
PF_Err HostBlurAt(const WorldOps<PF_Pixel8>& /*ops*/, PF_InData* in_data, double radius, PF_EffectWorld* src,
                  const PF_Rect* area, PF_EffectWorld* dst) {
    return HostBlur(in_data, radius, src, area, dst);
}

template <typename Pixel>
PF_Err HostBlurAt(const WorldOps<Pixel>& /*ops*/, PF_InData* in_data, double radius, PF_EffectWorld* src,
                  const PF_Rect* area, PF_EffectWorld* dst) {
    int32_t n = 2 * static_cast<int32_t>(in_data->utils->ansi.ceil(radius)) + 1;
    std::vector<int32_t> kernel(2 * static_cast<size_t>(n) * static_cast<size_t>(n), 0);
    PF_Err err = PF_GAUSSIAN_KERNEL(radius, PF_KernelFlag_NORMALIZED, 1.0, &n, kernel.data());
    if (err != PF_Err_NONE) return err;
    // The host hands back the diameter it used; one that does not fit the buffer is refused.
    if (n < 1 || n % 2 == 0 || static_cast<size_t>(n) * n > kernel.size()) return PF_Err_BAD_CALLBACK_PARAM;
    ConvolveAtDepth<Pixel>(src, area, n, kernel.data(), dst);
    return PF_Err_NONE;
}

#if !PF_LEGACY_RECORDS
template PF_Err HostBlurAt(const WorldOps<PF_Pixel16>&, PF_InData*, double, PF_EffectWorld*, const PF_Rect*,
                           PF_EffectWorld*);
template PF_Err HostBlurAt(const WorldOps<PF_PixelFloat>&, PF_InData*, double, PF_EffectWorld*, const PF_Rect*,
                           PF_EffectWorld*);
#endif
