// Many frames at once through one loaded module: every effect declares that it
// renders different frames on several threads at once, so 32 frames (each at
// its own time, with keyed values that move between them, at both qualities)
// rendered together on 15 threads must each equal that frame rendered alone.
#include <atomic>
#include <thread>

#include "support.h"

namespace {

constexpr int kFrames = 32;
constexpr int kThreads = 15;

// A sixteenth of a slider's range up from its default (down where that would
// leave the range), a quarter turn on, or a point a quarter of the layer
// nearer the centre: a move every frame shows, and one that keeps counts of
// flakes and particles small.
template <typename Number>
Number Moved(Number dflt, Number low, Number high) {
    Number step = static_cast<Number>((high - low) / 16);
    return dflt + step <= high ? dflt + step : dflt - step;
}

PF_ParamDef MovedValue(const hz::ParamInfo& p, int width, int height) {
    PF_ParamDef value = hz::DefaultValue(p, width, height);
    switch (p.kind) {
    case PF_Param_SLIDER:
        value.u.sd.value = Moved(value.u.sd.value, p.def.u.sd.slider_min, p.def.u.sd.slider_max);
        break;
    case PF_Param_FIX_SLIDER:
        value.u.fd.value = Moved(value.u.fd.value, p.def.u.fd.slider_min, p.def.u.fd.slider_max);
        break;
    case PF_Param_FLOAT_SLIDER:
        value.u.fs_d.value = Moved<double>(value.u.fs_d.value, p.def.u.fs_d.slider_min, p.def.u.fs_d.slider_max);
        break;
    case PF_Param_ANGLE: value.u.ad.value += 90 << 16; break;
    case PF_Param_POINT:
        value.u.td.x_value += ((width << 16) / 2 - value.u.td.x_value) / 4;
        value.u.td.y_value += ((height << 16) / 2 - value.u.td.y_value) / 4;
        break;
    default: break;
    }
    return value;
}

// Every slider, angle and point keyed from its default at the first frame to
// a moved value at the last, so that the frames see different values.
hz::RenderRequest MovingRequest(const hz::Module& module, const hz::Image& layer) {
    hz::RenderRequest request = ts::Request(module);
    for (const hz::ParamInfo& p : module.params) {
        if (p.kind != PF_Param_SLIDER && p.kind != PF_Param_FIX_SLIDER && p.kind != PF_Param_FLOAT_SLIDER &&
            p.kind != PF_Param_ANGLE && p.kind != PF_Param_POINT)
            continue;
        hz::SetKey(&request, p.index, 0, hz::DefaultValue(p, layer.width, layer.height));
        hz::SetKey(&request, p.index, kFrames - 1, MovedValue(p, layer.width, layer.height));
    }
    return request;
}

struct FrameResult {
    hz::Image picture;
    PF_Err err = PF_Err_NONE;
    int worlds_leaked = 0;
};

FrameResult RenderOne(const hz::Module& module, const hz::Image& layer, const hz::RenderRequest& request) {
    FrameResult result;
    hz::CallReport report = hz::RenderFrame(module, layer, request, &result.picture);
    result.err = report.err;
    result.worlds_leaked = report.worlds_leaked;
    return result;
}

// Frames 0 to 31 through one module on 15 threads, each taking the next frame
// not yet taken until none is left.
std::vector<FrameResult> RenderTogether(const hz::Module& module, const hz::Image& layer,
                                        const std::vector<hz::RenderRequest>& requests) {
    std::vector<FrameResult> results(requests.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < requests.size(); i = next++) results[i] = RenderOne(module, layer, requests[i]);
        });
    for (std::thread& thread : threads) thread.join();
    return results;
}

class ThreadedRender : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadedRender, ManyFramesAtOnceEqualEachFrameAlone) {
    ts::LoadedModule m(GetParam());
    hz::Image layer = ts::Pattern(40, 30);
    hz::RenderRequest moving = MovingRequest(*m, layer);
    std::vector<hz::RenderRequest> requests(kFrames, moving);
    for (int i = 0; i < kFrames; ++i) {
        requests[i].frame = i;
        requests[i].high_quality = i % 2 == 0;
    }
    std::vector<FrameResult> alone;
    for (const hz::RenderRequest& request : requests) alone.push_back(RenderOne(*m, layer, request));
    std::vector<FrameResult> together = RenderTogether(*m, layer, requests);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(alone[i].err, PF_Err_NONE) << "frame " << i;
        EXPECT_EQ(together[i].err, PF_Err_NONE) << "frame " << i;
        EXPECT_EQ(together[i].worlds_leaked, 0) << "frame " << i;
        EXPECT_EQ(together[i].picture.width, layer.width) << "frame " << i;
        EXPECT_EQ(ts::DifferingPixels(together[i].picture, alone[i].picture), 0) << "frame " << i;
    }
    // The frames are not all one picture: the times and values reach the effect.
    int distinct = 0;
    for (int i = 1; i < kFrames; ++i) distinct += ts::DifferingPixels(alone[i].picture, alone[0].picture) > 0;
    EXPECT_GT(distinct, 0);
}

// Frames large enough that the host spreads its own copies and fills over
// bands of rows, several at once: the bands of one render and the renders
// beside it share nothing, and every frame equals it rendered alone.
TEST(ThreadedRenderBands, LargeFramesAtOnceEqualEachFrameAlone) {
    constexpr int kLargeFrames = 6;
    for (const char* file : {"QF_Astrovel.AEX", "QF_Pinchex.AEX", "QF_Isolinea.AEX", "QF_Rimliner.AEX"}) {
        ts::LoadedModule m(file);
        hz::Image layer = ts::Pattern(480, 270);
        std::vector<hz::RenderRequest> requests(kLargeFrames, MovingRequest(*m, layer));
        for (int i = 0; i < kLargeFrames; ++i) requests[i].frame = 5 * i;
        std::vector<FrameResult> alone;
        for (const hz::RenderRequest& request : requests) alone.push_back(RenderOne(*m, layer, request));
        std::vector<FrameResult> together = RenderTogether(*m, layer, requests);
        for (int i = 0; i < kLargeFrames; ++i) {
            ASSERT_EQ(alone[i].err, PF_Err_NONE) << file << " frame " << i;
            EXPECT_EQ(together[i].err, PF_Err_NONE) << file << " frame " << i;
            EXPECT_EQ(ts::DifferingPixels(together[i].picture, alone[i].picture), 0) << file << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, ThreadedRender, ::testing::ValuesIn(ts::EveryModuleFile()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(3, name.size() - 7);
                         });

}  // namespace
