/*
 * Loads a text file into memory up to a size cap, and saves one by filling a temporary file and
 * renaming it over the target once it is written and closed.
 */
#include "preset_file.h"

#include <cstdio>
#include <fstream>

#include "picture_io.h"

namespace hz {

namespace {

// A preset is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxPresetBytes = 1 << 20;

}  // namespace

bool ReadPresetText(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read preset " + path;
        return false;
    }
    text->clear();
    char buffer[4096];
    // The last block is usually short: read() then fails but gcount() still tells what came, so
    // 5000 bytes arrive as 4096 and 904.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text->append(buffer, static_cast<size_t>(in.gcount()));
        if (text->size() > kMaxPresetBytes) {
            *error = path + " is not a preset (larger than 1 MiB)";
            return false;
        }
    }
    return true;
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    std::string temporary = PartialPath(path);
    FILE* f = std::fopen(temporary.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered bytes may fail to reach the file until fclose, so a failed close also stops the
    // rename.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace hz
