// An effect's parameters as one table, and the helpers that read them back.
//
// Each effect opens with an index enum (where Render finds each parameter in
// params[]; the input layer is 0) and one table that names every parameter
// in that order:
//
//     enum { kInput = 0, kStrength, kWrapAround, kBlend, kParamCount };
//
//     constexpr ParamSpec kParams[] = {
//         SliderParam(kStrength, "Strength", {.value = 28, .valid = {0.1, 1000}, .range = {0.1, 100}}),
//         CheckboxParam(kWrapAround, "Wrap Around", {.checked = false, .label = "Do Wrapping"}),
//         BlendParam(kBlend),
//     };
//     static_assert(ParamTableMatches(kParams, kParamCount));
//
//     PF_Err ParamsSetup(...) { return DeclareParams(in_data, out_data, kParams); }
//
// The static_assert ties the table to the enum: one entry per index, in
// order, nothing missing. DeclareParams hands the entries to the host one by
// one and stops at the first error the host returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fixed_point.h"
#include "pf_host.h"

// Low and high end of a slider's values.
struct ValueBounds {
    double min, max;
};

// A slider: its default, the values it accepts (valid), the stretch its
// control spans (range), the decimal places it shows and the host's display
// flags.
struct SliderSpec {
    double value = 0;
    ValueBounds valid = {0, 0};
    ValueBounds range = {0, 0};
    int precision = 1;
    int display_flags = 0;
};

// An angle dial's default, in degrees.
struct AngleSpec {
    double degrees = 0;
};

// A point's default, in percent of the layer's width and height.
struct PointSpec {
    double x_percent = 0, y_percent = 0;
};

// A checkbox: ticked or not by default, and the label beside the box.
struct CheckboxSpec {
    bool checked = false;
    const char* label = nullptr;
};

// A colour's default.
struct ColorSpec {
    uint8_t red = 0, green = 0, blue = 0;
};

// A popup: its choices separated by '|', and the default one by name.
struct PopupSpec {
    const char* choices = nullptr;
    const char* choice = nullptr;
};

// One row of the table: where the effect reads the parameter, its kind, its
// name, and the record of its kind (the others stay empty).
struct ParamSpec {
    int index = 0;
    PF_ParamType kind = PF_Param_LAYER;
    const char* name = nullptr;
    SliderSpec slider = {};
    AngleSpec angle = {};
    PointSpec point = {};
    CheckboxSpec checkbox = {};
    ColorSpec color = {};
    PopupSpec popup = {};
};

constexpr ParamSpec SliderParam(int index, const char* name, SliderSpec slider) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_FIX_SLIDER;
    p.name = name;
    p.slider = slider;
    return p;
}

constexpr ParamSpec AngleParam(int index, const char* name, AngleSpec angle) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_ANGLE;
    p.name = name;
    p.angle = angle;
    return p;
}

constexpr ParamSpec PointParam(int index, const char* name, PointSpec point) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_POINT;
    p.name = name;
    p.point = point;
    return p;
}

constexpr ParamSpec CheckboxParam(int index, const char* name, CheckboxSpec checkbox) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_CHECKBOX;
    p.name = name;
    p.checkbox = checkbox;
    return p;
}

constexpr ParamSpec ColorParam(int index, const char* name, ColorSpec color) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_COLOR;
    p.name = name;
    p.color = color;
    return p;
}

constexpr ParamSpec PopupParam(int index, const char* name, PopupSpec popup) {
    ParamSpec p;
    p.index = index;
    p.kind = PF_Param_POPUP;
    p.name = name;
    p.popup = popup;
    return p;
}

// The number of choices in a '|'-separated list.
constexpr int ChoiceCount(const char* choices) {
    int count = 1;
    for (const char* c = choices; *c; ++c) count += *c == '|';
    return count;
}

// The 1-based number of `choice` in a '|'-separated list; 0 when it is not one of them.
constexpr int ChoiceNumber(const char* choices, const char* choice) {
    int number = 1;
    const char* c = choices;
    while (true) {
        const char* wanted = choice;
        while (*wanted && *c == *wanted) {
            ++c;
            ++wanted;
        }
        if (*wanted == '\0' && (*c == '|' || *c == '\0')) return number;
        while (*c && *c != '|') ++c;
        if (*c == '\0') return 0;
        ++c;
        ++number;
    }
}

// Whether a name fits the declaration record's name field with its terminator
// (a longer one would be cut short).
constexpr bool NameFits(const char* name) {
    size_t length = 0;
    while (name[length]) ++length;
    return length > 0 && length < sizeof(PF_ParamDef{}.name);
}

// The kinds a table can declare: those with a ...Param function above.
constexpr bool DeclaredKind(PF_ParamType kind) {
    return kind == PF_Param_FIX_SLIDER || kind == PF_Param_ANGLE || kind == PF_Param_POINT ||
           kind == PF_Param_CHECKBOX || kind == PF_Param_COLOR || kind == PF_Param_POPUP;
}

// The check behind each effect's static_assert: the table declares params[1]
// to params[param_count - 1], each once and in order, and every entry is
// complete for its kind.
template <size_t N>
constexpr bool ParamTableMatches(const ParamSpec (&table)[N], int param_count) {
    if (static_cast<int>(N) + 1 != param_count) return false;
    for (size_t i = 0; i < N; ++i) {
        const ParamSpec& p = table[i];
        if (p.index != static_cast<int>(i) + 1) return false;
        if (!DeclaredKind(p.kind)) return false;
        if (!p.name || !NameFits(p.name)) return false;
        if (p.kind == PF_Param_CHECKBOX && !p.checkbox.label) return false;
        if (p.kind == PF_Param_POPUP && (!p.popup.choices || !p.popup.choice)) return false;
        if (p.kind == PF_Param_POPUP && ChoiceNumber(p.popup.choices, p.popup.choice) == 0) return false;
    }
    return true;
}

// Declares the table's parameters to the host, in order, through one
// declaration record zeroed for each. Returns the host's first error; when
// all are declared, sets num_params (the input layer counts as parameter 0).
PF_Err DeclareParams(PF_InData* in_data, PF_OutData* out_data, const ParamSpec* table, int count);

template <size_t N>
PF_Err DeclareParams(PF_InData* in_data, PF_OutData* out_data, const ParamSpec (&table)[N]) {
    return DeclareParams(in_data, out_data, table, static_cast<int>(N));
}

// Reading the parameters at render time: one name for each reading.
//
// An effect reads a parameter of its table through ParamOf, which carries
// the kind the table declares for it: each reader takes only its own kind,
// so that reading a slider from an angle does not compile.
//
//     const double strength = SliderValue(ParamOf<kParams, kStrength>(params));
//
// Parameters found at run time (a bank's first index plus an offset) are
// read through the plain readers, by the PF_ParamDef itself.

template <PF_ParamType kind>
struct DeclaredParam {
    const PF_ParamDef* def;
};

// The kind `table` declares for the parameter at `index`; the input layer's
// for none.
template <size_t N>
constexpr PF_ParamType DeclaredKind(const ParamSpec (&table)[N], int index) {
    for (const ParamSpec& p : table)
        if (p.index == index) return p.kind;
    return PF_Param_LAYER;
}

// params[index] with the kind its table declares.
template <const auto& table, int index>
DeclaredParam<DeclaredKind(table, index)> ParamOf(PF_ParamDef* const params[]) {
    static_assert(DeclaredKind(table, index) != PF_Param_LAYER, "the table declares no parameter at this index");
    return {params[index]};
}

// A slider's value as a real number.
inline double SliderValue(const PF_ParamDef* p) { return FixedToDouble(p->u.fd.value); }

// A slider's value cut toward zero to an integer, then kept to 16 bits.
inline int16_t SliderWholeValue(const PF_ParamDef* p) { return static_cast<int16_t>(static_cast<int>(SliderValue(p))); }

// An angle in degrees, as a real number.
inline double AngleDegrees(const PF_ParamDef* p) { return FixedToDouble(p->u.ad.value); }

// An angle's whole degrees: the angle cut toward zero.
inline int AngleWholeDegrees(const PF_ParamDef* p) { return static_cast<int>(AngleDegrees(p)); }

// A phase from an angle's whole degrees: their remainder on division by 360
// (negative for negative angles), over 360, times 6.28.
inline double PhaseFromWholeDegrees(const PF_ParamDef* p) { return (AngleWholeDegrees(p) % 360) / 360.0 * 6.28; }

// A point's whole pixels: the whole part of each coordinate (the floor, also
// below zero).
inline int PointWholeX(const PF_ParamDef* p) { return FixedWholePart(p->u.td.x_value); }
inline int PointWholeY(const PF_ParamDef* p) { return FixedWholePart(p->u.td.y_value); }

// Whether a checkbox is ticked: any non-zero value.
inline bool CheckboxOn(const PF_ParamDef* p) { return p->u.bd.value != 0; }

// Whether a checkbox is ticked when only the low 16 bits of its value count
// (the rule of the effects that say so where they read it).
inline bool CheckboxLowBitsOn(const PF_ParamDef* p) { return (p->u.bd.value & 0xFFFF) != 0; }

// A popup's choice, 1-based.
inline int PopupChoice(const PF_ParamDef* p) { return p->u.pd.value; }

// A colour's value.
inline const PF_Pixel& ColorValue(const PF_ParamDef* p) { return p->u.cd.value; }

// The same readings of a parameter its table declares, each of its own kind only.
inline double SliderValue(DeclaredParam<PF_Param_FIX_SLIDER> p) { return SliderValue(p.def); }
inline int16_t SliderWholeValue(DeclaredParam<PF_Param_FIX_SLIDER> p) { return SliderWholeValue(p.def); }
inline double AngleDegrees(DeclaredParam<PF_Param_ANGLE> p) { return AngleDegrees(p.def); }
inline int AngleWholeDegrees(DeclaredParam<PF_Param_ANGLE> p) { return AngleWholeDegrees(p.def); }
inline double PhaseFromWholeDegrees(DeclaredParam<PF_Param_ANGLE> p) { return PhaseFromWholeDegrees(p.def); }
inline int PointWholeX(DeclaredParam<PF_Param_POINT> p) { return PointWholeX(p.def); }
inline int PointWholeY(DeclaredParam<PF_Param_POINT> p) { return PointWholeY(p.def); }
inline bool CheckboxOn(DeclaredParam<PF_Param_CHECKBOX> p) { return CheckboxOn(p.def); }
inline bool CheckboxLowBitsOn(DeclaredParam<PF_Param_CHECKBOX> p) { return CheckboxLowBitsOn(p.def); }
inline int PopupChoice(DeclaredParam<PF_Param_POPUP> p) { return PopupChoice(p.def); }
inline const PF_Pixel& ColorValue(DeclaredParam<PF_Param_COLOR> p) { return ColorValue(p.def); }
