// The basic suite (in_data->pica_basicP) and the suites a module acquires
// through it by name and version: the world suite, the fill, transform and
// sampling suites at every depth. A suite this host does not have, or one a
// test withholds, is not found.
#include <cstdlib>
#include <cstring>
#include <string>

#include "callbacks_internal.h"
#include "deep_worlds.h"
#include "suites.h"

#if !PF_LEGACY_RECORDS
namespace hz::callbacks {

namespace {

// Slots of a suite this host does not fill, by their signatures.
PF_Err NoSample8(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel*) { return PF_Err_INVALID_CALLBACK; }
PF_Err NoSample16(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel16*) { return PF_Err_INVALID_CALLBACK; }
PF_Err NoSampleFloat(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) {
    return PF_Err_INVALID_CALLBACK;
}
PF_Err NoCopy(PF_ProgPtr, PF_EffectWorld*, PF_EffectWorld*, const PF_Rect*, const PF_Rect*) {
    return PF_Err_INVALID_CALLBACK;
}
PF_Err NoSlot() { return PF_Err_INVALID_CALLBACK; }
void* const kNoSlot = reinterpret_cast<void*>(&NoSlot);

// Disposing of a world forgets its format before its pixels are freed.
const PF_WorldSuite2 kWorldSuite2 = {NewWorldOfFormat, DisposeWorld, GetPixelFormat};
const PF_WorldTransformSuite1 kTransformSuite = {kNoSlot, kNoSlot, kNoSlot, CopyAnyDepth, NoCopy, kNoSlot, kNoSlot};
const PF_FillMatteSuite2 kFillMatteSuite = {Fill, Fill16, FillFloat, kNoSlot, kNoSlot, kNoSlot, kNoSlot};
const PF_Sampling8Suite1 kSampling8Suite = {NoSample8, SubpixelSample, NoSample8};
const PF_Sampling16Suite1 kSampling16Suite = {NoSample16, SubpixelSample16, NoSample16};
const PF_SamplingFloatSuite1 kSamplingFloatSuite = {NoSampleFloat, SubpixelSampleFloat, NoSampleFloat};

struct SuiteEntry {
    const char* name;
    int32_t version;
    const void* suite;
};
const SuiteEntry kSuites[] = {
    {kPFWorldSuite, kPFWorldSuiteVersion2, &kWorldSuite2},
    {kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &kTransformSuite},
    {kPFFillMatteSuite, kPFFillMatteSuiteVersion2, &kFillMatteSuite},
    {kPFSampling8Suite, kPFSamplingSuiteVersion1, &kSampling8Suite},
    {kPFSampling16Suite, kPFSamplingSuiteVersion1, &kSampling16Suite},
    {kPFSamplingFloatSuite, kPFSamplingSuiteVersion1, &kSamplingFloatSuite},
};

// The suites withheld from the calls of this thread's current render (a
// test's fault): the basic suite names no call, so the render says so here.
thread_local const std::vector<std::string>* t_withheld = nullptr;

bool Withheld(const char* name) {
    if (!t_withheld) return false;
    for (const std::string& w : *t_withheld)
        if (w == name) return true;
    return false;
}

SPErr AcquireSuite(const char* name, int32_t version, const void** suite) {
    if (!name || !suite) return kSPBadParameterError;
    *suite = nullptr;
    if (Withheld(name)) return kSPSuiteNotFoundError;
    for (const SuiteEntry& entry : kSuites)
        if (entry.version == version && strcmp(entry.name, name) == 0) {
            *suite = entry.suite;
            return kSPNoError;
        }
    return kSPSuiteNotFoundError;
}

SPErr ReleaseSuite(const char* name, int32_t version) {
    for (const SuiteEntry& entry : kSuites)
        if (name && entry.version == version && strcmp(entry.name, name) == 0) return kSPNoError;
    return kSPSuiteNotFoundError;
}

SPBoolean IsEqual(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

SPErr AllocateBlock(size_t size, void** block) {
    if (!block) return kSPBadParameterError;
    *block = malloc(size ? size : 1);
    return *block ? kSPNoError : kSPBadParameterError;
}

SPErr FreeBlock(void* block) {
    free(block);
    return kSPNoError;
}

SPErr ReallocateBlock(void* block, size_t new_size, void** new_block) {
    if (!new_block) return kSPBadParameterError;
    void* moved = realloc(block, new_size ? new_size : 1);
    if (!moved) return kSPBadParameterError;
    *new_block = moved;
    return kSPNoError;
}

SPErr Undefined() { return kSPSuiteNotFoundError; }

const SPBasicSuite kBasicSuite = {AcquireSuite, ReleaseSuite,    IsEqual,  AllocateBlock,
                                  FreeBlock,    ReallocateBlock, Undefined};

}  // namespace

const SPBasicSuite* BasicSuite() { return &kBasicSuite; }

WithheldSuites::WithheldSuites(const std::vector<std::string>* names) : previous_(t_withheld) { t_withheld = names; }
WithheldSuites::~WithheldSuites() { t_withheld = previous_; }

}  // namespace hz::callbacks
#endif
