// QF Whirlix: a spin warp.
//
// Every pixel is turned about the centroid by an angle that grows toward the
// centroid, and the source is then pushed beyond the pixel, seen from the
// turned point, by a push factor that grows with Strength. Runs the shared warp
// pass.
#include "distort_values.h"
#include "frame.h"
#include "render_conventions.h"
#include "warp_pass.h"

namespace {

enum {
    kInput = 0,
    kStrength,
    kPowerCentroid,
    kSpinAmount,
    kWrapAround,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kStrength, "Strength", {.value = 28, .valid = {-10000, 10000}, .range = {-100, 100}}),
    PointParam(kPowerCentroid, "Power Centroid", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kSpinAmount, "Spin Amount", {.value = 12, .valid = {-10000, 10000}, .range = {-50, 50}}),
    CheckboxParam(kWrapAround, "Wrap Around", {.checked = false, .label = "Do Wrapping"}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

const WarpPoints kWhirlixPoints = {
    .prologue = Prologue::kFillThenCopy,  // opaque black, then the input over the output's extent
    .prologue_fill = PF_Pixel{255, 0, 0, 0},
    .prologue_copy_to = Extent::kOutput,
    .extent_clear = ExtentClear::kBeforeWorkingWorld,
    .working_rect_base = Extent::kOutput,
    .refused_world = RefusedWorld::kCancel,
    .progress_total = Extent::kInData,
    .final_copy_to = Extent::kOutput,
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
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWholeX(ParamOf<kParams, kPowerCentroid>(params));
    const int cy = PointWholeY(ParamOf<kParams, kPowerCentroid>(params));
    const double strength = SliderValue(ParamOf<kParams, kStrength>(params));
    const double spin = SliderValue(ParamOf<kParams, kSpinAmount>(params));
    const bool wrap = CheckboxOn(ParamOf<kParams, kWrapAround>(params));

    // The push amount: 60 x Strength at high quality, 15 x Strength at low
    // quality without downsampling, else 10 x Strength.
    double push = 10 * strength;
    if (f == 2) push *= 6;
    else if (d == 1) push += push / 2;
    const double push_factor = ((push + 100) / 100) / (1 / d);
    const double turn = spin / f / 10 * (1 / d);

    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        float rf = static_cast<float>(DistanceFromCentroid(in_data, dx, dy));
        float theta = static_cast<float>(ansi.atan2(dy, dx));
        // The point turned about the centroid at the same distance; the centroid itself stays.
        double turned_x = i, turned_y = j;
        if (rf != 0) {
            float rho = static_cast<float>(rf * d);
            double phi = theta + 10 * turn / rho;
            turned_x = rf * ansi.cos(phi) + cx * f;
            turned_y = rf * ansi.sin(phi) + cy * f;
        }
        return SourcePosition{i * push_factor + turned_x * (1 - push_factor),
                              j * push_factor + turned_y * (1 - push_factor)};
    };
    return RunWarpPass(depth, in_data, params, output, kWhirlixPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
