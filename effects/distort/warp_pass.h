// The warp pass that Pinchex, Whirlix, Orbiflex and Undulor share.
//
// Every pixel of a working world (the output extent at the working scale)
// takes the input's colour at a source position that the effect's mapping
// gives, folded back into the picture when Wrap Around is on; the working
// world is then copied to the output (halved at high quality) and mixed with
// the input by Blend.
// The warps differ in a few fixed places around that loop: each effect states
// its own choices as a WarpPoints record and supplies its mapping.
#pragma once

#include <algorithm>

#include "frame.h"
#include "pixel_depth.h"
#include "render_conventions.h"
#include "warp_sampling.h"

// The extent hint a variation point refers to.
enum class Extent {
    kInData,  // in_data's extent_hint
    kOutput,  // the output world's extent_hint
};

// The prologue: what the render writes into the output before it looks at Blend.
enum class Prologue {
    kNone,
    kFillThenCopy,  // fill the whole output, then copy the input into it; that copy's result stands
};

// The extent clear: where the output's extent is cleared when the two extent hints differ.
enum class ExtentClear {
    kNone,
    kBeforeWorkingWorld,    // after the Blend test; the fill's result is ignored
    kAfterCopyIntoWorking,  // the fill's result replaces the copy's and decides whether the warp runs
};

// A refused working world: what the render returns then.
enum class RefusedWorld {
    kHostError,
    kCancel,  // PF_Interrupt_CANCEL
};

// What one warp chooses at each of the fixed places around the row loop.
// Effects fill it by field name; a field that the chosen prologue does not
// read may be left out.
struct WarpPoints {
    Prologue prologue = Prologue::kNone;                    // the prologue
    PF_Pixel prologue_fill = {};                            //   its fill colour, in 8-bit levels
    Extent prologue_copy_to = Extent::kOutput;              //   where its copy of in_data's extent goes
    ExtentClear extent_clear = ExtentClear::kNone;          // the extent clear
    Extent working_rect_base = Extent::kInData;             // the working rectangle is this extent times the scale
                                                            // (the working world is always the output extent's size)
    RefusedWorld refused_world = RefusedWorld::kHostError;  // the answer to a refused working world
    Extent progress_total = Extent::kInData;                // the progress total is this extent's height
    Extent final_copy_to = Extent::kInData;                 // where the copy from the working rectangle goes
    Extent blend_area = Extent::kInData;  // the Blend finish's width x height, from each world's first pixel
    PF_Fixed sample_radius = 0;           // the sampler's x and y radius, raw 16.16
};
// Blend 0 follows from the prologue: a render with a prologue returns its
// copy's result; one without copies the input, in_data's extent to the
// output's, and returns that. The input copy into the working world is the
// same for every warp.

// A source position in working pixels.
struct SourcePosition {
    double x, y;
};

// Between the steps before the row loop and those after it.
struct WarpState {
    int scale;               // the working scale
    int width, height;       // of the working world
    PF_EffectWorld working;  // the working world
    PF_Rect working_rect;    // the working rectangle, which the copies use
    int progress_total;
    PF_Err result;
};

enum class WarpStage {
    kFinished,           // nothing more to do; state.result is the render's result
    kFinishWithoutWarp,  // the working world is made but stays unwarped and is not copied back
    kWarpRows,
};

// Everything up to the row loop: prologue, Blend zero, extent clear, the
// working world and the copy of the input into it. Worlds of the pixel
// type, through the host's operations on them.
template <typename Pixel>
WarpStage BeginWarp(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output,
                    const WarpPoints& points, double blend, WarpState* state);

// Everything after it: the copy from the working world to the output (when
// the rows were warped), its release and the Blend finish. Returns state.result.
template <typename Pixel>
PF_Err EndWarp(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output,
               const WarpPoints& points, double blend, bool copy_back, WarpState* state);

// The rows of the working world: one sample of the input per working pixel,
// at the mapping's source position, folded by spans width - 2 and height - 2
// when `wrap` is on. The mapping is called in reading order: rows from the
// top, each from the left. After each row the progress report; a non-zero
// answer ends the loop and becomes the result.
template <typename Pixel, typename Mapping>
void WarpRows(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], const WarpPoints& points,
              bool wrap, const Mapping& source_of, WarpState* state) {
    PF_SampPB sampler = {};
    sampler.x_radius = points.sample_radius;
    sampler.y_radius = points.sample_radius;
    sampler.src = &params[0]->u.ld;
    // Read once: the host's sampler and the pass's own values stay as they
    // are for the whole pass, and locals spare a reload after every call.
    const auto sample = ops.sample;
    const PF_ProgPtr effect_ref = ops.effect_ref;
    const int width = state->width, height = state->height;
    const float span_x = static_cast<float>(width - 2);
    const float span_y = static_cast<float>(height - 2);
    const double scale = state->scale;
    // Dividing by a power of two and multiplying by its reciprocal give the
    // same double, bit for bit; the working scale is 1 or 2.
    const bool reciprocal_exact = state->scale == 1 || state->scale == 2;
    const double reciprocal = 1 / scale;
    PF_Err result = state->result;
    // The points of a batch of pixels are found first, then sampled: free of
    // the mapping's chains of library calls between them, the samples' reads
    // of the layer overlap in the processor. Both keep reading order.
    constexpr int kBatch = 16;
    PF_Fixed points_x[kBatch], points_y[kBatch];
    for (int j = 0; j < height; ++j) {
        Pixel* row = PixelAt<Pixel>(&state->working, 0, j);
        for (int batch = 0; batch < width; batch += kBatch) {
            const int count = std::min(kBatch, width - batch);
            for (int k = 0; k < count; ++k) {
                SourcePosition s = source_of(batch + k, j);
                if (wrap) {
                    s.x = WrapFold(static_cast<float>(s.x), span_x);
                    s.y = WrapFold(static_cast<float>(s.y), span_y);
                }
                const double layer_x = reciprocal_exact ? s.x * reciprocal : s.x / scale;
                const double layer_y = reciprocal_exact ? s.y * reciprocal : s.y / scale;
                points_x[k] = SampleCoordinate(layer_x);
                points_y[k] = SampleCoordinate(layer_y);
            }
            // A refused sample leaves its pixel as it was; the first refusal is the result.
            for (int k = 0; k < count; ++k) {
                PF_Err sampled = sample(effect_ref, points_x[k], points_y[k], &sampler, &row[batch + k]);
                if (sampled != PF_Err_NONE && result == PF_Err_NONE) result = sampled;
            }
        }
        if (PF_Err progress = ReportRowDone(in_data, j, state->progress_total)) {
            if (result == PF_Err_NONE) result = progress;
            break;
        }
    }
    state->result = result;
}

// The whole pass, on worlds of the render's depth. `source_of(i, j)` returns
// the SourcePosition of working pixel (i, j); it is called once per working
// pixel, whatever the depth.
template <typename Mapping>
PF_Err RunWarpPass(const RenderDepth& depth, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output,
                   const WarpPoints& points, double blend, bool wrap, const Mapping& source_of) {
    return AtDepth(in_data, depth, [&](const auto& ops) {
        WarpState state;
        WarpStage stage = BeginWarp(ops, in_data, params, output, points, blend, &state);
        if (stage == WarpStage::kFinished) return state.result;
        if (stage == WarpStage::kWarpRows) WarpRows(ops, in_data, params, points, wrap, source_of, &state);
        return EndWarp(ops, in_data, params, output, points, blend, stage == WarpStage::kWarpRows, &state);
    });
}
