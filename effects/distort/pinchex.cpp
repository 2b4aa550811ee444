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
    kBlend
};

const WarpPoints kPinchexPoints = {
    Prologue::kNone,                   // the prologue: nothing before the Blend test
    PF_Pixel{0, 0, 0, 0},              //
    Extent::kOutput,                   //
    ExtentClear::kBeforeWorkingWorld,  // the extent clear
    Extent::kInData,                   // the working rectangle: R from in_data's extent
    RefusedWorld::kHostError,          // a refused working world
    Extent::kInData,                   // the progress total: h
    Extent::kInData,                   // where the final copy goes
    Extent::kInData,                   // the Blend finish's area: w x h
    2,                                 // sample radius, raw 16.16
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    PF_ParamDecl decl(in_data);
    PF_Err err;
    if ((err = decl.fix_slider("Strength", 28, 0.1, 1000, 0.1, 100, 1))) return err;
    if ((err = decl.point("Squish Centroid", 50, 50))) return err;
    if ((err = decl.fix_slider("Num. of Waves", 12, 0.1, 500, 0.1, 100, 1))) return err;
    if ((err = decl.checkbox("Wrap Around", false, "Do Wrapping"))) return err;
    if ((err = decl.angle("Phase", 0))) return err;
    if ((err = DeclareBlend(decl))) return err;
    return decl.finish(out_data);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWhole(params[kSquishCentroid]->u.td.x_value);
    const int cy = PointWhole(params[kSquishCentroid]->u.td.y_value);
    const double S = FixedValue(params[kStrength]->u.fd.value);
    const double N = FixedValue(params[kNumberOfWaves]->u.fd.value);
    const double P = FixedValue(params[kPhase]->u.ad.value);
    const bool wrap = params[kWrapAround]->u.bd.value != 0;

    // The phase in degrees over 100 is used as radians: 360 degrees shift u by 3.6.
    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        double r = DistanceFromCentroid(in_data, dx, dy);
        float rho = static_cast<float>((r / 100) / (1 / d));
        float theta = static_cast<float>(ansi.atan2(dy, dx));
        double u = theta * (N * 0.5) + P / 100;
        double m = (S / d) * rho;
        return SourcePosition{i + ansi.cos(theta + ansi.sin(u)) * m, j + ansi.sin(theta + ansi.cos(u)) * m};
    };
    return RunWarpPass(in_data, params, output, kPinchexPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
