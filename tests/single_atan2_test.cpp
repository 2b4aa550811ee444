// The single-precision angle that spares the host's atan2, against
// float(atan2) itself over many millions of points: every whole-pixel offset
// of a large picture, random offsets and real numbers, and points placed on
// the rounding boundaries between floats, where it must fall back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "../effects/distort/single_atan2.h"

namespace {

long g_host_calls = 0;
double CountedAtan2(double y, double x) {
    ++g_host_calls;
    return std::atan2(y, x);
}

// The points' count that differ (none expected), with the host's calls in *host_calls.
template <typename Points>
long Mismatches(const Points& each_point, long* host_calls) {
    long mismatches = 0;
    g_host_calls = 0;
    each_point([&](double y, double x) {
        float guarded = SingleAtan2(CountedAtan2, y, x);
        float direct = static_cast<float>(std::atan2(y, x));
        if (std::memcmp(&guarded, &direct, sizeof guarded) != 0 && mismatches++ < 5)
            ADD_FAILURE() << "atan2(" << y << ", " << x << "): " << guarded << " against " << direct;
    });
    *host_calls = g_host_calls;
    return mismatches;
}

TEST(SingleAtan2, EveryWholeOffsetOfALargePicture) {
    long calls = 0;
    long points = 0;
    EXPECT_EQ(Mismatches(
                  [&](auto check) {
                      for (int y = -1200; y <= 1200; ++y)
                          for (int x = -2000; x <= 2000; ++x, ++points) check(y, x);
                  },
                  &calls),
              0);
    // The axes (8001 points) and a rare boundary call the host; no more.
    EXPECT_LT(calls, 4001 + 2401 + points / 10000);
}

TEST(SingleAtan2, RandomOffsetsAndRealNumbers) {
    std::mt19937_64 random(15);
    long calls = 0;
    std::uniform_int_distribution<int> whole(-(1 << 22), 1 << 22);
    std::uniform_real_distribution<double> exponent(-190, 190), unit(-1, 1);
    EXPECT_EQ(Mismatches(
                  [&](auto check) {
                      for (int n = 0; n < 3000000; ++n) check(whole(random), whole(random));
                      for (int n = 0; n < 3000000; ++n)
                          check(unit(random) * std::exp2(exponent(random)), unit(random) * std::exp2(exponent(random)));
                  },
                  &calls),
              0);
    // Beyond the range the approximation keeps to, and special values, the host answers.
    const double infinity = std::numeric_limits<double>::infinity();
    for (double v : {0.0, -0.0, 0x1p-300, 0x1p300, infinity, -infinity, std::nan("")})
        for (double w : {1.0, -3.0, 0.0, v}) {
            float guarded = SingleAtan2(CountedAtan2, v, w), direct = static_cast<float>(std::atan2(v, w));
            EXPECT_EQ(std::memcmp(&guarded, &direct, sizeof guarded), 0) << v << " " << w;
            guarded = SingleAtan2(CountedAtan2, w, v), direct = static_cast<float>(std::atan2(w, v));
            EXPECT_EQ(std::memcmp(&guarded, &direct, sizeof guarded), 0) << w << " " << v;
        }
}

TEST(SingleAtan2, PointsOnTheRoundingBoundaries) {
    // Points whose angle lies within a few ulps of the midpoint between two
    // floats: there the approximation cannot decide and the host must.
    std::mt19937_64 random(16);
    std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f);
    std::uniform_real_distribution<double> radius(1, 1e6);
    long calls = 0;
    long points = 0;
    EXPECT_EQ(Mismatches(
                  [&](auto check) {
                      for (int n = 0; n < 1000000; ++n, ++points) {
                          float f = angle(random);
                          double middle = (double(f) + double(std::nextafter(f, 4.0f))) / 2;
                          double r = radius(random);
                          check(r * std::sin(middle), r * std::cos(middle));
                      }
                  },
                  &calls),
              0);
    EXPECT_GT(calls, points / 2) << "the boundaries go to the host";
}

}  // namespace
