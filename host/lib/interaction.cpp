// The module's questions during a call: its parameters' values, the
// declarations of parameter setup, progress and whether to stop.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "callbacks_internal.h"
#include "times.h"

namespace hz {

namespace {

std::atomic<bool> g_cancel_requested{false};

// Counts one progress call; the count so far.
int64_t CountProgress(ProgressCounts* counts, ProgressCall call) {
    if (counts->calls == 0) {
        counts->first = call;
        counts->max_current = call.current;
        counts->max_total = call.total;
    }
    counts->calls += 1;
    counts->last = call;
    counts->max_current = std::max(counts->max_current, call.current);
    counts->max_total = std::max(counts->max_total, call.total);
    return counts->calls;
}

}  // namespace

namespace callbacks {

PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t what_time, int32_t /*time_step*/, uint32_t time_scale,
                     PF_ParamDef* param) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpCheckoutParam, &code)) return code;
    if (ctx->faults.fail_checkout) return PF_Err_BAD_CALLBACK_PARAM;
    if (!param || !ctx->request || !ctx->module || time_scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 0 || index > static_cast<int>(ctx->module->params.size())) return PF_Err_INVALID_INDEX;
    if (index == 0) {
        memset(param, 0, sizeof *param);
        param->param_type = PF_Param_LAYER;
        param->u.ld = *ctx->input_layer;
        return PF_Err_NONE;
    }
    double frame = FrameAtTime(what_time, time_scale, ctx->request->fps);
    *param = ValueAt(*ctx->module, *ctx->request, index, frame, ctx->layer_width, ctx->layer_height);
    return PF_Err_NONE;
}

PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* /*param*/) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpCheckinParam, &code)) return code;
    return PF_Err_NONE;
}

PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex /*index*/, PF_ParamDefPtr def) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpAddParam, &code)) return code;
    if (!def || !ctx->declared) return PF_Err_BAD_CALLBACK_PARAM;
    ParamInfo info;
    info.index = static_cast<int>(ctx->declared->size()) + 1;
    info.name.assign(def->name, strnlen(def->name, sizeof def->name));
    info.kind = def->param_type;
    info.def = *def;
    if (def->param_type == PF_Param_CHECKBOX) {
        if (def->u.bd.u.nameptr) info.checkbox_label = def->u.bd.u.nameptr;
        info.def.u.bd.u.nameptr = nullptr;
    } else if (def->param_type == PF_Param_POPUP) {
        std::string all = def->u.pd.u.namesptr ? def->u.pd.u.namesptr : "";
        size_t start = 0;
        for (int i = 0; i < def->u.pd.num_choices; ++i) {
            size_t bar = all.find('|', start);
            info.choices.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        info.def.u.pd.u.namesptr = nullptr;
    }
    ctx->declared->push_back(info);
    return PF_Err_NONE;
}

PF_Err Abort(PF_ProgPtr ref) {
    PF_HostContext* ctx = Context(ref);
    return ctx->cancelled || g_cancel_requested ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err Progress(PF_ProgPtr ref, int32_t current, int32_t total) {
    PF_HostContext* ctx = Context(ref);
    PF_Err code;
    if (RefuseCall(ctx, kOpProgress, &code)) return code;
    const int64_t calls = CountProgress(&ctx->report.progress, ProgressCall{current, total});
    if (ctx->faults.cancel_at_progress > 0 && calls >= ctx->faults.cancel_at_progress) ctx->cancelled = true;
    if (ctx->request && ctx->request->on_progress && ctx->request->on_progress(current, total)) ctx->cancelled = true;
    if (g_cancel_requested) ctx->cancelled = true;
    return ctx->cancelled ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

}  // namespace callbacks

void RequestCancel() { g_cancel_requested = true; }

}  // namespace hz
