// QF Rararidar: a two-colour halftone print.
//
// A threshold screen (dots, lines or squares, one of the module's brush
// pictures) is turned by an angle about the Offset point, scaled by Size and
// repeated every 126 screen units. A pixel brighter than the screen where it
// lies takes the light colour, any other the dark colour; the layer's alpha
// stays, and Blend mixes the print with the layer.
#include <cmath>
#include <cstdint>

#include "brush_loader.h"
#include "frame.h"
#include "platform.h"
#include "render_conventions.h"
#include "screen_sampling.h"
#include "wrap_fold.h"

namespace {

enum {
    kInput = 0,
    kHalftoneShape,
    kOffset,
    kSize,
    kAngle,
    kDarkColor,
    kLightColor,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PopupParam(kHalftoneShape, "Halftone Shape", {.choices = "Dot|Line|Square", .choice = "Dot"}),
    PointParam(kOffset, "Offset", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kSize, "Size", {.value = 6, .valid = {0, 50}, .range = {0, 17}, .precision = 2}),
    AngleParam(kAngle, "Angle", {.degrees = 0}),
    ColorParam(kDarkColor, "Dark Color", {.red = 0, .green = 0, .blue = 0}),
    ColorParam(kLightColor, "Light Color", {.red = 255, .green = 255, .blue = 255}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

const char* kLoadFailedMessage = "Error loading stain image.";

// The screen repeats every 126 units: only its columns and rows 1 to 127 are read.
constexpr float kScreenPeriod = 126;

// A screen coordinate brought into the period, as WrapFold brings it. An
// infinite one lands on the period's end, a column the screen has, where the
// warps' fold leaves it infinite for their sampler to read as outside the
// layer. Below 2^24 the remainder by the whole-number period is taken in
// double precision, where the quotient's whole part and the difference are
// both exact: the fold's own single-precision remainder, at a fraction of
// the cost of fmodf.
float ScreenFold(float a) {
    if (std::isinf(a)) return kScreenPeriod;
    if (a >= 0 && a <= kScreenPeriod) return a;
    if (!(std::fabs(a) < 16777216.0f)) return WrapFold(a, kScreenPeriod);
    double period = kScreenPeriod;
    float remainder = static_cast<float>(a - std::trunc(a / period) * period);
    if (a > kScreenPeriod) return remainder > 0 ? remainder : kScreenPeriod;
    return remainder < 0 ? remainder + kScreenPeriod : 0.0f;
}

struct HalftoneSettings {
    int16_t shape;     // 1 "Dot", 2 "Line", 3 "Square"
    int ox, oy;        // the Offset point in whole pixels (floor)
    double frequency;  // screen units per output pixel, Size x the downsample factor
    double rotation;   // radians, from whole degrees with 6.28 for a full turn
    PF_Pixel dark, light;
};

HalftoneSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    HalftoneSettings s;
    s.shape = static_cast<int16_t>(PopupChoice(params[kHalftoneShape]));
    s.ox = PointWholeX(params[kOffset]);
    s.oy = PointWholeY(params[kOffset]);
    // Rararidar's own reading of the downsample factor: a denominator above
    // 16 is taken as 1, and one of 0 as 1e-9 (nearly no screen) rather than as 1.
    float d = static_cast<float>(static_cast<double>(in_data->downsample_y.den) + 1e-9);
    if (d <= 0 || d > 16) d = 1.0f;
    s.frequency = SliderValue(params[kSize]) / (1.0 / d);
    s.rotation = PhaseFromWholeDegrees(params[kAngle]);
    s.dark = ColorValue(params[kDarkColor]);
    s.light = ColorValue(params[kLightColor]);
    return s;
}

// The halftone of rows 0 to height - 1 and columns 0 to width - 1, counted from the
// first pixel of the input and of the image. Returns the first non-zero
// progress answer, which ends the pass, or 0.
PF_Err Halftone(PF_InData* in_data, const HalftoneSettings& s, const PF_EffectWorld* input,
                const PF_EffectWorld* screen, PF_EffectWorld* image, int width, int height, int progress_total) {
    const PF_ANSICallbacks& math = in_data->utils->ansi;
    for (int y = 0; y < height; ++y) {
        double dy = y - s.oy;
        float dy_squared = static_cast<float>(static_cast<double>(static_cast<float>(dy)) * static_cast<float>(dy));
        for (int x = 0; x < width; ++x) {
            double dx = x - s.ox;
            float dx_squared = static_cast<float>(static_cast<double>(static_cast<float>(dx)) * static_cast<float>(dx));
            float r = static_cast<float>(math.sqrt(static_cast<float>(static_cast<double>(dx_squared) + dy_squared)));
            float theta = static_cast<float>(math.atan2(dy, dx));
            double phi = theta + s.rotation;
            double screen_radius = r * s.frequency;
            float u = ScreenFold(static_cast<float>(math.cos(phi) * screen_radius + s.ox));
            float v = ScreenFold(static_cast<float>(math.sin(phi) * screen_radius + s.oy));
            if (u < 1) u = 1;
            if (v < 1) v = 1;
            PF_Pixel t = sample(screen, u, v);

            const PF_Pixel* in = WorldPixel(input, x, y);
            PF_Pixel* out = WorldPixel(image, x, y);
            bool light = in->red + in->green + in->blue > t.red + t.green + t.blue + 1;
            const PF_Pixel& colour = light ? s.light : s.dark;
            out->alpha = in->alpha;
            out->red = colour.red;
            out->green = colour.green;
            out->blue = colour.blue;
        }
        if (PF_Err answer = ReportRowDone(in_data, y, progress_total)) return answer;
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return err;

    PF_FILL(nullptr, &output->extent_hint, output);
    int width = RectWidth(output->extent_hint);
    int height = RectHeight(output->extent_hint);
    ScopedWorld image(in_data);
    if (image.Make(width, height, PF_NewWorldFlag_CLEAR_PIXELS) != PF_Err_NONE) return PF_Interrupt_CANCEL;

    err = PF_COPY(input, image.get(), &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) {
        HalftoneSettings settings = ReadSettings(in_data, params);
        char resource_name[24];  // "Brush" and any 32-bit number
        in_data->utils->ansi.sprintf(resource_name, "Brush%d", settings.shape);
        ScopedBrush screen(in_data);
        if (!screen.Load(kModuleFile, resource_name)) {
            PlatformShowMessage(in_data, out_data, kLoadFailedMessage);
            return kBrushLoadFailed;
        }
        // The pass reads the input pixel by pixel beside the image: it stays
        // within both, should the output's extent be larger than the layer.
        int pass_width = width < input->width ? width : input->width;
        int pass_height = height < input->height ? height : input->height;
        err = Halftone(in_data, settings, input, screen.get(), image.get(), pass_width, pass_height,
                       RectHeight(in_data->extent_hint));
    }

    // A failed copy back leaves the output without the halftone: reported
    // unless an earlier failure already is.
    PF_Err copied = PF_COPY(image.get(), output, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = copied;
    image.Release();
    BlendFinish(blend, input, output, RectWidth(in_data->extent_hint), RectHeight(in_data->extent_hint));
    return err;
}
