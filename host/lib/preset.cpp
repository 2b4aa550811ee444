// Presets in and out of JSON, checked against the module's own declaration.
#include "preset.h"
#include "fixed_point.h"
#include "names.h"
#include "text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace hz {

namespace {

using Json = nlohmann::ordered_json;

// A JSON value as the command line would write it.
bool ValueText(const Json& v, std::string* text) {
    // Booleans and numbers become text so that ParseParamValue can read preset values in one form.
    // Null, arrays and objects are refused, and `text` is then left untouched.
    if (v.is_string()) *text = v.get<std::string>();
    else if (v.is_boolean()) *text = v.get<bool>() ? "on" : "off";
    else if (v.is_number()) *text = v.dump();
    else return false;
    return true;
}

bool PlainNumber(const std::string& text, double* v) {
    // strtod skips leading white space, so that has to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    *v = std::strtod(text.c_str(), &end);
    // The number must use up the whole text and be finite: "50%" fails because reading stops at
    // the '%'. `v` is written even when the answer is false, so callers must look at the result
    // first.
    return end && *end == '\0' && std::isfinite(*v);
}

// A fixed value in the fewest decimals that read back to the same fixed value.
std::string ExactFixed(PF_Fixed v) {
    std::string shown = FormatFixed(v);
    // The usual short form is kept if it reads back to the same fixed value; otherwise the longer
    // form below is used.
    if (std::llround(std::strtod(shown.c_str(), nullptr) * kFixedOne) == v) return shown;
    char text[64];
    // A fixed value has 16 fractional bits, so its decimal form ends within 16 places: the
    // smallest step, 1/65536, is exactly 0.0000152587890625.
    snprintf(text, sizeof text, "%.16f", FixedToDouble(v));
    std::string s = text;
    // The decimal point stops the trimming of zeros before it reaches the whole part:
    // "10.0000000000000000" becomes "10." and then "10", not "1".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

// The JSON form of one value: numbers for sliders and angles, true/false for
// checkboxes, text for the rest.
Json JsonValue(const ParamInfo& p, const std::string& text) {
    double v;
    if ((p.kind == PF_Param_FIX_SLIDER || p.kind == PF_Param_ANGLE) && PlainNumber(text, &v)) {
        // Whole values are stored as integers so that they print as 50 and not 50.0. The bound
        // keeps the cast within long long and within what a double holds exactly.
        if (v == std::floor(v) && std::fabs(v) < 1e15) return Json(static_cast<long long>(v));
        return Json(v);
    }
    if (p.kind == PF_Param_CHECKBOX) {
        // These spellings become true or false, which ValueText turns back into "on" and "off" on
        // reading.
        std::string t = Lower(text);
        if (t == "on" || t == "true" || t == "yes" || t == "1") return Json(true);
        if (t == "off" || t == "false" || t == "no" || t == "0") return Json(false);
    }
    // Slider, angle or checkbox text that did not convert above is also kept as it is, so nothing
    // is lost in writing.
    return Json(text);
}

bool ReadEasing(const Json& v, Easing* easing) {
    // A value that is not a string becomes "", which the next test refuses. The words must be in
    // lower case here, whereas ParseKeySpec accepts them in any case.
    std::string how = v.is_string() ? v.get<std::string>() : "";
    if (how != "linear" && how != "ease" && how != "hold") return false;
    *easing = how == "ease" ? Easing::kEase : how == "hold" ? Easing::kHold : Easing::kLinear;
    return true;
}

}  // namespace

std::string DefaultValueText(const ParamInfo& p) {
    const PF_ParamDef& d = p.def;
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: return ExactFixed(d.u.fd.dephault);
    case PF_Param_ANGLE: return ExactFixed(d.u.ad.dephault);
    case PF_Param_POINT: return ExactFixed(d.u.td.x_dephault) + "%," + ExactFixed(d.u.td.y_dephault) + "%";
    case PF_Param_POPUP: {
        // Popup values count from 1, so a default of 2 picks choices[1]. A default outside the
        // list is written as its number instead of reading past the end.
        int i = d.u.pd.dephault;
        return i >= 1 && i <= static_cast<int>(p.choices.size()) ? p.choices[i - 1] : std::to_string(i);
    }
    default: return FormatDefault(p);
    }
}

// Scans the raw text once with a counter and no recursion, so the check itself is not at risk from
// deep input. Whether brackets pair up correctly is left to the JSON parser.
bool JsonNestsWithin(const std::string& text, int depth) {
    int level = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers just the next character. In "a\\" the second backslash is the
            // escaped one, so the quote after it does end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The level rises before the comparison, so exactly `depth` open brackets pass: with a
            // depth of 1, "[1]" is accepted and "[[1]]" fails at the second bracket.
            if (++level > depth) return false;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return true;
}

namespace {

// "effect", "version" or "quality": a string, the quality high or low.
bool ReadPresetField(const std::string& key, const Json& v, const std::string& source, Preset* out,
                     std::string* error) {
    if (!v.is_string()) {
        *error = source + ": \"" + key + "\" must be a string";
        return false;
    }
    std::string s = v.get<std::string>();
    // The caller passes three keys, and the last branches take whatever is not "effect" or
    // "version" as the quality. A further key needs its own branch before them.
    if (key == "effect") out->effect = s;
    else if (key == "version") out->version = s;
    else if (s != "high" && s != "low") {
        *error = source + ": \"quality\" must be \"high\" or \"low\", not \"" + s + "\"";
        return false;
    } else {
        out->quality = s;
    }
    return true;
}

// A keyed parameter's list of {"frame", "value"[, "ease"]}.
bool ReadPresetKeys(const Json& value, const std::string& source, PresetParam* param, std::string* error) {
    param->keyed = true;
    for (const Json& k : value) {
        PresetKey key_value;
        bool eased = k.is_object() && k.contains("ease");
        // The exact member count turns away unknown members, such as a misspelt "ease". The
        // contains tests must come before k["frame"] and k["value"], because looking up an absent
        // key in a const object is undefined. A frame written as 2.5 or 2.0 is not an integer and
        // is refused.
        bool ok = k.is_object() && k.size() == (eased ? 3u : 2u) && k.contains("frame") && k.contains("value") &&
                  k["frame"].is_number_integer() && ValueText(k["value"], &key_value.text) &&
                  (!eased || ReadEasing(k["ease"], &key_value.easing));
        if (!ok) {
            *error = source + ": the keys of \"" + param->name +
                     "\" must be a list of {\"frame\": N, \"value\": V} (and \"ease\": "
                     "\"linear\", \"ease\" or \"hold\")";
            return false;
        }
        key_value.frame = k["frame"].get<long>();
        param->keys.push_back(key_value);
    }
    // Refusing an empty list means that a parameter which has been read holds at least one key.
    if (param->keys.empty()) {
        *error = source + ": \"" + param->name + "\" has an empty list of keys";
        return false;
    }
    return true;
}

// "params": an object of parameter names and values or lists of keys.
bool ReadPresetParams(const Json& v, const std::string& source, Preset* out, std::string* error) {
    if (!v.is_object()) {
        *error = source + ": \"params\" must be an object of parameter names and values";
        return false;
    }
    std::set<std::string> seen;
    for (auto p = v.begin(); p != v.end(); ++p) {
        PresetParam param;
        param.name = p.key();
        // Names are compared in lower case, so "Wind" and "wind" in one preset clash instead of
        // the later one silently winning.
        if (!seen.insert(Lower(param.name)).second) {
            *error = source + ": parameter \"" + param.name + "\" is given twice";
            return false;
        }
        const Json& value = p.value();
        if (value.is_array()) {
            if (!ReadPresetKeys(value, source, &param, error)) return false;
        } else {
            // A plain value is stored as a single key, so constants and keyed parameters share one
            // list; ApplyPreset and PresetJson read it back as keys[0].
            PresetKey only;
            if (!ValueText(value, &only.text)) {
                *error = source + ": \"" + param.name + "\" needs a number, true/false or a text value";
                return false;
            }
            param.keys.push_back(only);
        }
        out->params.push_back(param);
    }
    return true;
}

}  // namespace

bool ParsePreset(const std::string& text, const std::string& source, Preset* preset, std::string* error) {
    // The library's copies and comparisons of a value recurse: a deep one
    // would overflow the stack long before it could be a preset.
    if (!JsonNestsWithin(text, kMaxJsonDepth)) {
        *error = source + " is not a preset (nested more than " + std::to_string(kMaxJsonDepth) + " deep)";
        return false;
    }
    // The last argument turns exceptions off: malformed text yields a discarded value, which the
    // next test catches together with arrays and bare values.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = source + " is not a preset (not a JSON object)";
        return false;
    }
    // The fields gather in a local preset, and the caller's copy is assigned only after the checks
    // have passed, so a failure leaves it as it was.
    Preset out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        bool ok;
        if (key == "effect" || key == "version" || key == "quality") {
            ok = ReadPresetField(key, it.value(), source, &out, error);
        } else if (key == "params") {
            ok = ReadPresetParams(it.value(), source, &out, error);
        } else {
            *error = source + ": unknown key \"" + key + "\" (a preset has effect, version, quality and params)";
            ok = false;
        }
        if (!ok) return false;
    }
    // "effect" is the one required key, since ApplyPreset compares it with the module; an empty
    // string counts as missing.
    if (out.effect.empty()) {
        *error = source + ": no \"effect\" named";
        return false;
    }
    *preset = out;
    return true;
}

// Checks the preset against the module and lays it over a copy of the request, which replaces the
// caller's only at the end. A bad value halfway through therefore changes nothing.
bool ApplyPreset(const Module& module, const Preset& preset, const std::string& source, int layer_width,
                 int layer_height, const std::vector<std::string>& leave, RenderRequest* request, std::string* error) {
    if (!EffectNameMatches(module.effect_name, preset.effect)) {
        *error = source + " is a preset for \"" + preset.effect + "\", not \"" + module.effect_name + "\"";
        return false;
    }
    std::set<int> left;
    // A name that FindParam answers with 0 is passed over here without an error.
    for (const std::string& name : leave)
        if (int index = FindParam(module, name)) left.insert(index);
    RenderRequest result = *request;
    for (const PresetParam& param : preset.params) {
        int index = FindParam(module, param.name);
        // A number names a parameter on the command line, but a preset names them.
        bool by_number = !param.name.empty() && std::isdigit(static_cast<unsigned char>(param.name[0]));
        if (index == 0 || by_number) {
            *error = source + ": \"" + module.effect_name + "\" has no parameter \"" + param.name + "\"";
            return false;
        }
        // Indexes count from 1 while the vector counts from 0; this relies on the parameters being
        // stored in index order.
        const ParamInfo& p = module.params[index - 1];
        std::vector<Key> keys;
        for (const PresetKey& k : param.keys) {
            PF_ParamDef value;
            std::string why;
            // The layer's size goes along with the text because parsing takes both.
            if (!ParseParamValue(p, k.text, layer_width, layer_height, &value, &why)) {
                *error = source + ": " + why;
                return false;
            }
            keys.push_back(Key{static_cast<double>(k.frame), value, k.easing});
        }
        // Skipping comes after parsing, so a bad value is reported even for a parameter whose
        // setting the caller wants left alone.
        if (left.count(index)) continue;
        if (!param.keyed) {
            SetConstant(&result, index, keys[0].value);
        } else {
            // Key lists are addressed by the index itself, not index - 1, so parameter 4 needs a
            // vector of at least 5 entries.
            if (static_cast<int>(result.keys.size()) <= index) result.keys.resize(index + 1);
            // Keys already in the request for this parameter are replaced, not merged with those
            // of the preset.
            result.keys[index].clear();
            for (const Key& k : keys) SetKey(&result, index, k.frame, k.value, k.easing);
        }
    }
    // An empty quality matches neither line, so the request keeps the setting it came with.
    if (preset.quality == "high") result.high_quality = true;
    if (preset.quality == "low") result.high_quality = false;
    *request = result;
    return true;
}

// Writes parameters in the module's order, whatever their order in the preset. Effect and version
// come from the module as well, and a preset entry that matches no parameter is left out.
std::string PresetJson(const Module& module, const Preset& preset) {
    Json doc;
    doc["effect"] = module.effect_name;
    doc["version"] = VersionText(module.version);
    if (!preset.quality.empty()) doc["quality"] = preset.quality;
    // Starting from an explicit object makes a preset without parameters print {} and not null,
    // which ReadPresetParams would refuse.
    Json params = Json::object();
    for (const ParamInfo& p : module.params) {
        for (const PresetParam& param : preset.params) {
            if (FindParam(module, param.name) != p.index) continue;
            // Parameters sharing a name are told apart as NAME#k, as --set does.
            std::string name = UniqueParamName(module, p);
            if (!param.keyed) {
                params[name] = JsonValue(p, param.keys[0].text);
            } else {
                Json keys = Json::array();
                for (const PresetKey& k : param.keys) {
                    Json key = {{"frame", k.frame}, {"value", JsonValue(p, k.text)}};
                    // Linear is left unsaid, which fits ReadPresetKeys, where "ease" is optional.
                    if (k.easing != Easing::kLinear) key["ease"] = k.easing == Easing::kEase ? "ease" : "hold";
                    keys.push_back(key);
                }
                params[name] = keys;
            }
        }
    }
    doc["params"] = params;
    return doc.dump(2) + "\n";
}

Preset DefaultPreset(const Module& module) {
    Preset preset;
    preset.effect = module.effect_name;
    preset.version = VersionText(module.version);
    preset.quality = "high";
    for (const ParamInfo& p : module.params) {
        // Layer parameters get no entry in the default preset.
        if (p.kind == PF_Param_LAYER) continue;
        PresetParam param;
        param.name = UniqueParamName(module, p);
        // One key at frame 0 holds the default, in the same shape ReadPresetParams gives a plain
        // value.
        param.keys.push_back(PresetKey{0, DefaultValueText(p)});
        preset.params.push_back(param);
    }
    return preset;
}

std::vector<std::string> KeyedNames(const std::vector<std::string>& key_arguments) {
    std::vector<std::string> names;
    for (const std::string& k : key_arguments) {
        // Cuts at the first '@', as ParseKeySpec does, so both see the same name. Arguments
        // without one are passed over, and repeated names stay in the list.
        size_t at = k.find('@');
        if (at != std::string::npos) names.push_back(k.substr(0, at));
    }
    return names;
}

}  // namespace hz
