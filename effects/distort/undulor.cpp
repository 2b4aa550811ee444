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
    kBlend
};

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
    PF_ParamDecl decl(in_data);
    PF_Err err;
    if ((err = decl.fix_slider("Strength", 28, -10000, 10000, -100, 100, 1))) return err;
    if ((err = decl.point("Power Centroid", 50, 50))) return err;
    if ((err = decl.fix_slider("Num. of Waves", 12, 0.1, 100, 0.1, 100, 1))) return err;
    if ((err = decl.checkbox("Wrap Around", true, "Do Wrapping"))) return err;
    if ((err = decl.angle("Phase", 0))) return err;
    if ((err = DeclareBlend(decl))) return err;
    return decl.finish(out_data);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWhole(params[kPowerCentroid]->u.td.x_value);
    const int cy = PointWhole(params[kPowerCentroid]->u.td.y_value);
    const double strength = FixedValue(params[kStrength]->u.fd.value);
    const double waves = FixedValue(params[kNumberOfWaves]->u.fd.value);
    const bool wrap = params[kWrapAround]->u.bd.value != 0;

    const double ripple_height = 10 * strength * (1 / d) * f;         // working pixels
    const double ripple_frequency = ((waves * 0.5) / (1 / d)) / f;   // per 100 working pixels
    const double phase = PhaseFromWholeDegrees(params[kPhase]->u.ad.value);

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
