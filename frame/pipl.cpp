#include "pipl.h"

#include <cstring>

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A four-character code as a 32-bit value, stored little-endian ("8BIM" reads "MIB8").
uint32_t FourCC(const char* code) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}

void Pad4(std::vector<uint8_t>& data) {
    while (data.size() % 4 != 0) data.push_back(0);
}

// length_override < 0: the length counts the padding.
void PutProperty(std::vector<uint8_t>& out, const char* key, std::vector<uint8_t> data, int length_override = -1) {
    // Each record opens with 16 bytes: vendor, key, a zero id and the length. ParsePiPL relies on
    // these offsets.
    Put32(out, FourCC("8BIM"));
    Put32(out, FourCC(key));
    Put32(out, 0);
    Pad4(data);
    // Taken after Pad4, so "main" with its terminator, 5 bytes, is stored as 8 and given length 8.
    Put32(out, length_override >= 0 ? uint32_t(length_override) : uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<uint8_t> CountedString(const std::string& s) {
    std::vector<uint8_t> data;
    data.push_back(static_cast<uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
    return data;
}

std::vector<uint8_t> Value32(uint32_t v) {
    std::vector<uint8_t> data;
    Put32(data, v);
    return data;
}

std::vector<uint8_t> TwoValues16(uint16_t a, uint16_t b) {
    std::vector<uint8_t> data;
    Put16(data, a);
    Put16(data, b);
    return data;
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string FourCCText(uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// Every kind of module, in the order of PiPLTarget. A 32-bit host hands a
// module the legacy records and looks for its `wx86` entry point; a 64-bit
// host hands the current records (API version 13.28) and looks for `8664`. The Linux
// modules have the current records as well and so the same two properties.
// The current generation's modules render every depth, and say so.
const PiPLTargetTraits kTargets[] = {
    {"win32", "wx86", 11, 0, kClassicFlags},
    {"win64", "8664", 13, 28, kDeepFlags},
    {"linux", "8664", 13, 28, kDeepFlags},
};

}  // namespace

const PiPLTargetTraits& TraitsOf(PiPLTarget target) { return kTargets[static_cast<int>(target)]; }

bool PiPLTargetFromName(const std::string& name, PiPLTarget* target) {
    // The row index becomes the enum value, so table and enum must keep the same order. *target is
    // left untouched when no name matches.
    for (int i = 0; i < int(sizeof kTargets / sizeof kTargets[0]); ++i)
        if (name == kTargets[i].name) {
            *target = static_cast<PiPLTarget>(i);
            return true;
        }
    return false;
}

std::vector<uint8_t> BuildPiPL(const std::string& effect_name, PiPLTarget target) {
    const PiPLTargetTraits& traits = TraitsOf(target);
    std::vector<uint8_t> out;
    Put16(out, 1);                                      // leading value
    Put32(out, 0);                                      // PiPL version
    Put32(out, traits.flags.has_out_flags2 ? 12 : 11);  // property count
    PutProperty(out, "kind", Value32(FourCC("eFKT")));
    PutProperty(out, "name", CountedString(effect_name));
    PutProperty(out, "catg", CountedString(kPiPLCategory));
    PutProperty(out, traits.entry_key, std::vector<uint8_t>{'m', 'a', 'i', 'n', 0});
    PutProperty(out, "ePVR", TwoValues16(2, 0));
    PutProperty(out, "eSVR", TwoValues16(traits.api_major, traits.api_minor));
    PutProperty(out, "eVER", Value32(0x000E0000));
    PutProperty(out, "eINF", std::vector<uint8_t>{0, 0}, 2);  // the padding is not counted
    PutProperty(out, "eGLO", Value32(uint32_t(traits.flags.out_flags)));
    if (traits.flags.has_out_flags2) PutProperty(out, "eGL2", Value32(uint32_t(traits.flags.out_flags2)));
    PutProperty(out, "eMNA", CountedString(effect_name));
    PutProperty(out, "aeFL", Value32(0));
    return out;
}

bool ParsePiPL(const uint8_t* bytes, size_t size, std::vector<PiPLProperty>* properties) {
    properties->clear();
    // The header is 2 + 4 + 4 bytes, which puts the property count at offset 6 and the first
    // record at 10.
    if (size < 10) return false;
    uint32_t count = Get32(bytes + 6);
    size_t at = 10;
    for (uint32_t n = 0; n < count; ++n) {
        // Here at never exceeds size, so the unsigned subtraction cannot wrap. On failure the
        // properties read so far stay in the list.
        if (size - at < 16) return false;
        PiPLProperty p;
        p.vendor = FourCCText(Get32(bytes + at));
        p.key = FourCCText(Get32(bytes + at + 4));
        p.id = Get32(bytes + at + 8);
        uint32_t length = Get32(bytes + at + 12);
        at += 16;
        if (length > size - at) return false;
        p.data.assign(bytes + at, bytes + at + length);
        // Skips the padding whether or not the length counted it: 2 moves on by 4, and 8 by 8.
        at += (length + 3) / 4 * 4;
        properties->push_back(p);
        if (at > size) return false;
    }
    return true;
}

std::string PiPLCountedString(const PiPLProperty& p) {
    if (p.data.empty()) return std::string();
    size_t n = p.data[0];
    // A count byte larger than the data behind it is cut to what is there; padding after the text
    // is left out.
    if (n > p.data.size() - 1) n = p.data.size() - 1;
    return std::string(p.data.begin() + 1, p.data.begin() + 1 + n);
}
