// Frame lists as farm managers write them: "1001-1100", "1-100x5" (every
// fifth), "10,20,30-40", "-5--1", any mix separated by commas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hz::render {

// The frames of `text` in increasing order, each once. False with `error`
// set on anything else (empty items, a step of 0, a range that ends before
// it starts, numbers past +-10^15, more than 10^7 frames).
bool ParseFrameList(const std::string& text, std::vector<int64_t>* frames, std::string* error);

// Increasing frames as the items ParseFrameList reads back to them: runs of
// one step as "1-100x5" or "1001-1100", lone frames as "7".
std::vector<std::string> FrameListItems(const std::vector<int64_t>& frames);

}  // namespace hz::render
