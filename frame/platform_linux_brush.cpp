// Linux half of the brush loader. A module carries its brush pictures as ELF
// notes (owner "Hazmora", type 2, the bitmap resource type): the note's
// description is the resource name in a 16-byte field padded with zeros,
// followed by the stored picture. The build writes them (resources/brushes).
// Notes lie in the module's PT_NOTE segments, which the dynamic loader maps,
// so the module is found among the loaded objects by its file name and read
// in place.
#include <link.h>
#include <strings.h>

#include <cstring>

#include "brush_loader_internal.h"

namespace {

constexpr char kNoteOwner[] = "Hazmora";
constexpr uint32_t kBitmapNoteType = 2;
constexpr size_t kNameFieldSize = 16;

struct Search {
    const char* module_name;
    bool found;
    const ElfW(Phdr) * phdr;
    ElfW(Half) phnum;
    ElfW(Addr) base;
};

const char* FileNamePart(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int MatchModule(struct dl_phdr_info* info, size_t, void* data) {
    Search* search = static_cast<Search*>(data);
    if (!info->dlpi_name || strcasecmp(FileNamePart(info->dlpi_name), search->module_name) != 0) return 0;
    search->found = true;
    search->phdr = info->dlpi_phdr;
    search->phnum = info->dlpi_phnum;
    search->base = info->dlpi_addr;
    return 1;  // the first match wins
}

uint64_t RoundUp(uint64_t v, uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

}  // namespace

// Walks one note segment; every size is checked against the segment's end.
bool FindBrushInNotes(const uint8_t* notes, uint64_t length, uint64_t alignment, const char* resource_name,
                      const uint8_t** bytes, size_t* size) {
    uint64_t at = 0;
    while (length - at >= 12) {
        uint32_t name_size, desc_size, type;
        memcpy(&name_size, notes + at, 4);
        memcpy(&desc_size, notes + at + 4, 4);
        memcpy(&type, notes + at + 8, 4);
        uint64_t name_at = at + 12;
        uint64_t desc_at = name_at + RoundUp(name_size, alignment);
        uint64_t next = desc_at + RoundUp(desc_size, alignment);
        if (desc_at > length || desc_size > length - desc_at) return false;
        bool ours = type == kBitmapNoteType && name_size == sizeof kNoteOwner &&
                    memcmp(notes + name_at, kNoteOwner, sizeof kNoteOwner) == 0 && desc_size >= kNameFieldSize;
        if (ours) {
            char name[kNameFieldSize + 1];
            memcpy(name, notes + desc_at, kNameFieldSize);
            name[kNameFieldSize] = '\0';
            if (strcasecmp(name, resource_name) == 0) {
                *bytes = notes + desc_at + kNameFieldSize;
                *size = desc_size - kNameFieldSize;
                return true;
            }
        }
        if (next <= at) return false;
        at = next;
        if (at > length) return false;
    }
    return false;
}

bool PlatformFindBrushPicture(const char* module_name, const char* resource_name, const uint8_t** bytes, size_t* size) {
    Search search = {module_name, false, nullptr, 0, 0};
    dl_iterate_phdr(MatchModule, &search);
    if (!search.found) return false;
    for (ElfW(Half) i = 0; i < search.phnum; ++i) {
        const ElfW(Phdr)& segment = search.phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const uint8_t* notes = reinterpret_cast<const uint8_t*>(search.base + segment.p_vaddr);
        uint64_t alignment = segment.p_align == 8 ? 8 : 4;
        if (FindBrushInNotes(notes, segment.p_memsz, alignment, resource_name, bytes, size)) return true;
    }
    return false;
}
