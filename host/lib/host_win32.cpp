// Windows half of the host library's platform layer: modules are DLLs whose
// PiPL is the resource of type "PIPL", id 16000; they are loaded with
// LoadLibrary and their entry point is their own export `main`.
#include <windows.h>

#include <thread>

#include "host.h"
#include "host_platform.h"

namespace hz {

namespace {

std::string LastError() {
    DWORD code = GetLastError();
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

constexpr WORD kPiPLId = 16000;

}  // namespace

// The file is mapped as data only: nothing of the module runs.
bool ReadModulePiPL(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        *error = path + ": cannot be read";
        return false;
    }
    HMODULE data = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!data) {
        *error = path + ": not a module (not a DLL)";
        return false;
    }
    bool found = false;
    if (HRSRC resource = FindResourceA(data, MAKEINTRESOURCEA(kPiPLId), "PIPL")) {
        HGLOBAL loaded = LoadResource(data, resource);
        const uint8_t* start = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
        if (start) {
            bytes->assign(start, start + SizeofResource(data, resource));
            found = true;
        }
    }
    FreeLibrary(data);
    if (!found) *error = path + ": not an effect module (it carries no PiPL)";
    return found;
}

std::string OpenModuleLibrary(const std::string& path, void** handle, PF_EntryPoint* entry_point) {
    // A bare file name would make LoadLibrary search the DLL path.
    std::string open_path = path.find_first_of("/\\") == std::string::npos ? "./" + path : path;
    HMODULE module = LoadLibraryA(open_path.c_str());
    if (!module) return path + ": cannot be loaded: " + LastError();
    // GetProcAddress looks in this module's own export table only.
    FARPROC entry = GetProcAddress(module, "main");
    if (!entry) {
        FreeLibrary(module);
        return path + ": not an effect module (no entry point main)";
    }
    *handle = module;
    *entry_point = reinterpret_cast<PF_EntryPoint>(reinterpret_cast<void*>(entry));
    return std::string();
}

void CloseModuleLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

int UsableCores() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::string ExecutableDir() {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return ".";
    std::string path(buffer, n);
    for (char& c : path)
        if (c == '\\') c = '/';
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace hz
