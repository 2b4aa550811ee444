// Parameter values as text: parsed as people write them on the command line,
// and formatted as the command line shows them.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fixed_point.h"
#include "host.h"
#include "text.h"
#include "times.h"

namespace hz {

namespace {

// A decimal number with an optional sign; no hexadecimal, "inf" or "nan".
bool ParseNumber(const std::string& text, double* v) {
    std::string t = Trim(text);
    // DecimalNumber takes no sign, so one is stepped over for the check, while strtod gets the
    // text with it. "+-5" fails because only one is skipped.
    size_t sign = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (!DecimalNumber(t.substr(sign))) return false;
    *v = std::strtod(t.c_str(), nullptr);
    // "1e999" passes the check on form but overflows to infinity. *v has been written by then, so
    // it counts only when the result is true.
    return std::isfinite(*v);
}

bool ParseInt(const std::string& text, long* v) {
    std::string t = Trim(text);
    // Needed because strtol on empty text stops at the terminator, which the test below would take
    // for a valid 0.
    if (t.empty()) return false;
    char* end = nullptr;
    *v = std::strtol(t.c_str(), &end, 10);
    // Overflow is not reported: strtol then returns the nearest end of long, so callers must check
    // the range themselves.
    return end && *end == '\0';
}

// Empty parts are kept: "1,,2" gives three parts and empty text gives one. Callers can therefore
// spot a stray comma by the count or by a part that fails to parse.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Four decimals, without trailing zeros.
std::string TrimmedDecimals(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.4f", v);
    std::string s = text;
    // The fixed four decimals guarantee a point, which stops the erasing: "100.0000" becomes
    // "100." and then "100", keeping its own zeros.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    // A tiny negative such as -0.00001 prints as "-0.0000" and is cut to "-0".
    return s == "-0" ? "0" : s;
}

// "from LO to HI": each end as FormatFixed shows it unless that would lie
// outside the range (the largest angle, 32767.99998, is shown 32767.9999).
std::string RangeText(PF_Fixed lo, PF_Fixed hi) {
    auto inside = [](PF_Fixed v, bool upper) {
        std::string shown = FormatFixed(v);
        // The shown text is read back and rounded to fixed units, as a typed value would be, to
        // see whether it would be accepted. The largest angle prints as 32768, which reads back
        // one unit too high, so it is cut down to 32767.9999 instead. A lower end is cut upwards.
        double back = std::round(std::strtod(shown.c_str(), nullptr) * kFixedOne);
        if (upper ? back <= v : back >= v) return shown;
        double cut = FixedToDouble(v) * 10000;
        return TrimmedDecimals((upper ? std::floor(cut) : std::ceil(cut)) / 10000);
    };
    return "from " + inside(lo, false) + " to " + inside(hi, true);
}

// A fixed value in range, or an error naming the range.
bool FixedInRange(const ParamInfo& p, double v, PF_Fixed lo, PF_Fixed hi, PF_Fixed* out, std::string* error) {
    // Rounded first, then compared as a double with both ends allowed. The cast comes only after
    // the comparison, because converting a double that does not fit the integer type is undefined.
    double scaled = std::round(v * kFixedOne);
    if (scaled < lo || scaled > hi) {
        *error = "\"" + p.name + "\" must lie " + RangeText(lo, hi);
        return false;
    }
    *out = static_cast<PF_Fixed>(scaled);
    return true;
}

bool PointCoordinate(const std::string& text, int layer_size, PF_Fixed* out) {
    std::string t = Trim(text);
    bool percent = !t.empty() && t.back() == '%';
    // ParseNumber trims again, so "50 %" is read like "50%".
    if (percent) t.pop_back();
    double v;
    if (!ParseNumber(t, &v)) return false;
    // A percentage is of this axis's own side: "50%" of a 1920 pixel width is 960.
    double pixels = percent ? v * layer_size / 100.0 : v;
    double scaled = std::round(pixels * kFixedOne);
    if (std::fabs(scaled) > 2147483647.0) return false;
    *out = static_cast<PF_Fixed>(scaled);
    return true;
}

}  // namespace

// Four decimals cover every precision the effects declare; 6554 shows as 0.1.
std::string FormatFixed(PF_Fixed v) { return TrimmedDecimals(FixedToDouble(v)); }

std::string FormatDefault(const ParamInfo& p) {
    const PF_ParamDef& d = p.def;
    char text[64];
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: return FormatFixed(d.u.fd.dephault);
    case PF_Param_ANGLE: return FormatFixed(d.u.ad.dephault) + " degrees";
    case PF_Param_CHECKBOX: return d.u.bd.dephault ? "on" : "off";
    case PF_Param_COLOR:
        snprintf(text, sizeof text, "#%02X%02X%02X", d.u.cd.dephault.red, d.u.cd.dephault.green, d.u.cd.dephault.blue);
        return text;
    case PF_Param_POINT: return FormatFixed(d.u.td.x_dephault) + "%," + FormatFixed(d.u.td.y_dephault) + "%";
    case PF_Param_POPUP: {
        int i = d.u.pd.dephault;
        // Popup values count from 1 and the choices vector from 0. A default outside the list is
        // shown with "?" rather than read out of bounds.
        std::string name = i >= 1 && i <= static_cast<int>(p.choices.size()) ? p.choices[i - 1] : "?";
        return std::to_string(i) + " (" + name + ")";
    }
    default: return "";
    }
}

int FindParam(const Module& module, const std::string& name_or_index) {
    long index;
    // Text that reads as a whole number is settled here as an index from 1, and 0 means not found.
    // A parameter whose name is itself a number, say "3", is therefore reached by name only as
    // "3#1".
    if (ParseInt(name_or_index, &index))
        return index >= 1 && index <= static_cast<long>(module.params.size()) ? index : 0;
    // The whole text is tried as a name before any '#' is split off, so a name that really ends in
    // "#2" still matches. Among equal names the first wins.
    std::string wanted = Lower(Trim(name_or_index));
    for (const ParamInfo& p : module.params)
        if (Lower(p.name) == wanted) return p.index;
    // NAME#k: the k-th of the parameters declared with that name.
    size_t hash = wanted.rfind('#');
    long ordinal;
    if (hash == std::string::npos || !ParseInt(wanted.substr(hash + 1), &ordinal) || ordinal < 1) return 0;
    std::string shared = Trim(wanted.substr(0, hash));
    // The ordinal counts down only on a matching name, because && skips the decrement otherwise.
    // "Amount#2" goes from 2 to 1 at the first match and returns the second. Too large an ordinal
    // runs out of parameters and gives 0.
    for (const ParamInfo& p : module.params)
        if (Lower(p.name) == shared && --ordinal == 0) return p.index;
    return 0;
}

namespace {

// One reader for each kind of value, each with its own one-line refusal.
bool ParseCheckbox(const ParamInfo& p, const std::string& t, PF_ParamDef* value, std::string* error) {
    // Only lower-case words are listed because ParseParamValue trims and lowers the text first.
    if (t == "on" || t == "true" || t == "yes" || t == "1") {
        value->u.bd.value = 1;
        return true;
    }
    if (t == "off" || t == "false" || t == "no" || t == "0") {
        value->u.bd.value = 0;
        return true;
    }
    *error = "\"" + p.name + "\" is a checkbox: give on or off";
    return false;
}

bool ParseColour(const ParamInfo& p, const std::string& t, PF_ParamDef* value, std::string* error) {
    long rgb[3];
    bool ok = false;
    if (t.size() == 7 && t[0] == '#') {
        // Six hex digits and nothing else: strtol alone would also take a sign, blanks or "0x".
        ok = std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        long packed = std::strtol(t.c_str() + 1, nullptr, 16);
        // "#FF8000" unpacks to 255, 128, 0. For bad digits these values are meaningless, but the
        // test of ok below returns before they are used.
        rgb[0] = (packed >> 16) & 0xFF, rgb[1] = (packed >> 8) & 0xFF, rgb[2] = packed & 0xFF;
    } else {
        std::vector<std::string> parts = Split(t, ',');
        ok = parts.size() == 3;
        // Stops at the first bad part, leaving the later entries of rgb unset; they are read only
        // when ok is true.
        for (int i = 0; ok && i < 3; ++i) ok = ParseInt(parts[i], &rgb[i]) && rgb[i] >= 0 && rgb[i] <= 255;
    }
    if (!ok) {
        *error = "\"" + p.name + "\" is a colour: give #RRGGBB or R,G,B (0 to 255)";
        return false;
    }
    value->u.cd.value =
        PF_Pixel{0, static_cast<uint8_t>(rgb[0]), static_cast<uint8_t>(rgb[1]), static_cast<uint8_t>(rgb[2])};
    return true;
}

bool ParsePoint(const ParamInfo& p, const std::string& text, const std::string& t, int layer_width, int layer_height,
                PF_ParamDef* value, std::string* error) {
    std::vector<std::string> parts = Split(t, ',');
    // Each coordinate is parsed by itself, so pixels and percentages can be mixed: "50%,10" on a
    // 1920 wide layer is 960,10. If only the second fails, x has already been stored, so *value is
    // meaningful only on success.
    if (parts.size() == 2 && PointCoordinate(parts[0], layer_width, &value->u.td.x_value) &&
        PointCoordinate(parts[1], layer_height, &value->u.td.y_value))
        return true;
    // This second parse only chooses the message: "40000,0" is made of numbers but lies out of
    // range, while "a,b" is not a point at all.
    double x, y;
    bool numbers = parts.size() == 2 && ParseNumber(parts[0].substr(0, parts[0].find('%')), &x) &&
                   ParseNumber(parts[1].substr(0, parts[1].find('%')), &y);
    *error = numbers ? "\"" + p.name + "\" lies " + RangeText(INT32_MIN, INT32_MAX) + " pixels on each axis, not \"" +
                           text + "\""
                     : "\"" + p.name + "\" is a point: give X,Y in layer pixels or X%,Y% of the layer";
    return false;
}

bool ParsePopup(const ParamInfo& p, const std::string& t, PF_ParamDef* value, std::string* error) {
    long index;
    // An index in range wins over a choice of the same name. A number out of range falls through
    // to the names, so a choice called "100" in a list of three can still be picked.
    if (ParseInt(t, &index) && index >= 1 && index <= static_cast<long>(p.choices.size())) {
        value->u.pd.value = static_cast<int32_t>(index);
        return true;
    }
    for (size_t i = 0; i < p.choices.size(); ++i)
        if (Lower(p.choices[i]) == t) {
            value->u.pd.value = static_cast<int32_t>(i + 1);
            return true;
        }
    std::string names;
    for (const std::string& c : p.choices) names += (names.empty() ? "" : ", ") + c;
    *error = "\"" + p.name + "\" takes 1 to " + std::to_string(p.choices.size()) + " or one of: " + names;
    return false;
}

}  // namespace

bool ParseParamValue(const ParamInfo& p, const std::string& text, int layer_width, int layer_height, PF_ParamDef* value,
                     std::string* error) {
    *value = DefaultValue(p, layer_width, layer_height);
    std::string t = Lower(Trim(text));
    double v;
    switch (p.kind) {
    case PF_Param_FIX_SLIDER:
        // Leaving the switch leads to the shared "takes a number" message; a number out of range
        // gets its message from FixedInRange instead.
        if (!ParseNumber(t, &v)) break;
        return FixedInRange(p, v, p.def.u.fd.valid_min, p.def.u.fd.valid_max, &value->u.fd.value, error);
    case PF_Param_ANGLE:
        if (!ParseNumber(t, &v)) break;
        // The limits are those of the fixed type, and angles are not wrapped: 720 stays 720.
        return FixedInRange(p, v, INT32_MIN, INT32_MAX, &value->u.ad.value, error);
    case PF_Param_CHECKBOX: return ParseCheckbox(p, t, value, error);
    case PF_Param_COLOR: return ParseColour(p, t, value, error);
    case PF_Param_POINT: return ParsePoint(p, text, t, layer_width, layer_height, value, error);
    case PF_Param_POPUP: return ParsePopup(p, t, value, error);
    default: *error = "\"" + p.name + "\" cannot be set"; return false;
    }
    *error = "\"" + p.name + "\" takes a number, not \"" + text + "\"";
    return false;
}

}  // namespace hz
