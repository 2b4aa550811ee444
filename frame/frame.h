// The frame every Hazmora module shares: the entry point and its command
// table, the parameter table (param_table.h), and the runtime generator.
//
// An effect supplies ParamsSetup and one of the two render hooks below; the
// frame answers every other command itself.
#pragma once

#include "global_flags.h"
#include "param_table.h"
#include "pf_host.h"
#include "pixel_depth.h"

// The effect's hooks: its parameters, and its render. An effect that writes
// its arithmetic over the pixel type defines RenderAtDepth, which renders
// worlds of every depth; one that renders 8-bit worlds only defines Render,
// and the frame's own RenderAtDepth (depth_fallback.cpp) takes its 16-bit
// and float worlds through 8 bits.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output);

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
#if PF_LEGACY_RECORDS
constexpr GlobalFlags kGlobalFlags = kClassicFlags;
#else
constexpr GlobalFlags kGlobalFlags = kDeepFlags;
static_assert(kDeepColourAware == PF_OutFlag_DEEP_COLOR_AWARE && kSmartRender == PF_OutFlag2_SUPPORTS_SMART_RENDER &&
              kFloatColourAware == PF_OutFlag2_FLOAT_COLOR_AWARE &&
              kFlattenedSequenceData == PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA &&
              kThreadedRendering == PF_OutFlag2_SUPPORTS_THREADED_RENDERING);
#endif
constexpr uint32_t kPackedVersion = 0x000E0000;

// Copies src into dst (dst_size bytes) through the host's strcpy. The host's
// strcpy takes no size, so a text that would not fit is cut here first.
void CopyString(PF_InData* in_data, char* dst, size_t dst_size, const char* src);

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
// One step of the state: state x multiplier + increment, modulo 2^32.
struct GeneratorStep {
    uint32_t multiplier, increment;
};
constexpr GeneratorStep kOneStep = {214013u, 2531011u};
// n steps taken as one: the step composed with itself n times.
constexpr GeneratorStep StepsOf(int n) {
    GeneratorStep steps = {1u, 0u};
    for (int i = 0; i < n; ++i)
        steps = {steps.multiplier * kOneStep.multiplier, steps.increment * kOneStep.multiplier + kOneStep.increment};
    return steps;
}
// The value a state gives.
inline int ValueOf(uint32_t state) { return static_cast<int>((state >> 16) & 0x7FFF); }
// The next value of a generator state, stepping it.
inline int NextValue(uint32_t* state) {
    *state = *state * kOneStep.multiplier + kOneStep.increment;
    return ValueOf(*state);
}
inline int rand() { return NextValue(&t_generator_state); }
// A fresh generator value modulo n. A modulus of 0, which no parameter in its
// range gives, yields 0 (the value is still drawn) rather than a division by zero.
inline int RandMod(int n) {
    int r = rand();
    return n != 0 ? r % n : 0;
}
}  // namespace runtime
