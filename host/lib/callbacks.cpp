// The tables of the host's operations a module sees: every slot set to the
// operation of its concern's file, or to a refusal.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "callbacks_internal.h"

namespace hz {

using namespace callbacks;

namespace {

PF_Err GetPlatformData(PF_ProgPtr /*ref*/, int32_t which, void* data) {
    if (!data) return PF_Err_BAD_CALLBACK_PARAM;
    if (which == PF_PlatData_MAIN_WND) *static_cast<void**>(data) = nullptr;  // no main window on Linux
    return PF_Err_NONE;
}

// --- ANSI block: the C library's functions with its own signatures ---

double AnsiAtan(double v) { return std::atan(v); }
double AnsiAtan2(double y, double x) { return std::atan2(y, x); }
double AnsiCeil(double v) { return std::ceil(v); }
double AnsiCos(double v) { return std::cos(v); }
double AnsiExp(double v) { return std::exp(v); }
double AnsiFabs(double v) { return std::fabs(v); }
double AnsiFloor(double v) { return std::floor(v); }
double AnsiFmod(double x, double y) { return std::fmod(x, y); }
double AnsiHypot(double x, double y) { return std::hypot(x, y); }
double AnsiLog(double v) { return std::log(v); }
double AnsiLog10(double v) { return std::log10(v); }
double AnsiPow(double x, double y) { return std::pow(x, y); }
double AnsiSin(double v) { return std::sin(v); }
double AnsiSqrt(double v) { return std::sqrt(v); }
double AnsiTan(double v) { return std::tan(v); }
double AnsiAsin(double v) { return std::asin(v); }
double AnsiAcos(double v) { return std::acos(v); }

// As the C library's: no size, the caller sees to the room.
int AnsiSprintf(char* dst, const char* format, ...) {
    if (!dst || !format) return -1;
    va_list args;
    va_start(args, format);
    int n = vsprintf(dst, format, args);
    va_end(args);
    return n;
}

char* AnsiStrcpy(char* dst, const char* src) {
    if (!dst || !src) return dst;
    return strcpy(dst, src);
}

// Every slot this host does not provide points here: a module that calls one
// gets an error, never a jump through a null pointer. The host's callbacks
// are cdecl, so the caller removes whatever arguments it passed.
PF_Err NotProvided() { return PF_Err_INVALID_CALLBACK; }

void* NotProvidedSlot() { return reinterpret_cast<void*>(&NotProvided); }

}  // namespace

const char* const kHostOperationNames[kHostOperationCount] = {
    "add_param", "checkout_param", "checkin_param",   "progress",        "new_world", "dispose_world",
    "copy",      "fill",           "subpixel_sample", "gaussian_kernel", "convolve"};

void CountCalls(PF_HostContext* ctx) {
    for (int op = 0; op < kHostOperationCount; ++op)
        if (ctx->calls[op] > 0) ctx->report.calls[kHostOperationNames[op]] = ctx->calls[op];
}

PF_InteractCallbacks InteractCallbacks() {
    PF_InteractCallbacks inter;
    memset(&inter, 0, sizeof inter);
    inter.checkout_param = CheckoutParam;
    inter.checkin_param = CheckinParam;
    inter.add_param = AddParam;
    inter.abort = Abort;
    inter.progress = Progress;
    inter.register_ui = NotProvidedSlot();
    inter.checkout_layer_audio = NotProvidedSlot();
    inter.checkin_layer_audio = NotProvidedSlot();
    inter.get_audio_data = NotProvidedSlot();
    return inter;
}

namespace {

// The operations this host provides, by concern.
void SetProvided(PF_UtilCallbacks* utils) {
    PF_UtilCallbacks& u = *utils;
    u.subpixel_sample = SubpixelSample;
    u.convolve = Convolve;
    u.copy = Copy;
    u.fill = Fill;
    u.gaussian_kernel = GaussianKernel;
    u.new_world = NewWorld;
    u.dispose_world = DisposeWorld;
    u.host_new_handle = reinterpret_cast<void*>(&HostNewHandle);
    u.host_lock_handle = reinterpret_cast<void*>(&HostLockHandle);
    u.host_unlock_handle = reinterpret_cast<void*>(&HostUnlockHandle);
    u.host_dispose_handle = reinterpret_cast<void*>(&HostDisposeHandle);
    u.get_platform_data = GetPlatformData;
    u.host_get_handle_size = reinterpret_cast<void*>(&HostGetHandleSize);
    u.host_resize_handle = reinterpret_cast<void*>(&HostResizeHandle);
}

// The C library's functions.
void SetAnsi(PF_UtilCallbacks* utils) {
    PF_UtilCallbacks& u = *utils;
    u.ansi.atan = AnsiAtan;
    u.ansi.atan2 = AnsiAtan2;
    u.ansi.ceil = AnsiCeil;
    u.ansi.cos = AnsiCos;
    u.ansi.exp = AnsiExp;
    u.ansi.fabs = AnsiFabs;
    u.ansi.floor = AnsiFloor;
    u.ansi.fmod = AnsiFmod;
    u.ansi.hypot = AnsiHypot;
    u.ansi.log = AnsiLog;
    u.ansi.log10 = AnsiLog10;
    u.ansi.pow = AnsiPow;
    u.ansi.sin = AnsiSin;
    u.ansi.sqrt = AnsiSqrt;
    u.ansi.tan = AnsiTan;
    u.ansi.sprintf = AnsiSprintf;
    u.ansi.strcpy = AnsiStrcpy;
    u.ansi.asin = AnsiAsin;
    u.ansi.acos = AnsiAcos;
}

// Every other slot: a refusal, never a null pointer.
void SetNotProvided(PF_UtilCallbacks* utils) {
    PF_UtilCallbacks& u = *utils;
    void* const none = NotProvidedSlot();
    u.begin_sampling = none;
    u.area_sample = none;
#if PF_LEGACY_RECORDS
    u.get_batch_func = none;
    u.get_platform_refs = none;
    u.get_cgraf_data = none;
#else
    u.get_batch_func_is_deprecated = none;
#endif
    u.end_sampling = none;
    u.composite_rect = none;
    u.blend = none;
    u.iterate = none;
    u.premultiply = none;
    u.premultiply_color = none;
    u.iterate_origin = none;
    u.iterate_lut = none;
    u.transfer_rect = none;
    u.transform_world = none;
    u.get_callback_addr = none;
    u.app = none;
    u.colorCB.RGBtoHLS = none;
    u.colorCB.HLStoRGB = none;
    u.colorCB.RGBtoYIQ = none;
    u.colorCB.YIQtoRGB = none;
    u.colorCB.Luminance = none;
    u.colorCB.Hue = none;
    u.colorCB.Lightness = none;
    u.colorCB.Saturation = none;
    u.iterate_origin_non_clip_src = none;
    u.iterate_generic = none;
    u.subpixel_sample16 = none;
    u.area_sample16 = none;
    u.fill16 = none;
    u.premultiply_color16 = none;
    u.iterate16 = none;
    u.iterate_origin16 = none;
    u.iterate_origin_non_clip_src16 = none;
    u.get_pixel_data8 = none;
    u.get_pixel_data16 = none;
}

}  // namespace

PF_UtilCallbacks* UtilCallbacks() {
    static PF_UtilCallbacks utils = [] {
        PF_UtilCallbacks u;
        memset(&u, 0, sizeof u);
        SetNotProvided(&u);
        SetProvided(&u);
        SetAnsi(&u);
        return u;
    }();
    return &utils;
}

}  // namespace hz
