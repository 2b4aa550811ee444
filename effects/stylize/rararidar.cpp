// QF Rararidar: a two-colour halftone print.
//
// A threshold screen (dots, lines or squares, one of the module's brush
// pictures) is turned by an angle about the Offset point, scaled by Size and
// repeated every 126 screen units. A pixel brighter than the screen where it
// lies takes the light colour, any other the dark colour; the layer's alpha
// stays, and Blend mixes the print with the layer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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
constexpr int kScreenSide = 128;  // the columns and rows of a screen picture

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
    s.shape = static_cast<int16_t>(PopupChoice(ParamOf<kParams, kHalftoneShape>(params)));
    s.ox = PointWholeX(ParamOf<kParams, kOffset>(params));
    s.oy = PointWholeY(ParamOf<kParams, kOffset>(params));
    // Rararidar's own reading of the downsample factor: a denominator above
    // 16 is taken as 1, and one of 0 as 1e-9 (nearly no screen) rather than as 1.
    float d = static_cast<float>(static_cast<double>(in_data->downsample_y.den) + 1e-9);
    if (d <= 0 || d > 16) d = 1.0f;
    s.frequency = SliderValue(ParamOf<kParams, kSize>(params)) / (1.0 / d);
    s.rotation = PhaseFromWholeDegrees(ParamOf<kParams, kAngle>(params));
    s.dark = ColorValue(ParamOf<kParams, kDarkColor>(params));
    s.light = ColorValue(ParamOf<kParams, kLightColor>(params));
    return s;
}

// The screen's sum of red, green and blue at pixel offset (dx, dy) from the
// Offset point, through the host's square root, arc tangent, cosine and sine
// in single precision as the print defines it.
int ScreenSum(const PF_ANSICallbacks& math, const HalftoneSettings& s, const PF_EffectWorld* screen, double dx,
              double dy) {
    float dy_squared = static_cast<float>(static_cast<double>(static_cast<float>(dy)) * static_cast<float>(dy));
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
    return t.red + t.green + t.blue;
}

// The screen's texels as sums of red, green and blue: mixed bilinearly as
// the sampler mixes each channel, they give the sum of its three mixes
// before each is cut to a whole number.
struct ScreenSums {
    int width, height;
    double sum[kScreenSide * kScreenSide];
};

void MakeScreenSums(const PF_EffectWorld* screen, ScreenSums* sums) {
    sums->width = std::min(kScreenSide, static_cast<int>(screen->width));
    sums->height = std::min(kScreenSide, static_cast<int>(screen->height));
    for (int y = 0; y < sums->height; ++y)
        for (int x = 0; x < sums->width; ++x) {
            const PF_Pixel* p = WorldPixel(screen, x, y);
            sums->sum[y * kScreenSide + x] = p->red + p->green + p->blue;
        }
}

// A position's place in the period: its remainder by the period, in [0, 126).
double IntoPeriod(double a) { return a - std::floor(a / kScreenPeriod) * kScreenPeriod; }

// The screen sum the print compares with, estimated without the host's
// functions: bounds it surely lies within, or none where the estimate
// cannot stand for the exact position.
//
// The exact position takes the cosine and sine of the arc tangent cut to
// single precision (off the true angle by at most 1.2e-7) at a radius worked
// in single precision (off the true one by under 4e-7 of it), each then cut
// to single precision again (6e-8 of it): so each coordinate lies within
// 1e-6 of the screen radius plus 1.2e-7 of the position of the estimate, and
// folds to within as much unless a seam of the period lies between them.
// The sampler mixes bytes at most 255 apart a unit, so each channel's mix
// moves at most 255 x (the distance in u and v), and cutting it to a whole
// number takes off less than 1. The host's functions are taken to be as
// close as the C library's.
struct ScreenBounds {
    bool known;
    double low, high;  // the exact screen sum lies in [low, high]
};

// Inlined into each depth's pixel loop, where most of the pass's time goes.
[[gnu::always_inline]] inline ScreenBounds EstimateScreenSum(const HalftoneSettings& s, const ScreenSums& sums,
                                                             double cos_rotation, double sin_rotation, double dx,
                                                             double dy) {
    ScreenBounds b = {false, 0, 0};
    double r = std::sqrt(dx * dx + dy * dy);
    if (!(r > 0) || sums.width < kScreenSide || sums.height < kScreenSide) return b;
    double c = dx / r, sn = dy / r;
    double radius = r * s.frequency;
    double u = (c * cos_rotation - sn * sin_rotation) * radius + s.ox;
    double v = (sn * cos_rotation + c * sin_rotation) * radius + s.oy;
    if (!(std::fabs(u) < 1e6 && std::fabs(v) < 1e6)) return b;
    double error = 1e-6 * radius + 1.2e-7 * (std::max(std::fabs(u), std::fabs(v)) + 1) + 1e-6;
    double into_u = IntoPeriod(u), into_v = IntoPeriod(v);
    auto near_seam = [error](double into) { return into <= 2 * error || kScreenPeriod - into <= 2 * error; };
    if (near_seam(into_u) || near_seam(into_v)) return b;
    into_u = std::max(1.0, into_u);
    into_v = std::max(1.0, into_v);
    int xi = static_cast<int>(into_u), yi = static_cast<int>(into_v);
    double fx = into_u - xi, fy = into_v - yi;
    const double* top = sums.sum + yi * kScreenSide + xi;
    const double* bottom = top + kScreenSide;
    double mixed = fy * ((1 - fx) * bottom[0] + fx * bottom[1]) + (1 - fy) * ((1 - fx) * top[0] + fx * top[1]);
    double reach = 3 * 255 * 2 * error + 1e-6;
    b = ScreenBounds{true, mixed - reach - 3, mixed + reach};
    return b;
}

// How far a pixel's sum of red, green and blue, in 8-bit levels, must lie
// above the screen's to take the light colour. At 8 bits the sums are whole
// levels and "above the screen plus 1" is the rule; at the finer depths the
// boundary lies halfway between the two whole sums it parts, so that a
// picture converted from 8 bits (each level off by a few thousandths) is
// parted as at 8 bits.
template <typename Traits>
constexpr double kLightMargin = Traits::kDepth == PixelDepth::kEight ? 1.0 : 1.5;

// The pixel's sum of red, green and blue in 8-bit levels: whole at 8 bits.
template <typename Pixel>
auto LevelSum(const Pixel& p) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth == PixelDepth::kEight) return p.red + p.green + p.blue;
    else return LevelsOf<Pixel>(p.red) + LevelsOf<Pixel>(p.green) + LevelsOf<Pixel>(p.blue);
}

// Whether the pixel whose channels sum to `sum` takes the light colour: its
// sum above the screen's plus the margin. Where the estimate decides it, the
// host's functions are not called.
template <typename Traits, typename Sum>
bool Light(const PF_ANSICallbacks& math, const HalftoneSettings& s, const PF_EffectWorld* screen,
           const ScreenSums& sums, double cos_rotation, double sin_rotation, double dx, double dy, Sum sum) {
    constexpr double margin = kLightMargin<Traits>;
    ScreenBounds b = EstimateScreenSum(s, sums, cos_rotation, sin_rotation, dx, dy);
    if (b.known) {
        if (sum > b.high + margin) return true;
        if (sum <= b.low + margin) return false;
    }
    if constexpr (Traits::kDepth == PixelDepth::kEight) return sum > ScreenSum(math, s, screen, dx, dy) + 1;
    else return sum > ScreenSum(math, s, screen, dx, dy) + margin;
}

// The halftone of rows 0 to height - 1 and columns 0 to width - 1, counted from the
// first pixel of the input and of the image. The inks are 8-bit colours at
// the image's depth, so the print holds to them whatever the picture holds.
// Returns the first non-zero progress answer, which ends the pass, or 0.
template <typename Pixel>
PF_Err Halftone(PF_InData* in_data, const HalftoneSettings& s, const PF_EffectWorld* input,
                const PF_EffectWorld* screen, PF_EffectWorld* image, int width, int height, int progress_total) {
    using Traits = DepthTraits<Pixel>;
    const PF_ANSICallbacks& math = in_data->utils->ansi;
    const double cos_rotation = std::cos(s.rotation), sin_rotation = std::sin(s.rotation);
    const Pixel light_ink = PixelFromLevels<Pixel>(s.light), dark_ink = PixelFromLevels<Pixel>(s.dark);
    ScreenSums* sums = static_cast<ScreenSums*>(malloc(sizeof(ScreenSums)));
    if (!sums) return PF_Err_OUT_OF_MEMORY;
    MakeScreenSums(screen, sums);
    for (int y = 0; y < height; ++y) {
        const Pixel* in = PixelAt<Pixel>(input, 0, y);
        Pixel* out = PixelAt<Pixel>(image, 0, y);
        for (int x = 0; x < width; ++x) {
            bool light =
                Light<Traits>(math, s, screen, *sums, cos_rotation, sin_rotation, x - s.ox, y - s.oy, LevelSum(in[x]));
            const Pixel& colour = light ? light_ink : dark_ink;
            out[x] = Pixel{in[x].alpha, colour.red, colour.green, colour.blue};
        }
        if (PF_Err answer = ReportRowDone(in_data, y, progress_total)) {
            free(sums);
            return answer;
        }
    }
    free(sums);
    return PF_Err_NONE;
}

// The print into the image world: the input copied in, then the halftone of
// the screen picture. *no_screen is set when that picture cannot be loaded.
template <typename Pixel>
PF_Err PrintInto(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                 PF_EffectWorld* image, int width, int height, bool* no_screen) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    PF_Err err = ops.copy(ops.effect_ref, input, image, &in_data->extent_hint, &in_data->extent_hint);
    if (err != PF_Err_NONE) return err;
    HalftoneSettings settings = ReadSettings(in_data, params);
    char resource_name[24];  // "Brush" and any 32-bit number
    in_data->utils->ansi.sprintf(resource_name, "Brush%d", settings.shape);
    ScopedBrush screen(in_data);
    if (!screen.Load(kModuleFile, resource_name)) {
        PlatformShowMessage(in_data, out_data, kLoadFailedMessage);
        *no_screen = true;
        return kBrushLoadFailed;
    }
    // The pass reads the input pixel by pixel beside the image: it stays
    // within both, should the output's extent be larger than the layer.
    int pass_width = width < input->width ? width : input->width;
    int pass_height = height < input->height ? height : input->height;
    return Halftone<Pixel>(in_data, settings, input, screen.get(), image, pass_width, pass_height,
                           RectHeight(in_data->extent_hint));
}

// The whole render on worlds of the pixel type, through the host's operations on them.
template <typename Pixel>
PF_Err RenderPrint(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return err;

    ops.Clear(&output->extent_hint, output);
    int width = RectWidth(output->extent_hint);
    int height = RectHeight(output->extent_hint);
    PF_EffectWorld image;
    if (ops.NewWorld(width, height, true, &image) != PF_Err_NONE) return PF_Interrupt_CANCEL;

    bool no_screen = false;
    err = PrintInto(ops, in_data, out_data, params, &image, width, height, &no_screen);
    if (no_screen) {
        ops.DisposeWorld(&image);
        return err;
    }

    // A failed copy back leaves the output without the halftone: reported
    // unless an earlier failure already is.
    PF_Err copied = ops.copy(ops.effect_ref, &image, output, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = copied;
    ops.DisposeWorld(&image);
    BlendFinishAt<Pixel>(blend, input, output, RectWidth(in_data->extent_hint), RectHeight(in_data->extent_hint));
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth,
                   [&](const auto& ops) { return RenderPrint(ops, in_data, out_data, params, output); });
}
