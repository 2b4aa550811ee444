// QF Reliefor: a lit relief texture.
//
// Grey noise is blurred into a height field, which is lit by a directional
// light (Lambert shading of the normal from a 3 x 3 neighbourhood), tinted,
// given the layer's alpha and mixed with the layer by Blend. The picture
// depends only on the parameters: the noise is seeded from Random Seed at
// every render.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kDirection,
    kElevation,
    kHeight,
    kGrain,
    kRandomSeed,
    kSmoothness,
    kTintColor,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    AngleParam(kDirection, "Direction", {.degrees = 220}),
    SliderParam(kElevation, "Elevation", {.value = 35, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kHeight, "Height", {.value = 29, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kGrain, "Grain", {.value = 92, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kRandomSeed, "Random Seed", {.value = 10, .valid = {1, 32000}, .range = {1, 32000}}),
    SliderParam(kSmoothness, "Smoothness", {.value = 47, .valid = {0.1, 100}, .range = {0.1, 100}}),
    ColorParam(kTintColor, "Tint Color", {.red = 100, .green = 100, .blue = 255}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

struct ReliefSettings {
    float light_x, light_y;  // the light's horizontal components, scaled by 255.9
    float nz, nz2;           // the normal's height and its square
    float nz_lz;             // the normal's height times the light's vertical component
    double grain;            // noise amplitude 0..1
    double blur_radius;
    int seed;
    double tint_red, tint_green, tint_blue;  // 0..1
};

ReliefSettings ReadSettings(PF_InData* in_data, PF_ParamDef* params[]) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    ReliefSettings s;
    // The full dial spans 3.14 radians, half a turn.
    float azimuth =
        static_cast<float>(static_cast<float>(AngleDegrees(ParamOf<kParams, kDirection>(params))) / 360.0 * 3.14);
    float elevation =
        static_cast<float>(static_cast<float>(SliderValue(ParamOf<kParams, kElevation>(params))) / 100.0 * 3.14);
    const float k = 255.9f;
    s.light_x = static_cast<float>(ansi.cos(azimuth) * ansi.cos(elevation) * k);
    s.light_y = static_cast<float>(ansi.cos(elevation) * ansi.sin(azimuth) * k);
    // Height below 1 would divide by zero; it acts as Height 1.
    int16_t h = SliderWholeValue(ParamOf<kParams, kHeight>(params));
    if (h < 1) h = 1;
    s.nz = static_cast<float>(1530 / h);
    s.nz2 = static_cast<float>(static_cast<double>(s.nz) * s.nz);
    s.nz_lz = static_cast<float>(static_cast<double>(static_cast<float>(ansi.sin(elevation) * k)) * s.nz);
    s.grain = SliderValue(ParamOf<kParams, kGrain>(params)) / 100.0;
    s.blur_radius = SliderValue(ParamOf<kParams, kSmoothness>(params)) / 10.0;
    s.seed = static_cast<int>(SliderValue(ParamOf<kParams, kRandomSeed>(params)));
    const PF_Pixel& tint = ColorValue(ParamOf<kParams, kTintColor>(params));
    s.tint_red = tint.red / 255.0;
    s.tint_green = tint.green / 255.0;
    s.tint_blue = tint.blue / 255.0;
    return s;
}

// How many 8-bit levels one unit of a channel is: the slopes and the noise
// are worked in levels at every depth.
template <typename Pixel>
constexpr double kLevelsPerUnit = DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen
                                      ? 255.0 / static_cast<double>(PF_MAX_CHAN16)
                                  : DepthTraits<Pixel>::kDepth == PixelDepth::kFloat ? 255.0
                                                                                     : 1.0;

// One generator draw per pixel, row by row, left to right: grey v = (r mod 255)
// x grain in levels, cut to a whole level at 8 bits and to the depth's step
// deeper.
template <typename Pixel>
void DrawNoise(const ReliefSettings& s, PF_EffectWorld* heights, int width, int height) {
    using Traits = DepthTraits<Pixel>;
    const auto opaque = Traits::FromLevel(255);
    runtime::srand(static_cast<uint32_t>(s.seed));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double level = (runtime::rand() % 255) * s.grain;
            const auto v = Traits::Store(level / kLevelsPerUnit<Pixel>);
            *PixelAt<Pixel>(heights, x, y) = Pixel{opaque, v, v, v};
        }
    }
}

// Sums of channel differences: whole numbers at 8 and 16 bits.
template <typename Pixel>
struct ChannelSums {
    using Value = std::conditional_t<DepthTraits<Pixel>::kDepth == PixelDepth::kFloat, double, int>;
    Value red = 0, green = 0, blue = 0;
};

template <typename Pixel>
void AddDifference(ChannelSums<Pixel>* sums, const Pixel& p, const Pixel& q) {
    sums->red += p.red - q.red;
    sums->green += p.green - q.green;
    sums->blue += p.blue - q.blue;
}

// The mean slope over the three channels, in levels: ((G + R) as a float, + B
// as a float) / 3 at 8 bits.
template <typename Pixel>
float MeanSlope(const ChannelSums<Pixel>& s) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
        float sum = static_cast<float>(s.green + s.red);
        sum = static_cast<float>(sum + s.blue);
        return static_cast<float>(sum / 3.0);
    } else {
        const double sum = static_cast<double>(s.green) + s.red + s.blue;
        return static_cast<float>(sum / 3.0 * kLevelsPerUnit<Pixel>);
    }
}

// The light on a pixel, 0 to 255: cut to a whole level at 8 bits.
template <typename Pixel>
using Shade = std::conditional_t<DepthTraits<Pixel>::kDepth == PixelDepth::kEight, int, double>;

// A height lit by f, held to the channel's white.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel Shaded(typename DepthTraits<Pixel>::Channel value, float f) {
    constexpr PixelDepth kDepth = DepthTraits<Pixel>::kDepth;
    constexpr double kWhite = kDepth == PixelDepth::kSixteen ? static_cast<double>(PF_MAX_CHAN16) : 255.0;
    double v = value * static_cast<double>(f);
    // In float the height field lies within 0 .. 1 and the light within 0 .. 1.0035: nothing to hold.
    if constexpr (kDepth == PixelDepth::kFloat) return static_cast<float>(v);
    else return static_cast<typename DepthTraits<Pixel>::Channel>(v > kWhite ? kWhite : v);
}

// Lights rows 1 to height - 2, columns 0 to width - 2. The neighbourhood of output
// column x spans columns x to x + 2 (clamped to the last column, so nothing is
// read past the row) and the rows above and below; the colour is read at x.
// Returns the progress call's answer when it stops the pass.
template <typename Pixel>
PF_Err LightRelief(PF_InData* in_data, const ReliefSettings& s, const PF_EffectWorld* heights, PF_EffectWorld* output,
                   int width, int height) {
    if (height < 3 || width < 2) return PF_Err_NONE;
    for (int y = 1; y <= height - 2; ++y) {
        const Pixel* above = PixelAt<Pixel>(heights, 0, y - 1);
        const Pixel* row = PixelAt<Pixel>(heights, 0, y);
        const Pixel* below = PixelAt<Pixel>(heights, 0, y + 1);
        Pixel* out = PixelAt<Pixel>(output, 0, y);
        // Kept to the output world, should its extent hint reach past it.
        const int last_column = y < output->height ? std::min(width - 2, output->width - 1) : -1;
        for (int x = 0; x <= last_column; ++x) {
            const int x1 = x + 1;
            const int x2 = x + 2 < width ? x + 2 : width - 1;
            ChannelSums<Pixel> across, down;
            AddDifference(&across, above[x], above[x2]);
            AddDifference(&across, row[x], row[x2]);
            AddDifference(&across, below[x], below[x2]);
            AddDifference(&down, below[x], above[x]);
            AddDifference(&down, below[x1], above[x1]);
            AddDifference(&down, below[x2], above[x2]);
            const float nx = MeanSlope(across);
            const float ny = MeanSlope(down);
            const float dot =
                static_cast<float>(static_cast<double>(ny) * s.light_y + static_cast<double>(nx) * s.light_x + s.nz_lz);
            Shade<Pixel> shade = 0;
            if (dot >= 0) {
                double length =
                    in_data->utils->ansi.sqrt(static_cast<double>(nx) * nx + static_cast<double>(ny) * ny + s.nz2);
                shade = static_cast<Shade<Pixel>>(dot / length);
            }
            const float f = static_cast<float>(shade / 255.0);
            out[x].red = Shaded<Pixel>(row[x].red, f);
            out[x].green = Shaded<Pixel>(row[x].green, f);
            out[x].blue = Shaded<Pixel>(row[x].blue, f);
        }
        if (PF_Err progress = ReportRowDone(in_data, y, height)) return progress;
    }
    return PF_Err_NONE;
}

// Tints the colour and takes the layer's alpha, over the whole block.
template <typename Pixel>
void Tint(const ReliefSettings& s, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    using Traits = DepthTraits<Pixel>;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Pixel* out = PixelAt<Pixel>(output, x, y);
            out->red = Traits::Store(out->red * s.tint_red);
            out->green = Traits::Store(out->green * s.tint_green);
            out->blue = Traits::Store(out->blue * s.tint_blue);
            out->alpha = PixelAt<Pixel>(input, x, y)->alpha;
        }
    }
}

// The height field: the seeded noise at the render's depth, blurred by the
// host's kernel. Made in `heights`, which the caller gives back.
template <typename Pixel>
PF_Err MakeHeights(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_OutData* out_data, const ReliefSettings& settings,
                   int width, int height, PF_EffectWorld* heights) {
    PF_Err err = ops.NewWorld(width, height, true, heights);
    if (err != PF_Err_NONE || heights->data == nullptr) {
        CopyString(in_data, out_data->return_msg, sizeof out_data->return_msg, "Out of memory.");
        if (err == PF_Err_NONE) return PF_Err_OUT_OF_MEMORY;  // a world without pixels: nothing to dispose
        return err;
    }
    DrawNoise<Pixel>(settings, heights, width, height);
    err = HostBlurAt(ops, in_data, settings.blur_radius, heights, nullptr, heights);
    if (err != PF_Err_NONE) ops.DisposeWorld(heights);
    return err;
}

template <typename Pixel>
PF_Err RenderRelief(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                    PF_LayerDef* output) {
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return err;

    const Pixel opaque_black = PixelFromLevels<Pixel>(PF_Pixel{255, 0, 0, 0});
    if ((err = ops.fill(ops.effect_ref, &opaque_black, nullptr, output)) != PF_Err_NONE) return err;

    const ReliefSettings settings = ReadSettings(in_data, params);
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int width = RectWidth(output->extent_hint);
    const int height = RectHeight(output->extent_hint);

    PF_EffectWorld heights;
    memset(&heights, 0, sizeof heights);
    if ((err = MakeHeights(ops, in_data, out_data, settings, width, height, &heights)) != PF_Err_NONE) return err;
    const PF_Err progress = LightRelief<Pixel>(in_data, settings, &heights, output, width, height);
    ops.DisposeWorld(&heights);

    // The finish keeps to both worlds, should the extent hint reach past them.
    const int columns = std::min({width, input->width, output->width});
    const int rows = std::min({height, input->height, output->height});
    // At Blend 1 the tint has already set the input's alpha, so the finish
    // that skips Blend 1 leaves the same picture.
    Tint<Pixel>(settings, input, output, columns, rows);
    BlendColourKeepAlphaAt<Pixel>(blend, input, output, columns, rows);
    return progress;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth,
                   [&](const auto& ops) { return RenderRelief(ops, in_data, out_data, params, output); });
}
