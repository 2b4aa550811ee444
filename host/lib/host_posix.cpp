// POSIX half of the host library's platform layer: modules are ELF shared
// objects whose PiPL lies in the section ".pipl", loaded with dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host.h"
#include "host_platform.h"

namespace hz {

namespace {

// Ranges of a module file, read as needed: the catalog reads every module's
// PiPL, and reading whole files made that most of a short run's time.
struct ModuleFile {
    FILE* file = nullptr;
    uint64_t size = 0;
    // Bytes [offset, offset + length), false when they are not all in the file.
    bool Read(uint64_t offset, uint64_t length, void* out) const {
        if (offset > size || length > size - offset) return false;
        if (length == 0) return true;
        return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
               fread(out, 1, static_cast<size_t>(length), file) == length;
    }
};

// The ".pipl" section of an ELF file.
template <typename Ehdr, typename Shdr>
bool FindPiPLSection(const ModuleFile& file, std::vector<uint8_t>* bytes) {
    Ehdr eh;
    if (!file.Read(0, sizeof eh, &eh)) return false;
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shstrndx >= eh.e_shnum) return false;
    std::vector<Shdr> sections(eh.e_shnum);
    if (!file.Read(eh.e_shoff, sizeof(Shdr) * eh.e_shnum, sections.data())) return false;
    const Shdr& names = sections[eh.e_shstrndx];
    std::vector<char> table(static_cast<size_t>(std::min<uint64_t>(names.sh_size, file.size)));
    if (!file.Read(names.sh_offset, names.sh_size, table.data())) return false;
    for (const Shdr& s : sections) {
        if (s.sh_name >= names.sh_size) continue;
        const char* name = table.data() + s.sh_name;
        size_t room = names.sh_size - s.sh_name;
        if (strnlen(name, room) == room || strcmp(name, ".pipl") != 0) continue;
        if (s.sh_offset > file.size || s.sh_size > file.size - s.sh_offset) return false;
        bytes->resize(static_cast<size_t>(s.sh_size));
        return file.Read(s.sh_offset, s.sh_size, bytes->data());
    }
    return false;
}

}  // namespace

bool ReadModulePiPL(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    ModuleFile file;
    file.file = fopen(path.c_str(), "rb");
    if (!file.file) {
        *error = path + ": cannot be read";
        return false;
    }
    // What is not a regular file reads as empty, hence as no module.
    struct stat st;
    if (fstat(fileno(file.file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        file.size = static_cast<uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
    bool elf = file.Read(0, EI_NIDENT, ident) && memcmp(ident, ELFMAG, SELFMAG) == 0;
    bool found = elf && (ident[EI_CLASS] == ELFCLASS64 ? FindPiPLSection<Elf64_Ehdr, Elf64_Shdr>(file, bytes)
                                                       : FindPiPLSection<Elf32_Ehdr, Elf32_Shdr>(file, bytes));
    fclose(file.file);
    if (!elf) {
        *error = path + ": not a module (not a shared object)";
        return false;
    }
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
    char* found =
        (entry && dladdr(entry, &where) != 0 && where.dli_fname) ? realpath(where.dli_fname, nullptr) : nullptr;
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

int UsableCores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::string ExecutableDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace hz
