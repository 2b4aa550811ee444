#include "screen_sampling.h"

#include <cmath>

#include "render_conventions.h"

PF_Pixel sample(const PF_EffectWorld* world, double x, double y) {
    PF_Pixel result = {0, 0, 0, 0};
    // Written as a positive test so that not-a-number is outside too.
    if (!(x >= 0 && y >= 0 && x + 1 < world->width && y + 1 < world->height)) return result;
    int xi = static_cast<int>(x);
    int yi = static_cast<int>(y);
    // The fractional parts, as fmod(x, 1.0) gives them: x - trunc(x) is exact
    // for x >= 0.
    double fx = x - xi;
    double fy = y - yi;
    const uint8_t* top_left = reinterpret_cast<const uint8_t*>(WorldPixel(world, xi, yi));
    const uint8_t* top_right = reinterpret_cast<const uint8_t*>(WorldPixel(world, xi + 1, yi));
    const uint8_t* bottom_left = reinterpret_cast<const uint8_t*>(WorldPixel(world, xi, yi + 1));
    const uint8_t* bottom_right = reinterpret_cast<const uint8_t*>(WorldPixel(world, xi + 1, yi + 1));
    uint8_t* out = reinterpret_cast<uint8_t*>(&result);
    for (int c = 0; c < 4; ++c) {
        double lower = (1 - fx) * bottom_left[c] + fx * bottom_right[c];
        double upper = (1 - fx) * top_left[c] + fx * top_right[c];
        out[c] = static_cast<uint8_t>(fy * lower + (1 - fy) * upper);
    }
    return result;
}
