// QF Whirlix: a spin warp.
//
// Every pixel is turned about the centroid by an angle that grows toward the
// centroid, and the source is then pushed beyond the pixel, seen from the
// turned point, by a factor D that grows with Strength. Runs the shared warp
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
    kBlend
};

const WarpPoints kWhirlixPoints = {
    Prologue::kFillThenCopy,           // the prologue: opaque black, then the input over the output's extent
    PF_Pixel{255, 0, 0, 0},            //
    Extent::kOutput,                   //
    ExtentClear::kBeforeWorkingWorld,  // the extent clear
    Extent::kOutput,                   // the working rectangle: R from the output's extent
    RefusedWorld::kCancel,             // a refused working world: 517
    Extent::kInData,                   // the progress total: h
    Extent::kOutput,                   // where the final copy goes
    Extent::kInData,                   // the Blend finish's area: w x h
    0,                                 // sample radius
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    PF_ParamDecl decl(in_data);
    PF_Err err;
    if ((err = decl.fix_slider("Strength", 28, -10000, 10000, -100, 100, 1))) return err;
    if ((err = decl.point("Power Centroid", 50, 50))) return err;
    if ((err = decl.fix_slider("Spin Amount", 12, -10000, 10000, -50, 50, 1))) return err;
    if ((err = decl.checkbox("Wrap Around", false, "Do Wrapping"))) return err;
    if ((err = DeclareBlend(decl))) return err;
    return decl.finish(out_data);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWhole(params[kPowerCentroid]->u.td.x_value);
    const int cy = PointWhole(params[kPowerCentroid]->u.td.y_value);
    const double S = FixedValue(params[kStrength]->u.fd.value);
    const double Q = FixedValue(params[kSpinAmount]->u.fd.value);
    const bool wrap = params[kWrapAround]->u.bd.value != 0;

    // The push amount: 60 x S at high quality, 15 x S at low quality without
    // downsampling, else 10 x S.
    double A = 10 * S;
    if (f == 2)
        A *= 6;
    else if (d == 1)
        A += A / 2;
    const double D = ((A + 100) / 100) / (1 / d);
    const double K = Q / f / 10 * (1 / d);

    auto source_of = [&](int i, int j) {
        double dx = i - cx * f;
        double dy = j - cy * f;
        float rf = static_cast<float>(DistanceFromCentroid(in_data, dx, dy));
        float theta = static_cast<float>(ansi.atan2(dy, dx));
        // The point turned about the centroid at the same distance; the centroid itself stays.
        double P = i, Q_prime = j;  // P and Q'
        if (rf != 0) {
            float rho = static_cast<float>(rf * d);
            double phi = theta + 10 * K / rho;
            P = rf * ansi.cos(phi) + cx * f;
            Q_prime = rf * ansi.sin(phi) + cy * f;
        }
        return SourcePosition{i * D + P * (1 - D), j * D + Q_prime * (1 - D)};
    };
    return RunWarpPass(in_data, params, output, kWhirlixPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
