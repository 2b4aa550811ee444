// QF Pinchex: a squish warp.
//
// Every pixel takes its colour from a point displaced from it by about
// Strength / 100 of its distance from the centroid; the direction turns with
// the angle around the centroid and a wave pattern of adjustable count and
// phase. Runs the shared warp pass.
#include "distort_values.h"
#include "frame.h"
#include "render_conventions.h"
#include "warp_pass.h"

namespace {

enum {
    kInput = 0,
    kStrength,
    kSquishCentroid,
    kNumberOfWaves,
    kWrapAround,
    kPhase,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kStrength, "Strength", {.value = 28, .valid = {0.1, 1000}, .range = {0.1, 100}}),
    PointParam(kSquishCentroid, "Squish Centroid", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kNumberOfWaves, "Num. of Waves", {.value = 12, .valid = {0.1, 500}, .range = {0.1, 100}}),
    CheckboxParam(kWrapAround, "Wrap Around", {.checked = false, .label = "Do Wrapping"}),
    AngleParam(kPhase, "Phase", {.degrees = 0}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

const WarpPoints kPinchexPoints = {
    .prologue = Prologue::kNone,  // nothing before the Blend test
    .extent_clear = ExtentClear::kBeforeWorkingWorld,
    .working_rect_base = Extent::kInData,
    .refused_world = RefusedWorld::kHostError,
    .progress_total = Extent::kInData,
    .final_copy_to = Extent::kInData,
    .blend_area = Extent::kInData,
    .sample_radius = 2,
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWholeX(ParamOf<kParams, kSquishCentroid>(params));
    const int cy = PointWholeY(ParamOf<kParams, kSquishCentroid>(params));
    const double strength = SliderValue(ParamOf<kParams, kStrength>(params));
    const double waves = SliderValue(ParamOf<kParams, kNumberOfWaves>(params));
    const double phase_degrees = AngleDegrees(ParamOf<kParams, kPhase>(params));
    const bool wrap = CheckboxOn(ParamOf<kParams, kWrapAround>(params));

    // The phase in degrees over 100 is used as radians: 360 degrees shift u by 3.6.
    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        double r = DistanceFromCentroid(in_data, dx, dy);
        float rho = static_cast<float>((r / 100) / (1 / d));
        float theta = static_cast<float>(ansi.atan2(dy, dx));
        double u = theta * (waves * 0.5) + phase_degrees / 100;
        double m = (strength / d) * rho;
        return SourcePosition{i + ansi.cos(theta + ansi.sin(u)) * m, j + ansi.sin(theta + ansi.cos(u)) * m};
    };
    return RunWarpPass(depth, in_data, params, output, kPinchexPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
