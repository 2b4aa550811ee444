// Render times and the command line's time values, checked against what the
// host's records can hold: in_data's times are 32-bit, and a time that wraps
// or a scale that rounds to nothing would render some other frame.
#pragma once

#include <cstdint>
#include <string>

namespace hz {

// The time of one frame as in_data carries it.
struct FrameTime {
    int32_t current_time = 0;
    int32_t time_step = 1;
    uint32_t time_scale = 30;
};

// The times of `frame` at `fps` frames a second: whole rates count in
// frames, others in thousandths of a frame. False, with the reason, when
// they do not fit in_data: the frame's end (current time plus step) must fit
// too, and the time scale is kept below 2^31, since modules use it in signed
// arithmetic.
bool TimeOfFrame(int64_t frame, double fps, FrameTime* time, std::string* error);

// in_data's total time, the end of the frame: current time plus step, in 64
// bits and held to 32 (the times a request sets itself may reach the end).
int32_t TotalTime(int32_t current_time, int32_t time_step);

// The frame, as a real number, that a time in a module's time scale stands
// for. Multiplied before dividing, so that a whole frame stays whole
// (123 / 30 x 30 is not 123). 0 for a zero scale.
double FrameAtTime(int32_t time, uint32_t time_scale, double fps);

// The command line's values. Each takes the whole text or nothing: no blanks,
// no hexadecimal, no empty text, nothing out of range; the error is one
// sentence naming the value.
// Digits with at most one point, then an optional exponent, and no sign: what
// strtod reads the same everywhere (no "inf", "nan", hexadecimal or blanks).
bool DecimalNumber(const std::string& text);
// A frame number: decimal digits with an optional minus, within 32 bits.
bool ParseFrameNumber(const std::string& text, int* frame, std::string* error);
// A frame rate: a positive decimal number (digits, a point, an exponent)
// whose time scale fits in_data.
bool ParseFrameRate(const std::string& text, double* fps, std::string* error);
// NAME@FRAME=VALUE: the name before the first '@', the frame number up to
// the next '=', the value after it (which may itself hold '=' or '@').
bool ParseKeyArgument(const std::string& text, std::string* name, int* frame, std::string* value, std::string* error);

}  // namespace hz
