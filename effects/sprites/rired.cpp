// QF Rired: a beam of light from a start point to an end point.
//
// The beam is a row of brush stamps along the straight line between the two
// points, each adding light to the picture under it. Colour and size change
// evenly from the start values to the end values; with Use Spacing on, the
// stamps lie a fixed number of points apart. The brush picture comes with
// the module and is chosen by the beam type.
//
// The beam is drawn into a work world f times the extent's size (f = 2 at
// high quality), which the host scales back down into the output.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "brush_loader.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kBeamType,
    kStartPoint,
    kStartColor,
    kStartSize,
    kEndPoint,
    kEndColor,
    kEndSize,
    kUseSpacing,
    kSpacing,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PopupParam(kBeamType, "Beam Type", {.choices = "High Energy|Pistol|Thin Rired|Stun", .choice = "Pistol"}),
    PointParam(kStartPoint, "Start Point", {.x_percent = 30, .y_percent = 50}),
    ColorParam(kStartColor, "Start Color", {.red = 100, .green = 0, .blue = 0}),
    SliderParam(kStartSize, "Start Size", {.value = 10, .valid = {0.1, 1000}, .range = {0.1, 100}}),
    PointParam(kEndPoint, "End Point", {.x_percent = 70, .y_percent = 50}),
    ColorParam(kEndColor, "End Color", {.red = 255, .green = 79, .blue = 76}),
    SliderParam(kEndSize, "End Size", {.value = 15, .valid = {0.1, 1000}, .range = {0.1, 100}}),
    CheckboxParam(kUseSpacing, "Use Spacing", {.checked = false, .label = "Yes"}),
    SliderParam(kSpacing, "Spacing", {.value = 10, .valid = {0.1, 1000}, .range = {0.1, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

constexpr int kBrushSize = 128;  // every Rired brush; the stamping reads it as exactly that size

struct BeamSettings {
    int x0, y0, x1, y1;  // ends in work pixels
    double s0, s1;       // start and end size
    float inverse_downsample;
    bool use_spacing;
    double spacing;
    int start_colour[3], end_colour[3];  // red, green, blue bytes
    int left, top;                       // of the input extent, unscaled
};

BeamSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[], int f) {
    BeamSettings s;
    s.inverse_downsample = static_cast<float>(InverseDownsample(in_data));
    s.x0 = f * PointWholeX(ParamOf<kParams, kStartPoint>(params));
    s.y0 = f * PointWholeY(ParamOf<kParams, kStartPoint>(params));
    s.x1 = f * PointWholeX(ParamOf<kParams, kEndPoint>(params));
    s.y1 = f * PointWholeY(ParamOf<kParams, kEndPoint>(params));
    s.s0 = SliderValue(ParamOf<kParams, kStartSize>(params)) / 100 * f / s.inverse_downsample;
    s.s1 = SliderValue(ParamOf<kParams, kEndSize>(params)) / 100 * f / s.inverse_downsample;
    s.spacing = SliderValue(ParamOf<kParams, kSpacing>(params)) * f;
    s.use_spacing = CheckboxOn(ParamOf<kParams, kUseSpacing>(params));
    const PF_Pixel& start = ColorValue(ParamOf<kParams, kStartColor>(params));
    const PF_Pixel& end = ColorValue(ParamOf<kParams, kEndColor>(params));
    s.start_colour[0] = start.red, s.start_colour[1] = start.green, s.start_colour[2] = start.blue;
    s.end_colour[0] = end.red, s.end_colour[1] = end.green, s.end_colour[2] = end.blue;
    s.left = in_data->extent_hint.left;
    s.top = in_data->extent_hint.top;
    return s;
}

// trunc(min(255, max(0, pixel + light))) for a whole-number pixel equals
// the clamped pixel + floor(light): the stamp adds whole steps.
uint8_t AddLight(uint8_t pixel, int light_steps) {
    int v = pixel + light_steps;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Deeper, the beam's light is the same whole steps of 8-bit levels, as an
// amount of the depth (the beam's colours are 8-bit levels, and a stamp
// that added the unrounded light would drift from the 8-bit beam by a level
// every few overlapping stamps). At 16 bits the sum is held to 0 .. 32768;
// in float the light is kept above 1.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel AddAmount(typename DepthTraits<Pixel>::Channel pixel, double amount) {
    using Traits = DepthTraits<Pixel>;
    double v = pixel + amount;
    if constexpr (Traits::kDepth != PixelDepth::kFloat) v = v < 0 ? 0 : (v > Traits::kWhite ? Traits::kWhite : v);
    return Traits::Store(v);
}

// A pixel with light steps added, at the pixel's depth.
template <typename Pixel>
void AddSteps(Pixel* p, const int steps[3]) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
        p->red = AddLight(p->red, steps[0]);
        p->green = AddLight(p->green, steps[1]);
        p->blue = AddLight(p->blue, steps[2]);
    } else {
        p->red = AddAmount<Pixel>(p->red, AmountOfLevels<Pixel>(steps[0]));
        p->green = AddAmount<Pixel>(p->green, AmountOfLevels<Pixel>(steps[1]));
        p->blue = AddAmount<Pixel>(p->blue, AmountOfLevels<Pixel>(steps[2]));
    }
}

// Light from large stamps, summed apart from the work world. A stamp adds
// whole steps, clamped to 0..255; while every step is 0 or more, the clamps
// at 255 make the result min(255, pixel + the sum of the steps) in any order.
// A large stamp reads each brush pixel over a block of many work pixels, so
// its steps go into a two-dimensional difference table, four entries a brush
// pixel however large the stamp, and are summed into the work world once. A
// stamp with a step below 0 (colour overshooting past 0 at the beam's end)
// is applied after what was put aside, in order.
struct DeferredLight {
    int width = 0, height = 0;       // of the work extent
    int32_t* differences = nullptr;  // (height + 1) x (width + 1) x 3: red, green, blue
    int32_t* column_sums = nullptr;  // (width + 1) x 3, for the flush
    bool unavailable = false;        // the table could not be had: stamps go straight to the work world
    bool pending = false;
};

// A stamp this wide reads a brush pixel over at least 2 x 2 work pixels.
constexpr int kDeferredExtent = 2 * kBrushSize;

void AddDifference(DeferredLight* d, int row, int column, const int light[3], int sign) {
    int32_t* at = d->differences + (static_cast<size_t>(row) * (d->width + 1) + column) * 3;
    for (int c = 0; c < 3; ++c) at[c] += sign * light[c];
}

// Adds the steps put aside to the work world and empties the table.
template <typename Pixel>
void FlushDeferredLight(PF_EffectWorld* work, DeferredLight* d) {
    if (!d->pending) return;
    int stride = (d->width + 1) * 3;
    int32_t* column_sums = d->column_sums;
    memset(column_sums, 0, static_cast<size_t>(stride) * sizeof(int32_t));
    for (int row = 0; row < d->height; ++row) {
        int32_t* differences = d->differences + static_cast<size_t>(row) * stride;
        int32_t running[3] = {0, 0, 0};
        Pixel* p = PixelAt<Pixel>(work, 0, row);
        for (int column = 0; column < d->width; ++column, ++p) {
            for (int c = 0; c < 3; ++c) {
                column_sums[3 * column + c] += differences[3 * column + c];
                running[c] += column_sums[3 * column + c];
            }
            if (running[0] | running[1] | running[2]) AddSteps(p, running);
        }
    }
    memset(d->differences, 0, static_cast<size_t>(d->height + 1) * stride * sizeof(int32_t));
    d->pending = false;
}

// Puts a large stamp's steps aside; false when it must be applied directly.
bool DeferStamp(PF_EffectWorld* work, const PF_EffectWorld* brush, int x, int y, int e, const int light[3][256],
                int first_row, int end_row, int first_column, int end_column, DeferredLight* d) {
    if (d->unavailable) return false;
    if (!d->differences) {
        d->width = RectWidth(work->extent_hint);
        d->height = RectHeight(work->extent_hint);
        d->differences =
            static_cast<int32_t*>(calloc(static_cast<size_t>(d->height + 1) * (d->width + 1) * 3, sizeof(int32_t)));
        d->column_sums = static_cast<int32_t*>(calloc(static_cast<size_t>(d->width + 1) * 3, sizeof(int32_t)));
        if (!d->differences || !d->column_sums) {
            free(d->differences);
            free(d->column_sums);
            d->differences = d->column_sums = nullptr;
            d->unavailable = true;
            return false;
        }
    }
    int h = e / 2;
    // Brush pixel i covers stamp offsets k with trunc(128 k / e) = i: from
    // ceil(i e / 128) to before ceil((i + 1) e / 128).
    for (int i = 0; i < kBrushSize; ++i) {
        int row_from = std::max(first_row, y - h + (i * e + kBrushSize - 1) / kBrushSize);
        int row_to = std::min(end_row, y - h + ((i + 1) * e + kBrushSize - 1) / kBrushSize);
        if (row_from >= row_to) continue;
        const PF_Pixel* brush_row = WorldPixel(brush, 0, i);
        for (int j = 0; j < kBrushSize; ++j) {
            int column_from = std::max(first_column, x - h + (j * e + kBrushSize - 1) / kBrushSize);
            int column_to = std::min(end_column, x - h + ((j + 1) * e + kBrushSize - 1) / kBrushSize);
            if (column_from >= column_to) continue;
            const PF_Pixel& b = brush_row[j];
            const int steps[3] = {light[0][b.red], light[1][b.green], light[2][b.blue]};
            if ((steps[0] | steps[1] | steps[2]) == 0) continue;
            AddDifference(d, row_from, column_from, steps, 1);
            AddDifference(d, row_from, column_to, steps, -1);
            AddDifference(d, row_to, column_from, steps, -1);
            AddDifference(d, row_to, column_to, steps, 1);
        }
    }
    d->pending = true;
    return true;
}

// One stamp of size s and colour (red, green, blue) centred on work pixel
// (x, y): an e x e square that reads the brush at 128/e brush pixels per work
// pixel; each channel becomes trunc(clamp(pixel + brush x colour / 255)).
// Row and column 0 of the work world are never stamped.
template <typename Pixel>
void Stamp(PF_EffectWorld* work, const PF_EffectWorld* brush, int x, int y, float s, float inverse_downsample,
           const int colour[3], DeferredLight* deferred) {
    double scaled = std::trunc(static_cast<double>(s) * kBrushSize * static_cast<double>(inverse_downsample));
    if (!(std::fabs(scaled) < 2147483648.0)) return;
    int16_t e = static_cast<int16_t>(static_cast<int32_t>(scaled));
    int h = e / 2;
    if (h <= 0) return;  // a negative e covers no row either
    int work_height = RectHeight(work->extent_hint);
    int work_width = RectWidth(work->extent_hint);
    int first_column = std::max(x - h, 1), end_column = std::min(x + h, work_width);
    if (first_column >= end_column) return;

    // floor(brush value x colour / 255) for every brush value, per channel,
    // once per stamp.
    int light[3][256];
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 256; ++b) light[c][b] = static_cast<int>(std::floor(b * colour[c] / 255.0));

    int first_row = std::max(y - h, 1), end_row = std::min(y + h, work_height);
    if (first_row >= end_row) return;
    bool darkens = colour[0] < 0 || colour[1] < 0 || colour[2] < 0;
    if (darkens) {
        FlushDeferredLight<Pixel>(work, deferred);
    } else if (e >= kDeferredExtent &&
               DeferStamp(work, brush, x, y, e, light, first_row, end_row, first_column, end_column, deferred)) {
        return;
    }

    // Deeper, the steps as amounts of the depth, once per stamp too.
    [[maybe_unused]] double amount[3][256];
    if constexpr (DepthTraits<Pixel>::kDepth != PixelDepth::kEight)
        for (int c = 0; c < 3; ++c)
            for (int b = 0; b < 256; ++b) amount[c][b] = AmountOfLevels<Pixel>(light[c][b]);

    for (int row = first_row; row < end_row; ++row) {
        const PF_Pixel* brush_row = WorldPixel(brush, 0, kBrushSize * (row - (y - h)) / e);
        Pixel* p = PixelAt<Pixel>(work, first_column, row);
        // Brush column trunc(128 k / e) for k = column - (x - h), stepped
        // without a division: quotient and remainder grow by 128 / e.
        int k = first_column - (x - h);
        int brush_column = kBrushSize * k / e, remainder = kBrushSize * k % e;
        for (int column = first_column; column < end_column; ++column, ++p) {
            const PF_Pixel* b = brush_row + brush_column;
            if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
                p->red = AddLight(p->red, light[0][b->red]);
                p->green = AddLight(p->green, light[1][b->green]);
                p->blue = AddLight(p->blue, light[2][b->blue]);
            } else {
                p->red = AddAmount<Pixel>(p->red, amount[0][b->red]);
                p->green = AddAmount<Pixel>(p->green, amount[1][b->green]);
                p->blue = AddAmount<Pixel>(p->blue, amount[2][b->blue]);
            }
            remainder += kBrushSize;
            while (remainder >= e) {
                remainder -= e;
                ++brush_column;
            }
        }
    }
}

// Walks the line from (x0, y0) to (x1, y1) point by point (Bresenham along
// the longer axis, the vertical one on a tie; both ends visited) and stamps
// at every point, or at every (whole part of spacing + 1)-th point with Use
// Spacing on. t = points visited / length runs a little past 1 at the end,
// and colour and size follow it unclamped.
template <typename Pixel>
void DrawBeam(PF_InData* in_data, PF_EffectWorld* work, const PF_EffectWorld* brush, const BeamSettings& s,
              DeferredLight* deferred) {
    double dx = s.x0 - s.x1, dy = s.y0 - s.y1;
    double length = in_data->utils->ansi.sqrt(dx * dx + dy * dy);
    if (length == 0) return;  // coinciding ends: nothing drawn

    bool horizontal = std::abs(s.x1 - s.x0) > std::abs(s.y1 - s.y0);
    int x = s.x0, y = s.y0;
    int* major = horizontal ? &x : &y;
    int* minor = horizontal ? &y : &x;
    int major_end = horizontal ? s.x1 : s.y1;
    int major_delta = horizontal ? s.x1 - s.x0 : s.y1 - s.y0;
    int minor_delta = horizontal ? s.y1 - s.y0 : s.x1 - s.x0;
    int major_step = major_delta < 0 ? -1 : 1;
    int minor_step = minor_delta < 0 ? -1 : 1;
    int error = 2 * std::abs(minor_delta) - std::abs(major_delta);

    int visited = 0, since_stamp = 0;
    for (;;) {
        ++visited;
        ++since_stamp;
        double t = visited / length;
        bool stamp = true;
        if (s.use_spacing) {
            stamp = since_stamp > s.spacing;
            if (stamp) since_stamp = 0;
        }
        if (stamp) {
            int colour[3];
            for (int c = 0; c < 3; ++c)
                colour[c] = static_cast<int>(s.start_colour[c] + t * (s.end_colour[c] - s.start_colour[c]));
            float size = static_cast<float>(s.s0 + t * (s.s1 - s.s0));
            Stamp<Pixel>(work, brush, x - s.left, y - s.top, size, s.inverse_downsample, colour, deferred);
        }
        if (*major == major_end) break;
        if (error >= 0) {
            *minor += minor_step;
            error -= 2 * std::abs(major_delta);
        }
        error += 2 * std::abs(minor_delta);
        *major += major_step;
    }
}

// Loads the beam type's brush and draws the beam into the work world with
// it; kBrushLoadFailed when the brush cannot be had.
template <typename Pixel>
PF_Err DrawBeamWithBrush(PF_InData* in_data, PF_ParamDef* params[], const BeamSettings& settings,
                         PF_EffectWorld* work) {
    char brush_name[24];  // "Brush" and any 32-bit number
    in_data->utils->ansi.sprintf(brush_name, "Brush%d", PopupChoice(ParamOf<kParams, kBeamType>(params)));
    ScopedBrush brush(in_data);
    // A brush smaller than the stamping reads it would be read past its end.
    if (!brush.Load(kModuleFile, brush_name) || brush.get()->width < kBrushSize || brush.get()->height < kBrushSize)
        return kBrushLoadFailed;
    DeferredLight deferred;
    DrawBeam<Pixel>(in_data, work, brush.get(), settings, &deferred);
    FlushDeferredLight<Pixel>(work, &deferred);
    free(deferred.differences);
    free(deferred.column_sums);
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    int f = WorkingScale(in_data);
    BeamSettings settings = ReadSettings(in_data, params, f);
    double blend = BlendAmount(params[kBlend]);
    PF_EffectWorld* input = &params[kInput]->u.ld;

    return AtDepth(in_data, depth, [&](const auto& ops) -> PF_Err {
        using Pixel = PixelOf<decltype(ops)>;
        const Pixel transparent = {};
        ops.fill(ops.effect_ref, &transparent, nullptr, output);
        PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
        if (blend == 0.0) return err;

        ScopedWorldAt<Pixel> work(ops);
        if (work.Make(f * RectWidth(output->extent_hint), f * RectHeight(output->extent_hint), true) != PF_Err_NONE)
            return PF_Interrupt_CANCEL;

        PF_Rect work_rect = ScaleRect(in_data->extent_hint, f);
        err = ops.copy(ops.effect_ref, input, work.get(), &in_data->extent_hint, &work_rect);
        if (err == PF_Err_NONE) {
            PF_Err drawn = DrawBeamWithBrush<Pixel>(in_data, params, settings, work.get());
            if (drawn != PF_Err_NONE) return drawn;
        }

        // The beam is lost when the copy back fails, so its error is reported.
        PF_Err copy_back = ops.copy(ops.effect_ref, work.get(), output, &work_rect, &in_data->extent_hint);
        if (err == PF_Err_NONE) err = copy_back;
        work.Release();

        BlendFinishAt<Pixel>(blend, input, output, RectWidth(in_data->extent_hint), RectHeight(in_data->extent_hint));
        return err;
    });
}
