// QF Glowrift: the bright parts of the layer bloom.
//
// The layer is softened with the host's Gaussian blur; then every pixel of the
// unblurred layer whose channel sum reaches the threshold stamps a brush
// picture centred on itself, tinted with its own colour, adding light to the
// blurred picture. The brush gives the bloom its shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brush_loader.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kBloomShape,
    kBloomSize,
    kBloomThreshold,
    kBloomBrightness,
    kBlurAmount,
    kBlend
};

const char* kModuleFile = "QF_Glowrift.AEX";

// Every Glowrift brush is this size; the stamp reads it as exactly that.
constexpr int kBrushSize = 128;

struct BloomSettings {
    int16_t shape;          // 1 "Normal" to 5 "Flares"
    int16_t threshold_sum;  // T3: the least channel sum that blooms
    float brush_scale;      // s
    double brightness;      // b
    double blur_radius;     // R, in pixels
    float resolution;       // q = 1 / d, d the vertical downsample
};

BloomSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    BloomSettings s;
    s.shape = static_cast<int16_t>(params[kBloomShape]->u.pd.value);
    s.threshold_sum = static_cast<int16_t>(3 * SliderValue(params[kBloomThreshold]));
    s.brush_scale = static_cast<float>(SliderValue(params[kBloomSize]) * 0.5 * 3 / 100);
    s.brightness = SliderValue(params[kBloomBrightness]) / 1000;
    s.blur_radius = SliderValue(params[kBlurAmount]) / 100 * 10;
    // A downsample of 0 means nothing; it is taken as full resolution rather
    // than dividing by it.
    uint32_t d = in_data->downsample_y.den != 0 ? in_data->downsample_y.den : 1;
    s.resolution = static_cast<float>(1.0 / d);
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
    int half;           // h
    StampCell* cells;   // (2h) x (2h): row after row, each row strongest first
    double strongest;   // the largest strength
    int* open_begin;    // by extent row
    int* open_end;
};

void FreePlan(StampPlan* plan) {
    free(plan->cells);
    free(plan->open_begin);
    free(plan->open_end);
}

bool MakePlan(const PF_EffectWorld* brush, int16_t extent, float strength, int W, int H, StampPlan* plan) {
    plan->half = extent > 0 ? extent / 2 : 0;
    int side = 2 * plan->half;
    size_t rows = H > 0 ? static_cast<size_t>(H) : 0;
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
        plan->open_end[y] = W;
    }
    return true;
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
void StampPixel(const StampPlan& plan, const float fraction[3], int c, int r, int H, const PF_Rect& extent,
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
    int y_begin = first_y > 1 ? first_y : 1, y_end = first_y + side < H ? first_y + side : H;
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

// The bloom over the extent's W x H pixels, row by row. Returns the first
// non-zero progress answer, which ends it, or 0.
PF_Err Bloom(PF_InData* in_data, const BloomSettings& s, const StampPlan& plan, const PF_EffectWorld* input,
             PF_EffectWorld* output, int W, int H) {
    const PF_Rect& extent = in_data->extent_hint;
    for (int r = 0; r < H; ++r) {
        const PF_Pixel* source_row = WorldPixel(input, extent.left, extent.top + r);
        for (int c = 0; c < W; ++c) {
            const PF_Pixel& source = source_row[c];
            int sum = source.red + source.green + source.blue;
            // A black pixel passes a low threshold but adds nothing.
            if (sum < s.threshold_sum || sum == 0) continue;
            float fraction[3] = {static_cast<float>(source.red / 255.0), static_cast<float>(source.green / 255.0),
                                 static_cast<float>(source.blue / 255.0)};
            StampPixel(plan, fraction, c, r, H, extent, output);
        }
        if (PF_Err answer = ReportRowDone(in_data, r, H)) return answer;
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    PF_ParamDecl decl(in_data);
    PF_Err err;
    if ((err = decl.popup("Bloom Shape", 5, 1, "Normal|Narrow|Hexagonal|Circular|Flares"))) return err;
    if ((err = decl.fix_slider("Bloom Size", 15, 0.1, 100, 0.1, 100, 1))) return err;
    if ((err = decl.fix_slider("Bloom Threshold", 76, 0.1, 255, 0.1, 255, 0))) return err;
    if ((err = decl.fix_slider("Bloom Brightness", 52, 0.1, 100, 0.1, 100, 1))) return err;
    if ((err = decl.fix_slider("Blur Amount", 56, 0.1, 100, 0.1, 100, 1))) return err;
    if ((err = DeclareBlend(decl))) return err;
    return decl.finish(out_data);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    BloomSettings settings = ReadSettings(in_data, params);
    double blend = BlendAmount(params[kBlend]);
    int W = RectWidth(in_data->extent_hint);
    int H = RectHeight(in_data->extent_hint);

    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
    if (blend == 0.0) return err;
    if (!RectsEqual(in_data->extent_hint, output->extent_hint)) err = PF_FILL(nullptr, &output->extent_hint, output);

    if (err == PF_Err_NONE) {
        char resource_name[24];  // "Brush" and any 32-bit number
        in_data->utils->ansi.sprintf(resource_name, "Brush%d", settings.shape);
        PF_EffectWorld* brush = load_brush(in_data, kModuleFile, resource_name);
        if (!brush) return -1;
        if (brush->width < kBrushSize || brush->height < kBrushSize) {
            release_brush(in_data, brush);
            return -1;
        }

        HostBlur(in_data, settings.blur_radius, input, nullptr, output);

        double q = settings.resolution;
        int16_t extent = static_cast<int16_t>(kBrushSize * settings.brush_scale * q);
        float strength = static_cast<float>(settings.brightness / (q * q));
        StampPlan plan;
        if (MakePlan(brush, extent, strength, W, H, &plan)) {
            err = Bloom(in_data, settings, plan, input, output, W, H);
            FreePlan(&plan);
        } else {
            err = PF_Err_OUT_OF_MEMORY;
        }
        release_brush(in_data, brush);
    }

    BlendFinish(blend, input, output, W, H);
    return err;
}
