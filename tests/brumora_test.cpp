// Brumora: three banks of fractal fog through the real module.
#include <cmath>

#include "support.h"

namespace {

const char* kModule = "QF_Brumora.AEX";

TEST(Brumora, DeclaresItsParametersInOrder) {
    ts::LoadedModule m(kModule);
    EXPECT_EQ(m->num_params, 20);
    ts::ExpectDeclared(*m, {
                               {"Closest Bank Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                               {"Closest Bank Brightness", PF_Param_FIX_SLIDER, 30, 0.1, 100, 0.1, 100},
                               {"Closest Bank Offset", PF_Param_POINT},
                               {"Closest Bank Seed", PF_Param_FIX_SLIDER, 42, 0.1, 100, 0.1, 100},
                               {"Closest Bank Scale H", PF_Param_FIX_SLIDER, 81, 0.1, 100, 0.1, 100},
                               {"Closest Bank Scale V", PF_Param_FIX_SLIDER, 100, 0.1, 100, 0.1, 100},
                               {"Further Bank Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                               {"Further Bank Brightness", PF_Param_FIX_SLIDER, 48, 0.1, 100, 0.1, 100},
                               {"Further Bank Offset", PF_Param_POINT},
                               {"Further Bank Seed", PF_Param_FIX_SLIDER, 22, 0.1, 100, 0.1, 100},
                               {"Further Bank Scale H", PF_Param_FIX_SLIDER, 100, 0.1, 100, 0.1, 100},
                               {"Further Bank Scale V", PF_Param_FIX_SLIDER, 100, 0.1, 100, 0.1, 100},
                               {"Furthest Bank Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                               {"Furthest Bank Brightness", PF_Param_FIX_SLIDER, 28, 0.1, 100, 0.1, 100},
                               {"Furthest Bank Offset", PF_Param_POINT},
                               {"Furthest Bank Seed", PF_Param_FIX_SLIDER, 28, 0.1, 100, 0.1, 100},
                               {"Furthest Bank Scale H", PF_Param_FIX_SLIDER, 100, 0.1, 100, 0.1, 100},
                               {"Furthest Bank Scale V", PF_Param_FIX_SLIDER, 100, 0.1, 100, 0.1, 100},
                               {"Blend", PF_Param_FIX_SLIDER, 100, 0, 100, 0, 100},
                           });
    for (int offset : {2, 8, 14}) {
        EXPECT_EQ(m->params[offset].def.u.td.x_dephault, 50 * 65536);
        EXPECT_EQ(m->params[offset].def.u.td.y_dephault, 50 * 65536);
        EXPECT_EQ(m->params[offset].def.u.td.restrict_bounds, 0);
    }
}

struct Fog : ts::Rig {
    explicit Fog(hz::Image picture) : Rig(kModule, std::move(picture)) {
        for (const char* bank : {"Closest", "Further", "Furthest"}) {
            set(bank, "Blend", "0");
            set(bank, "Offset", "0,0");
            set(bank, "Seed", "42");
        }
    }
    using Rig::set;
    void set(const char* bank, const char* what, const char* value) { set(std::string(bank) + " Bank " + what, value); }
    // A bank at full blend whose grey is 0.255: over white it shows its fog
    // value v itself, trunc(0.255 + v/255 x 254.745) = v.
    void reveal(const char* bank) {
        set(bank, "Blend", "100");
        set(bank, "Brightness", "0.1");
    }
};

const PF_Pixel kWhite = {9, 255, 255, 255};

// One pixel, Offset 0: a = b = trunc(0 + 0 - 0 + 50000) = 50000, so
// p = q = 50000. Seed 42 fills the table with 13, 220, 200, 123, ...; the
// first draw after it, the grain, is 201. The seven octaves:
//   lattice(a << 5, b << 5)            fx 0,  fy 0:  V(425, 425) = 68
//   lattice(q << 4, a << 4)            fx 0,  fy 0:  117
//   lattice(p << 3, (b << 3) + 24)     fx 0,  fy 24: 138
//   lattice(q << 2, p << 2)            fx 0,  fy 0:  113
//   lattice(p << 1, q << 1)            fx 32, fy 32: 192 (below)
//   lattice(a, b)                      fx 16, fy 16: 57
//   lattice(q >> 1, (a + 6) >> 1)      fx 40, fy 43: 28
// lattice(100000, 100000): ix = iy = 1562, weights WO[32], WI[32], WI[32],
// WO[32] = -32, 160, 160, -32 both ways; the values at columns 1562..1565:
//   row 1562: 166 162  90 183 -> -32 x 166 + 160 x 162 + 160 x 90 - 32 x 183 = 29152
//   row 1563:   1  43 195  62 -> 36064
//   row 1564: 205 235 227 164 -> 62112
//   row 1565: 156 248 208  39 -> 66720
//   (-32 x 29152 + 160 x 36064 + 160 x 62112 - 32 x 66720) >> 16 = 12640256 >> 16 = 192.
// Turbulence: (201 + 68) >> 1 = 134, then with each octave 125, 131, 122,
// 157, 107 and 67: v = 67.
TEST(Brumora, OnePixelOfTurbulenceWorkedByHand) {
    Fog fog(ts::Solid(1, 1, kWhite));
    fog.reveal("Closest");
    EXPECT_EQ(fog.render().at(0, 0), (PF_Pixel{9, 67, 67, 67}));
}

// Scale 0.1 keeps a = b = 50000 along a short row, so every pixel has the
// seven octaves above and only the grain differs: seed 42 draws 201, 232,
// 228, 103, 247, 126 after its table. Grain 103 gives 85, 101, 119, 116, 154,
// 105, 66. The further banks multiply t by their gains 1.5 and 2.
TEST(Brumora, TheGrainAndTheBankGains) {
    struct Case {
        const char* bank;
        uint8_t v[6];
    } cases[] = {{"Closest", {67, 67, 67, 66, 67, 66}},
                 {"Further", {100, 100, 100, 99, 100, 99}},
                 {"Furthest", {134, 134, 134, 132, 134, 132}}};
    for (const Case& c : cases) {
        Fog fog(ts::Solid(6, 1, kWhite));
        fog.reveal(c.bank);
        fog.set(c.bank, "Scale H", "0.1");
        fog.set(c.bank, "Scale V", "0.1");
        hz::Image out = fog.render();
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(out.at(x, 0), (PF_Pixel{9, c.v[x], c.v[x], c.v[x]})) << c.bank << " " << x;
    }
}

TEST(Brumora, BanksWorkClosestFirstOnTheChangedColours) {
    // Over grey 100, Closest (v 67) fogs towards 255: trunc(255 + 67/255 x (100 - 255)) = 214;
    // then Further (v 100) towards 0.255: trunc(0.255 + 100/255 x (214 - 0.255)) = 84.
    // The other order would give 39, then 198.
    Fog fog(ts::Solid(1, 1, PF_Pixel{9, 100, 100, 100}));
    fog.set("Closest", "Blend", "100");
    fog.set("Closest", "Brightness", "100");
    fog.reveal("Further");
    EXPECT_EQ(fog.render().at(0, 0), (PF_Pixel{9, 84, 84, 84}));
    // Blend 50 mixes every byte: trunc(42 + 50) = 92.
    fog.set("Blend", "50");
    EXPECT_EQ(fog.render().at(0, 0), (PF_Pixel{9, 92, 92, 92}));
}

TEST(Brumora, EachBankDrawsItsGrainFromItsOwnSource) {
    // Closest at grey 255 leaves white as it is, but it is active and draws.
    Fog alone(ts::Solid(7, 5, kWhite)), beside(ts::Solid(7, 5, kWhite));
    alone.reveal("Further");
    beside.reveal("Further");
    beside.set("Closest", "Blend", "100");
    beside.set("Closest", "Brightness", "100");
    EXPECT_EQ(ts::DifferingPixels(alone.render(), beside.render()), 0);
}

TEST(Brumora, SeedsAreCutToWholeNumbers) {
    auto fogged = [](const char* seed) {
        Fog fog(ts::Solid(8, 6, kWhite));
        fog.reveal("Closest");
        fog.set("Closest", "Seed", seed);
        return fog.render();
    };
    EXPECT_EQ(ts::DifferingPixels(fogged("42"), fogged("42.9")), 0);
    EXPECT_EQ(ts::DifferingPixels(fogged("0.1"), fogged("0.9")), 0);
    EXPECT_GT(ts::DifferingPixels(fogged("42"), fogged("43")), 0);
}

TEST(Brumora, Blend0CopiesTheExtentOnly) {
    Fog fog(ts::Pattern(6, 5));
    fog.reveal("Closest");
    fog.set("Blend", "0");
    fog.request.set_in_extent = true;
    fog.request.in_extent = hz::MakeRect(2, 1, 5, 4);
    hz::CallReport report;
    hz::Image out = fog.render(PF_Err_NONE, &report);
    EXPECT_EQ(report.calls["copy"], 1);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            bool inside = y >= 1 && y < 4 && x >= 2 && x < 5;
            EXPECT_EQ(out.at(x, y), inside ? fog.input.at(x, y) : ts::kClear) << x << "," << y;
        }
}

TEST(Brumora, DifferingHintsClearTheOutputsExtentBeforeTheFog) {
    Fog fog(ts::Solid(6, 5, kWhite));
    fog.reveal("Closest");
    fog.request.set_in_extent = true;
    fog.request.in_extent = hz::MakeRect(2, 1, 5, 4);
    hz::CallReport report;
    hz::Image out = fog.render(PF_Err_NONE, &report);
    EXPECT_EQ(report.calls["fill"], 1);
    EXPECT_EQ(report.progress.calls, 3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            bool inside = y >= 1 && y < 4 && x >= 2 && x < 5;
            if (inside) EXPECT_LT(out.at(x, y).red, 255) << x << "," << y;
            else EXPECT_EQ(out.at(x, y), ts::kClear) << x << "," << y;
        }
}

TEST(Brumora, CancelKeepsTheCopiedInputInLaterRows) {
    Fog fog(ts::Solid(4, 3, kWhite));
    fog.reveal("Closest");
    fog.request.faults.cancel_at_progress = 1;
    hz::CallReport report;
    hz::Image out = fog.render(PF_Interrupt_CANCEL, &report);
    EXPECT_EQ(report.progress.calls, 1);
    EXPECT_LT(out.at(0, 0).red, 255);
    for (int y = 1; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(x, y), kWhite) << x << "," << y;
}

TEST(Brumora, FailedSecondCopyIsReturned) {
    Fog fog(ts::Solid(4, 3, kWhite));
    fog.reveal("Closest");
    fog.request.faults.refusals = {{"copy", 2, PF_Err_INTERNAL_STRUCT_DAMAGED}};
    hz::CallReport report;
    fog.render(PF_Err_INTERNAL_STRUCT_DAMAGED, &report);
    EXPECT_TRUE(report.progress.empty());
}

// At 16 bits and in float the fog is the same noise and the same mix at
// the finer depth: the three banks, one bank alone, a bright fog half mixed
// in, and Blend.
TEST(Brumora, DeepRendersAgreeWithTheEightBitOnes) {
    const std::vector<ts::Settings> settings = {
        {},
        {{"Further Bank Blend", "0"}, {"Furthest Bank Blend", "0"}, {"Closest Bank Scale H", "13"}},
        {{"Closest Bank Brightness", "90"}, {"Closest Bank Blend", "50"}, {"Furthest Bank Seed", "7"}},
        {{"Blend", "50"}},
    };
    ts::ExpectDeepAgreesWithEightBit(kModule, ts::Pattern(64, 48), settings);
}

// In float the fog mixes a highlight towards its grey without cutting it to
// 1: white at 4.0 comes out brighter than 8-bit white through the same fog
// at every pixel, and above 1 where the fog is thin.
TEST(Brumora, FloatHighlightsStayBeyondOneWhereTheFogIsThin) {
    const hz::Image white = ts::Solid(64, 48, kWhite);
    ts::LoadedModule m(kModule);
    hz::RenderRequest request = ts::Request(*m);
    hz::Image eight;
    ASSERT_EQ(ts::Render(*m, white, request, &eight).err, 0);
    hz::DeepImage bright = hz::ToDepth(white, PixelDepth::kFloat);
    PF_PixelFloat* pixels = reinterpret_cast<PF_PixelFloat*>(bright.bytes.data());
    const size_t count = bright.bytes.size() / sizeof(PF_PixelFloat);
    for (size_t i = 0; i < count; ++i) pixels[i].red = pixels[i].green = pixels[i].blue = 4.0f;
    hz::DeepImage out;
    ASSERT_EQ(ts::RenderSmart(*m, bright, request, &out).err, 0);
    const PF_PixelFloat* rendered = reinterpret_cast<const PF_PixelFloat*>(out.bytes.data());
    size_t above_one = 0;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_GT(rendered[i].green, eight.pixels[i].green / 255.0f) << i;
        above_one += rendered[i].green > 1.0f;
    }
    EXPECT_GT(above_one, count / 10);
}

}  // namespace
