#include "warp_pass.h"

#include <algorithm>

namespace {

const PF_Rect& ExtentOf(Extent which, const PF_InData* in_data, const PF_LayerDef* output) {
    return which == Extent::kInData ? in_data->extent_hint : output->extent_hint;
}

}  // namespace

template <typename Pixel>
WarpStage BeginWarp(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output,
                    const WarpPoints& points, double blend, WarpState* state) {
    state->scale = WorkingScale(in_data);
    state->result = PF_Err_NONE;

    // The prologue, and what Blend 0 returns.
    if (points.prologue == Prologue::kFillThenCopy) {
        const Pixel fill = PixelFromLevels<Pixel>(points.prologue_fill);
        ops.fill(ops.effect_ref, &fill, nullptr, output);
        state->result =
            CopyInput(ops, params, output, &in_data->extent_hint, &ExtentOf(points.prologue_copy_to, in_data, output));
        if (blend == 0.0) return WarpStage::kFinished;
    } else if (blend == 0.0) {
        state->result = CopyInput(ops, params, output, &in_data->extent_hint, &output->extent_hint);
        return WarpStage::kFinished;
    }

    // The extent clear, before the working world.
    if (points.extent_clear == ExtentClear::kBeforeWorkingWorld) ClearExtentIfHintsDiffer(ops, in_data, output);

    // The working rectangle. The working world always has the output extent's size times the
    // scale; the working rectangle, which the copies use, follows the effect's base.
    state->working_rect = ScaleRect(ExtentOf(points.working_rect_base, in_data, output), state->scale);
    state->width = RectWidth(output->extent_hint) * state->scale;
    state->height = RectHeight(output->extent_hint) * state->scale;
    state->progress_total = RectHeight(ExtentOf(points.progress_total, in_data, output));

    // The working world, and the answer when the host refuses it.
    PF_Err made = ops.NewWorld(state->width, state->height, true, &state->working);
    if (made != PF_Err_NONE) {
        state->result = points.refused_world == RefusedWorld::kCancel ? PF_Interrupt_CANCEL : made;
        return WarpStage::kFinished;
    }

    // The input copy into the working world, so rows a cancel leaves undone show the input.
    state->result = CopyInput(ops, params, &state->working, &in_data->extent_hint, &state->working_rect);

    // The extent clear after the input copy: when the extents differ the clear's result replaces the copy's.
    if (points.extent_clear == ExtentClear::kAfterCopyIntoWorking &&
        !RectsEqual(in_data->extent_hint, output->extent_hint))
        state->result = ClearExtentIfHintsDiffer(ops, in_data, output);

    return state->result == PF_Err_NONE ? WarpStage::kWarpRows : WarpStage::kFinishWithoutWarp;
}

template <typename Pixel>
PF_Err EndWarp(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output,
               const WarpPoints& points, double blend, bool copy_back, WarpState* state) {
    // The final copy, from the working rectangle to the output.
    // A refused copy back leaves the output without the warp: reported unless
    // an earlier failure already is.
    if (copy_back) {
        PF_Err copied = ops.copy(ops.effect_ref, &state->working, output, &state->working_rect,
                                 &ExtentOf(points.final_copy_to, in_data, output));
        if (state->result == PF_Err_NONE) state->result = copied;
    }
    ops.DisposeWorld(&state->working);

    // The Blend finish. An extent hint larger than a world is kept to the worlds, so the
    // finish never reaches past a row.
    const PF_EffectWorld* input = &params[0]->u.ld;
    const PF_Rect& area = ExtentOf(points.blend_area, in_data, output);
    int width = std::min({RectWidth(area), input->width, output->width});
    int height = std::min({RectHeight(area), input->height, output->height});
    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return state->result;
}

// The pass at each depth the modules render.
#define HAZMORA_WARP_AT(Pixel)                                                                                        \
    template WarpStage BeginWarp(const WorldOps<Pixel>&, PF_InData*, PF_ParamDef*[], PF_LayerDef*, const WarpPoints&, \
                                 double, WarpState*);                                                                 \
    template PF_Err EndWarp(const WorldOps<Pixel>&, PF_InData*, PF_ParamDef*[], PF_LayerDef*, const WarpPoints&,      \
                            double, bool, WarpState*);
HAZMORA_WARP_AT(PF_Pixel8)
#if !PF_LEGACY_RECORDS
HAZMORA_WARP_AT(PF_Pixel16)
HAZMORA_WARP_AT(PF_PixelFloat)
#endif
