// QF Faultline: a test-only module whose render crashes (Mode 1) or never
// returns (Mode 2), for the tests of the preview's worker processes. Mode 0
// copies the input.
#include <signal.h>
#include <unistd.h>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum { kInput = 0, kMode, kParamCount };

constexpr ParamSpec kParams[] = {
    SliderParam(kMode, "Mode", {.value = 1, .valid = {0, 2}, .range = {0, 2}, .precision = 0}),
};
static_assert(ParamTableMatches(kParams, kParamCount));

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    int mode = static_cast<int>(SliderValue(params[kMode]));
    if (mode == 1) raise(SIGSEGV);
    if (mode == 2)
        for (;;) pause();
    return CopyInput(in_data, params, output, &in_data->extent_hint, &output->extent_hint);
}
