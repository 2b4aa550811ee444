// POSIX half of the host library's platform layer: modules are ELF shared
// objects whose PiPL lies in the section ".pipl", loaded with dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host.h"
#include "host_platform.h"

namespace hz {

namespace {

// The ".pipl" section of an ELF file.
template <typename Ehdr, typename Shdr>
bool FindPiPLSection(const std::vector<char>& file, std::vector<uint8_t>* bytes) {
    if (file.size() < sizeof(Ehdr)) return false;
    Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shstrndx >= eh.e_shnum) return false;
    if (eh.e_shoff > file.size() || (file.size() - eh.e_shoff) / sizeof(Shdr) < eh.e_shnum) return false;
    std::vector<Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), file.data() + eh.e_shoff, sizeof(Shdr) * eh.e_shnum);
    const Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset) return false;
    for (const Shdr& s : sections) {
        if (s.sh_name >= names.sh_size) continue;
        const char* name = file.data() + names.sh_offset + s.sh_name;
        size_t room = names.sh_size - s.sh_name;
        if (strnlen(name, room) == room || strcmp(name, ".pipl") != 0) continue;
        if (s.sh_offset > file.size() || s.sh_size > file.size() - s.sh_offset) return false;
        bytes->assign(file.begin() + static_cast<ptrdiff_t>(s.sh_offset),
                      file.begin() + static_cast<ptrdiff_t>(s.sh_offset + s.sh_size));
        return true;
    }
    return false;
}

}  // namespace

bool ReadModulePiPL(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        *error = path + ": not a module (not a shared object)";
        return false;
    }
    bool found = file[EI_CLASS] == ELFCLASS64 ? FindPiPLSection<Elf64_Ehdr, Elf64_Shdr>(file, bytes)
                                              : FindPiPLSection<Elf32_Ehdr, Elf32_Shdr>(file, bytes);
    if (!found) {
        *error = path + ": not an effect module (it carries no PiPL)";
        return false;
    }
    return true;
}

std::string OpenModuleLibrary(const std::string& path, void** handle, PF_EntryPoint* entry_point) {
    // A bare file name would make dlopen search the library path.
    std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    *handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*handle) {
        const char* why = dlerror();
        return path + ": cannot be loaded: " + (why ? why : "unknown reason");
    }
    void* entry = dlsym(*handle, "main");
    Dl_info where;
    char* wanted = realpath(open_path.c_str(), nullptr);
    char* found = (entry && dladdr(entry, &where) != 0 && where.dli_fname) ? realpath(where.dli_fname, nullptr) : nullptr;
    bool own_entry = wanted && found && strcmp(wanted, found) == 0;
    free(wanted);
    free(found);
    if (!own_entry) {
        dlclose(*handle);
        *handle = nullptr;
        return path + ": not an effect module (no entry point main)";
    }
    *entry_point = reinterpret_cast<PF_EntryPoint>(entry);
    return std::string();
}

void CloseModuleLibrary(void* handle) { dlclose(handle); }

std::string ExecutableDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace hz
