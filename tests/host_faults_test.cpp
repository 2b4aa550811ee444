// A host call that the host refuses never gives a wrong frame reported as
// success: every effect, every operation it calls, refused at its first,
// middle and last call. Either the render returns an error, or the frame is
// the one rendered with nothing refused.
#include "support.h"

namespace {

struct EffectCase {
    const char* file;
    std::vector<std::pair<const char*, const char*>> settings;  // what makes every operation run
};

// Every effect at Blend 60; Cornerax also warps its source in a corner.
const std::vector<EffectCase>& Effects() {
    static const std::vector<EffectCase> effects = [] {
        std::vector<EffectCase> all;
        for (const char* file : ts::EveryModuleFile()) all.push_back({file, {{"Blend", "60"}}});
        for (EffectCase& c : all)
            if (std::string(c.file) == "QF_Cornerax.AEX")
                c.settings.insert(c.settings.end(), {{"Upper Left", "3,2"}, {"Include Source", "on"}});
        return all;
    }();
    return effects;
}

class RefusedHostCalls : public ::testing::TestWithParam<EffectCase> {};

TEST_P(RefusedHostCalls, NeverGiveAWrongFrameReportedAsSuccess) {
    const EffectCase& c = GetParam();
    ts::LoadedModule m(c.file);
    hz::Image layer = ts::Pattern(14, 10);
    hz::RenderRequest request = ts::Request(*m);
    request.frame = 12;
    for (const auto& s : c.settings) ts::Set(&request, *m, layer, s.first, s.second);
    for (bool high : {true, false}) {
        request.high_quality = high;
        request.faults.refusals.clear();
        hz::Image clean;
        hz::CallReport made = ts::Render(*m, layer, request, &clean);
        ASSERT_EQ(made.err, PF_Err_NONE);
        for (const auto& [operation, count] : made.calls) {
            if (operation == "checkin_param" || operation == "dispose_world") continue;  // nothing to get wrong
            std::vector<int> nths = {1, (count + 1) / 2, count};
            for (int nth : nths) {
                request.faults.refusals = {{operation, nth, PF_Err_INTERNAL_STRUCT_DAMAGED}};
                hz::Image out;
                hz::CallReport r = ts::Render(*m, layer, request, &out);
                if (r.err == PF_Err_NONE) {
                    EXPECT_EQ(ts::DifferingPixels(out, clean), 0)
                        << c.file << (high ? " high" : " low") << ": refused " << operation << " #" << nth << " of "
                        << count << " gave another frame and success";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, RefusedHostCalls, ::testing::ValuesIn(Effects()),
                         [](const ::testing::TestParamInfo<EffectCase>& info) {
                             std::string name = info.param.file;
                             return name.substr(3, name.size() - 7);
                         });

// A count of stars, particles or flakes that no allocation can hold (a host
// handing over a value far outside the slider's range): the render answers
// out of memory before it makes any world, and leaves nothing behind.
TEST(SimulationArrays, TooLargeForAnyAllocationAnswerOutOfMemoryAndLeaveNothing) {
    const std::pair<const char*, const char*> counts[] = {
        {"QF_Astrovel.AEX", "Number of Stars"},
        {"QF_Magnetra.AEX", "Num. Particles"},
        {"QF_Redureda.AEX", "Number of Flakes"},
    };
    for (const auto& [file, count] : counts) {
        ts::LoadedModule m(file);
        hz::Image layer = ts::Pattern(14, 10);
        hz::RenderRequest request = ts::Request(*m);
        request.frame = 12;
        int index = hz::FindParam(*m, count);
        ASSERT_NE(index, 0) << file << ": " << count;
        PF_ParamDef value = m->params[index - 1].def;
        value.u.fd.value = -1000 * 65536;
        hz::SetConstant(&request, index, value);
        hz::Image out;
        hz::CallReport r = ts::Render(*m, layer, request, &out);
        EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY) << file;
        EXPECT_EQ(r.worlds_created, 0) << file;
        EXPECT_EQ(r.worlds_leaked, 0) << file;
    }
}

}  // namespace
