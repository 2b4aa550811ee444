// QF Undulor: a ripple warp.
//
// Every pixel takes its colour from a point moved along the line from the
// centroid through the pixel, by a ripple that waves with the distance
// (concentric rings of adjustable count and phase) plus an outward push of
// one hundredth of the distance. Runs the shared warp pass.
#include <algorithm>
#include <memory>
#include <new>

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

// rho depends on a pixel only through its squares dx^2 and dy^2, rounded
// to single precision and added in double precision, a sum that keeps its
// bits when dx or dy changes sign and when the two swap. So the pixels (i, j)
// with the same |dx| and |dy|, or the two swapped, share one rho, and one
// call of the host's sqrt and sin serves them all.
// The table holds rho for |dx| up to reach_x and |dy| up to reach_y: the
// part of the working world whose mirror images in the centroid's column and
// row lie in it too. A row of the table is filled while the pass crosses the
// first working row with its |dy| (from the left, so that a pixel right of
// the centroid finds its mirror's value in place), and read by the mirror
// row and by the pixels with |dx| and |dy| swapped. Without a mirror, or when
// the memory is refused, there is no table and every pixel computes its own.
class MirrorTable {
  public:
    MirrorTable(int width, int height, int centre_x, int centre_y) {
        if (centre_x < 0 || centre_y < 0 || centre_x >= width || centre_y >= height) return;
        reach_x_ = std::min(centre_x, width - 1 - centre_x);
        reach_y_ = std::min(centre_y, height - 1 - centre_y);
        row_length_ = static_cast<size_t>(reach_x_) + 1;
        values_.reset(new (std::nothrow) double[row_length_ * (static_cast<size_t>(reach_y_) + 1)]);
        row_done_.reset(new (std::nothrow) bool[static_cast<size_t>(reach_y_) + 1]());
        if (!values_ || !row_done_) reach_x_ = reach_y_ = -1;
    }

    // rho of the pixel at (dx, dy) from the centroid; compute() gives it when
    // the table does not hold it yet.
    template <typename Compute>
    double Value(int dx, int dy, const Compute& compute) {
        if (reach_x_ < 0) return compute();
        // The centroid lies in the world, so neither magnitude can overflow.
        const int across = dx < 0 ? -dx : dx, down = dy < 0 ? -dy : dy;
        double value;
        if (across <= reach_x_ && down <= reach_y_) {
            double* slot = &values_[static_cast<size_t>(down) * row_length_ + across];
            if (row_done_[down] || dx > 0) value = *slot;
            else if (Swapped(across, down, &value)) *slot = value;
            else *slot = value = compute();
            if (dx == reach_x_) row_done_[down] = true;
            return value;
        }
        return Swapped(across, down, &value) ? value : compute();
    }

  private:
    // The value of (down, across), when its table row is complete.
    bool Swapped(int across, int down, double* value) const {
        if (across > reach_y_ || down > reach_x_ || !row_done_[across]) return false;
        *value = values_[static_cast<size_t>(across) * row_length_ + down];
        return true;
    }

    int reach_x_ = -1, reach_y_ = -1;
    size_t row_length_ = 0;
    std::unique_ptr<double[]> values_;
    std::unique_ptr<bool[]> row_done_;
};

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    // The host's functions, read once for the whole render.
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    const auto host_sqrt = ansi.sqrt, host_sin = ansi.sin, host_cos = ansi.cos;
    const auto host_atan2 = ansi.atan2;
    const int f = WorkingScale(in_data);
    const double d = DownsampleDenominator(in_data);
    const int cx = PointWholeX(ParamOf<kParams, kPowerCentroid>(params));
    const int cy = PointWholeY(ParamOf<kParams, kPowerCentroid>(params));
    const double strength = SliderValue(ParamOf<kParams, kStrength>(params));
    const double waves = SliderValue(ParamOf<kParams, kNumberOfWaves>(params));
    const bool wrap = CheckboxOn(ParamOf<kParams, kWrapAround>(params));

    const double ripple_height = 10 * strength * (1 / d) * f;       // working pixels
    const double ripple_frequency = ((waves * 0.5) / (1 / d)) / f;  // per 100 working pixels
    const double phase = PhaseFromWholeDegrees(ParamOf<kParams, kPhase>(params));
    const int centre_x = cx * f, centre_y = cy * f;

    // rho, the distance the pixel moves along its ray, from dx and dy.
    auto ripple = [&](double dx, double dy) {
        float q = static_cast<float>(DistanceFromCentroid(host_sqrt, dx, dy) / 100);
        double u = q * ripple_frequency + phase;
        return q + ripple_height * host_sin(u);
    };
    MirrorTable table(RectWidth(output->extent_hint) * f, RectHeight(output->extent_hint) * f, centre_x, centre_y);

    // At the centroid theta is 0: the pixel samples ripple_height x sin(phase) to its right.
    auto source_of = [&](int i, int j) {
        const int dx_whole = i - centre_x, dy_whole = j - centre_y;
        const double dx = dx_whole, dy = dy_whole;
        const double rho = table.Value(dx_whole, dy_whole, [&] { return ripple(dx, dy); });
        const float theta = static_cast<float>(host_atan2(dy, dx));
        return SourcePosition{i + rho * host_cos(theta), j + rho * host_sin(theta)};
    };
    return RunWarpPass(depth, in_data, params, output, kUndulorPoints, BlendAmount(params[kBlend]), wrap, source_of);
}
