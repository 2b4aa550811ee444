// The wrap fold and the sample rounding that the warps share, checked against
// the step-by-step fold they replace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The modules' own header, inline functions and all.
#include "../effects/distort/warp_sampling.h"

namespace {

// The fold one span at a time, in single precision; it ends only for |v|
// below about 2^37 and a span above 0.
float StepwiseFold(float v, float s) {
    if (v >= 0 && v <= s) return v;
    for (;;) {
        if (v > s) v = v - s;
        else if (v < 0) v = v + s;
        else return v;
    }
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WarpSampling, FoldEqualsTheStepwiseFoldBelow2To24) {
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    int compared = 0;
    // Every quarter pixel around small spans, three spans either side.
    for (int span = 1; span <= 40; ++span)
        for (float v = -3.0f * span - 2; v <= 3.0f * span + 2; v += 0.25f, ++compared)
            ASSERT_TRUE(SameFloat(WrapFold(v, float(span)), StepwiseFold(v, float(span)))) << v << " by " << span;
    // Scattered values of every magnitude below 2^24 over larger spans (few
    // enough steps for the reference), and values just off a multiple.
    const float spans[] = {1, 3, 158, 638, 1918, 4094, 65534, 1 << 20};
    for (float span : spans)
        for (int k = 0; k < 4000; ++k, ++compared) {
            float magnitude = std::ldexp(static_cast<float>(next() % 1000000) / 1000000.0f, next() % 25);
            float v = (next() & 1) ? -magnitude : magnitude;
            if (std::fabs(v) / span > 20000) continue;
            ASSERT_TRUE(SameFloat(WrapFold(v, span), StepwiseFold(v, span))) << v << " by " << span;
            float near = std::nextafter(span * static_cast<float>(next() % 7 + 1) * ((next() & 1) ? -1 : 1),
                                        (next() & 1) ? 1e30f : -1e30f);
            ASSERT_TRUE(SameFloat(WrapFold(near, span), StepwiseFold(near, span))) << near << " by " << span;
        }
    for (float v : {1e-30f, -1e-30f, -1e-7f, -0.0f, 16777215.0f, -16777215.0f, -16777214.5f})
        for (float span : {1.0f, 5.0f, 100.0f, 16777215.0f})
            EXPECT_TRUE(SameFloat(WrapFold(v, span), StepwiseFold(v, span))) << v << " by " << span;
    EXPECT_GT(compared, 30000);
}

TEST(WarpSampling, FoldRepeatsIntoTheSpan) {
    struct Case {
        float v, span, expected;
    } cases[] = {
        {5 + 1.5f, 5, 1.5f},  // W - 2 + 1.5 comes back as 1.5
        {-0.5f, 5, 4.5f},     // -0.5 as W - 2.5
        {10, 5, 5},           // above the span the result lies in (0, span]
        {-5, 5, 0},           // below 0 in [0, span)
        {5, 5, 5},
        {0, 5, 0},
        {-1e-30f, 100, 100},  // the last step rounds, as the steps do
        // Beyond 2^24 the exact remainder, where single steps would drift or never end.
        {1099511627776.0f, 7, 2},  // 2^40 = 2 (mod 7)
        {-1099511627776.0f, 7, 5},
        {3e38f, 1918, std::fmod(3e38f, 1918.0f)},
    };
    for (const Case& c : cases) EXPECT_EQ(WrapFold(c.v, c.span), c.expected) << c.v << " by " << c.span;
}

TEST(WarpSampling, FoldLeavesWhatHasNoRepeatUnchanged) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isnan(WrapFold(std::nanf(""), 5)));
    EXPECT_EQ(WrapFold(inf, 5), inf);
    EXPECT_EQ(WrapFold(-inf, 5), -inf);
    // A span of 0 or less: a layer of two working pixels or fewer.
    EXPECT_EQ(WrapFold(7.25f, 0), 7.25f);
    EXPECT_EQ(WrapFold(-3, -1), -3);
}

TEST(WarpSampling, SamplePointRoundsHalfAwayFromZeroAndStaysInRange) {
    struct Case {
        double position;
        PF_Fixed expected;
    } cases[] = {
        {0, 0},
        {1.5, 98304},
        {-1.5, -98304},
        {1.0 / 65536 * 0.49, 0},  // under half a step
        {1.0 / 65536 * 0.5, 1},   // half a step away from zero
        {-1.0 / 65536 * 0.5, -1},
        {-1.0 / 65536 * 0.49, 0},
        {32767.99999, 2147483647},  // the end of the range
        {1e12, 2147483647},         // far outside: the nearest end, still outside every layer
        {-1e12, INT32_MIN},
        {std::nan(""), INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(SampleCoordinate(c.position), c.expected) << c.position;
}

}  // namespace
