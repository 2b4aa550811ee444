// QF Faultline: a test-only module whose render crashes (Mode 1) or never
// returns (Mode 2), for the tests of the preview's worker processes. Mode 0
// copies the input.
#include <signal.h>
#include <unistd.h>

#include "frame.h"
#include "render_conventions.h"

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    PF_ParamDecl decl(in_data);
    PF_Err err;
    if ((err = decl.fix_slider("Mode", 1, 0, 2, 0, 2, 0))) return err;
    return decl.finish(out_data);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    int mode = static_cast<int>(SliderValue(params[1]));
    if (mode == 1) raise(SIGSEGV);
    if (mode == 2)
        for (;;) pause();
    return CopyInput(in_data, params, output, &in_data->extent_hint, &output->extent_hint);
}
