// How a module's declared parameters appear to frei0r hosts, and the
// conversions between frei0r's values and the module's own.
//
// frei0r knows doubles in 0..1, booleans, colours (three floats in 0..1),
// positions (0..1 of the frame) and strings. Every declared parameter becomes
// one frei0r parameter under its own name, in declaration order (so hosts that
// set parameters by position, like ffmpeg, see the module's order); then the
// frame rate; then, for every popup, a string that picks the choice by name;
// then, for every point, "NAME Across" and "NAME Down" as doubles, for hosts
// that set no positions (MLT). A name the module declares twice gets " 2"
// (" 3", ...) on its later uses, so that hosts that set parameters by name
// reach each one. Every default lies in 0..1 and no two names meet when a
// host folds case and punctuation (GStreamer names a position's halves
// NAME-x and NAME-y, and bounds every double to 0..1).
#pragma once

// The frei0r header declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include <string>
#include <vector>

#include "host.h"

namespace hz {
namespace frei0r {

enum class Role {
    Declared,    // a module parameter
    FrameRate,   // frames a second: the frame is the time x this rate
    ChoiceName,  // a popup's choice by name
    PointX,      // a point's X alone, 0..1 of the frame
    PointY,      // a point's Y alone
};

struct Slot {
    Role role = Role::Declared;
    int index = 0;                // the module parameter (1-based); 0 for the frame rate
    int type = F0R_PARAM_DOUBLE;  // F0R_PARAM_*
    std::string name;             // unique among the filter's parameters
    std::string explanation;
};

// The rate frei0r hosts are assumed to play at unless the parameter says
// otherwise; the parameter's 0..1 spans 0 to kMaxFrameRate frames a second.
constexpr double kDefaultFrameRate = 25;
constexpr double kMaxFrameRate = 1000;

std::vector<Slot> Slots(const Module& module);

// The frei0r name of module parameter `index` (1-based): its declared name,
// made unique as Slots makes it.
std::string UniqueName(const Module& module, int index);

// The frame rate's parameter: 0..1 of kMaxFrameRate, to a millionth of a
// frame a second (0.02997 is 29.97 as the command line reads it). A value
// above 1 is frames a second itself, as the parameter was once given; NaN,
// 0 and below leave `current`.
double FrameRateFromUnit(double unit, double current);
double UnitFromFrameRate(double rate);

// A point's declared default as a fraction of the frame.
double UnitFromPercent(PF_Fixed percent);

// A parameter's declared default as frei0r shows it.
double UnitFromSlider(const PF_FixedSliderDef& slider, PF_Fixed value);
double UnitFromAngle(PF_Fixed degrees);
double UnitFromChoice(int choice, int num_choices);

// frei0r's value onto the module's. Sliders map 0..1 onto the slider range;
// values beyond it reach on to the valid range, which bounds them. Angles map
// 0..1 onto a full turn, any number of turns allowed. Popups step through
// their choices: 0 the first, 1 the last. Positions are fractions of the
// frame, 1 being its right or bottom edge. NaN leaves a value unchanged.
PF_Fixed SliderFromUnit(const PF_FixedSliderDef& slider, double unit, PF_Fixed current);
PF_Fixed AngleFromUnit(double unit, PF_Fixed current);
int32_t CheckboxFromUnit(double unit, int32_t current);
uint8_t ByteFromUnit(float unit, uint8_t current);
PF_Fixed PixelsFromUnit(double unit, int layer_size, PF_Fixed current);
int32_t ChoiceFromUnit(double unit, int num_choices, int32_t current);
// The choice named `name` (any case, blanks around ignored); `current` when none is.
int32_t ChoiceFromName(const ParamInfo& popup, const std::string& name, int32_t current);

}  // namespace frei0r
}  // namespace hz
