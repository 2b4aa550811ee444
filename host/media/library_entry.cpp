// Opening the host's own libraries (the picture-format and the video
// library) from the folder beside the running program.
#include <dlfcn.h>

#include "image_library.h"
#include "host.h"

namespace hz::image_library {

void* OpenLibraryEntry(const char* file_name, const char* symbol, const std::string& needed_for, std::string* failure) {
    std::string path = ExecutableDir() + kFolderFromProgram + file_name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle ? dlsym(handle, symbol) : nullptr;
    if (entry) return entry;
    const char* reason = dlerror();
    std::string detail = reason ? reason : "no entry point";
    size_t colon = detail.rfind(": ");
    if (colon != std::string::npos) detail = detail.substr(colon + 2);
    *failure = needed_for + " need " + path + ", which cannot be loaded (" + detail.substr(0, detail.find('\n')) + ")";
    return nullptr;
}

}  // namespace hz::image_library
