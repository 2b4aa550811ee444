// QF Vuvezo: drifting shaded nodules.
//
// Cone-shaded discs of random size and brightness glide at constant random
// speeds; one that has left the frame completely comes back in from the edge
// it is heading away from. Each nodule is drawn with the cone brush in a
// difference mode, over black or over the layer, and the whole frame is then
// tinted. The motion is replayed from the layer's first frame with the
// generator seeded to Seed Value.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brush_loader.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kIncludeSource,
    kNumberOfNodules,
    kSeedValue,
    kMinSize,
    kMaxSize,
    kMinBrightness,
    kMaxBrightness,
    kMinSpeedHor,
    kMaxSpeedHor,
    kMinSpeedVert,
    kMaxSpeedVert,
    kTintColor,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    CheckboxParam(kIncludeSource, "Include Source", {.checked = false, .label = "Yes"}),
    SliderParam(kNumberOfNodules, "Number of Nodules", {.value = 100, .valid = {0, 5000}, .range = {0, 500}}),
    SliderParam(kSeedValue, "Seed Value", {.value = 30, .valid = {0, 32000}, .range = {0, 32000}}),
    SliderParam(kMinSize, "Min Size", {.value = 80, .valid = {0, 500}, .range = {0, 100}}),
    SliderParam(kMaxSize, "Max Size", {.value = 150, .valid = {0, 500}, .range = {0, 100}}),
    SliderParam(kMinBrightness, "Min Brightness", {.value = 60, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kMaxBrightness, "Max Brightness", {.value = 100, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kMinSpeedHor, "Min Speed Hor.", {.value = 10, .valid = {-100, 100}, .range = {-50, 50}}),
    SliderParam(kMaxSpeedHor, "Max Speed Hor.", {.value = -10, .valid = {-100, 100}, .range = {-50, 50}}),
    SliderParam(kMinSpeedVert, "Min Speed Vert.", {.value = -10, .valid = {-100, 100}, .range = {-50, 50}}),
    SliderParam(kMaxSpeedVert, "Max Speed Vert.", {.value = 10, .valid = {-100, 100}, .range = {-50, 50}}),
    ColorParam(kTintColor, "Tint Color", {.red = 127, .green = 127, .blue = 255}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

constexpr int kBrushSide = 256;

struct Range {
    double min, max;
};

// The four ranges, in the order of their parameters (Min Size .. Max Speed
// Vert.): sizes and speeds in pixels at the render's resolution.
struct NoduleRanges {
    Range size, brightness, horizontal, vertical;
};

struct Extent {
    int left, top, right, bottom, width, height;
};

// The nodules, in parallel arrays of one float more than there are nodules.
struct Nodules {
    float* x;  // centre, buffer pixels
    float* y;
    float* size;  // diameter in pixels
    float* vertical_speed;
    float* horizontal_speed;
    float* brightness;  // 0..100
};

// u(n): a fresh generator value modulo n, over n.
double Uniform(int n) { return (runtime::rand() % n) / static_cast<double>(n); }

bool AllocateNodules(Nodules* n, int count) {
    size_t elements = static_cast<size_t>(count) + 1;
    n->x = static_cast<float*>(calloc(elements, sizeof(float)));
    n->y = static_cast<float*>(calloc(elements, sizeof(float)));
    n->size = static_cast<float*>(calloc(elements, sizeof(float)));
    n->vertical_speed = static_cast<float*>(calloc(elements, sizeof(float)));
    n->horizontal_speed = static_cast<float*>(calloc(elements, sizeof(float)));
    n->brightness = static_cast<float*>(calloc(elements, sizeof(float)));
    return n->x && n->y && n->size && n->vertical_speed && n->horizontal_speed && n->brightness;
}

void FreeNodules(Nodules* n) {
    free(n->x);
    free(n->y);
    free(n->size);
    free(n->vertical_speed);
    free(n->horizontal_speed);
    free(n->brightness);
}

// Replaces one range bound by a parameter value, in the range's own units.
void ReadRangeBound(int index, const PF_ParamDef* p, double inverse_downsample, NoduleRanges* r) {
    double v = SliderValue(p);
    switch (index) {
    case kMinSize: r->size.min = v * inverse_downsample; break;
    case kMaxSize: r->size.max = v * inverse_downsample; break;
    case kMinBrightness: r->brightness.min = v; break;
    case kMaxBrightness: r->brightness.max = v; break;
    case kMinSpeedHor: r->horizontal.min = v * inverse_downsample; break;
    case kMaxSpeedHor: r->horizontal.max = v * inverse_downsample; break;
    case kMinSpeedVert: r->vertical.min = v * inverse_downsample; break;
    case kMaxSpeedVert: r->vertical.max = v * inverse_downsample; break;
    }
}

void Order(Range* r) {
    if (r->min > r->max) {
        double larger = r->min;
        r->min = r->max;
        r->max = larger;
    }
}

void OrderRanges(NoduleRanges* r) {
    Order(&r->size);
    Order(&r->brightness);
    Order(&r->horizontal);
    Order(&r->vertical);
}

// Draws a nodule's six values in a fixed order; seeding and rebirth share it.
// Sizes and brightness advance in whole units, speeds in hundredths.
void DrawNodule(const Nodules& n, int i, const NoduleRanges& r, const Extent& e) {
    n.x[i] = static_cast<float>(Uniform(4000) * 2 * e.width - e.width + e.left);
    n.y[i] = static_cast<float>(Uniform(4000) * 2 * e.height - e.height + e.top);
    n.size[i] = static_cast<float>(Uniform(1000) * static_cast<int>(r.size.max - r.size.min) + r.size.min);
    n.brightness[i] =
        static_cast<float>(Uniform(1000) * static_cast<int>(r.brightness.max - r.brightness.min) + r.brightness.min);
    n.vertical_speed[i] = static_cast<float>(
        Uniform(1000) * static_cast<int>(100 * r.vertical.max - 100 * r.vertical.min) / 100 + r.vertical.min);
    n.horizontal_speed[i] = static_cast<float>(
        Uniform(1000) * static_cast<int>(100 * r.horizontal.max - 100 * r.horizontal.min) / 100 + r.horizontal.min);
}

// One step: every nodule glides by its speeds; one whose centre lies more
// than its size beyond an edge is drawn again and placed at the edge it will
// enter through (the one its main direction of travel points away from).
void AdvanceNodules(const Nodules& n, int count, const NoduleRanges& r, const Extent& e) {
    for (int i = 0; i < count; ++i) {
        n.y[i] = static_cast<float>(static_cast<double>(n.y[i]) + n.vertical_speed[i]);
        n.x[i] = static_cast<float>(static_cast<double>(n.x[i]) + n.horizontal_speed[i]);
        double x = n.x[i], y = n.y[i], size = n.size[i];
        if (!(y - size > e.bottom || y + size < e.top || x + size < e.left || x - size > e.right)) continue;
        DrawNodule(n, i, r, e);
        size = n.size[i];
        double hs = n.horizontal_speed[i], vs = n.vertical_speed[i];
        if ((hs < 0 ? -hs : hs) > (vs < 0 ? -vs : vs))
            n.x[i] = static_cast<float>(hs > 0 ? e.left - size : e.right + size);
        else n.y[i] = static_cast<float>(vs > 0 ? e.top - size : e.bottom + size);
    }
}

int BrushIndex(int offset, float size) {
    int index =
        static_cast<int>(kBrushSide * static_cast<double>(static_cast<float>(offset / static_cast<double>(size))));
    return index < kBrushSide ? index : kBrushSide - 1;
}

// The brush value scaled by the brightness is a whole 8-bit level, as at 8
// bits; deeper it is that level at the depth.
template <typename Pixel>
auto ConeValue(int16_t level) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) return level;
    else return AmountOfLevels<Pixel>(level);
}

// |v - channel| at the channel's depth; in float beyond 0..1 too.
inline uint8_t Difference(int16_t v, uint8_t channel) { return static_cast<uint8_t>(abs(v - channel)); }
template <typename Channel>
Channel Difference(double v, Channel channel) {
    return static_cast<Channel>(std::fabs(v - channel));
}

// The cone brush over the square of side `size` at (x, y), in difference
// mode: each colour channel becomes |v - channel| where the brush value v,
// scaled by the brightness, is not 0; alpha is the input's over the square.
// Only the part of the square inside the extent is visited.
template <typename Pixel>
void StampNodule(const PF_EffectWorld* brush, const PF_EffectWorld* input, PF_EffectWorld* output, const Extent& e,
                 float x, float y, float size, float brightness) {
    int x0 = static_cast<int>(x - size / 2.0 + e.left), y0 = static_cast<int>(y - size / 2.0 + e.top);
    int x1 = static_cast<int>(x0 + static_cast<double>(size)), y1 = static_cast<int>(y0 + static_cast<double>(size));
    int first_row = y0 < 0 ? 0 : y0, end_row = y1 < e.height ? y1 : e.height;
    int first_column = x0 < 0 ? 0 : x0, end_column = x1 < e.width ? x1 : e.width;
    // Kept to both worlds too, should the extent hint reach past them.
    first_row = std::max(first_row, -e.top);
    end_row = std::min({end_row, input->height - e.top, output->height - e.top});
    first_column = std::max(first_column, -e.left);
    end_column = std::min({end_column, input->width - e.left, output->width - e.left});
    for (int r = first_row; r < end_row; ++r) {
        const PF_Pixel* brush_row = WorldPixel(brush, 0, BrushIndex(r - y0, size));
        const Pixel* in = PixelAt<Pixel>(input, e.left, r + e.top);
        Pixel* out = PixelAt<Pixel>(output, e.left, r + e.top);
        for (int c = first_column; c < end_column; ++c) {
            int16_t level =
                static_cast<int16_t>(static_cast<double>(brush_row[BrushIndex(c - x0, size)].red) * brightness / 100);
            out[c].alpha = in[c].alpha;
            if (level == 0) continue;
            const auto v = ConeValue<Pixel>(level);
            out[c].red = Difference(v, out[c].red);
            out[c].green = Difference(v, out[c].green);
            out[c].blue = Difference(v, out[c].blue);
        }
    }
}

// Tints the extent's colour by the tint's fractions; alpha becomes the input's.
template <typename Pixel>
void Tint(const PF_EffectWorld* input, PF_EffectWorld* output, const Extent& e, const double tint[3]) {
    // Kept to both worlds, should the extent hint reach past them.
    int first_row = std::max(0, -e.top), end_row = std::min({e.height, input->height - e.top, output->height - e.top});
    int first_column = std::max(0, -e.left);
    int end_column = std::min({e.width, input->width - e.left, output->width - e.left});
    for (int row = first_row; row < end_row; ++row) {
        const Pixel* in = PixelAt<Pixel>(input, e.left, e.top + row);
        Pixel* out = PixelAt<Pixel>(output, e.left, e.top + row);
        for (int column = first_column; column < end_column; ++column) {
            out[column].red = DepthTraits<Pixel>::Store(out[column].red * tint[0]);
            out[column].green = DepthTraits<Pixel>::Store(out[column].green * tint[1]);
            out[column].blue = DepthTraits<Pixel>::Store(out[column].blue * tint[2]);
            out[column].alpha = in[column].alpha;
        }
    }
}

// The nodules drawn with the generator seeded to Seed Value and replayed up
// to this frame, the ranges sampled at every step. Returns a non-zero
// progress answer, which ends the replay.
PF_Err ReplayNodules(PF_InData* in_data, PF_ParamDef* params[], const Extent& e, const Nodules& nodules, int count,
                     NoduleRanges* ranges, int64_t* frames) {
    uint32_t seed = static_cast<uint32_t>(SliderValue(ParamOf<kParams, kSeedValue>(params)));
    const double inverse_downsample = InverseDownsample(in_data);
    runtime::srand(seed);
    for (int i = 0; i < count; ++i) DrawNodule(nodules, i, *ranges, e);

    *frames = ReplaySteps(in_data);
    for (int64_t k = 0; k < *frames; ++k) {
        for (int index = kMinSize; index <= kMaxSpeedVert; ++index) {
            PF_ParamDef p;
            if (CheckoutParamAtStep(in_data, index, Count32(k), &p) == PF_Err_NONE)
                ReadRangeBound(index, &p, inverse_downsample, ranges);
        }
        PF_Err err = PF_PROGRESS(in_data, Count32(k), Count32(*frames + count));
        if (err != PF_Err_NONE) return err;
        OrderRanges(ranges);
        AdvanceNodules(nodules, count, *ranges, e);
    }
    return PF_Err_NONE;
}

// Stamps every nodule with the cone brush, reporting progress after each;
// kBrushLoadFailed when the brush cannot be had. `err` takes a non-zero
// progress answer, which ends the stamping.
template <typename Pixel>
PF_Err StampNodules(PF_InData* in_data, const PF_EffectWorld* input, PF_LayerDef* output, const Extent& e,
                    const Nodules& nodules, int count, int64_t frames, PF_Err* err) {
    ScopedBrush brush(in_data);
    if (!brush.Load(kModuleFile, "Brush") || brush.get()->width < kBrushSide || brush.get()->height < kBrushSide)
        return kBrushLoadFailed;
    for (int i = 0; i < count; ++i) {
        StampNodule<Pixel>(brush.get(), input, output, e, nodules.x[i], nodules.y[i], nodules.size[i],
                           nodules.brightness[i]);
        *err = PF_PROGRESS(in_data, Count32(frames + i), Count32(frames + count));
        if (*err != PF_Err_NONE) break;
    }
    return PF_Err_NONE;
}

template <typename Pixel>
PF_Err RenderNodules(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    double blend = BlendAmount(params[kBlend]);
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const PF_Rect& hint = in_data->extent_hint;
    Extent e = {hint.left, hint.top, hint.right, hint.bottom, RectWidth(hint), RectHeight(hint)};

    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    if (blend == 0.0) return err;
    // A refused clear leaves the input under the nodules; the refusal is the
    // result unless the copy's failure already is.
    PF_Err cleared = PF_Err_NONE;
    if (!CheckboxOn(ParamOf<kParams, kIncludeSource>(params))) cleared = ops.Clear(&output->extent_hint, output);
    if (err != PF_Err_NONE) {
        BlendFinishAt<Pixel>(blend, input, output, e.width, e.height);
        return err;
    }

    int count = static_cast<int>(SliderValue(ParamOf<kParams, kNumberOfNodules>(params)));
    NoduleRanges ranges;
    for (int index = kMinSize; index <= kMaxSpeedVert; ++index)
        ReadRangeBound(index, params[index], InverseDownsample(in_data), &ranges);
    OrderRanges(&ranges);
    const PF_Pixel& tint_colour = ColorValue(ParamOf<kParams, kTintColor>(params));
    const double tint[3] = {tint_colour.red / 255.0, tint_colour.green / 255.0, tint_colour.blue / 255.0};

    Nodules nodules;
    if (!AllocateNodules(&nodules, count)) {
        FreeNodules(&nodules);
        return PF_Err_OUT_OF_MEMORY;
    }

    // An empty extent or no time step leaves no nodules to move or draw; the
    // tint still runs over whatever extent there is.
    if (e.width > 0 && e.height > 0 && in_data->time_step != 0) {
        int64_t frames = 0;
        err = ReplayNodules(in_data, params, e, nodules, count, &ranges, &frames);
        if (err == PF_Err_NONE) {
            if (StampNodules<Pixel>(in_data, input, output, e, nodules, count, frames, &err) != PF_Err_NONE) {
                FreeNodules(&nodules);
                return kBrushLoadFailed;
            }
            Tint<Pixel>(input, output, e, tint);
        }
    } else {
        Tint<Pixel>(input, output, e, tint);
    }

    FreeNodules(&nodules);
    BlendFinishAt<Pixel>(blend, input, output, e.width, e.height);
    return cleared != PF_Err_NONE ? cleared : err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderNodules(ops, in_data, params, output); });
}
