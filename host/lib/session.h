// The state behind effect_ref for one call into a module: what the module
// may ask of the host during that call, the faults imposed on it, and what
// it did.
#pragma once

#include <set>

#include "host.h"

struct PF_HostContext {
    const hz::Module* module = nullptr;
    const hz::RenderRequest* request = nullptr;  // during a render
    hz::HostFaults faults;
    hz::CallReport report;
    std::set<void*> live_worlds;  // pixel blocks made by new_world and not yet disposed
    std::vector<hz::ParamInfo>* declared = nullptr;  // during parameter setup
    PF_LayerDef* input_layer = nullptr;
    int layer_width = 0, layer_height = 0;
    bool cancelled = false;
};

namespace hz {

struct Session : PF_HostContext {};

// Counts a call of `operation`; true when the faults refuse it (its code in *code).
bool RefuseCall(PF_HostContext* ctx, const char* operation, PF_Err* code);

// The callback tables, shared by every call.
PF_InteractCallbacks InteractCallbacks();
PF_UtilCallbacks* UtilCallbacks();

// Allocates a world's pixels (rowbytes = width x 4 + padding); false when too large.
bool AllocateWorldPixels(int width, int height, int row_padding_bytes, bool clear, PF_EffectWorld* world);
void FreeWorldPixels(PF_EffectWorld* world);

void ReleaseLeftoverWorlds(PF_HostContext* ctx);

}  // namespace hz
