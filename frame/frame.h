// The frame every Hazmora module shares: the entry point and its command
// table, the parameter declaration helpers, and the runtime generator.
//
// An effect supplies the two hooks below and nothing else; the frame answers
// every other command itself.
#pragma once

#include "pf_host.h"

// The effect's two hooks.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Per-module constants, defined in the module's own identity source (made by
// the build for each deliverable).
extern const char kEffectName[];  // "QF " + the effect's name
extern const char kModuleFile[];  // the module's own file name, "QF_Rivad.AEX" (what the brushes are found by)
extern const char kBuildStamp[];  // "hh:mm:ss Mmm dd yyyy"

constexpr const char* kSuiteName = "Hazmora";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 12;
#if defined(_WIN64)
constexpr const char* kPlatformWord = "Win64";
#elif defined(__linux__)
constexpr const char* kPlatformWord = "Linux";  // the About line names the platform the module runs on
#else
constexpr const char* kPlatformWord = "Win32";
#endif
constexpr int32_t kGlobalOutFlags = 0x040085F7;
constexpr uint32_t kPackedVersion = 0x000E0000;

// Parameter declaration. One declaration record is reused for the whole
// table; each helper zeroes it, fills in one parameter and hands it to the
// host. A helper returns the host's answer; ParamsSetup stops at the first
// error:
//
//     PF_ParamDecl decl(in_data);
//     if (PF_Err err = decl.fix_slider("Strength", 28, 0.1, 1000, 0.1, 100, 1)) return err;
//     ...
//     return decl.finish(out_data);
struct PF_ParamDecl {
    PF_InData* in_data;
    PF_ParamDef def;
    int declared;

    explicit PF_ParamDecl(PF_InData* in);

    PF_Err fix_slider(const char* name, double dflt, double valid_min, double valid_max, double slider_min,
                      double slider_max, int precision, int display_flags = 0);
    PF_Err angle(const char* name, double dflt_degrees);
    PF_Err checkbox(const char* name, bool dflt, const char* label);
    PF_Err color(const char* name, uint8_t red, uint8_t green, uint8_t blue);
    // Defaults are percentages of the layer's width and height.
    PF_Err point(const char* name, double x_percent, double y_percent);
    // choices: the names separated by '|'; dflt is 1-based.
    PF_Err popup(const char* name, int num_choices, int dflt, const char* choices);
    // Sets num_params (the input layer counts as parameter 0); returns 0.
    PF_Err finish(PF_OutData* out_data) const;

  private:
    void begin(PF_ParamType kind, const char* name);
    PF_Err add();
};

// Copies src into dst (dst_size bytes) through the host's strcpy. The host's
// strcpy takes no size, so a text that would not fit is cut here first.
void CopyString(PF_InData* in_data, char* dst, size_t dst_size, const char* src);

// A slider's value as a real number (its 16.16 value / 65536).
inline double SliderValue(const PF_ParamDef* p) { return p->u.fd.value / 65536.0; }

// A slider or fixed value v as 16.16, rounded to the nearest integer (0.1 is 6554).
PF_Fixed FixedFromDouble(double v);

// The runtime generator: a 32-bit state per calling thread. srand(v) sets the
// state; rand() steps state = state * 214013 + 2531011 (mod 2^32) and returns
// (state >> 16) & 0x7FFF. The effects' pictures depend on this exact sequence,
// so the module carries its own generator rather than the C library's.
//
// The state belongs to the calling thread. On ELF it uses the initial-exec
// model: the block is laid out with the thread's static TLS when the module
// is loaded, so no dynamic TLS block is left behind in a thread's list when
// the host unloads the module (the leak checker walks that list and faulted
// on blocks of unmapped modules), and a draw makes no __tls_get_addr call.
// Windows has no such model. rand() is inline, so that a draw in a pixel
// loop costs a multiply and an add.
#if defined(__ELF__)
#define HAZMORA_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define HAZMORA_TLS_MODEL
#endif
namespace runtime {
inline thread_local uint32_t t_generator_state HAZMORA_TLS_MODEL = 1;
inline void srand(uint32_t seed) { t_generator_state = seed; }
inline int rand() {
    t_generator_state = t_generator_state * 214013u + 2531011u;
    return static_cast<int>((t_generator_state >> 16) & 0x7FFF);
}
// A fresh generator value modulo n. A modulus of 0, which no parameter in its
// range gives, yields 0 (the value is still drawn) rather than a division by zero.
inline int RandMod(int n) {
    int r = rand();
    return n != 0 ? r % n : 0;
}
}  // namespace runtime
