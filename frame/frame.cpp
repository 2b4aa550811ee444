// The entry point and command table shared by every module, the dialog gate,
// the About lines and the host's string copy.
#include "frame.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform.h"

namespace {

// Raised by every render and by each swallowed PF_Cmd_DO_DIALOG; lives as
// long as the module is loaded. Renders on several threads raise it at once,
// so it is atomic; the dialog commands come on the host's one UI thread.
std::atomic<int32_t> g_dialog_gate_count{0};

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
    out_data->out_flags |= kGlobalFlags.out_flags;
    out_data->out_flags2 |= kGlobalFlags.out_flags2;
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
PF_Err RenderOrOutOfMemory(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                           PF_LayerDef* output) {
    try {
        return RenderAtDepth(depth, in_data, out_data, params, output);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return PF_Err_OUT_OF_MEMORY;
    }
}

#if !PF_LEGACY_RECORDS
// The suites a 16-bit or float render calls, acquired from the basic suite
// for one render and released when it ends. A host without one of them gets
// PF_Err_INVALID_CALLBACK, before anything is written.
class RenderSuites {
  public:
    explicit RenderSuites(const PF_InData* in_data)
        : basic_(static_cast<const SPBasicSuite*>(in_data ? in_data->pica_basicP : nullptr)) {}
    ~RenderSuites() {
        for (const Acquired& suite : acquired_) basic_->ReleaseSuite(suite.name, suite.version);
    }
    RenderSuites(const RenderSuites&) = delete;
    RenderSuites& operator=(const RenderSuites&) = delete;

    PF_Err Acquire(PixelDepth depth, DeepSuites* suites) {
        if (depth == PixelDepth::kEight) return PF_Err_NONE;
        if (!basic_ || !basic_->AcquireSuite || !basic_->ReleaseSuite) return PF_Err_INVALID_CALLBACK;
        bool complete = Get(kPFWorldSuite, kPFWorldSuiteVersion2, &suites->worlds) &&
                        Get(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &suites->transforms) &&
                        Get(kPFFillMatteSuite, kPFFillMatteSuiteVersion2, &suites->fills);
        if (complete && depth == PixelDepth::kSixteen)
            complete = Get(kPFSampling16Suite, kPFSamplingSuiteVersion1, &suites->sampling16) &&
                       suites->sampling16->subpixel_sample16 && suites->fills->fill16;
        if (complete && depth == PixelDepth::kFloat)
            complete = Get(kPFSamplingFloatSuite, kPFSamplingSuiteVersion1, &suites->sampling_float) &&
                       suites->sampling_float->subpixel_sample_float && suites->fills->fill_float;
        complete =
            complete && suites->worlds->PF_NewWorld && suites->worlds->PF_DisposeWorld && suites->transforms->copy;
        return complete ? PF_Err_NONE : PF_Err_INVALID_CALLBACK;
    }

  private:
    struct Acquired {
        const char* name;
        int32_t version;
    };
    template <typename Suite>
    bool Get(const char* name, int32_t version, const Suite** suite) {
        const void* found = nullptr;
        if (basic_->AcquireSuite(name, version, &found) != kSPNoError || !found) return false;
        acquired_.push_back({name, version});
        *suite = static_cast<const Suite*>(found);
        return true;
    }

    const SPBasicSuite* basic_;
    std::vector<Acquired> acquired_;
};

bool DepthOfBits(int16_t bitdepth, PixelDepth* depth) {
    switch (bitdepth) {
    case 8: *depth = PixelDepth::kEight; return true;
    case 16: *depth = PixelDepth::kSixteen; return true;
    case 32: *depth = PixelDepth::kFloat; return true;
    default: return false;
    }
}

// The id under which the frame checks out the input layer.
constexpr int32_t kInputCheckout = 0;

// Every effect may read any pixel of its layer (a warp reaches anywhere, a
// bloom spreads across it) and writes the whole layer, as at RENDER: the
// frame asks for the whole input layer and promises the whole layer back.
PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    if (!in_data || !extra || !extra->input || !extra->output || !extra->cb || !extra->cb->checkout_layer)
        return PF_Err_BAD_CALLBACK_PARAM;
    PixelDepth depth;
    if (!DepthOfBits(extra->input->bitdepth, &depth)) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_LRect layer_rect = {0, 0, in_data->width, in_data->height};
    PF_RenderRequest request = extra->input->output_request;
    request.rect = layer_rect;
    PF_CheckoutResult checked_out;
    memset(&checked_out, 0, sizeof checked_out);
    PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, 0, kInputCheckout, &request, in_data->current_time,
                                           in_data->time_step, in_data->time_scale, &checked_out);
    if (err != PF_Err_NONE) return err;
    PF_PreRenderOutput* out = extra->output;
    out->result_rect = layer_rect;
    out->max_result_rect = layer_rect;
    out->solid = false;
    out->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
    out->pre_render_data = nullptr;
    out->delete_pre_render_data_func = nullptr;
    return PF_Err_NONE;
}

// The parameters at the render's time, as RENDER is handed them: the input
// layer first, the rest checked out and checked in again when the render ends.
class CheckedOutParams {
  public:
    CheckedOutParams(PF_InData* in_data, const PF_EffectWorld& layer) : in_data_(in_data) {
        const int count = in_data->num_params > 0 ? in_data->num_params : 1;
        values_.assign(static_cast<size_t>(count), PF_ParamDef{});
        values_[0].param_type = PF_Param_LAYER;
        values_[0].u.ld = layer;
        pointers_.push_back(&values_[0]);
    }
    ~CheckedOutParams() {
        for (size_t i = 1; i < pointers_.size(); ++i) in_data_->inter.checkin_param(in_data_->effect_ref, pointers_[i]);
    }
    CheckedOutParams(const CheckedOutParams&) = delete;
    CheckedOutParams& operator=(const CheckedOutParams&) = delete;

    PF_Err CheckOut() {
        for (size_t i = 1; i < values_.size(); ++i) {
            PF_Err err = in_data_->inter.checkout_param(in_data_->effect_ref, static_cast<PF_ParamIndex>(i),
                                                        in_data_->current_time, in_data_->time_step,
                                                        in_data_->time_scale, &values_[i]);
            if (err != PF_Err_NONE) return err;
            pointers_.push_back(&values_[i]);
        }
        return PF_Err_NONE;
    }
    PF_ParamDef** list() { return pointers_.data(); }

  private:
    PF_InData* in_data_;
    std::vector<PF_ParamDef> values_;
    std::vector<PF_ParamDef*> pointers_;
};

bool SmartCallbacksComplete(const PF_InData* in_data, const PF_SmartRenderExtra* extra) {
    return in_data && extra && extra->input && extra->cb && extra->cb->checkout_layer_pixels &&
           extra->cb->checkout_output && in_data->inter.checkout_param && in_data->inter.checkin_param;
}

// Checks out the input and the output, the parameters at the render's time,
// and renders as RENDER does: the worlds' extents are the whole of each.
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra) {
    if (!SmartCallbacksComplete(in_data, extra)) return PF_Err_BAD_CALLBACK_PARAM;
    RenderDepth depth;
    if (!DepthOfBits(extra->input->bitdepth, &depth.depth)) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_SmartRenderCallbacks& cb = *extra->cb;
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    if (PF_Err err = cb.checkout_layer_pixels(in_data->effect_ref, kInputCheckout, &input)) return err;
    struct CheckIn {
        PF_InData* in_data;
        const PF_SmartRenderCallbacks& cb;
        ~CheckIn() {
            if (cb.checkin_layer_pixels) cb.checkin_layer_pixels(in_data->effect_ref, kInputCheckout);
        }
    } check_in{in_data, cb};
    if (PF_Err err = cb.checkout_output(in_data->effect_ref, &output)) return err;
    if (!input || !output || !input->data || !output->data) return PF_Err_BAD_CALLBACK_PARAM;

    RenderSuites suites(in_data);
    if (PF_Err err = suites.Acquire(depth.depth, &depth.suites)) return err;
    PF_EffectWorld layer = *input, destination = *output;
    layer.extent_hint = PF_LRect{0, 0, layer.width, layer.height};
    destination.extent_hint = PF_LRect{0, 0, destination.width, destination.height};
    CheckedOutParams params(in_data, layer);
    if (PF_Err err = params.CheckOut()) return err;
    PF_InData render_in = *in_data;
    render_in.extent_hint = layer.extent_hint;
    if (PF_Err err = CheckHostRecords(PF_Cmd_RENDER, &render_in, out_data, params.list(), &destination)) return err;
    return RenderOrOutOfMemory(depth, &render_in, out_data, params.list(), &destination);
}
#endif

// RENDER: 8-bit worlds, or 16-bit ones from a host that knows the modules
// are deep colour aware. The 32-bit modules declare no depth and render
// every world as 8 bits, as they always have.
PF_Err ClassicRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    RenderDepth depth;
#if !PF_LEGACY_RECORDS
    if ((output->world_flags & PF_WorldFlag_DEEP) != 0) depth.depth = PixelDepth::kSixteen;
    RenderSuites suites(in_data);
    if (PF_Err err = suites.Acquire(depth.depth, &depth.suites)) return err;
#endif
    return RenderOrOutOfMemory(depth, in_data, out_data, params, output);
}
PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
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
        PF_Err err = ClassicRender(in_data, out_data, params, output);
        g_dialog_gate_count += 1;
        return err;
    }
#if !PF_LEGACY_RECORDS
    case PF_Cmd_SMART_PRE_RENDER: return SmartPreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER: {
        PF_Err err = SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra));
        g_dialog_gate_count += 1;
        return err;
    }
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA:
        // The effects keep no sequence data: its flat copy is none.
        if (!out_data) return PF_Err_BAD_CALLBACK_PARAM;
        out_data->sequence_data = nullptr;
        return PF_Err_NONE;
#endif
    default: return PF_Err_NONE;  // set-up and set-down find nothing to do; unknown commands likewise
    }
}

}  // namespace

// The one symbol a module exports, named `main` as C names it on the target:
// "main" in ELF and in 64-bit Windows objects, "_main" in 32-bit Windows
// objects (the export file exports either as "main"). `extra` is read only
// by the SmartFX commands, which the current generation's hosts send.
#define HAZMORA_STRINGIFY(x) HAZMORA_STRINGIFY_(x)
#define HAZMORA_STRINGIFY_(x) #x
extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
    void* extra) __asm__(HAZMORA_STRINGIFY(__USER_LABEL_PREFIX__) "main");

extern "C" PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                             PF_LayerDef* output, void* extra) {
    try {
        return Dispatch(cmd, in_data, out_data, params, output, extra);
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
