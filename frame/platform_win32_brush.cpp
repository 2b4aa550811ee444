// Windows half of the brush loader. A module carries its brush pictures as
// bitmap resources (RT_BITMAP) named "BRUSH", "BRUSH1"...; the module is the
// one loaded in this process under the given file name. Resource names
// compare without regard to case, so "Brush3" finds "BRUSH3".
#include <windows.h>

#include "brush_loader_internal.h"

bool PlatformFindBrushPicture(const char* module_name, const char* resource_name, const uint8_t** bytes, size_t* size) {
    HMODULE module = GetModuleHandleA(module_name);
    if (!module) return false;
    HRSRC found = FindResourceA(module, resource_name, MAKEINTRESOURCEA(2));  // RT_BITMAP
    if (!found) return false;
    HGLOBAL loaded = LoadResource(module, found);
    if (!loaded) return false;
    const void* data = LockResource(loaded);
    DWORD length = SizeofResource(module, found);
    if (!data || length == 0) return false;
    *bytes = static_cast<const uint8_t*>(data);
    *size = length;
    return true;
}
