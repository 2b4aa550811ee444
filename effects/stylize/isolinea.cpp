// QF Isolinea: coloured contour bands of the layer's brightness on black.
//
// The layer is blurred, and a pixel whose brightness lies within the
// tolerance of one of five depths takes that contour's colour (a later
// contour over an earlier one); every other pixel is black, the blurred
// layer's alpha stays, and the picture is blurred once more. Written once
// over the pixel type; at depth the blurs and the contours' colours keep the
// depth, and only the bands' comparison is on the scale of 8-bit levels.
#include <cmath>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kBlend,
    kSmoothness,
    kTolerance,
    kAfterSmooth,
    kContour1Depth,
    kContour1Color,
    kContour2Depth,
    kContour2Color,
    kContour3Depth,
    kContour3Color,
    kContour4Depth,
    kContour4Color,
    kContour5Depth,
    kContour5Color,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    BlendParam(kBlend),
    SliderParam(kSmoothness, "Smoothness", {.value = 23, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kTolerance, "Tolerance", {.value = 7, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kAfterSmooth, "After Smooth", {.value = 7, .valid = {0, 100}, .range = {0, 50}}),
    SliderParam(kContour1Depth, "Countour 1 Depth", {.value = 20, .valid = {0, 255}, .range = {0, 255}}),
    ColorParam(kContour1Color, "Countour 1 Color", {.red = 200, .green = 0, .blue = 0}),
    SliderParam(kContour2Depth, "Countour 2 Depth", {.value = 80, .valid = {0, 255}, .range = {0, 255}}),
    ColorParam(kContour2Color, "Countour 2 Color", {.red = 0, .green = 200, .blue = 0}),
    SliderParam(kContour3Depth, "Countour 3 Depth", {.value = 100, .valid = {0, 255}, .range = {0, 255}}),
    // The third contour's colour carries the second's name in users' projects.
    ColorParam(kContour3Color, "Countour 2 Color", {.red = 0, .green = 0, .blue = 200}),
    SliderParam(kContour4Depth, "Countour 4 Depth", {.value = 150, .valid = {0, 255}, .range = {0, 255}}),
    ColorParam(kContour4Color, "Countour 4 Color", {.red = 200, .green = 0, .blue = 200}),
    SliderParam(kContour5Depth, "Countour 5 Depth", {.value = 200, .valid = {0, 255}, .range = {0, 255}}),
    ColorParam(kContour5Color, "Countour 5 Color", {.red = 200, .green = 200, .blue = 0}),
};
static_assert(ParamTableMatches(kParams, kParamCount));

constexpr int kContours = 5;

// A contour's band on the sum of a pixel's three colour channels in 8-bit
// levels, [low, high), and its colour. At 8 bits the brightness is that sum
// over 3, cut to a whole level, and a pixel is in the band when its
// brightness lies within the tolerance of the depth: a whole sum from 3 x
// the lowest level in reach to 3 x the highest + 2. The edges half a level
// beyond those keep that test exactly, and at depth, where the sum falls
// between whole levels, they hold every picture of whole levels to it.
struct Contour {
    double low, high;
    PF_Pixel colour;
};

Contour ContourOf(double depth, double tolerance, const PF_Pixel& colour) {
    return Contour{3 * std::ceil(depth - tolerance) - 0.5, 3 * std::floor(depth + tolerance) + 2.5, colour};
}

// The sum of a pixel's colour channels in 8-bit levels: whole at 8 bits,
// kept between levels at depth.
template <typename Pixel>
double LevelSum(const Pixel& p) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) return p.red + p.green + p.blue;
    else if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen)
        return (p.red + p.green + p.blue) * (static_cast<double>(PF_MAX_CHAN8) / static_cast<double>(PF_MAX_CHAN16));
    else return (static_cast<double>(p.red) + p.green + p.blue) * static_cast<double>(PF_MAX_CHAN8);
}

// Brightness of every pixel of `blurred` against the contours, into the
// output (both counted from their first pixel), row by row with progress.
// Returns the progress answer that ended it, or 0.
template <typename Pixel>
PF_Err ContourPass(PF_InData* in_data, const PF_EffectWorld* blurred, PF_EffectWorld* output, int width, int height,
                   const Contour* contours) {
    Pixel colours[kContours];
    for (int k = 0; k < kContours; ++k) colours[k] = PixelFromLevels<Pixel>(contours[k].colour);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!InWorld(output, x, y)) continue;  // the extent hint reaches past the output
            const Pixel* t = PixelAt<Pixel>(blurred, x, y);
            Pixel* o = PixelAt<Pixel>(output, x, y);
            const double sum = LevelSum(*t);
            o->alpha = t->alpha;
            // Where bands overlap the higher-numbered contour wins.
            for (int k = 0; k < kContours; ++k) {
                if (contours[k].low <= sum && sum < contours[k].high) {
                    o->red = colours[k].red;
                    o->green = colours[k].green;
                    o->blue = colours[k].blue;
                }
            }
        }
        if (PF_Err progress = ReportRowDone(in_data, y, height)) return progress;
    }
    return PF_Err_NONE;
}

template <typename Pixel>
PF_Err RenderContours(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output) {
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0 || err != PF_Err_NONE) return err;

    PF_EffectWorld* input = &params[kInput]->u.ld;
    double r1 = SliderValue(ParamOf<kParams, kSmoothness>(params)) / 10;
    double r2 = SliderValue(ParamOf<kParams, kAfterSmooth>(params)) / 10;
    double tolerance = SliderValue(ParamOf<kParams, kTolerance>(params));
    Contour contours[kContours];
    for (int k = 0; k < kContours; ++k)
        contours[k] = ContourOf(static_cast<int>(SliderValue(params[kContour1Depth + 2 * k])), tolerance,
                                ColorValue(params[kContour1Color + 2 * k]));
    int width = RectWidth(output->extent_hint), height = RectHeight(output->extent_hint);

    if ((err = ops.Clear(&output->extent_hint, output))) return err;
    // An empty extent has nothing to draw; the fill is the whole result.
    if (width <= 0 || height <= 0) return PF_Err_NONE;

    PF_EffectWorld blurred;
    if ((err = ops.NewWorld(width, height, true, &blurred))) {
        CopyString(in_data, out_data->return_msg, sizeof out_data->return_msg, "Out of memory.");
        return err;
    }
    err = ops.copy(ops.effect_ref, input, &blurred, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = HostBlurAt(ops, in_data, r1, &blurred, nullptr, &blurred);
    if (err != PF_Err_NONE) {
        ops.DisposeWorld(&blurred);
        return err;
    }

    err = ContourPass<Pixel>(in_data, &blurred, output, width, height, contours);
    PF_Err blur_err = HostBlurAt(ops, in_data, r2, output, nullptr, output);
    ops.DisposeWorld(&blurred);
    if (blur_err != PF_Err_NONE) return blur_err;

    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth,
                   [&](const auto& ops) { return RenderContours(ops, in_data, out_data, params, output); });
}
