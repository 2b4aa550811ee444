// The contact sheet: effects (or one effect across values of one parameter)
// rendered as tiles of one picture, each labelled, the tiles spread over
// worker processes on all cores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hz::preview {

struct SheetOptions {
    std::string input, output, plugins;
    std::vector<std::string> effects;  // empty: every effect found
    std::string vary;                  // NAME=v1,v2,...: one effect across these values
    int64_t frame = 0;                 // as --frame takes it
    double fps = 30;
    bool high_quality = true;
    // Every tile renders the whole input at the whole downsample factor
    // nearest this width (at most 16), then is scaled to it.
    int tile_width = 160;
    std::string background;  // behind transparency: "checkerboard" (empty) or a colour
    int columns = 0;         // 0: up to five a row
    int jobs = 0;            // worker processes; 0: one per core
};

// The layout: tiles of tile_width x tile_height, each with a label band
// below it, kSheetGap pixels around and between them.
constexpr int kSheetGap = 4;
constexpr int kSheetLabelHeight = 11;

// Writes the sheet; returns the command line's exit code (errors printed).
int RunSheet(const SheetOptions& options);

}  // namespace hz::preview
