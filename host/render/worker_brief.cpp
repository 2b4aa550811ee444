// The brief: every option of the shot by its own name, so that a worker
// renders exactly what its parent was asked to.
#include "worker_brief.h"

#include <cstdio>
#include <nlohmann/json.hpp>

// The array order is alpha, red, green, blue, and from_json below reads by the same positions, so
// the two change together.
void to_json(nlohmann::json& json, const PF_Pixel& pixel) { json = {pixel.alpha, pixel.red, pixel.green, pixel.blue}; }

void from_json(const nlohmann::json& json, PF_Pixel& pixel) {
    // at() throws when the array is too short, which ReadBrief turns into a refusal.
    pixel.alpha = json.at(0).get<uint8_t>();
    pixel.red = json.at(1).get<uint8_t>();
    pixel.green = json.at(2).get<uint8_t>();
    pixel.blue = json.at(3).get<uint8_t>();
}

namespace hz {

// Reading requires every field listed here, and a field added to the struct but not to its list
// silently keeps its default in the worker.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReadOptions, format, colorspace, max_width, max_height, max_bytes, size_context,
                                   work_depth)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WriteOptions, format, depth, channels, flatten, flatten_colour, colorspace, software,
                                   history, png_compression)

namespace render {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ShotOptions::Stage, effect, sets, keys)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ShotOptions, plugins_dir, effect, input, output, sets, keys, frames, frame_given,
                                   frame, fps, quality, quality_given, preset, layer_start_given, layer_start, jobs,
                                   frames_per_worker, timeout, skip_existing, make_folders, dry_run, overwrite_input,
                                   progress, codec, crf, read, write, flatten, pad, then)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WorkerBrief, options, layer_start, threads, frames_at_once, preset_text,
                                   preset_error)

std::string WriteBrief(const WorkerBrief& brief) {
    std::vector<uint8_t> bytes = nlohmann::json::to_cbor(nlohmann::json(brief));
    // The size counts only the CBOR, which may itself hold newlines or zero bytes: 300 bytes go
    // out as "brief 300", a newline, then the 300.
    return "brief " + std::to_string(bytes.size()) + "\n" + std::string(bytes.begin(), bytes.end());
}

bool ReadBriefSize(const std::string& line, size_t* size) {
    unsigned long long value = 0;
    int used = 0;
    // %n gives the characters consumed, so nothing may follow the number: "brief 300" uses 9 of 9,
    // while "brief 300x" uses 9 of 10 and is refused.
    if (sscanf(line.c_str(), "brief %llu%n", &value, &used) != 1 || static_cast<size_t>(used) != line.size())
        return false;
    *size = static_cast<size_t>(value);
    return true;
}

bool ReadBrief(const std::string& bytes, WorkerBrief* brief) {
    // Strict, so leftover bytes are refused; malformed input yields a discarded value instead of
    // an exception.
    nlohmann::json json = nlohmann::json::from_cbor(bytes, true, false);
    if (json.is_discarded()) return false;
    try {
        *brief = json.get<WorkerBrief>();
    } catch (const nlohmann::json::exception&) {
        // Valid CBOR with a missing or mistyped field ends here, with *brief still unchanged.
        return false;
    }
    return true;
}

}  // namespace render
}  // namespace hz
