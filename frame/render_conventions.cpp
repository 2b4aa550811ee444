#include "render_conventions.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

// A slider value of 100 gives exactly 1.0, which the exact comparison in both blend finishes
// depends on.
double BlendAmount(const PF_ParamDef* blend) { return SliderValue(blend) / 100.0; }

int WorkingScale(const PF_InData* in_data) { return in_data->quality != 0 ? 2 : 1; }

bool RectsEqual(const PF_Rect& a, const PF_Rect& b) {
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

PF_Rect ScaleRect(const PF_Rect& r, int f) {
    PF_Rect scaled;
    scaled.top = static_cast<int16_t>(r.top * f);
    scaled.left = static_cast<int16_t>(r.left * f);
    scaled.bottom = static_cast<int16_t>(r.bottom * f);
    scaled.right = static_cast<int16_t>(r.right * f);
    return scaled;
}

PF_Err CopyInput(PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output, const PF_Rect* src_rect,
                 const PF_Rect* dst_rect) {
    // The PF_ macros reach the host through a variable named in_data, so that parameter must keep
    // its name even where it seems unused.
    return PF_COPY(&params[0]->u.ld, output, src_rect, dst_rect);
}

PF_Err ClearExtentIfHintsDiffer(PF_InData* in_data, PF_LayerDef* output) {
    if (RectsEqual(in_data->extent_hint, output->extent_hint)) return PF_Err_NONE;
    return PF_FILL(nullptr, &output->extent_hint, output);
}

void BlendFinish(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    BlendFinishAt<PF_Pixel8>(b, input, output, width, height);
}

void BlendColourKeepAlpha(double b, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    BlendColourKeepAlphaAt<PF_Pixel8>(b, input, output, width, height);
}

PF_Err ReportRowDone(PF_InData* in_data, int row, int total) { return PF_PROGRESS(in_data, row + 1, total); }

PF_Err CheckoutParamAtStep(PF_InData* in_data, PF_ParamIndex index, int32_t step, PF_ParamDef* value) {
    PF_ParamDef checked_out;
    memset(&checked_out, 0, sizeof checked_out);
    // Step 45 at a scale of 30 samples the parameter at 1.5 seconds. A failed checkout returns
    // before *value is written and without a checkin.
    PF_Err err = PF_CHECKOUT_PARAM(in_data, index, step, 0, 30, &checked_out);
    if (err != PF_Err_NONE) return err;
    *value = checked_out;
    // The copy is taken first, because the checkin hands checked_out back to the host.
    PF_CHECKIN_PARAM(in_data, &checked_out);
    return PF_Err_NONE;
}

PF_Err HostBlur(PF_InData* in_data, double radius, PF_EffectWorld* src, const PF_Rect* area, PF_EffectWorld* dst) {
    // A radius of 2.5 rounds up to 3 and gives n = 7, so the buffer holds 2 x 49 entries, or 392
    // bytes.
    int32_t n = 2 * static_cast<int32_t>(in_data->utils->ansi.ceil(radius)) + 1;
    void* kernel = calloc(2 * static_cast<size_t>(n) * static_cast<size_t>(n), sizeof(int32_t));
    if (!kernel) return PF_Err_OUT_OF_MEMORY;
    PF_Err err = PF_GAUSSIAN_KERNEL(radius, PF_KernelFlag_NORMALIZED, 1.0, &n, kernel);
    // n was passed by address above, so the convolution uses the diameter as the host left it. It
    // is skipped if the kernel failed, and the buffer is freed either way.
    if (err == PF_Err_NONE)
        err = PF_CONVOLVE(src, area, PF_KernelFlag_NORMALIZED, n, kernel, kernel, kernel, kernel, dst);
    free(kernel);
    return err;
}
