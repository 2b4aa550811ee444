// Many frames at once through one loaded module, as a host that renders on
// many threads sends them: every effect declares that it renders different
// frames at once, so 32 frames (each at its own time, with keyed values that
// move between them, at both qualities, through RENDER and through SmartFX at
// every depth) rendered together on 15 threads must each equal that frame
// rendered alone.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// The picture at every depth, as a SmartFX render is handed it.
struct Layer {
    hz::Image eight;
    hz::DeepImage deep[3];
    explicit Layer(hz::Image picture) : eight(std::move(picture)) {
        for (PixelDepth depth : {PixelDepth::kEight, PixelDepth::kSixteen, PixelDepth::kFloat})
            deep[static_cast<int>(depth)] = hz::ToDepth(eight, depth);
    }
};

struct FrameRequest {
    hz::RenderRequest request;
    bool smart = false;  // through SMART_PRE_RENDER and SMART_RENDER
    PixelDepth depth = PixelDepth::kEight;
};

struct FrameResult {
    hz::Image picture;   // through RENDER
    hz::DeepImage deep;  // through SmartFX
    PF_Err err = PF_Err_NONE;
    int worlds_leaked = 0;
};

FrameResult RenderOne(const hz::Module& module, const Layer& layer, const FrameRequest& frame) {
    FrameResult result;
    hz::CallReport report = frame.smart ? hz::RenderFrameSmart(module, layer.deep[static_cast<int>(frame.depth)],
                                                               frame.request, &result.deep)
                                        : hz::RenderFrame(module, layer.eight, frame.request, &result.picture);
    result.err = report.err;
    result.worlds_leaked = report.worlds_leaked;
    return result;
}

// Frames 0 to 31 at their own times and both qualities; every fourth through
// SmartFX, at 8 bits, 16 bits and float in turn.
std::vector<FrameRequest> MovingFrames(const hz::Module& module, const hz::Image& layer, int count, int frame_step) {
    std::vector<FrameRequest> frames(count, FrameRequest{MovingRequest(module, layer)});
    const PixelDepth depths[] = {PixelDepth::kEight, PixelDepth::kSixteen, PixelDepth::kFloat};
    for (int i = 0; i < count; ++i) {
        frames[i].request.frame = frame_step * i;
        frames[i].request.high_quality = i % 2 == 0;
        frames[i].smart = i % 4 == 3;
        frames[i].depth = depths[(i / 4) % 3];
    }
    return frames;
}

bool SameFrame(const FrameResult& a, const FrameResult& b) {
    return a.picture.width == b.picture.width && ts::DifferingPixels(a.picture, b.picture) == 0 &&
           a.deep.width == b.deep.width && a.deep.depth == b.deep.depth && a.deep.bytes == b.deep.bytes;
}

// The frames through one module on 15 threads, each taking the next frame
// not yet taken until none is left.
std::vector<FrameResult> RenderTogether(const hz::Module& module, const Layer& layer,
                                        const std::vector<FrameRequest>& frames) {
    std::vector<FrameResult> results(frames.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < frames.size(); i = next++) results[i] = RenderOne(module, layer, frames[i]);
        });
    for (std::thread& thread : threads) thread.join();
    return results;
}

// Renders the frames alone, then together, and compares them.
void ExpectTogetherEqualsAlone(const char* file, const hz::Module& module, const Layer& layer,
                               const std::vector<FrameRequest>& frames) {
    std::vector<FrameResult> alone;
    for (const FrameRequest& frame : frames) alone.push_back(RenderOne(module, layer, frame));
    std::vector<FrameResult> together = RenderTogether(module, layer, frames);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(alone[i].err, PF_Err_NONE) << file << " frame " << i;
        EXPECT_EQ(together[i].err, PF_Err_NONE) << file << " frame " << i;
        EXPECT_EQ(together[i].worlds_leaked, 0) << file << " frame " << i;
        EXPECT_TRUE(SameFrame(together[i], alone[i])) << file << " frame " << i;
    }
    // The frames are not all one picture: the times and values reach the effect.
    int distinct = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        distinct += !frames[i].smart && !frames[0].smart && !SameFrame(alone[i], alone[0]);
    EXPECT_GT(distinct, 0) << file;
}

class Threads : public ::testing::TestWithParam<const char*> {};

TEST_P(Threads, ConcurrentRendersOfOneModuleEqualTheirSerialRenders) {
    ts::LoadedModule m(GetParam());
    Layer layer(ts::Pattern(40, 30));
    ExpectTogetherEqualsAlone(GetParam(), *m, layer, MovingFrames(*m, layer.eight, kFrames, 1));
}

// Frames large enough that the host spreads its own copies and fills over
// bands of rows, several at once: the bands of one render and the renders
// beside it share nothing.
TEST(ThreadsWithBands, LargeFramesAtOnceEqualEachFrameAlone) {
    for (const char* file : {"QF_Astrovel.AEX", "QF_Pinchex.AEX", "QF_Isolinea.AEX", "QF_Rimliner.AEX"}) {
        ts::LoadedModule m(file);
        Layer layer(ts::Pattern(480, 270));
        ExpectTogetherEqualsAlone(file, *m, layer, MovingFrames(*m, layer.eight, 8, 5));
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, Threads, ::testing::ValuesIn(ts::EveryModuleFile()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(3, name.size() - 7);
                         });

}  // namespace
