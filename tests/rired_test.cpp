// Rired: a beam of brush stamps through the real module (QF_Rivad.AEX).
//
// Most fixtures use the "Thin Rired" dot at size 100 and normal quality: the
// stamp is then 128 x 128 work pixels reading the brush one to one, so the
// dot's centre (255) lands exactly on the stamped point and adds the stamp
// colour there.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support.h"

namespace {

const char* kModule = "QF_Rivad.AEX";
constexpr PF_Pixel kOpaqueBlack = {255, 0, 0, 0};

TEST(Rired, DeclaresItsParametersInOrder) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 11);
    struct Declared {
        const char* name;
        PF_ParamType kind;
        double dflt = 0;  // sliders
    } table[] = {
        {"Beam Type", PF_Param_POPUP},         {"Start Point", PF_Param_POINT},
        {"Start Color", PF_Param_COLOR},       {"Start Size", PF_Param_FIX_SLIDER, 10},
        {"End Point", PF_Param_POINT},         {"End Color", PF_Param_COLOR},
        {"End Size", PF_Param_FIX_SLIDER, 15}, {"Use Spacing", PF_Param_CHECKBOX},
        {"Spacing", PF_Param_FIX_SLIDER, 10},  {"Blend", PF_Param_FIX_SLIDER, 100},
    };
    ASSERT_EQ(m->params.size(), std::size(table));
    for (size_t i = 0; i < std::size(table); ++i) {
        const hz::ParamInfo& p = m->params[i];
        EXPECT_EQ(p.name, table[i].name);
        EXPECT_EQ(p.kind, table[i].kind) << p.name;
        if (p.kind != PF_Param_FIX_SLIDER) continue;
        bool blend = p.name == "Blend";
        EXPECT_EQ(p.def.u.fd.dephault, table[i].dflt * 65536) << p.name;
        EXPECT_EQ(p.def.u.fd.valid_min, blend ? 0 : 6554) << p.name;
        EXPECT_EQ(p.def.u.fd.valid_max, (blend ? 100 : 1000) * 65536) << p.name;
        EXPECT_EQ(p.def.u.fd.slider_min, blend ? 0 : 6554) << p.name;
        EXPECT_EQ(p.def.u.fd.slider_max, 100 * 65536) << p.name;
        EXPECT_EQ(p.def.u.fd.precision, 1) << p.name;
    }
    const hz::ParamInfo& type = m->params[0];
    EXPECT_EQ(type.def.u.pd.dephault, 2);
    EXPECT_EQ(type.choices, (std::vector<std::string>{"High Energy", "Pistol", "Thin Rired", "Stun"}));
    EXPECT_EQ(m->params[1].def.u.td.x_dephault, 30 * 65536);
    EXPECT_EQ(m->params[1].def.u.td.y_dephault, 50 * 65536);
    EXPECT_EQ(m->params[4].def.u.td.x_dephault, 70 * 65536);
    EXPECT_EQ(m->params[2].def.u.cd.dephault, (PF_Pixel{0, 100, 0, 0}));
    EXPECT_EQ(m->params[5].def.u.cd.dephault, (PF_Pixel{0, 255, 79, 76}));
    EXPECT_EQ(m->params[7].def.u.bd.dephault, 0);
    EXPECT_EQ(m->params[7].checkbox_label, "Yes");
}

// A thin-dot beam on a 60 x 40 layer at normal quality from (10, 20) to
// (40, 20): 31 points, length 30; colour from black to (190, 110, 70).
hz::RenderRequest DotBeam(const hz::Module& m, const hz::Image& input, const char* end_point, const char* spacing) {
    hz::RenderRequest request = ts::Request(m);
    request.high_quality = false;
    ts::Set(&request, m, input, "Beam Type", "Thin Rired");
    ts::Set(&request, m, input, "Start Point", "10,20");
    ts::Set(&request, m, input, "End Point", end_point);
    ts::Set(&request, m, input, "Start Color", "0,0,0");
    ts::Set(&request, m, input, "End Color", "190,110,70");
    ts::Set(&request, m, input, "Start Size", "100");
    ts::Set(&request, m, input, "End Size", "100");
    if (spacing) {
        ts::Set(&request, m, input, "Use Spacing", "on");
        ts::Set(&request, m, input, "Spacing", spacing);
    }
    return request;
}

bool NearDot(int x, int y, int dot_x, int dot_y) { return std::abs(x - dot_x) <= 3 && std::abs(y - dot_y) <= 3; }

// Spacing 10: stamps at the 11th and 22nd points, (20, 20) with t = 11/30
// and (31, 20) with t = 22/30; colour trunc(t x end).
TEST(Rired, SpacedStampsLieEveryEleventhPointWithColourAlongTheBeam) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(60, 40, kOpaqueBlack);
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, DotBeam(*m, input, "40,20", "10"), &out).err, 0);
    EXPECT_EQ(out.at(20, 20), (PF_Pixel{255, 69, 40, 25}));   // 69.67, 40.33, 25.67
    EXPECT_EQ(out.at(31, 20), (PF_Pixel{255, 139, 80, 51}));  // 139.33, 80.67, 51.33
    // Beside the first centre the dot is 143: trunc(143 x 69 / 255) = 38.
    EXPECT_EQ(out.at(21, 20).red, 38);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            if (!NearDot(x, y, 20, 20) && !NearDot(x, y, 31, 20)) {
                ASSERT_EQ(out.at(x, y), kOpaqueBlack) << x << "," << y;
            }
}

TEST(Rired, Blend50MixesTheBeamWithTheLayer) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(60, 40, PF_Pixel{255, 100, 100, 100});
    hz::RenderRequest request = DotBeam(*m, input, "40,20", "10");
    ts::Set(&request, *m, input, "Blend", "50");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    // Red 100 + 69 = 169, mixed half and half with 100: 134.5.
    EXPECT_EQ(out.at(20, 20), (PF_Pixel{255, 134, 120, 112}));
    EXPECT_EQ(out.at(5, 5), input.at(5, 5));
}

// Past the end t = 1.1 and the colour overshoots unclamped: from 255 to 0
// it is trunc(255 - 1.1 x 255) = -25 and takes light away, the pixel clamped
// at 0. One stamp at (20, 20) on grey 100; beside it the dot is 143:
// trunc(100 - 143 x 25 / 255) = trunc(85.98) = 85.
TEST(Rired, ColourOvershootBelowZeroTakesLightAway) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(40, 40, PF_Pixel{255, 100, 100, 10});
    hz::RenderRequest request = DotBeam(*m, input, "20,20", "10");
    ts::Set(&request, *m, input, "Start Color", "255,255,255");
    ts::Set(&request, *m, input, "End Color", "0,0,0");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    EXPECT_EQ(out.at(20, 20), (PF_Pixel{255, 75, 75, 0}));
    EXPECT_EQ(out.at(21, 20), (PF_Pixel{255, 85, 85, 0}));
}

// Stamps far larger than the brush (e = 384 work pixels here, each brush pixel
// over 3 x 3 of them) heavily overlapping, each adding its whole steps with
// the byte clamped, stamp after stamp; the last stamp overshoots past black
// and takes light away again. Checked against the stamps applied one by one.
TEST(Rired, LargeOverlappingStampsAddUpStampByStamp) {
    ts::LoadedModule m(kModule);
    ts::BrushPicture dot = ts::ReadBrushPicture("QF_Rivad.BRUSH3");
    ASSERT_EQ(dot.width, 128);
    for (const char* end_colour : {"200,90,30", "0,0,0"}) {
        hz::Image input = ts::Solid(48, 40, PF_Pixel{255, 40, 140, 250});
        hz::RenderRequest request = DotBeam(*m, input, "13,20", nullptr);
        ts::Set(&request, *m, input, "Start Color", "255,150,90");
        ts::Set(&request, *m, input, "End Color", end_colour);
        ts::Set(&request, *m, input, "Start Size", "300");
        ts::Set(&request, *m, input, "End Size", "300");
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);

        int start[3] = {255, 150, 90}, end[3];
        sscanf(end_colour, "%d,%d,%d", &end[0], &end[1], &end[2]);
        const int e = 384, h = e / 2;
        hz::Image expected = input;
        for (int point = 0; point < 4; ++point) {  // (10, 20) to (13, 20); t = visited / 3
            double t = (point + 1) / 3.0;
            int colour[3];
            for (int c = 0; c < 3; ++c) colour[c] = static_cast<int>(start[c] + t * (end[c] - start[c]));
            int x0 = 10 + point - h, y0 = 20 - h;
            for (int y = std::max(y0, 1); y < std::min(y0 + 2 * h, 40); ++y)
                for (int x = std::max(x0, 1); x < std::min(x0 + 2 * h, 48); ++x) {
                    int b = dot.at(128 * (x - x0) / e, 128 * (y - y0) / e);
                    uint8_t* p = &expected.at(x, y).red;
                    for (int c = 0; c < 3; ++c)
                        p[c] = static_cast<uint8_t>(
                            std::clamp(p[c] + static_cast<int>(std::floor(b * colour[c] / 255.0)), 0, 255));
                }
        }
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << "to " << end_colour;
    }
}

// Beams that draw nothing, and spacing below 1 that stamps every point.
TEST(Rired, EmptyBeamsAndSpacingBelowOne) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(60, 40);
    struct Case {
        const char* what;
        const char* end_point;
        const char* spacing;
    } nothing_drawn[] = {
        {"coinciding ends", "10,20", nullptr},
        {"ten points with spacing 10", "19,20", "10"},
    };
    for (const Case& k : nothing_drawn) {
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, DotBeam(*m, input, k.end_point, k.spacing), &out).err, 0) << k.what;
        EXPECT_EQ(ts::DifferingPixels(out, input), 0) << k.what;
    }
    hz::Image every, below_one, spaced;
    ts::Render(*m, input, DotBeam(*m, input, "40,20", nullptr), &every);
    ts::Render(*m, input, DotBeam(*m, input, "40,20", "0.5"), &below_one);
    ts::Render(*m, input, DotBeam(*m, input, "40,20", "10"), &spaced);
    EXPECT_EQ(ts::DifferingPixels(every, below_one), 0);
    EXPECT_GT(ts::DifferingPixels(every, spaced), 0);
}

// At normal quality a size below 1.5625 gives e = 1 and no stamp; 1.5625
// gives a 2 x 2 stamp reading brush pixels 0 and 64, so only the stamped
// point itself takes the dot's centre. One stamp at (20, 20), t = 1.1.
TEST(Rired, SmallestStamp) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(40, 40, kOpaqueBlack);
    for (const char* size : {"1.5", "1.5625"}) {
        hz::RenderRequest request = DotBeam(*m, input, "20,20", "10");
        ts::Set(&request, *m, input, "Start Color", "190,110,70");
        ts::Set(&request, *m, input, "Start Size", size);
        ts::Set(&request, *m, input, "End Size", size);
        hz::Image out;
        ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
        bool stamped = std::string(size) == "1.5625";
        EXPECT_EQ(ts::DifferingPixels(out, input), stamped ? 1 : 0) << size;
        if (stamped) {
            EXPECT_EQ(out.at(20, 20), (PF_Pixel{255, 190, 110, 70}));
        }
    }
}

// A cone stamped at (0, 1): row 0 and column 0 are never stamped; (1, 1)
// reads cone pixel (65, 64), 1.41 from its centre: trunc(255 (1 - 1.41/60)) = 248.
TEST(Rired, RowAndColumnZeroAreNeverStamped) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(80, 80, kOpaqueBlack);
    hz::RenderRequest request = ts::Request(*m);
    request.high_quality = false;
    ts::Set(&request, *m, input, "Beam Type", "High Energy");
    ts::Set(&request, *m, input, "Start Point", "10,1");
    ts::Set(&request, *m, input, "End Point", "0,1");
    ts::Set(&request, *m, input, "Start Color", "255,255,255");
    ts::Set(&request, *m, input, "End Color", "255,255,255");
    ts::Set(&request, *m, input, "Start Size", "100");
    ts::Set(&request, *m, input, "End Size", "100");
    ts::Set(&request, *m, input, "Use Spacing", "on");
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    for (int i = 0; i < 80; ++i) {
        EXPECT_EQ(out.at(i, 0), kOpaqueBlack) << "row 0, column " << i;
        EXPECT_EQ(out.at(0, i), kOpaqueBlack) << "column 0, row " << i;
    }
    EXPECT_EQ(out.at(1, 1), (PF_Pixel{255, 248, 248, 248}));
}

// High quality doubles ends, size and spacing: 61 work points, stamps every
// 21st; the first at work (40, 40) with t = 21/60 covers the aligned 2 x 2
// block behind output pixel (20, 20) with the dot's centre.
TEST(Rired, HighQualityDoublesTheBeamInWorkPixels) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(60, 40, kOpaqueBlack);
    hz::RenderRequest request = DotBeam(*m, input, "40,20", "10");
    request.high_quality = true;
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    EXPECT_EQ(out.at(20, 20), (PF_Pixel{255, 66, 38, 24}));  // 66.5, 38.5, 24.5
}

// At half resolution the brush keeps its size in pixels: the same stamps as
// at full resolution for the same point values.
TEST(Rired, HalfResolutionKeepsTheBrushSizeInPixels) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Solid(60, 40, kOpaqueBlack);
    hz::RenderRequest full = DotBeam(*m, input, "40,20", "10");
    hz::RenderRequest half = full;
    half.downsample_x = half.downsample_y = PF_RationalScale{1, 2};
    hz::Image a, b;
    ASSERT_EQ(ts::Render(*m, input, full, &a).err, 0);
    ASSERT_EQ(ts::Render(*m, input, half, &b).err, 0);
    EXPECT_EQ(ts::DifferingPixels(a, b), 0);
}

TEST(Rired, Blend0CopiesTheExtentAndClearsTheRest) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(12, 9);
    hz::RenderRequest request = DotBeam(*m, input, "8,4", nullptr);
    ts::Set(&request, *m, input, "Blend", "0");
    request.set_in_extent = true;
    request.in_extent = hz::MakeRect(2, 1, 10, 7);
    hz::Image out;
    ASSERT_EQ(ts::Render(*m, input, request, &out).err, 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            bool inside = y >= 1 && y < 7 && x >= 2 && x < 10;
            EXPECT_EQ(out.at(x, y), inside ? input.at(x, y) : ts::kClear) << x << "," << y;
        }
}

// Refused worlds and failed copies: what is returned and what the output holds.
TEST(Rired, FailuresReturnTheirCodesAndLeaveNoWorld) {
    ts::LoadedModule m(kModule);
    hz::Image input = ts::Pattern(60, 40);
    enum Output { kPlainCopy, kAllClear };
    struct Case {
        const char* what;
        hz::HostFaults::Refusal refusal;
        const char* blend;
        PF_Err err;
        Output output;
    } cases[] = {
        {"work world refused", {"new_world", 1}, "100", PF_Interrupt_CANCEL, kPlainCopy},
        {"brush world refused", {"new_world", 2}, "100", -1, kPlainCopy},
        {"copy into the output failed, Blend 0", {"copy", 1}, "0", PF_Err_OUT_OF_MEMORY, kAllClear},
        {"copy into the work world failed", {"copy", 2}, "100", PF_Err_OUT_OF_MEMORY, kAllClear},
        {"copy back failed", {"copy", 3}, "100", PF_Err_OUT_OF_MEMORY, kPlainCopy},
    };
    for (const Case& k : cases) {
        hz::RenderRequest request = DotBeam(*m, input, "40,20", nullptr);
        ts::Set(&request, *m, input, "Blend", k.blend);
        request.faults.refusals = {k.refusal};
        hz::Image out;
        hz::CallReport report = ts::Render(*m, input, request, &out);
        EXPECT_EQ(report.err, k.err) << k.what;
        const hz::Image expected = k.output == kPlainCopy ? input : ts::Solid(60, 40, ts::kClear);
        EXPECT_EQ(ts::DifferingPixels(out, expected), 0) << k.what;
    }
}

}  // namespace

namespace {

// At 16 bits and in float the beam is the 8-bit beam within a level once
// converted back, for each brush, with spacing and with Blend.
TEST(Rired, DeepRendersAgreeWithTheEightBitOnes) {
    const ts::Settings wide = {{"Beam Type", "High Energy"}, {"Start Size", "40"}, {"End Size", "60"}};
    const ts::Settings blended = {{"Beam Type", "Stun"}, {"Start Color", "255,255,255"}, {"Blend", "40"}};
    const std::vector<ts::Settings> settings = {
        {},
        wide,
        {{"Beam Type", "Thin Rired"}, {"Use Spacing", "on"}, {"Spacing", "4"}},
        blended,
    };
    // In float the beam's light is kept above 1 where 8 bits hold it at
    // 255; the host's halving of the high-quality work world and Blend's mix
    // with the layer then carry that light into pixels the 8-bit beam leaves
    // darker.
    const std::vector<ts::LooseSetting> looser = {
        {ts::DepthSettingName(kModule, "high", "float", {}), 0.97},
        {ts::DepthSettingName(kModule, "high", "float", wide), 0.93},
        {ts::DepthSettingName(kModule, "low", "float", blended), 0.92},
        {ts::DepthSettingName(kModule, "high", "float", blended), 0.91},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings, looser);
}

// In float the beam's light stays above 1, and a highlight it does not
// reach is kept as it is.
TEST(Rired, FloatKeepsTheBeamsLightAboveOne) {
    ts::LoadedModule m(kModule);
    hz::DeepImage input = hz::ToDepth(ts::Solid(64, 48, PF_Pixel{255, 200, 200, 200}), PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(input.bytes.data());
    pixels[0].green = 5.0f;  // the corner, far from the beam
    hz::RenderRequest request = ts::Request(*m);
    request.high_quality = false;
    ts::Set(&request, *m, hz::MakeImage(64, 48), "Start Color", "255,255,255");
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, input, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t above = 0;
    for (size_t i = 1; i < out.bytes.size() / sizeof(PF_PixelFloat); ++i) above += rendered[i].red > 1.0f;
    EXPECT_GT(above, 0u);
    EXPECT_EQ(rendered[0].green, 5.0f);
}

// A 16-bit ramp under the beam keeps its steps: the stamps add whole
// levels, and the picture, scaled into the work world and back, stays fine.
TEST(Rired, SixteenBitPicturesKeepTheirSteps) {
    ts::LoadedModule m(kModule);
    const hz::DeepImage ramp = ts::SixteenBitRamp(96, 64);
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high" : "low");
        hz::RenderRequest request = ts::Request(*m);
        request.high_quality = high;
        hz::DeepImage out;
        ASSERT_EQ(ts::RenderSmart(*m, ramp, request, &out).err, 0);
        EXPECT_NE(out.bytes, ramp.bytes);  // the effect drew something
        EXPECT_LT(ts::ShareOnEightBitLevels(out).on_eight_bits, 0.05);
    }
}

}  // namespace
