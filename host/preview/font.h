// A small bitmap font for the contact sheet's labels: printable ASCII in 5 x 7
// pixel glyphs, one pixel between letters.
#pragma once

#include <string>

#include "host.h"

namespace hz::preview {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kGlyphAdvance = 6;

// Width in pixels of `text` drawn at scale 1.
int TextWidth(const std::string& text);

// Draws `text` with its top left at (x, y), clipped to the picture; other
// characters than printable ASCII draw as '?'.
void DrawText(Image* image, int x, int y, const std::string& text, PF_Pixel colour);

}  // namespace hz::preview
