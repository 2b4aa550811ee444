// The entry point and command table shared by every module, the dialog gate,
// the About lines and the host's string copy.
#include "frame.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform.h"

namespace {

// Raised by every render and by each swallowed PF_Cmd_DO_DIALOG; lives as
// long as the module is loaded.
int32_t g_dialog_gate_count = 0;

char g_about_first_line[256];
char g_about_second_line[256];

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
    snprintf(g_about_first_line, sizeof g_about_first_line, "%s (%s) version:%d.%d %s \n", kEffectName, kSuiteName,
             kVersionMajor, kVersionMinor, kPlatformWord);
    snprintf(g_about_second_line, sizeof g_about_second_line, "Built: %s  \n", kBuildStamp);
    if (PlatformModuleHandle() == nullptr) return PF_Err_NONE;
    PlatformShowAbout(in_data, out_data, g_about_first_line, g_about_second_line);
    return PF_Err_NONE;
}

// The first PF_Cmd_DO_DIALOG before anything has been rendered opens nothing;
// every later one shows the About box.
PF_Err DoDialog(PF_InData* in_data, PF_OutData* out_data) {
    if (g_dialog_gate_count >= 1) return About(in_data, out_data);
    if (g_dialog_gate_count < -2) g_dialog_gate_count = -1;
    g_dialog_gate_count += 1;
    return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_OutData* out_data) {
    out_data->out_flags |= kGlobalOutFlags;
    out_data->my_version = kPackedVersion;
    return PF_Err_NONE;
}

// What a command needs of the host before it may run: a host that hands over
// a null record, table or world gets an error back and nothing is written
// through the null pointer.
bool HasUtilities(const PF_InData* in_data) {
    return in_data && in_data->utils && in_data->utils->ansi.strcpy && in_data->utils->ansi.sprintf;
}

PF_Err CheckHostRecords(PF_Cmd cmd, const PF_InData* in_data, const PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_LayerDef* output) {
    switch (cmd) {
    case PF_Cmd_GLOBAL_SETUP: return out_data ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
    case PF_Cmd_PARAMS_SETUP:
        if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
        return HasUtilities(in_data) && in_data->inter.add_param ? PF_Err_NONE : PF_Err_INVALID_CALLBACK;
    case PF_Cmd_RENDER: {
        if (!in_data || !out_data || !params || !params[0] || !output || !output->data || !params[0]->u.ld.data)
            return PF_Err_BAD_CALLBACK_PARAM;
        const PF_UtilCallbacks* utils = in_data->utils;
        const PF_InteractCallbacks& inter = in_data->inter;
        bool complete = HasUtilities(in_data) && inter.checkout_param && inter.checkin_param && inter.progress &&
                        utils->new_world && utils->dispose_world && utils->copy && utils->fill &&
                        utils->subpixel_sample && utils->gaussian_kernel && utils->convolve && utils->ansi.atan2 &&
                        utils->ansi.ceil && utils->ansi.cos && utils->ansi.sin && utils->ansi.sqrt;
        return complete ? PF_Err_NONE : PF_Err_INVALID_CALLBACK;
    }
    default: return PF_Err_NONE;
    }
}

// A render's own arrays are containers, which throw when an allocation is
// refused (or a count asks for more than any allocation holds). Every world,
// brush and array a render holds is owned by a scope and let go on the way
// out, so the host gets PF_Err_OUT_OF_MEMORY with nothing left behind.
PF_Err RenderOrOutOfMemory(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    try {
        return Render(in_data, out_data, params, output);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return PF_Err_OUT_OF_MEMORY;
    }
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    if (PF_Err err = CheckHostRecords(cmd, in_data, out_data, params, output)) {
        // A refused render still counts for the dialog gate.
        if (cmd == PF_Cmd_RENDER) g_dialog_gate_count += 1;
        return err;
    }
    switch (static_cast<uint32_t>(cmd)) {
    case PF_Cmd_ABOUT: return About(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP: return GlobalSetup(out_data);
    case PF_Cmd_PARAMS_SETUP: return ParamsSetup(in_data, out_data, params, output);
    case PF_Cmd_DO_DIALOG: return DoDialog(in_data, out_data);
    case PF_Cmd_RENDER: {
        PF_Err err = RenderOrOutOfMemory(in_data, out_data, params, output);
        g_dialog_gate_count += 1;
        return err;
    }
    default: return PF_Err_NONE;  // set-up and set-down find nothing to do; unknown commands likewise
    }
}

}  // namespace

// The one symbol a module exports, named `main` as C names it on the target:
// "main" in ELF and in 64-bit Windows objects, "_main" in 32-bit Windows
// objects (the export file exports either as "main"). `extra` is never read.
#define HAZMORA_STRINGIFY(x) HAZMORA_STRINGIFY_(x)
#define HAZMORA_STRINGIFY_(x) #x
extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
    void* extra) __asm__(HAZMORA_STRINGIFY(__USER_LABEL_PREFIX__) "main");

extern "C" PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* /*extra*/) {
    try {
        return Dispatch(cmd, in_data, out_data, params, output);
    } catch (...) {
        // No exception crosses into the host.
        return PF_Err_OUT_OF_MEMORY;
    }
}

void CopyString(PF_InData* in_data, char* dst, size_t dst_size, const char* src) {
    if (dst_size == 0) return;
    size_t length = strnlen(src, dst_size);
    if (length < dst_size) {
        in_data->utils->ansi.strcpy(dst, src);
        return;
    }
    memcpy(dst, src, dst_size - 1);
    dst[dst_size - 1] = '\0';
}
