// The PiPL resource: the property list through which a host learns what a
// module is (kind, name, category, entry point, versions, flags) without
// running it. Built from the module's constants by the build, never kept as
// hand-made bytes. Little-endian throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global_flags.h"

constexpr const char* kPiPLCategory = "Vantorix Hazmora";

// The kind of module a PiPL describes. Each kind implements one generation of
// the host's records, and its PiPL says which (the API version) and where a
// host of that platform finds the entry point (the entry-point key).
enum class PiPLTarget {
    kWindows32,  // 32-bit Windows DLL: the legacy generation of 32-bit hosts
    kWindows64,  // 64-bit Windows DLL: the current generation
    kLinux,      // 64-bit ELF module: the current generation
};

struct PiPLTargetTraits {
    const char* name;       // as the generators take it on their command line
    const char* entry_key;  // "wx86" or "8664"
    uint16_t api_major;
    uint16_t api_minor;
    GlobalFlags flags;  // eGLO, and eGL2 when the kind has it
};

const PiPLTargetTraits& TraitsOf(PiPLTarget target);

// "win32", "win64" or "linux"; false for any other name.
bool PiPLTargetFromName(const std::string& name, PiPLTarget* target);

std::vector<uint8_t> BuildPiPL(const std::string& effect_name, PiPLTarget target);

// One property of a PiPL as read back.
struct PiPLProperty {
    std::string vendor;  // "8BIM"
    std::string key;     // "kind", "name", ...
    uint32_t id;
    std::vector<uint8_t> data;  // the length field's bytes
};

// Reads a PiPL; false when the bytes are not one.
bool ParsePiPL(const uint8_t* bytes, size_t size, std::vector<PiPLProperty>* properties);

// The text of a counted-string property ("name", "catg", "eMNA").
std::string PiPLCountedString(const PiPLProperty& p);
