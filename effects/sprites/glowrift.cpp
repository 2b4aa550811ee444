// QF Glowrift: the bright parts of the layer bloom.
//
// The layer is softened with the host's Gaussian blur; then every pixel of the
// unblurred layer whose channel sum reaches the threshold stamps a brush
// picture centred on itself, tinted with its own colour, adding light to the
// blurred picture. The brush gives the bloom its shape.
//
// Each stamp adds its light to a channel in whole 8-bit levels, what is left
// below a level cut away; at 16 bits and in float the same whole levels go
// onto the finer blurred picture, and in float they add beyond 1.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brush_loader.h"
#include "frame.h"
#include "glowrift_deep_stamps.h"
#include "glowrift_stamps.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kBloomShape,
    kBloomSize,
    kBloomThreshold,
    kBloomBrightness,
    kBlurAmount,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PopupParam(kBloomShape, "Bloom Shape", {.choices = "Normal|Narrow|Hexagonal|Circular|Flares", .choice = "Normal"}),
    SliderParam(kBloomSize, "Bloom Size", {.value = 15, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kBloomThreshold, "Bloom Threshold",
                {.value = 76, .valid = {0.1, 255}, .range = {0.1, 255}, .precision = 0}),
    SliderParam(kBloomBrightness, "Bloom Brightness", {.value = 52, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kBlurAmount, "Blur Amount", {.value = 56, .valid = {0.1, 100}, .range = {0.1, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// Every Glowrift brush is this size; the stamp reads it as exactly that.
constexpr int kBrushSize = kGlowBrushSize;

struct BloomSettings {
    int16_t shape;          // 1 "Normal" to 5 "Flares"
    int16_t threshold_sum;  // T3: the least channel sum that blooms
    float brush_scale;      // s
    double brightness;      // b
    double blur_radius;     // in pixels
    float resolution;       // 1 / the downsample factor
};

BloomSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    BloomSettings s;
    s.shape = static_cast<int16_t>(PopupChoice(ParamOf<kParams, kBloomShape>(params)));
    s.threshold_sum = static_cast<int16_t>(3 * SliderValue(ParamOf<kParams, kBloomThreshold>(params)));
    s.brush_scale = static_cast<float>(SliderValue(ParamOf<kParams, kBloomSize>(params)) * 0.5 * 3 / 100);
    s.brightness = SliderValue(ParamOf<kParams, kBloomBrightness>(params)) / 1000;
    s.blur_radius = SliderValue(ParamOf<kParams, kBlurAmount>(params)) / 100 * 10;
    s.resolution = static_cast<float>(InverseDownsample(in_data));
    return s;
}

// The stamp of extent e, laid out once per render: for stamp row k and column
// j (0 to 2h - 1, h = e / 2) the brush value at brush row and column
// 128 k / e and 128 j / e, times the strength g. A stamp then costs one
// multiply-add-clamp per pixel and channel. v x g is exact in double, so
// (v x g) x fraction rounds exactly as (v x fraction) x g would.
//
// Light below one unit is cut away, so a source lights only the cells whose
// strength times its brightest fraction reaches 1: each stamp row keeps its
// cells strongest first, and a stamp stops at the first cell too weak.
//
// Light only adds, so a pixel white in red, green and blue stays white. For
// each row of the extent the plan keeps the span [open_begin, open_end) of
// columns outside which every pixel is white already; stamps skip the rest.
struct StampCell {
    double strength;
    int column;  // j
};

struct StampPlan {
    int half;          // h
    StampCell* cells;  // (2h) x (2h): row after row, each row strongest first
    double strongest;  // the largest strength
    int* open_begin;   // by extent row
    int* open_end;
};

void FreePlan(StampPlan* plan) {
    free(plan->cells);
    free(plan->open_begin);
    free(plan->open_end);
}

bool MakePlan(const PF_EffectWorld* brush, int16_t extent, float strength, int width, int height, StampPlan* plan) {
    plan->half = extent > 0 ? extent / 2 : 0;
    int side = 2 * plan->half;
    size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
    plan->cells = static_cast<StampCell*>(calloc(static_cast<size_t>(side) * side + 1, sizeof(StampCell)));
    plan->open_begin = static_cast<int*>(calloc(rows + 1, sizeof(int)));
    plan->open_end = static_cast<int*>(calloc(rows + 1, sizeof(int)));
    if (!plan->cells || !plan->open_begin || !plan->open_end) {
        FreePlan(plan);
        return false;
    }
    plan->strongest = 0;
    for (int k = 0; k < side; ++k) {
        int brush_row = kBrushSize * k / extent;
        StampCell* row = plan->cells + k * side;
        for (int j = 0; j < side; ++j) {
            int brush_column = kBrushSize * j / extent;
            double g = WorldPixel(brush, brush_column, brush_row)->red * static_cast<double>(strength);
            row[j] = StampCell{g, j};
            if (g > plan->strongest) plan->strongest = g;
        }
        std::sort(row, row + side, [](const StampCell& a, const StampCell& b) { return a.strength > b.strength; });
    }
    for (size_t y = 0; y < rows; ++y) {
        plan->open_begin[y] = 1;  // column 0 is never stamped
        plan->open_end[y] = width;
    }
    return true;
}

// Rows and columns of the extent that lie beyond the output world (an extent
// hint reaching past it) are closed, so no stamp writes there.
void KeepPlanToWorld(const PF_Rect& extent, const PF_EffectWorld* output, int height, StampPlan* plan) {
    for (int y = 0; y < height; ++y) {
        int row = extent.top + y;
        if (row < 0 || row >= output->height) {
            plan->open_begin[y] = plan->open_end[y] = 0;
            continue;
        }
        plan->open_begin[y] = std::max(plan->open_begin[y], -extent.left);
        plan->open_end[y] = std::max(plan->open_begin[y], std::min(plan->open_end[y], output->width - extent.left));
    }
}

uint8_t AddLight(uint8_t channel, double light) {
    double v = channel + light;
    v = v < 0 ? 0 : v;
    v = 255 < v ? 255 : v;
    return static_cast<uint8_t>(v);
}

// Light this far below 1 added to a byte value cannot round up to the next
// one in double precision.
constexpr double kBelowOneUnit = 1 - 1e-9;

bool IsWhite(const PF_Pixel& p) { return (p.red & p.green & p.blue) == 255; }

// Stamps the source pixel at (c, r) of the extent, tinted with its colour,
// onto the output; rows and columns 0 of the extent and those beyond it are
// left alone.
void StampPixel(const StampPlan& plan, const float fraction[3], int c, int r, int height, const PF_Rect& extent,
                PF_EffectWorld* output) {
    // A channel stays as it is where it is 255 already, and everywhere when
    // the source's light in it stays below one unit (it is cut away): the
    // channels that can change are "lit", and a pixel whose lit channels are
    // all 255 is passed over. The products round monotonically, so the
    // strongest value bounds them all.
    uint8_t lit[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; ++k) lit[k + 1] = plan.strongest * fraction[k] < kBelowOneUnit ? 0 : 255;
    uint32_t lit_mask;
    memcpy(&lit_mask, lit, sizeof lit_mask);
    if (lit_mask == 0) return;
    double brightest = fraction[0] > fraction[1] ? fraction[0] : fraction[1];
    brightest = brightest > fraction[2] ? brightest : fraction[2];
    int side = 2 * plan.half;
    int first_y = r - plan.half, first_x = c - plan.half;
    int y_begin = first_y > 1 ? first_y : 1, y_end = first_y + side < height ? first_y + side : height;
    for (int y = y_begin; y < y_end; ++y) {
        int& open_begin = plan.open_begin[y];
        int& open_end = plan.open_end[y];
        int x_begin = first_x > open_begin ? first_x : open_begin;
        int x_end = first_x + side < open_end ? first_x + side : open_end;
        if (x_begin >= x_end) continue;
        const StampCell* cells = plan.cells + (y - first_y) * side;
        PF_Pixel* row = WorldPixel(output, extent.left, extent.top + y);
        for (int i = 0; i < side && cells[i].strength * brightest >= kBelowOneUnit; ++i) {
            int x = first_x + cells[i].column;
            if (x < x_begin || x >= x_end) continue;
            PF_Pixel* p = row + x;
            uint32_t bytes;
            memcpy(&bytes, p, sizeof bytes);
            if ((bytes & lit_mask) == lit_mask) continue;
            double g = cells[i].strength;
            p->red = AddLight(p->red, g * fraction[0]);
            p->green = AddLight(p->green, g * fraction[1]);
            p->blue = AddLight(p->blue, g * fraction[2]);
        }
        if (x_begin == open_begin)
            while (open_begin < open_end && IsWhite(row[open_begin])) ++open_begin;
        if (x_end == open_end)
            while (open_end > open_begin && IsWhite(row[open_end - 1])) --open_end;
    }
}

// The bloom over the extent's width x height pixels, row by row. Returns the first
// non-zero progress answer, which ends it, or 0.
PF_Err Bloom(PF_InData* in_data, const BloomSettings& s, const StampPlan& plan, const PF_EffectWorld* input,
             PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    for (int r = 0; r < height; ++r) {
        const PF_Pixel* source_row = WorldPixel(input, extent.left, extent.top + r);
        bool row_inside = extent.top + r >= 0 && extent.top + r < input->height;
        for (int c = 0; c < width; ++c) {
            // Pixels an extent hint places beyond the input give no light.
            if (!row_inside || extent.left + c < 0 || extent.left + c >= input->width) continue;
            const PF_Pixel& source = source_row[c];
            int sum = source.red + source.green + source.blue;
            // A black pixel passes a low threshold but adds nothing.
            if (sum < s.threshold_sum || sum == 0) continue;
            float fraction[3] = {static_cast<float>(source.red / 255.0), static_cast<float>(source.green / 255.0),
                                 static_cast<float>(source.blue / 255.0)};
            StampPixel(plan, fraction, c, r, height, extent, output);
        }
        if (PF_Err answer = ReportRowDone(in_data, r, height)) return answer;
    }
    return PF_Err_NONE;
}

// The bloom with whole units of light (glowrift_stamps.h says why that is
// exact): the units each brush value adds to a channel of each source byte.
// False when some light of the tables could round a byte up past its whole
// units; the stamps are then applied one by one.
bool MakeLightTables(float strength, LightTables* tables) {
    // Below 512 a double's spacing is at most 2^-44: light further than that
    // below a whole unit can never round up to it when added to a byte.
    const double kNearlyWhole = 1.0 / (1LL << 44);
    for (int b = 0; b < 256; ++b) {
        float fraction = static_cast<float>(b / 255.0);
        for (int v = 0; v < 256; ++v) {
            double light = (v * static_cast<double>(strength)) * fraction;
            double whole = light < 255 ? std::floor(light) : 255;
            if (whole < 255 && whole + 1 - light <= kNearlyWhole)
                for (int byte = 0; byte + whole < 255; ++byte)
                    if (byte + light >= byte + whole + 1) return false;
            tables->units[b][v] = static_cast<uint8_t>(whole);
        }
        tables->least_lit[b] = 256;
        for (int v = 255; v >= 0 && tables->units[b][v] > 0; --v) tables->least_lit[b] = v;
    }
    return true;
}

// The bloom onto the blurred output at the depth of the operations: at 8
// bits in whole units through the light tables when they are exact, else
// stamp by stamp; deeper through the gathered levels.
PF_Err BloomOnto(const WorldOps<PF_Pixel8>& /*ops*/, PF_InData* in_data, const BloomSettings& settings,
                 const PF_EffectWorld* brush, int16_t extent, float strength, const PF_EffectWorld* input,
                 PF_EffectWorld* output, int width, int height) {
    LightTables* tables = static_cast<LightTables*>(malloc(sizeof(LightTables)));
    PF_Err err = PF_Err_NONE;
    if (!tables) {
        err = PF_Err_OUT_OF_MEMORY;
    } else if (MakeLightTables(strength, tables)) {
        err = BloomInUnits(in_data, settings.threshold_sum, *tables, brush, extent, input, output, width, height);
    } else {
        StampPlan plan;
        if (MakePlan(brush, extent, strength, width, height, &plan)) {
            KeepPlanToWorld(in_data->extent_hint, output, height, &plan);
            err = Bloom(in_data, settings, plan, input, output, width, height);
            FreePlan(&plan);
        } else {
            err = PF_Err_OUT_OF_MEMORY;
        }
    }
    free(tables);
    return err;
}

template <typename Pixel>
PF_Err BloomOnto(const WorldOps<Pixel>& /*ops*/, PF_InData* in_data, const BloomSettings& settings,
                 const PF_EffectWorld* brush, int16_t extent, float strength, const PF_EffectWorld* input,
                 PF_EffectWorld* output, int width, int height) {
    return BloomAtDepth<Pixel>(in_data, settings.threshold_sum, brush, extent, strength, input, output, width, height);
}

// The render at the depth of the operations: the input copied, the output's
// extent cleared when the hints differ, the blur, the bloom, the Blend finish.
template <typename Pixel>
PF_Err RenderGlow(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    BloomSettings settings = ReadSettings(in_data, params);
    double blend = BlendAmount(params[kBlend]);
    int width = RectWidth(in_data->extent_hint);
    int height = RectHeight(in_data->extent_hint);

    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    if (blend == 0.0) return err;
    if (!RectsEqual(in_data->extent_hint, output->extent_hint)) err = ops.Clear(&output->extent_hint, output);

    if (err == PF_Err_NONE) {
        char resource_name[24];  // "Brush" and any 32-bit number
        in_data->utils->ansi.sprintf(resource_name, "Brush%d", settings.shape);
        ScopedBrush brush(in_data);
        if (!brush.Load(kModuleFile, resource_name) || brush.get()->width < kBrushSize ||
            brush.get()->height < kBrushSize)
            return kBrushLoadFailed;

        // A refused blur leaves the output as the copy made it; the bloom
        // still goes on it, and the refusal is the result.
        PF_Err blurred = HostBlurAt(ops, in_data, settings.blur_radius, input, nullptr, output);

        double q = settings.resolution;
        int16_t extent = static_cast<int16_t>(kBrushSize * settings.brush_scale * q);
        float strength = static_cast<float>(settings.brightness / (q * q));
        err = BloomOnto(ops, in_data, settings, brush.get(), extent, strength, input, output, width, height);
        if (blurred != PF_Err_NONE) err = blurred;
    }

    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderGlow(ops, in_data, params, output); });
}
