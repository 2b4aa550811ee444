// The PiPL resource: the property list through which a host learns what a
// module is (kind, name, category, entry point, versions, flags) without
// running it. Built from the module's constants by the build, never kept as
// hand-made bytes. Little-endian throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kPiPLCategory = "Vantorix Hazmora";

std::vector<uint8_t> BuildPiPL(const std::string& effect_name);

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
