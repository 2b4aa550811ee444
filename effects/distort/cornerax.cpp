// QF Cornerax: a four-corner warp.
//
// The quadrilateral spanned by four points on the layer is stretched over the
// whole output: every output pixel takes its colour from the point found by
// bilinear interpolation between the corners. Works directly in the output at
// its own resolution, with no working world; it shares the wrap fold and the
// sample rounding with the other warps.
#include "distort_values.h"
#include "frame.h"
#include "render_conventions.h"
#include "warp_sampling.h"

namespace {

enum {
    kInput = 0,
    kUpperLeft,
    kUpperRight,
    kLowerLeft,
    kLowerRight,
    kIncludeSource,
    kWrapAround,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PointParam(kUpperLeft, "Upper Left", {.x_percent = 0, .y_percent = 0}),
    PointParam(kUpperRight, "Upper Right", {.x_percent = 100, .y_percent = 0}),
    PointParam(kLowerLeft, "Lower Left", {.x_percent = 0, .y_percent = 100}),
    PointParam(kLowerRight, "Lower Right", {.x_percent = 100, .y_percent = 100}),
    CheckboxParam(kIncludeSource, "Include Source", {.checked = false, .label = "Yes"}),
    CheckboxParam(kWrapAround, "Wrap Around", {.checked = false, .label = "Yes"}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// A corner in pixels of the input extent: the point's whole coordinates over
// g, less the extent's corner.
struct Corner {
    double x, y;
};

Corner ReadCorner(const PF_ParamDef* point, float g, const PF_Rect& extent) {
    return Corner{PointWholeX(point) / static_cast<double>(g) - extent.left,
                  PointWholeY(point) / static_cast<double>(g) - extent.top};
}

// (1 - u)(1 - v) UL + u (1 - v) UR + (1 - u) v LL + u v LR, in this grouping.
double BilinearCorners(double ul, double ur, double ll, double lr, double u, double v) {
    return ul + u * (ur - ul) + v * (ll - ul) + v * u * (ul - ur + lr - ll);
}

// The corners' warp straight into the output, on worlds of the pixel type.
template <typename Pixel>
PF_Err RenderCorners(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    const Pixel opaque_black = PixelFromLevels<Pixel>(PF_Pixel{255, 0, 0, 0});
    ops.fill(ops.effect_ref, &opaque_black, nullptr, output);
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0 || err != PF_Err_NONE) return err;

    const PF_Rect& extent = in_data->extent_hint;
    const int Wo = RectWidth(output->extent_hint);
    const int Ho = RectHeight(output->extent_hint);
    const float g = static_cast<float>(1 / DownsampleDenominator(in_data));
    const Corner ul = ReadCorner(params[kUpperLeft], g, extent);
    const Corner ur = ReadCorner(params[kUpperRight], g, extent);
    const Corner ll = ReadCorner(params[kLowerLeft], g, extent);
    const Corner lr = ReadCorner(params[kLowerRight], g, extent);
    const bool include_source = CheckboxOn(ParamOf<kParams, kIncludeSource>(params));
    const bool wrap = CheckboxOn(ParamOf<kParams, kWrapAround>(params));
    // The output's last column and row: the fold spans, and the bounds of Include Source.
    const float last_x = static_cast<float>(Wo - 1);
    const float last_y = static_cast<float>(Ho - 1);

    // Pixels are written from the output world's first pixel; an extent hint
    // larger than the world is kept to it.
    const int columns = Wo < output->width ? Wo : output->width;
    const int rows = Ho < output->height ? Ho : output->height;

    PF_SampPB sampler = {};
    sampler.src = &params[kInput]->u.ld;
    PF_Err refused = PF_Err_NONE;
    for (int j = 0; j < rows; ++j) {
        const double v = static_cast<double>(j) / Ho;
        Pixel* row = PixelAt<Pixel>(output, 0, j);
        for (int i = 0; i < columns; ++i) {
            const double u = static_cast<double>(i) / Wo;
            double sx = extent.left + g * BilinearCorners(ul.x, ur.x, ll.x, lr.x, u, v);
            double sy = extent.top + g * BilinearCorners(ul.y, ur.y, ll.y, lr.y, u, v);
            if (wrap) {
                sx = WrapFold(static_cast<float>(sx), last_x);
                sy = WrapFold(static_cast<float>(sy), last_y);
            }
            // A source outside the output extent shows the input at the pixel's own place.
            if (include_source && (sx > last_x || sx < 0 || sy > last_y || sy < 0)) {
                sx = i;
                sy = j;
            }
            // A refused sample leaves the input's pixel; the first refusal is the result.
            PF_Err sampled = ops.sample(ops.effect_ref, SampleCoordinate(sx), SampleCoordinate(sy), &sampler, &row[i]);
            if (sampled != PF_Err_NONE && refused == PF_Err_NONE) refused = sampled;
        }
        if ((err = ReportRowDone(in_data, j, Ho))) break;
    }

    const PF_EffectWorld* input = &params[kInput]->u.ld;
    BlendFinishAt<Pixel>(blend, input, output, columns < input->width ? columns : input->width,
                         rows < input->height ? rows : input->height);
    return refused != PF_Err_NONE ? refused : err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderCorners(ops, in_data, params, output); });
}
