// QF Undulor: a ripple warp.
//
// Every pixel takes its colour from a point moved along the line from the
// centroid through the pixel, by a ripple that waves with the distance
// (concentric rings of adjustable count and phase) plus an outward push of
// one hundredth of the distance. Runs the shared warp pass.
#include "distort_values.h"
#include "frame.h"
#include "render_conventions.h"
#include "warp_pass.h"

namespace {

enum {
    kInput = 0,
    kStrength,
    kPowerCentroid,
    kNumberOfWaves,
    kWrapAround,
    kPhase,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kStrength, "Strength", {.value = 28, .valid = {-10000, 10000}, .range = {-100, 100}}),
    PointParam(kPowerCentroid, "Power Centroid", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kNumberOfWaves, "Num. of Waves", {.value = 12, .valid = {0.1, 100}, .range = {0.1, 100}}),
    CheckboxParam(kWrapAround, "Wrap Around", {.checked = true, .label = "Do Wrapping"}),
    AngleParam(kPhase, "Phase", {.degrees = 0}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

const WarpPoints kUndulorPoints = {
    .prologue = Prologue::kFillThenCopy,  // transparent black, then the input over in_data's extent
    .prologue_fill = PF_Pixel{0, 0, 0, 0},
    .prologue_copy_to = Extent::kInData,
    .extent_clear = ExtentClear::kNone,
    .working_rect_base = Extent::kInData,
    .refused_world = RefusedWorld::kCancel,
    .progress_total = Extent::kOutput,
    .final_copy_to = Extent::kOutput,
    .blend_area = Extent::kOutput,
    .sample_radius = 0,
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWholeX(params[kPowerCentroid]);
    const int cy = PointWholeY(params[kPowerCentroid]);
    const double strength = SliderValue(params[kStrength]);
    const double waves = SliderValue(params[kNumberOfWaves]);
    const bool wrap = CheckboxOn(params[kWrapAround]);

    const double ripple_height = 10 * strength * (1 / d) * f;         // working pixels
    const double ripple_frequency = ((waves * 0.5) / (1 / d)) / f;   // per 100 working pixels
    const double phase = PhaseFromWholeDegrees(params[kPhase]);

    // At the centroid theta is 0: the pixel samples ripple_height x sin(phase) to its right.
    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        float q = static_cast<float>(DistanceFromCentroid(in_data, dx, dy) / 100);
        float theta = static_cast<float>(ansi.atan2(dy, dx));
        double u = q * ripple_frequency + phase;
        double rho = q + ripple_height * ansi.sin(u);
        return SourcePosition{i + rho * ansi.cos(theta), j + rho * ansi.sin(theta)};
    };
    return RunWarpPass(in_data, params, output, kUndulorPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
