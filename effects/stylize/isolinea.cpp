// QF Isolinea: coloured contour bands of the layer's brightness on black.
//
// The layer is blurred, and a pixel whose brightness lies within the
// tolerance of one of five depths takes that contour's colour (a later
// contour over an earlier one); every other pixel is black, the blurred
// layer's alpha stays, and the picture is blurred once more.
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

struct Contour {
    int depth;  // 0..255
    PF_Pixel colour;
};

// Brightness of every pixel of `blurred` against the contours, into the
// output (both counted from their first pixel), row by row with progress.
// Returns the progress answer that ended it, or 0.
PF_Err ContourPass(PF_InData* in_data, const PF_EffectWorld* blurred, PF_EffectWorld* output, int width, int height,
                   const Contour* contours, double tolerance) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!InWorld(output, x, y)) continue;  // the extent hint reaches past the output
            const PF_Pixel* t = WorldPixel(blurred, x, y);
            PF_Pixel* o = WorldPixel(output, x, y);
            int lum = (t->red + t->green + t->blue) / 3;
            o->alpha = t->alpha;
            // Where bands overlap the higher-numbered contour wins.
            for (int k = 0; k < kContours; ++k) {
                if (contours[k].depth - tolerance <= lum && lum <= contours[k].depth + tolerance) {
                    o->red = contours[k].colour.red;
                    o->green = contours[k].colour.green;
                    o->blue = contours[k].colour.blue;
                }
            }
        }
        if (PF_Err progress = ReportRowDone(in_data, y, height)) return progress;
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0 || err != PF_Err_NONE) return err;

    PF_EffectWorld* input = &params[kInput]->u.ld;
    double r1 = SliderValue(ParamOf<kParams, kSmoothness>(params)) / 10;
    double r2 = SliderValue(ParamOf<kParams, kAfterSmooth>(params)) / 10;
    double tolerance = SliderValue(ParamOf<kParams, kTolerance>(params));
    Contour contours[kContours];
    for (int k = 0; k < kContours; ++k) {
        contours[k].depth = static_cast<int>(SliderValue(params[kContour1Depth + 2 * k]));
        contours[k].colour = ColorValue(params[kContour1Color + 2 * k]);
    }
    int width = RectWidth(output->extent_hint), height = RectHeight(output->extent_hint);

    if ((err = PF_FILL(nullptr, &output->extent_hint, output))) return err;
    // An empty extent has nothing to draw; the fill is the whole result.
    if (width <= 0 || height <= 0) return PF_Err_NONE;

    PF_EffectWorld blurred;
    if ((err = PF_NEW_WORLD(width, height, PF_NewWorldFlag_CLEAR_PIXELS, &blurred))) {
        CopyString(in_data, out_data->return_msg, sizeof out_data->return_msg, "Out of memory.");
        return err;
    }
    err = PF_COPY(input, &blurred, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = HostBlur(in_data, r1, &blurred, nullptr, &blurred);
    if (err != PF_Err_NONE) {
        PF_DISPOSE_WORLD(&blurred);
        return err;
    }

    err = ContourPass(in_data, &blurred, output, width, height, contours, tolerance);
    PF_Err blur_err = HostBlur(in_data, r2, output, nullptr, output);
    PF_DISPOSE_WORLD(&blurred);
    if (blur_err != PF_Err_NONE) return blur_err;

    BlendFinish(blend, input, output, width, height);
    return err;
}
