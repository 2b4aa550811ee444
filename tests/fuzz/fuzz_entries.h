// The fuzzed entry points: each takes one input's bytes and drives a part of
// Hazmora with them. libFuzzer calls them through fuzz_main.cpp; the test
// suite replays the committed corpus through them with the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fz {

// A brush picture in its stored form, read into a host world; and the same
// bytes walked as a module's note segment.
int FuzzBrushPicture(const uint8_t* data, size_t size);
// Lines of command-line values: frame numbers, frame rates, keys and
// parameter values of every kind, then the value of each parameter at the frame.
int FuzzValues(const uint8_t* data, size_t size);
// The bytes as a picture file, through hz::ReadImage.
int FuzzReadImage(const uint8_t* data, size_t size);
// A whole render of a tiny picture by one of the effects with fuzzed
// parameter values (each within its declared range), quality and frame.
int FuzzRender(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // the corpus folder's name
    int (*entry)(const uint8_t*, size_t);
};
constexpr Target kTargets[] = {
    {"brush", FuzzBrushPicture},
    {"values", FuzzValues},
    {"image", FuzzReadImage},
    {"render", FuzzRender},
};

}  // namespace fz
