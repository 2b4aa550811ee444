// Presets: a look saved as a small JSON file, to carry it from the preview
// page to the command line and the farm.
//
//     {
//       "effect": "QF Pinchex",
//       "version": "1.12",
//       "quality": "high",
//       "params": {
//         "Amount": 40,
//         "Center": "160,120",
//         "Blend": [{"frame": 0, "value": 0, "ease": "hold"}, {"frame": 30, "value": 100}]
//       }
//     }
//
// Values are in the command line's units (a number, degrees, true/false or
// "on"/"off", "#RRGGBB", "X,Y" or "X%,Y%", a popup's number or choice name);
// a list of {"frame", "value"} is a parameter's keys, each with "ease" when
// the way to the next key is "ease" or "hold" rather than linear. Parameters
// left out keep their defaults.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace hz {

struct PresetKey {
    long frame = 0;
    std::string text;                 // the value as --set or --key would take it
    Easing easing = Easing::kLinear;  // towards the next key, as --key's :ease and :hold
};

struct PresetParam {
    std::string name;
    bool keyed = false;           // a list of keys rather than one value
    std::vector<PresetKey> keys;  // one entry at frame 0 when not keyed
};

struct Preset {
    std::string effect;
    std::string version;  // informative: a preset of an earlier version still applies
    std::string quality;  // "high", "low" or empty when the preset leaves it
    std::vector<PresetParam> params;
};

// The deepest nesting of lists and objects the host reads in a JSON text
// (a preset nests four deep); deeper texts are refused before they are parsed.
constexpr int kMaxJsonDepth = 64;
// False when `text` nests lists and objects deeper than `depth`.
bool JsonNestsWithin(const std::string& text, int depth);

// Reads a preset from JSON text; `source` names it in errors (a file name).
bool ParsePreset(const std::string& text, const std::string& source, Preset* preset, std::string* error);

// Sets the preset's values into `request` for a layer_width x layer_height
// layer. A preset for another effect, a parameter the effect does not have or
// a value it refuses fails with one line naming it; `request` is then
// unchanged. Parameters named in `leave` (as --key names them) are not set:
// the command line's own keys replace the preset's.
bool ApplyPreset(const Module& module, const Preset& preset, const std::string& source, int layer_width,
                 int layer_height, const std::vector<std::string>& leave, RenderRequest* request, std::string* error);

// The preset's JSON text, every parameter in declaration order.
std::string PresetJson(const Module& module, const Preset& preset);

// A preset of the module's declared defaults, every parameter listed.
Preset DefaultPreset(const Module& module);

// A parameter's declared default in the command line's units, exact (a
// point in percent of the layer, a popup by its choice's name).
std::string DefaultValueText(const ParamInfo& p);

// The names of the parameters in --key arguments ("NAME@FRAME=VALUE").
std::vector<std::string> KeyedNames(const std::vector<std::string>& key_arguments);

}  // namespace hz
