// The frei0r face of a module's parameters.
#include "frei0r_params.h"
#include "fixed_point.h"
#include "text.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hz {
namespace frei0r {

namespace {

// A number as short as it can be written and still read back the same.
std::string ShortestNumber(double v) {
    // The longest %.17g text of a double, sign and exponent included, is 24 characters, so 32
    // leaves room.
    char text[32];
    // Seventeen significant digits bring back every finite double, so the loop ends with a
    // faithful text at the latest there; 0.025 already stops at two digits.
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// Clamping comes before rounding so that a huge or infinite value never reaches the integer cast.
// NaN passes both comparisons untouched, so callers must turn it away first.
PF_Fixed ClampedFixed(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<PF_Fixed>(std::llround(v));
}

// Reads only the member of d.u that belongs to the parameter's kind. Defaults go through the
// UnitFrom functions, so the text quotes the same 0..1 scale on which a host sets the value.
std::string Describe(const ParamInfo& p) {
    const PF_ParamDef& d = p.def;
    switch (p.kind) {
    case PF_Param_FIX_SLIDER: {
        const PF_FixedSliderDef& s = d.u.fd;
        std::string text = "0 to 1 spans " + FormatFixed(s.slider_min) + " to " + FormatFixed(s.slider_max);
        // The second range is told only when the valid range is wider than the slider's on at
        // least one side; otherwise 0..1 already covers everything.
        if (s.valid_min < s.slider_min || s.valid_max > s.slider_max)
            text += "; values beyond 0..1 reach on to " + FormatFixed(s.valid_min) + " to " + FormatFixed(s.valid_max);
        return text + " (default " + FormatFixed(s.dephault) + " = " + ShortestNumber(UnitFromSlider(s, s.dephault)) +
               ")";
    }
    case PF_Param_ANGLE:
        return "0 to 1 turns through 0 to 360 degrees, any number of turns (default " + FormatFixed(d.u.ad.dephault) +
               " degrees = " + ShortestNumber(UnitFromAngle(d.u.ad.dephault)) + ")";
    case PF_Param_CHECKBOX:
        return (p.checkbox_label.empty() ? std::string("on or off") : p.checkbox_label) + " (default " +
               (d.u.bd.dephault ? "on" : "off") + ")";
    case PF_Param_COLOR: return "default " + FormatDefault(p);
    case PF_Param_POINT:
        return "a position in the frame, 0 to 1 across and down (default " +
               ShortestNumber(UnitFromPercent(d.u.td.x_dephault)) + ", " +
               ShortestNumber(UnitFromPercent(d.u.td.y_dephault)) + ")";
    case PF_Param_POPUP: {
        std::string text;
        // Choices are stored from 0 but numbered from 1, hence i + 1. Three choices are listed at
        // 0, 0.5 and 1.
        int n = static_cast<int>(p.choices.size());
        for (int i = 0; i < n; ++i)
            text +=
                (i ? ", " : "") + ShortestNumber(UnitFromChoice(i + 1, n)) + " " + p.choices[static_cast<size_t>(i)];
        // The default is a 1-based number the module supplied, so it is checked before it indexes
        // the choices; one out of range shows as "?".
        int dflt = d.u.pd.dephault;
        return text + " (default " + (dflt >= 1 && dflt <= n ? p.choices[static_cast<size_t>(dflt - 1)] : "?") + ")";
    }
    default: return std::string();
    }
}

int FrameworkType(PF_ParamType kind) {
    switch (kind) {
    case PF_Param_CHECKBOX: return F0R_PARAM_BOOL;
    case PF_Param_COLOR: return F0R_PARAM_COLOR;
    case PF_Param_POINT: return F0R_PARAM_POSITION;
    default: return F0R_PARAM_DOUBLE;  // sliders, angles, popups
    }
}

// Names in declaration order, entry i for the parameter at position i. The first user of a name
// keeps it. A numbered name is checked as well: for "X", "X", "X 2" the second becomes "X 2" and
// the third, finding that taken, "X 2 2".
std::vector<std::string> UniqueNames(const Module& module) {
    std::vector<std::string> names;
    for (const ParamInfo& p : module.params) {
        std::string name = p.name;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const std::string& other : names) taken = taken || other == name;
            if (!taken) break;
            // Built from the declared name again each round, so " 3" replaces " 2" instead of
            // following it.
            name = p.name + " " + std::to_string(n);
        }
        names.push_back(name);
    }
    return names;
}

std::string Ordinal(int n) {
    static const char* const words[] = {"first", "second", "third", "fourth", "fifth"};
    return n >= 1 && n <= 5 ? words[n - 1] : std::to_string(n) + "th";
}

}  // namespace

// Out-of-range indices, including the 0 that the frame rate's slot carries, give an empty string.
std::string UniqueName(const Module& module, int index) {
    std::vector<std::string> names = UniqueNames(module);
    if (index < 1 || index > static_cast<int>(names.size())) return std::string();
    return names[static_cast<size_t>(index - 1)];
}

// Extra slots are appended after the declared ones, never put between them, so position i stays
// the module's parameter i + 1. A slider, a popup and a point make seven slots: three declared,
// the rate, one choice name and two halves.
std::vector<Slot> Slots(const Module& module) {
    std::vector<std::string> names = UniqueNames(module);
    std::vector<Slot> slots;
    for (const ParamInfo& p : module.params) {
        Slot s;
        s.role = Role::Declared;
        s.index = p.index;
        s.type = FrameworkType(p.kind);
        // Relies on p.index being the parameter's 1-based position in module.params, as names is
        // filled in that order.
        s.name = names[static_cast<size_t>(p.index - 1)];
        s.explanation = Describe(p);
        if (s.name != p.name) {
            int uses = 0;
            // Counts the uses of the declared name up to and including this one: the second "Size"
            // gets 2, told as "second".
            for (const ParamInfo& q : module.params) uses += q.index <= p.index && q.name == p.name;
            s.explanation += "; the " + Ordinal(uses) + " parameter the effect names \"" + p.name +
                             "\", so named here to be told apart";
        }
        slots.push_back(s);
    }
    // Its index stays 0, as no module parameter stands behind it.
    Slot rate;
    rate.role = Role::FrameRate;
    rate.type = F0R_PARAM_DOUBLE;
    rate.name = "Frame Rate";
    rate.explanation =
        "frames a second of the clip: 0 to 1 spans 0 to " + std::to_string(static_cast<int>(kMaxFrameRate)) +
        " (0.03 is 30); the effect renders frame time x rate; a value above 1 is frames a second "
        "itself (default " +
        ShortestNumber(kDefaultFrameRate) + " = " + ShortestNumber(UnitFromFrameRate(kDefaultFrameRate)) + ")";
    slots.push_back(rate);
    for (const ParamInfo& p : module.params) {
        if (p.kind != PF_Param_POPUP) continue;
        const std::string& name = names[static_cast<size_t>(p.index - 1)];
        Slot s;
        s.role = Role::ChoiceName;
        // The index leads back to the popup, so this slot and the popup's declared slot both stand
        // for the same parameter.
        s.index = p.index;
        s.type = F0R_PARAM_STRING;
        s.name = name + " Name";
        std::string choices;
        for (const std::string& c : p.choices) choices += (choices.empty() ? "" : ", ") + c;
        s.explanation = name + " by the choice's name: " + choices;
        slots.push_back(s);
    }
    for (const ParamInfo& p : module.params) {
        if (p.kind != PF_Param_POINT) continue;
        const std::string& name = names[static_cast<size_t>(p.index - 1)];
        // Both halves carry the point's index; only the role tells them apart.
        for (Role role : {Role::PointX, Role::PointY}) {
            bool across = role == Role::PointX;
            Slot s;
            s.role = role;
            s.index = p.index;
            s.type = F0R_PARAM_DOUBLE;
            s.name = name + (across ? " Across" : " Down");
            s.explanation = name + (across ? " across" : " down") + " alone, 0 to 1 of the frame's " +
                            (across ? "width" : "height") + ", for hosts that set no positions (default " +
                            ShortestNumber(UnitFromPercent(across ? p.def.u.td.x_dephault : p.def.u.td.y_dephault)) +
                            ")";
            slots.push_back(s);
        }
    }
    return slots;
}

double FrameRateFromUnit(double unit, double current) {
    // The first test also catches NaN and infinity, so the comparisons below see finite numbers
    // only.
    if (!std::isfinite(unit) || unit <= 0) return current;
    if (unit > 1) return unit;
    // Rounding to a millionth removes the binary error of the multiplication. A unit of 1 gives
    // 1000 frames a second, while 1.5 was already returned as 1.5.
    double rate = std::round(unit * kMaxFrameRate * 1e6) / 1e6;
    // A tiny unit can round to nothing: 1e-10 makes 1e-7 frames a second, which becomes 0, and the
    // current rate stays.
    return rate > 0 ? rate : current;
}

double UnitFromFrameRate(double rate) { return rate / kMaxFrameRate; }

double UnitFromPercent(PF_Fixed percent) { return percent / (100.0 * kFixedOne); }

double UnitFromSlider(const PF_FixedSliderDef& slider, PF_Fixed value) {
    // Widened to double before subtracting, since the distance between two fixed-point ends can
    // overflow 32 bits. An empty or reversed range gives 0 instead of a division by zero. On a
    // slider from -100 to 100, the value 50 gives 0.75.
    double span = static_cast<double>(slider.slider_max) - slider.slider_min;
    return span > 0 ? (static_cast<double>(value) - slider.slider_min) / span : 0;
}

double UnitFromAngle(PF_Fixed degrees) { return degrees / (360.0 * kFixedOne); }

double UnitFromChoice(int choice, int num_choices) {
    // A lone choice sits at 0, which also avoids dividing by zero.
    return num_choices > 1 ? static_cast<double>(choice - 1) / (num_choices - 1) : 0;
}

PF_Fixed SliderFromUnit(const PF_FixedSliderDef& slider, double unit, PF_Fixed current) {
    if (std::isnan(unit)) return current;
    // On a slider from -100 to 100, 0.75 gives 50 and 1.5 gives 200, which is then held to the
    // valid range.
    double v = slider.slider_min + unit * (static_cast<double>(slider.slider_max) - slider.slider_min);
    return ClampedFixed(v, slider.valid_min, slider.valid_max);
}

PF_Fixed AngleFromUnit(double unit, PF_Fixed current) {
    if (std::isnan(unit)) return current;
    // Whole turns are kept: 2.5 gives 900 degrees. Only the limits of 32 bits bound the result.
    return ClampedFixed(unit * 360.0 * kFixedOne, INT32_MIN, INT32_MAX);
}

int32_t CheckboxFromUnit(double unit, int32_t current) {
    // Without this test NaN would fail the comparison below and switch the box off.
    if (std::isnan(unit)) return current;
    return unit >= 0.5 ? 1 : 0;  // frei0r's rule for booleans
}

uint8_t ByteFromUnit(float unit, uint8_t current) {
    if (std::isnan(unit)) return current;
    // Halves round away from zero, so 0.5 makes 127.5 and then 128. The clamp comes before the
    // cast, which could not hold values outside a byte.
    double v = std::round(static_cast<double>(unit) * 255.0);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

PF_Fixed PixelsFromUnit(double unit, int layer_size, PF_Fixed current) {
    if (std::isnan(unit)) return current;
    // The product is taken in double, so a large layer cannot overflow on the way; 0.5 of 1920
    // pixels gives 960 in fixed point.
    return ClampedFixed(unit * layer_size * kFixedOne, INT32_MIN, INT32_MAX);
}

int32_t ChoiceFromUnit(double unit, int num_choices, int32_t current) {
    if (std::isnan(unit) || num_choices < 1) return current;
    // Rounds to the nearest step, the inverse of UnitFromChoice. With three choices 0.2 makes step
    // 0, the first choice, and 0.3 makes step 1, the second.
    double step = std::round(unit * (num_choices - 1));
    if (step < 0) step = 0;
    if (step > num_choices - 1) step = num_choices - 1;
    return static_cast<int32_t>(step) + 1;
}

int32_t ChoiceFromName(const ParamInfo& popup, const std::string& name, int32_t current) {
    // Only the given name is trimmed; the choices are just lowered. Where two choices read alike,
    // the first is taken.
    std::string wanted = Lower(Trim(name));
    for (size_t i = 0; i < popup.choices.size(); ++i)
        if (Lower(popup.choices[i]) == wanted) return static_cast<int32_t>(i + 1);
    return current;
}

}  // namespace frei0r
}  // namespace hz
