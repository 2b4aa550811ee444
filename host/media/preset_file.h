// Preset files: the JSON text of a look read from and written to disk (the
// parsing and applying is the host library's, preset.h).
#pragma once

#include <string>

namespace hz {

// The text of a preset file, for ParsePreset (read once for a whole shot);
// a file far larger than any preset is refused.
bool ReadPresetText(const std::string& path, std::string* text, std::string* error);

// Writes text to `path` through a temporary file in the same folder, so a
// reader never sees half of it.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace hz
