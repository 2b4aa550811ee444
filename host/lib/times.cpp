// Render times and the command line's time values.
#include "times.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace hz {

namespace {

// The same number bounds the time scale and the end of a frame. The lower bound is written
// -kLargestTime - 1, which is INT32_MIN.
constexpr int64_t kLargestTime = INT32_MAX;

bool Digits(const std::string& s, size_t from, size_t to) {
    // An empty range is refused, so a lone "-" and an exponent without digits ("1e") both fail
    // here.
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Decimal digits with an optional leading minus, in 32 bits.
bool WholeNumber(const std::string& text, int* value) {
    size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (!Digits(text, first, text.size())) return false;
    // strtoll sets errno only when it fails, so an old value must be cleared first. Digits has
    // already refused blanks, a plus sign and stray characters; what is left to catch is size,
    // with ERANGE for numbers past 64 bits and the comparisons for those past 32.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

bool DecimalNumber(const std::string& text) {
    size_t i = 0, n = text.size();
    // Counted on both sides of the point together, so "5." and ".5" pass while "." and ".e5" do
    // not.
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!Digits(text, i, n)) return false;
        return true;
    }
    return i == n;
}

bool TimeOfFrame(int64_t frame, double fps, FrameTime* time, std::string* error) {
    if (!std::isfinite(fps) || !(fps > 0)) {
        *error = "the frame rate must be a positive number";
        return false;
    }
    // Whole rates step by 1, others by 1000. Frame 5 at 30 gives time 5, step 1, scale 30; at
    // 29.97 it gives time 5000, step 1000, scale 29970.
    int per_frame = fps == std::floor(fps) ? 1 : 1000;
    double scale = std::round(fps * per_frame);
    // A rate of 0.0004 is positive but scales to 0.4, which rounds to 0 and is refused here.
    if (scale < 1 || scale > static_cast<double>(kLargestTime)) {
        *error = "a frame rate of " + std::to_string(fps) + " gives a time scale outside 1 to 2147483647";
        return false;
    }
    int64_t current = frame * per_frame;  // |frame| < 2^32, per_frame <= 1000: no overflow in 64 bits
    // The end of the frame must fit, not just its start. At 29.97 the last frame is 2147482,
    // ending at 2147483000; the next would end at 2147484000, past the limit.
    if (frame < INT32_MIN || frame > INT32_MAX || current < -kLargestTime - 1 || current + per_frame > kLargestTime) {
        *error = "frame " + std::to_string(frame) + " is past the latest time the host can give at " +
                 (per_frame == 1 ? "a whole frame rate" : "this frame rate") + " (frames from " +
                 std::to_string((-kLargestTime - 1) / per_frame) + " to " +
                 std::to_string((kLargestTime - per_frame) / per_frame) + ")";
        return false;
    }
    time->current_time = static_cast<int32_t>(current);
    time->time_step = per_frame;
    time->time_scale = static_cast<uint32_t>(scale);
    return true;
}

int32_t TotalTime(int32_t current_time, int32_t time_step) {
    // Widened before the addition, since the sum of two 32-bit values can overflow 32 bits.
    int64_t total = static_cast<int64_t>(current_time) + time_step;
    return total > kLargestTime ? INT32_MAX : (total < -kLargestTime - 1 ? INT32_MIN : static_cast<int32_t>(total));
}

double FrameAtTime(int32_t time, uint32_t time_scale, double fps) {
    return time_scale ? static_cast<double>(time) * fps / time_scale : 0;
}

bool ParseFrameNumber(const std::string& text, int* frame, std::string* error) {
    if (WholeNumber(text, frame)) return true;
    *error = "a frame is a whole number from -2147483648 to 2147483647, not \"" + text + "\"";
    return false;
}

bool ParseFrameRate(const std::string& text, double* fps, std::string* error) {
    // Text of the wrong form becomes 0 and never reaches strtod. "1e999" has the right form but
    // reads as infinity, which TimeOfFrame refuses. Frame 0 serves only as a range test: the times
    // and the reason are dropped in favour of one message that quotes the text.
    double v = DecimalNumber(text) ? std::strtod(text.c_str(), nullptr) : 0;
    FrameTime unused;
    std::string why;
    if (DecimalNumber(text) && TimeOfFrame(0, v, &unused, &why)) {
        *fps = v;
        return true;
    }
    *error =
        "a frame rate is a positive number from 0.0005 to 2147483647 (2147483.647 if not whole), not \"" + text + "\"";
    return false;
}

bool ParseKeyArgument(const std::string& text, std::string* name, int* frame, std::string* value, std::string* error) {
    size_t at = text.find('@');
    // Searched from the '@' on, so the name may itself hold '='. "a=b@3=c@d" gives name "a=b",
    // frame 3 and value "c@d". An empty name or value is accepted.
    size_t eq = at == std::string::npos ? std::string::npos : text.find('=', at);
    if (at == std::string::npos || eq == std::string::npos) {
        *error = "--key takes NAME@FRAME=VALUE, not \"" + text + "\"";
        return false;
    }
    if (!WholeNumber(text.substr(at + 1, eq - at - 1), frame)) {
        *error = "--key takes NAME@FRAME=VALUE with FRAME a whole number from -2147483648 to 2147483647, not \"" +
                 text + "\"";
        return false;
    }
    *name = text.substr(0, at);
    *value = text.substr(eq + 1);
    return true;
}

}  // namespace hz
