// QF Orbiflex: a shear warp.
//
// Every pixel takes its colour from a point displaced from it in the one
// direction the Phase angle gives, by a length that grows linearly with the
// pixel's distance from the centroid. Runs the shared warp pass.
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
    SliderParam(kStrength, "Strength", {.value = 28, .valid = {0.1, 100}, .range = {0.1, 100}}),
    PointParam(kPowerCentroid, "Power Centroid", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kNumberOfWaves, "Num. of Waves", {.value = 12, .valid = {0.1, 100}, .range = {0.1, 100}}),
    CheckboxParam(kWrapAround, "Wrap Around", {.checked = true, .label = "Do Wrapping"}),
    AngleParam(kPhase, "Phase", {.degrees = 0}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

const WarpPoints kOrbiflexPoints = {
    .prologue = Prologue::kFillThenCopy,  // opaque black, then the input over the output's extent
    .prologue_fill = PF_Pixel{255, 0, 0, 0},
    .prologue_copy_to = Extent::kOutput,
    .extent_clear = ExtentClear::kAfterCopyIntoWorking,  // its result decides whether the warp runs
    .working_rect_base = Extent::kInData,
    .refused_world = RefusedWorld::kCancel,
    .progress_total = Extent::kInData,
    .final_copy_to = Extent::kInData,
    .blend_area = Extent::kInData,
    .sample_radius = 0,
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    // The centroid relative to the output extent's corner.
    const int cx = PointWholeX(ParamOf<kParams, kPowerCentroid>(params)) - output->extent_hint.left;
    const int cy = PointWholeY(ParamOf<kParams, kPowerCentroid>(params)) - output->extent_hint.top;
    const double amount = 10 * SliderValue(ParamOf<kParams, kStrength>(params));
    const double half_waves = SliderValue(ParamOf<kParams, kNumberOfWaves>(params)) * 0.5;
    const float phase = static_cast<float>(PhaseFromWholeDegrees(ParamOf<kParams, kPhase>(params)));
    const bool wrap = CheckboxOn(ParamOf<kParams, kWrapAround>(params));

    // One direction for every pixel: cos(phase) x half_waves and sin(phase) x half_waves are
    // the same for all of them and are taken once.
    const double step_x = ansi.cos(phase) * half_waves;
    const double step_y = ansi.sin(phase) * half_waves;
    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        double m = amount * static_cast<float>(DistanceFromCentroid(in_data, dx, dy) / 100);
        return SourcePosition{i + step_x * m, j + step_y * m};
    };
    return RunWarpPass(depth, in_data, params, output, kOrbiflexPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
