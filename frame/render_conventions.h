// Render conventions most effects share: the Blend parameter and its two
// finishes, the input copy that makes Blend 0 show the layer, the working
// scale and downsample factor, the scoped working world, the extent clear and
// the per-row progress report.
#pragma once

#include "frame.h"

// The Blend parameter of every effect's table: 100 by default, 0 to
// 100 both as values and on the slider.
constexpr ParamSpec BlendParam(int index) {
    SliderSpec blend;
    blend.value = 100;
    blend.valid = {0, 100};
    blend.range = {0, 100};
    return SliderParam(index, "Blend", blend);
}

// b: the Blend value over 100, compared exactly with 0 and 1.
double BlendAmount(const PF_ParamDef* blend);

// f: 2 at high quality, else 1.
int WorkingScale(const PF_InData* in_data);

// The vertical downsample factor: in_data's downsample_y denominator, 2 when
// the host renders at half height. A host never sends 0; should one, it is
// taken as full resolution rather than divided by.
inline uint32_t DownsampleFactor(const PF_InData* in_data) {
    return in_data->downsample_y.den != 0 ? in_data->downsample_y.den : 1;
}

// 1 over the downsample factor: how many pixels the picture has for one of
// the layer's, vertically.
inline double InverseDownsample(const PF_InData* in_data) { return 1.0 / DownsampleFactor(in_data); }

inline int RectWidth(const PF_Rect& r) { return r.right - r.left; }
inline int RectHeight(const PF_Rect& r) { return r.bottom - r.top; }
bool RectsEqual(const PF_Rect& a, const PF_Rect& b);

// Each of the four values times f, each kept to 16 bits.
PF_Rect ScaleRect(const PF_Rect& r, int f);

// Copies the input layer (params[0]) into the output.
PF_Err CopyInput(PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output, const PF_Rect* src_rect,
                 const PF_Rect* dst_rect);
// The same, for worlds of any depth.
template <typename Pixel>
PF_Err CopyInput(const WorldOps<Pixel>& ops, PF_ParamDef* params[], PF_LayerDef* output, const PF_Rect* src_rect,
                 const PF_Rect* dst_rect) {
    return ops.copy(ops.effect_ref, &params[0]->u.ld, output, src_rect, dst_rect);
}

// Clears the output's extent to transparent black when in_data's extent hint
// and the output's differ in any value; returns the fill's result (0 when
// nothing was cleared).
PF_Err ClearExtentIfHintsDiffer(PF_InData* in_data, PF_LayerDef* output);
template <typename Pixel>
PF_Err ClearExtentIfHintsDiffer(const WorldOps<Pixel>& ops, const PF_InData* in_data, PF_LayerDef* output) {
    if (RectsEqual(in_data->extent_hint, output->extent_hint)) return PF_Err_NONE;
    return ops.Clear(&output->extent_hint, output);
}

// A host world owned by a scope: made through PF_NEW_WORLD and given back
// through PF_DISPOSE_WORLD when the scope ends, on every path out of a render.
class ScopedWorld {
  public:
    explicit ScopedWorld(PF_InData* in_data) : in_data_(in_data) {}
    ~ScopedWorld() { Release(); }
    ScopedWorld(const ScopedWorld&) = delete;
    ScopedWorld& operator=(const ScopedWorld&) = delete;

    // Asks the host for a world; the host's answer is returned, and only a
    // world the host made is disposed of later.
    PF_Err Make(int width, int height, int32_t flags) {
        Release();
        PF_InData* in_data = in_data_;  // the host's macros call through in_data
        PF_Err err = PF_NEW_WORLD(width, height, flags, &world_);
        made_ = err == PF_Err_NONE;
        return err;
    }
    // Gives the world back now rather than at the end of the scope.
    void Release() {
        if (!made_) return;
        PF_InData* in_data = in_data_;
        PF_DISPOSE_WORLD(&world_);
        made_ = false;
    }
    PF_EffectWorld* get() { return &world_; }

  private:
    PF_InData* in_data_;
    PF_EffectWorld world_ = {};
    bool made_ = false;
};

// A world of one depth owned by a scope: made through the host's operations
// at that depth and given back when the scope ends, on every path out.
template <typename Pixel>
class ScopedWorldAt {
  public:
    explicit ScopedWorldAt(const WorldOps<Pixel>& ops) : ops_(ops) {}
    ~ScopedWorldAt() { Release(); }
    ScopedWorldAt(const ScopedWorldAt&) = delete;
    ScopedWorldAt& operator=(const ScopedWorldAt&) = delete;

    // Asks the host for a world, all zero when `clear` is set; only a world
    // the host made is disposed of later.
    PF_Err Make(int width, int height, bool clear) {
        Release();
        PF_Err err = ops_.NewWorld(width, height, clear, &world_);
        made_ = err == PF_Err_NONE;
        return err;
    }
    void Release() {
        if (!made_) return;
        ops_.DisposeWorld(&world_);
        made_ = false;
    }
    PF_EffectWorld* get() { return &world_; }

  private:
    const WorldOps<Pixel>& ops_;
    PF_EffectWorld world_ = {};
    bool made_ = false;
};

// Gives each of a simulation's parallel arrays `count` zeroed elements. A
// refused allocation throws; the frame answers it with PF_Err_OUT_OF_MEMORY
// once the render's scopes have let go.
template <typename... Arrays>
void ResizeEach(size_t count, Arrays&... arrays) {
    (arrays.resize(count), ...);
}

// The Blend finish over width x height pixels, counted from the first pixel of
// each world: every channel becomes b x out + (1 - b) x in, cut toward zero
// at 8 and 16 bits (both inputs lie in range, so the result needs no clamp)
// and kept in float. Nothing is done when b is exactly 1. The area is kept to
// both worlds.
constexpr int SmallestOf(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

template <typename Pixel>
void BlendFinishAt(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    using Traits = DepthTraits<Pixel>;
    using Channel = typename Traits::Channel;
    if (b == 1.0) return;
    width = SmallestOf(width, input->width, output->width);
    height = SmallestOf(height, input->height, output->height);
    for (int k = 0; k < height; ++k) {
        const Channel* in = reinterpret_cast<const Channel*>(PixelAt<Pixel>(input, 0, k));
        Channel* out = reinterpret_cast<Channel*>(PixelAt<Pixel>(output, 0, k));
        for (int i = 0; i < 4 * width; ++i) out[i] = Traits::Store(b * out[i] + (1.0 - b) * in[i]);
    }
}
void BlendFinish(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height);

// The finish that mixes the colour and keeps the input's alpha, over width x
// height pixels from the first pixel of each world: alpha becomes the
// input's, each colour byte trunc(b x out + (1 - b) x in). Nothing is done
// when b is exactly 1. The area is kept to both worlds.
template <typename Pixel>
void BlendColourKeepAlphaAt(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    using Traits = DepthTraits<Pixel>;
    if (b == 1.0) return;
    width = SmallestOf(width, input->width, output->width);
    height = SmallestOf(height, input->height, output->height);
    for (int row = 0; row < height; ++row) {
        const Pixel* in = PixelAt<Pixel>(input, 0, row);
        Pixel* out = PixelAt<Pixel>(output, 0, row);
        for (int column = 0; column < width; ++column) {
            out[column].alpha = in[column].alpha;
            out[column].red = Traits::Store(b * out[column].red + (1.0 - b) * in[column].red);
            out[column].green = Traits::Store(b * out[column].green + (1.0 - b) * in[column].green);
            out[column].blue = Traits::Store(b * out[column].blue + (1.0 - b) * in[column].blue);
        }
    }
}
void BlendColourKeepAlpha(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height);

// Reports row `row` done (current row + 1) out of `total`; a non-zero answer
// ends the caller's row loop and becomes the render's result.
PF_Err ReportRowDone(PF_InData* in_data, int row, int total);

// The replayed steps up to this frame, current_time / time_step, in 64 bits
// (INT32_MIN / -1 does not fit 32); 0 without a time step.
inline int64_t ReplaySteps(const PF_InData* in_data) {
    return in_data->time_step != 0 ? static_cast<int64_t>(in_data->current_time) / in_data->time_step : 0;
}

// A count for PF_PROGRESS or a step's checkout time that is summed in 64 bits
// (the steps of a replay at the last frames the host can give, plus the
// particles), held to the 32 bits the host takes.
inline int32_t Count32(int64_t n) {
    return n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n));
}

// Whether (x, y) lies in a world: what an extent hint places beyond a world is skipped.
inline bool InWorld(const PF_EffectWorld* world, int x, int y) {
    return x >= 0 && y >= 0 && x < world->width && y < world->height;
}

// The pixel at (x, y) of a world, through its row stride.
inline PF_Pixel* WorldPixel(const PF_EffectWorld* world, int x, int y) {
    return reinterpret_cast<PF_Pixel*>(reinterpret_cast<char*>(world->data) +
                                       static_cast<ptrdiff_t>(y) * world->rowbytes) +
           x;
}

// Replayed simulations sample an animated parameter for step k at k/30 seconds
// (what_time k, time_step 0, time_scale 30) and hand it back at once. On
// success *value holds the parameter's value then; on failure it is untouched
// and the host's error is returned.
PF_Err CheckoutParamAtStep(PF_InData* in_data, PF_ParamIndex index, int32_t step, PF_ParamDef* value);

// The host's Gaussian blur of radius r: a zero-filled kernel buffer of
// 2 x n x n 32-bit entries, n = 2 x ceil(r) + 1, filled by PF_GAUSSIAN_KERNEL
// (normalised, multiplier 1), then PF_CONVOLVE of `area` (nullptr: the whole
// world) from src into dst with the diameter the host hands back and the same
// kernel for alpha, red, green and blue. The buffer is freed on every path.
// Returns the host's error, or PF_Err_OUT_OF_MEMORY when the buffer cannot be
// had.
PF_Err HostBlur(PF_InData* in_data, double radius, PF_EffectWorld* src, const PF_Rect* area, PF_EffectWorld* dst);
// The same blur on worlds of the render's depth: the host's at 8 bits; at
// 16 bits and in float the host's kernel, convolved by the frame (the host's
// convolution takes 8-bit worlds only), with the same rules.
template <typename Pixel>
PF_Err HostBlurAt(const WorldOps<Pixel>& ops, PF_InData* in_data, double radius, PF_EffectWorld* src,
                  const PF_Rect* area, PF_EffectWorld* dst);
