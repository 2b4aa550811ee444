// The host keeps no copy of the frame beside the worlds it renders with: a
// warp at high quality (whose working world is twice the picture each way)
// peaks at no more than 6 pictures' worth of memory, at low quality 3,
// measured over a tiny render of the same effect.
#include <sys/resource.h>

#include "support.h"

namespace {

long PeakOfChildrenKilobytes() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

TEST(Memory, AWarpHoldsAtMostSixPicturesAtHighQualityAndThreeAtLow) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the host's";
#endif
    const int width = 3200, height = 2000;
    std::string tiny = ts::TempPath("mem-tiny.png"), big = ts::TempPath("mem-big.png"), out = ts::TempPath("mem-out.png");
    std::string error;
    ASSERT_TRUE(hz::WriteImage(tiny, ts::Ramp(8, 8, 1), &error)) << error;
    ASSERT_TRUE(hz::WriteImage(big, ts::Ramp(width, height, 1), &error)) << error;
    // Children's peaks only grow, so the renders go from the smallest up.
    ASSERT_EQ(ts::RunCli("render pinchex " + tiny + " " + out), 0);
    double base = PeakOfChildrenKilobytes() * 1024.0;
    ASSERT_EQ(ts::RunCli("render pinchex " + big + " " + out + " --quality low"), 0);
    double low = PeakOfChildrenKilobytes() * 1024.0;
    ASSERT_EQ(ts::RunCli("render pinchex " + big + " " + out), 0);
    double high = PeakOfChildrenKilobytes() * 1024.0;
    double picture = 4.0 * width * height;
    EXPECT_LE((low - base) / picture, 3.0) << "low quality";
    EXPECT_LE((high - base) / picture, 6.0) << "high quality";
    RecordProperty("low_pictures", std::to_string((low - base) / picture));
    RecordProperty("high_pictures", std::to_string((high - base) / picture));
    for (const std::string& p : {tiny, big, out}) std::remove(p.c_str());
}

}  // namespace
