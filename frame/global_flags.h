// The flags a module reports at PF_Cmd_GLOBAL_SETUP, which its PiPL repeats
// (a host checks that the two agree). Plain numbers, so that the PiPL
// generators, which are built for the machine that builds the modules, give
// every kind of module its own set whatever records they were built with.
#pragma once

#include <cstdint>

struct GlobalFlags {
    int32_t out_flags;
    int32_t out_flags2;
    bool has_out_flags2;  // whether the PiPL carries the second set
};

// The classic set every module reports (sequence data needing flattening
// among them): bits 0, 1, 2, 4, 5, 6, 7, 8, 10, 15 and 26.
constexpr int32_t kClassicOutFlags = 0x040085F7;

// The 32-bit modules render 8-bit worlds through RENDER alone, as they always have.
constexpr GlobalFlags kClassicFlags = {kClassicOutFlags, 0, false};

// The 64-bit Windows and Linux modules also render 16-bit (deep colour
// aware, bit 25) and float worlds through SmartFX (bits 10 and 12), on many
// threads at once (bit 27); since they ask for sequence data flattening, they
// also answer for a flat copy of it (bit 23).
constexpr int32_t kDeepColourAware = 1 << 25;
constexpr int32_t kSmartRender = 1 << 10, kFloatColourAware = 1 << 12;
constexpr int32_t kFlattenedSequenceData = 1 << 23, kThreadedRendering = 1 << 27;
constexpr GlobalFlags kDeepFlags = {kClassicOutFlags | kDeepColourAware,
                                    kSmartRender | kFloatColourAware | kFlattenedSequenceData | kThreadedRendering,
                                    true};
