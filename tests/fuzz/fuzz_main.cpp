// One libFuzzer program per target: HAZMORA_FUZZ_TARGET is its index in fz::kTargets.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fz::kTargets[HAZMORA_FUZZ_TARGET].entry(data, size);
}
