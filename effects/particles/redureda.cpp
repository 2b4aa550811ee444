// QF Redureda: falling snow.
//
// Flakes fall at their own speed, drift with the wind and sway from side to
// side; a flake that leaves the simulated area is put back at a new random
// place. The simulation is replayed from the layer's first frame on every
// render with the generator seeded to 0, so a frame depends only on the
// parameters and its time.
//
// One simulation unit is two output pixels: flakes are drawn at twice their
// simulated position.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kNumberOfFlakes,
    kWindAmount,
    kGravity,
    kLiltAmount,
    kLiltFrequency,
    kFlakeColor,
    kMinimumSize,
    kMaximumSize,
    kBrightenOrSolid,
    kOpacity,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kNumberOfFlakes, "Number of Flakes", {.value = 100, .valid = {0, 30000}, .range = {0, 5000}}),
    SliderParam(kWindAmount, "Wind Amount", {.value = 2, .valid = {-50, 50}, .range = {-50, 50}}),
    SliderParam(kGravity, "Gravity", {.value = 2, .valid = {0, 50}, .range = {0, 50}}),
    SliderParam(kLiltAmount, "Lilt Amount", {.value = 10, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kLiltFrequency, "Lilt Frequency", {.value = 10, .valid = {0, 100}, .range = {0, 100}}),
    ColorParam(kFlakeColor, "Flake Color", {.red = 255, .green = 255, .blue = 255}),
    SliderParam(kMinimumSize, "Minimum Size", {.value = 10, .valid = {1, 100}, .range = {1, 100}}),
    SliderParam(kMaximumSize, "Maximum Size", {.value = 30, .valid = {1, 100}, .range = {1, 100}}),
    CheckboxParam(kBrightenOrSolid, "Brighten or Solid", {.checked = false, .label = "Do Brighten"}),
    SliderParam(kOpacity, "Opacity", {.value = 30, .valid = {0, 100}, .range = {0, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

using runtime::RandMod;

// The running settings: read at render time, then replaced step by step by
// the values sampled for each step.
struct SnowSettings {
    int flake_count;
    float wind;
    float g10;  // gravity x 10
    float lilt_amount;
    float lilt_frequency;
    float red, green, blue;  // colour fractions 0..1
    int minimum_size;
    int maximum_size;
    bool brighten;
    float opacity;  // 0..1
};

// The flakes, in parallel arrays of one element more than there are flakes.
struct Flakes {
    std::vector<float> x;     // simulation units
    std::vector<float> y;     // simulation units, growing downwards
    std::vector<float> size;  // diameter in pixels, a whole number
    std::vector<float> lilt_frequency;
    std::vector<float> lilt_amplitude;
    std::vector<float> speed;
    std::vector<uint32_t> age;
};

// n + 1 flakes, all zero.
Flakes NewFlakes(int n) {
    Flakes f;
    ResizeEach(static_cast<size_t>(n) + 1, f.x, f.y, f.size, f.lilt_frequency, f.lilt_amplitude, f.speed, f.age);
    return f;
}

SnowSettings ReadSettings(PF_ParamDef* params[]) {
    SnowSettings s;
    s.flake_count = static_cast<int>(SliderValue(ParamOf<kParams, kNumberOfFlakes>(params)) * 10);
    s.wind = static_cast<float>(SliderValue(ParamOf<kParams, kWindAmount>(params)));
    s.g10 = static_cast<float>(SliderValue(ParamOf<kParams, kGravity>(params)) * 10);
    s.lilt_amount = static_cast<float>(SliderValue(ParamOf<kParams, kLiltAmount>(params)));
    s.lilt_frequency = static_cast<float>(SliderValue(ParamOf<kParams, kLiltFrequency>(params)));
    const PF_Pixel& colour = ColorValue(ParamOf<kParams, kFlakeColor>(params));
    s.red = static_cast<float>(colour.red / 255.0);
    s.green = static_cast<float>(colour.green / 255.0);
    s.blue = static_cast<float>(colour.blue / 255.0);
    s.minimum_size = static_cast<int>(SliderValue(ParamOf<kParams, kMinimumSize>(params)));
    s.maximum_size = static_cast<int>(SliderValue(ParamOf<kParams, kMaximumSize>(params)));
    if (s.maximum_size < s.minimum_size) s.maximum_size = s.minimum_size + 1;
    s.brighten = CheckboxOn(ParamOf<kParams, kBrightenOrSolid>(params));
    s.opacity = static_cast<float>(SliderValue(ParamOf<kParams, kOpacity>(params)) / 100);
    return s;
}

// Samples the animated settings for step `step`; a failed checkout leaves the
// running value as it was. The sizes are not corrected here: a maximum below
// the minimum gives sizes from the minimum upwards at rebirth.
void SampleSettingsForStep(PF_InData* in_data, int step, SnowSettings* s) {
    PF_ParamDef p;
    if (CheckoutParamAtStep(in_data, kWindAmount, step, &p) == PF_Err_NONE)
        s->wind = static_cast<float>(SliderValue(&p));
    if (CheckoutParamAtStep(in_data, kGravity, step, &p) == PF_Err_NONE)
        s->g10 = static_cast<float>(SliderValue(&p) * 10);
    if (CheckoutParamAtStep(in_data, kLiltAmount, step, &p) == PF_Err_NONE)
        s->lilt_amount = static_cast<float>(SliderValue(&p));
    if (CheckoutParamAtStep(in_data, kLiltFrequency, step, &p) == PF_Err_NONE)
        s->lilt_frequency = static_cast<float>(SliderValue(&p));
    if (CheckoutParamAtStep(in_data, kMinimumSize, step, &p) == PF_Err_NONE)
        s->minimum_size = static_cast<int>(SliderValue(&p));
    if (CheckoutParamAtStep(in_data, kMaximumSize, step, &p) == PF_Err_NONE)
        s->maximum_size = static_cast<int>(SliderValue(&p));
    if (CheckoutParamAtStep(in_data, kOpacity, step, &p) == PF_Err_NONE)
        s->opacity = static_cast<float>(SliderValue(&p) / 100);
}

// Places flake k at a new random spot, drawing its numbers in a fixed order;
// seeding and putting back share it.
void PlaceFlake(Flakes& f, int k, const SnowSettings& s, int width, int height) {
    int a = RandMod(2 * width);
    int b = RandMod(3);
    f.x[k] = static_cast<float>(a + b - width);
    int c = RandMod(2 * height);
    int d = RandMod(3);
    f.y[k] = static_cast<float>(c + d - height);
    int spread = abs(s.maximum_size - s.minimum_size);
    f.size[k] = static_cast<float>(spread == 0 ? s.minimum_size : s.minimum_size + RandMod(spread));
    f.lilt_amplitude[k] = static_cast<float>(RandMod(static_cast<int>(f.size[k])) * (s.lilt_amount / 100.0));
    f.lilt_frequency[k] = static_cast<float>(s.lilt_frequency / 100.0);
    f.speed[k] = static_cast<float>((RandMod(20) / 20.0 + f.size[k]) * s.g10 / 300.0);
    f.age[k] = static_cast<uint32_t>(RandMod(200));
}

void AdvanceFlakes(PF_InData* in_data, Flakes& f, const SnowSettings& s, int width, int height) {
    for (int k = 0; k < s.flake_count; ++k) {
        f.age[k] += 1;
        f.y[k] = static_cast<float>(f.y[k] + static_cast<double>(f.speed[k]));
        float drifted = static_cast<float>(f.x[k] + s.wind / 10.0);
        f.x[k] =
            static_cast<float>(drifted + f.lilt_amplitude[k] * in_data->utils->ansi.sin(static_cast<double>(f.age[k]) *
                                                                                        f.lilt_frequency[k]));
        bool fell_out = f.y[k] > height && s.g10 > 0;
        bool drifted_out = f.x[k] < -(width / 2) || f.x[k] > width + (width / 2);
        if (fell_out || drifted_out) PlaceFlake(f, k, s, width, height);
    }
}

// A channel with a flake's light added: held to the channel's range at 8 and
// 16 bits; in float the light is kept above 1 and the picture beyond 0..1.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel LitChannel(double v) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth != PixelDepth::kFloat) {
        if (v < 0) v = 0;
        if (v > Traits::kWhite) v = Traits::kWhite;
    }
    return Traits::Store(v);
}

// What a flake does to a pixel is counted in whole 8-bit levels, as the
// 8-bit snow counts it: its light, e x colour, adds the whole levels in it,
// and a solid flake paints it over the pixel dimmed to a whole level (at 8
// bits the stored channel cuts both). Deeper, those levels are scaled to the
// depth; the picture keeps its finer steps under brightening flakes and
// where no flake falls. The snow of a deep render then stays within a level
// of the 8-bit snow however many flakes fall on one pixel, where unrounded
// light and dimming would drift from it by a level every few flakes.
template <typename Pixel>
double BrightenedChannel(typename DepthTraits<Pixel>::Channel channel, float light) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) return channel + static_cast<double>(light);
    else return channel + AmountOfLevels<Pixel>(std::floor(light));
}

// Under a solid flake the dimmed pixel and the light are summed in levels
// first, so that the sum is one level of the depth.
template <typename Pixel>
double SolidChannel(typename DepthTraits<Pixel>::Channel channel, float opacity, float light) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight)
        return static_cast<int>(channel * (1.0 - opacity)) + static_cast<double>(light);
    else return AmountOfLevels<Pixel>(std::floor(LevelsOf<Pixel>(channel) * (1.0 - opacity)) + std::floor(light));
}

// A flake of diameter `size` centred on pixel (cx, cy): brightness falls off
// linearly from the centre, in 8-bit levels scaled to the world's depth.
// Brighten adds it to every pixel of the square; solid paints only where it
// exceeds 40 levels, over the pixel dimmed by the opacity. Pixels beyond the
// world are skipped too, should an extent reach past it.
template <typename Pixel>
void DrawFlake(PF_InData* in_data, PF_LayerDef* output, int width, int height, int cx, int cy, float size,
               const SnowSettings& s) {
    using Traits = DepthTraits<Pixel>;
    int16_t start = static_cast<int16_t>(-size * 0.5);
    double radius = size * 0.5;
    float colour[3] = {s.red, s.green, s.blue};
    for (int i = start; i <= radius; ++i) {
        int row = cy + i;
        if (row < 0 || row >= height || row >= output->height) continue;
        for (int j = start; j <= radius; ++j) {
            int column = cx + j;
            if (column < 0 || column >= width || column >= output->width) continue;
            double distance = in_data->utils->ansi.sqrt(static_cast<double>(i * i + j * j));
            float t = static_cast<float>((radius - distance) / radius);
            float v = static_cast<float>(t * 255.0);
            float e = static_cast<float>(static_cast<double>(v) * s.opacity);
            if (e < 0) e = 0;
            if (e > 255) e = 255;
            Pixel* p = PixelAt<Pixel>(output, column, row);
            typename Traits::Channel* channels[3] = {&p->red, &p->green, &p->blue};
            if (s.brighten) {
                for (int c = 0; c < 3; ++c)
                    *channels[c] = LitChannel<Pixel>(BrightenedChannel<Pixel>(*channels[c], e * colour[c]));
            } else if (e > 40) {
                for (int c = 0; c < 3; ++c)
                    *channels[c] = LitChannel<Pixel>(SolidChannel<Pixel>(*channels[c], s.opacity, e * colour[c]));
            }
        }
    }
}

// The flakes placed with the generator seeded to 0 and replayed up to this
// frame, the animated settings sampled at every step; a non-zero progress
// answer ends the replay and is returned.
PF_Err SimulateSnow(PF_InData* in_data, int width, int height, SnowSettings* settings, Flakes* flakes) {
    runtime::srand(0);
    for (int k = 0; k < settings->flake_count; ++k) PlaceFlake(*flakes, k, *settings, width, height);

    int64_t steps = ReplaySteps(in_data);
    for (int64_t i = 0; i < steps; ++i) {
        SampleSettingsForStep(in_data, Count32(i), settings);
        PF_Err progress = PF_PROGRESS(in_data, Count32(i), Count32(steps + settings->flake_count));
        if (progress != PF_Err_NONE) return progress;
        AdvanceFlakes(in_data, *flakes, *settings, width, height);
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    SnowSettings settings = ReadSettings(params);
    double blend = BlendAmount(params[kBlend]);
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    int width = RectWidth(output->extent_hint);
    int height = RectHeight(output->extent_hint);

    Flakes flakes = NewFlakes(settings.flake_count);

    return AtDepth(in_data, depth, [&](const auto& ops) {
        using Pixel = PixelOf<decltype(ops)>;
        ops.Clear(nullptr, output);
        PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
        if (blend == 0.0 || err != PF_Err_NONE) return err;

        // An empty extent leaves no range to place flakes in.
        if (width > 0 && height > 0) {
            if (PF_Err progress = SimulateSnow(in_data, width, height, &settings, &flakes)) return progress;
            for (int k = 0; k < settings.flake_count; ++k) {
                DrawFlake<Pixel>(in_data, output, width, height, static_cast<int>(2 * flakes.x[k]),
                                 static_cast<int>(2 * flakes.y[k]), flakes.size[k], settings);
                err = PF_PROGRESS(in_data, k, settings.flake_count);
                if (err != PF_Err_NONE) break;
            }
        }

        BlendColourKeepAlphaAt<Pixel>(blend, input, output, width, height);
        return err;
    });
}
