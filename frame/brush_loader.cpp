// The brush loader: finds the picture through the platform layer and reads
// its stored form into a host world.
#include "brush_loader.h"

#include <cstdlib>

#include "brush_loader_internal.h"

PF_EffectWorld* load_brush(PF_InData* in_data, const char* module_name, const char* resource_name) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (!module_name || !resource_name || !PlatformFindBrushPicture(module_name, resource_name, &bytes, &size))
        return nullptr;
    return BrushFromStoredPicture(in_data, bytes, size);
}

void release_brush(PF_InData* in_data, PF_EffectWorld* brush) {
    if (!brush) return;
    PF_DISPOSE_WORLD(brush);
    free(brush);
}
