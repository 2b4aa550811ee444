// Many frames at once through one loaded module, as a host that renders on
// many threads sends them: each render equals the same render made alone.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

constexpr int kFrames = 32;
constexpr int kThreads = 15;

TEST(Threads, ConcurrentRendersOfOneModuleEqualTheirSerialRenders) {
    const hz::Image input = ts::Pattern(40, 30);
    for (const char* file : ts::EveryModuleFile()) {
        SCOPED_TRACE(file);
        ts::LoadedModule m(file);
        // Different frames, and both qualities, through both ways of rendering.
        std::vector<hz::RenderRequest> requests;
        for (int k = 0; k < kFrames; ++k) {
            hz::RenderRequest request = ts::Request(*m);
            request.frame = k;
            request.high_quality = k % 2 == 0;
            requests.push_back(request);
        }
        auto render = [&](int k, hz::Image* out) {
            if (k % 4 == 3) {
                hz::DeepImage deep;
                hz::CallReport report =
                    hz::RenderFrameSmart(*m, hz::ToDepth(input, PixelDepth::kEight), requests[k], &deep);
                *out = hz::ToEightBits(deep);
                return report.err;
            }
            return hz::RenderFrame(*m, input, requests[k], out).err;
        };
        std::vector<hz::Image> serial(kFrames), parallel(kFrames);
        for (int k = 0; k < kFrames; ++k) ASSERT_EQ(render(k, &serial[k]), 0) << k;
        std::atomic<int> next{0};
        std::vector<PF_Err> results(kFrames, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int k = next++; k < kFrames; k = next++) results[k] = render(k, &parallel[k]);
            });
        for (std::thread& thread : threads) thread.join();
        for (int k = 0; k < kFrames; ++k) {
            EXPECT_EQ(results[k], 0) << k;
            EXPECT_EQ(ts::DifferingPixels(parallel[k], serial[k]), 0) << "frame " << k;
        }
    }
}

}  // namespace
