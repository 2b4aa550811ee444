// The state behind effect_ref for one call into a module: what the module
// may ask of the host during that call, the faults imposed on it, and what
// it did.
#pragma once

#include <set>

#include "host.h"

namespace hz {

// The operations a module may call, counted per call into the module (and
// refused on demand by the tests' faults).
enum HostOperation {
    kOpAddParam,
    kOpCheckoutParam,
    kOpCheckinParam,
    kOpProgress,
    kOpNewWorld,
    kOpDisposeWorld,
    kOpCopy,
    kOpFill,
    kOpSubpixelSample,
    kOpGaussianKernel,
    kOpConvolve,
    kHostOperationCount
};

// The operations' names, as HostFaults and CallReport spell them.
extern const char* const kHostOperationNames[kHostOperationCount];

}  // namespace hz

struct PF_HostContext {
    const hz::Module* module = nullptr;
    const hz::RenderRequest* request = nullptr;  // during a render
    hz::HostFaults faults;
    hz::CallReport report;
    std::set<void*> live_worlds;                     // pixel blocks made by new_world and not yet disposed
    std::vector<hz::ParamInfo>* declared = nullptr;  // during parameter setup
    PF_LayerDef* input_layer = nullptr;
    int layer_width = 0, layer_height = 0;
    bool cancelled = false;
    int calls[hz::kHostOperationCount] = {};  // by operation; copied into report.calls at the end
};

namespace hz {

struct Session : PF_HostContext {};

// Counts a call of `operation`; true when the faults refuse it (its code in
// *code). Without refusals it is one increment.
inline bool RefuseCall(PF_HostContext* ctx, HostOperation operation, PF_Err* code) {
    int count = ++ctx->calls[operation];
    if (ctx->faults.refusals.empty()) return false;
    for (const HostFaults::Refusal& r : ctx->faults.refusals) {
        if (r.nth == count && r.operation == kHostOperationNames[operation]) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

// The counts of the calls made so far, by name, into the report.
void CountCalls(PF_HostContext* ctx);

// The callback tables, shared by every call.
PF_InteractCallbacks InteractCallbacks();
PF_UtilCallbacks* UtilCallbacks();

// Allocates a world's pixels (rowbytes = width x 4 + padding); false when too large.
bool AllocateWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_EffectWorld* world);
void FreeWorldPixels(PF_EffectWorld* world);
// Sets `rows` rows of `row_pixels` pixels to zero, over the cores when large.
void ClearPixels(PF_Pixel* pixels, int rows, size_t row_pixels);

void ReleaseLeftoverWorlds(PF_HostContext* ctx);

// in_data as every call has it (module.cpp).
PF_InData BaseInData(PF_HostContext* ctx);
// in_data for rendering a frame of the layer whose world is `layer`; false,
// with the report's error and message set, when the frame's time does not fit.
bool RenderInData(PF_HostContext* ctx, const RenderRequest& request, const PF_EffectWorld& layer, PF_InData* in_data);
// What the module wrote into out_data, the calls' counts and the worlds left behind, into the report.
void FinishReport(PF_HostContext* ctx, const PF_OutData& out);

}  // namespace hz
