/*
 * Expands frame-list text into a sorted vector of distinct frames, and folds such a vector back
 * into short items. Parsing cuts the text at commas and moves one cursor through each item: first
 * number, optional end, optional step. Sorting and removing duplicates wait until the last item is
 * expanded.
 */
#include "frame_ranges.h"

#include <algorithm>
#include <cctype>

namespace hz::render {

namespace {

constexpr int64_t kLargestFrame = 1000000000000000;  // 10^15
constexpr size_t kMostFrames = 10000000;

// A decimal integer with an optional '-' at text[*at]; advances *at.
bool ReadNumber(const std::string& text, size_t* at, int64_t* value) {
    size_t i = *at;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    size_t digits = i;
    int64_t v = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + (text[i] - '0');
        // Checked on each digit, so v * 10 starts from at most 10^15 and cannot overflow int64_t.
        if (v > kLargestFrame) return false;
        ++i;
    }
    if (i == digits) return false;
    *value = negative ? -v : v;
    *at = i;
    return true;
}

}  // namespace

// On failure `frames` can still hold earlier items: "5,x" returns false with 5 in it.
bool ParseFrameList(const std::string& text, std::vector<int64_t>* frames, std::string* error) {
    frames->clear();
    size_t item_start = 0;
    while (item_start <= text.size()) {
        size_t comma = text.find(',', item_start);
        std::string item = text.substr(item_start, comma == std::string::npos ? std::string::npos : comma - item_start);
        size_t at = 0;
        int64_t first = 0, last = 0, step = 1;
        bool ok = ReadNumber(item, &at, &first);
        last = first;
        // A '-' after a complete number separates the range, so "-5--1" reads as -5, separator,
        // -1.
        if (ok && at < item.size() && item[at] == '-') {
            ++at;
            ok = ReadNumber(item, &at, &last);
            if (ok && at < item.size() && item[at] == 'x') {
                ++at;
                ok = ReadNumber(item, &at, &step) && step > 0;
            }
        }
        if (!ok || at != item.size()) {
            *error = "--frames takes frames and ranges like 1001-1100, 1-100x5 or 10,20,30-40, not \"" + text + "\"";
            return false;
        }
        if (last < first) {
            *error = "--frames: the range " + item + " ends before it starts";
            return false;
        }
        // The quotient is one less than the item's count, hence >=: 1-100x5 gives 99 / 5 = 19 for
        // 20 frames. Testing before the loop keeps a huge range from filling memory; duplicates
        // still count here.
        if (static_cast<uint64_t>((last - first) / step) + frames->size() >= kMostFrames) {
            *error = "--frames: more than 10000000 frames";
            return false;
        }
        for (int64_t f = first; f <= last; f += step) frames->push_back(f);
        if (comma == std::string::npos) break;
        item_start = comma + 1;
    }
    std::sort(frames->begin(), frames->end());
    frames->erase(std::unique(frames->begin(), frames->end()), frames->end());
    return true;
}

std::vector<std::string> FrameListItems(const std::vector<int64_t>& frames) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at < frames.size()) {
        // The longest run of one step from here; two frames a step apart
        // beyond 1 read more plainly as two items.
        size_t end = at;
        int64_t step = 1;
        if (at + 1 < frames.size()) {
            step = frames[at + 1] - frames[at];
            end = at + 1;
            while (end + 1 < frames.size() && frames[end + 1] - frames[end] == step) ++end;
        }
        // For 1,5,6,7 the first step is 4 and the run stops at 5; giving 5 back yields "1", then
        // "5-7".
        if (end - at == 1 && step != 1) end = at;
        std::string item = std::to_string(frames[at]);
        if (end > at) item += "-" + std::to_string(frames[end]);
        if (end > at && step != 1) item += "x" + std::to_string(step);
        items.push_back(item);
        at = end + 1;
    }
    return items;
}

}  // namespace hz::render
