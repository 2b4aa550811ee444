// QF Brumora: three banks of fractal fog.
//
// Each bank ("Closest", "Further", "Furthest") is a value-noise turbulence of
// its own seed, scale and offset that pulls the layer's colours towards the
// bank's grey wherever the noise is low, mixed in by the bank's blend. The
// banks work one after the other on the same pixels, closest first; the result
// is mixed with the layer by Blend. Every active bank draws once per pixel from
// its own generator, which gives the fog its fine grain.
#include <cstdlib>

#include "frame.h"
#include "render_conventions.h"

namespace {

// Parameter indices: the input, three banks of six parameters each (in the
// order of the field offsets below), then Blend.
enum { kInput = 0, kClosestBank = 1, kFurtherBank = 7, kFurthestBank = 13, kBlend = 19, kParamCount };
// A bank's parameters, counted from its first.
constexpr int kBankBlend = 0, kBankBrightness = 1, kBankOffset = 2, kBankSeed = 3, kBankScaleH = 4, kBankScaleV = 5;
constexpr int kBankSize = 6;
static_assert(kFurtherBank == kClosestBank + kBankSize && kFurthestBank == kFurtherBank + kBankSize &&
              kBlend == kFurthestBank + kBankSize);
constexpr int kBankCount = 3;

// The banks differ only in their names and in the defaults of Brightness,
// Seed and Scale H.
constexpr ParamSpec kParams[] = {
    SliderParam(kClosestBank + kBankBlend, "Closest Bank Blend", {.value = 100, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kClosestBank + kBankBrightness, "Closest Bank Brightness",
                {.value = 30, .valid = {0.1, 100}, .range = {0.1, 100}}),
    PointParam(kClosestBank + kBankOffset, "Closest Bank Offset", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kClosestBank + kBankSeed, "Closest Bank Seed", {.value = 42, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kClosestBank + kBankScaleH, "Closest Bank Scale H",
                {.value = 81, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kClosestBank + kBankScaleV, "Closest Bank Scale V",
                {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurtherBank + kBankBlend, "Further Bank Blend", {.value = 100, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kFurtherBank + kBankBrightness, "Further Bank Brightness",
                {.value = 48, .valid = {0.1, 100}, .range = {0.1, 100}}),
    PointParam(kFurtherBank + kBankOffset, "Further Bank Offset", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kFurtherBank + kBankSeed, "Further Bank Seed", {.value = 22, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurtherBank + kBankScaleH, "Further Bank Scale H",
                {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurtherBank + kBankScaleV, "Further Bank Scale V",
                {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurthestBank + kBankBlend, "Furthest Bank Blend",
                {.value = 100, .valid = {0, 100}, .range = {0, 100}}),
    SliderParam(kFurthestBank + kBankBrightness, "Furthest Bank Brightness",
                {.value = 28, .valid = {0.1, 100}, .range = {0.1, 100}}),
    PointParam(kFurthestBank + kBankOffset, "Furthest Bank Offset", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kFurthestBank + kBankSeed, "Furthest Bank Seed",
                {.value = 28, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurthestBank + kBankScaleH, "Furthest Bank Scale H",
                {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kFurthestBank + kBankScaleV, "Furthest Bank Scale V",
                {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// --- The noise -------------------------------------------------------------

// A bank's generator and its lattice table; made from the seed at every render.
struct NoiseSource {
    uint32_t state;
    uint32_t table[513 * 8];  // values 0..255
};
static_assert(sizeof(NoiseSource) == 16420, "the noise source is 4 + 4104 x 4 bytes");

// state = state x 1103515245 + 12345; yields the low 16 bits of the new state shifted right by one.
uint32_t NoiseNext(NoiseSource* source) {
    source->state = source->state * 1103515245u + 12345u;
    return (source->state & 0xFFFF) >> 1;
}

void FillNoiseSource(NoiseSource* source, int seed) {
    source->state = static_cast<uint32_t>(seed);
    for (uint32_t& entry : source->table) entry = NoiseNext(source) & 0xFF;
}

// Cubic convolution kernel with a = -1, for s >= 0.
constexpr double CubicKernel(double s) {
    if (s <= 1) return s * s * s - 2 * s * s + 1;
    if (s < 2) return -s * s * s + 5 * s * s - 8 * s + 4;
    return 0;
}

constexpr int RoundHalfAwayFromZero(double v) {
    return v >= 0 ? static_cast<int>(v + 0.5) : -static_cast<int>(-v + 0.5);
}

// Interpolation weights for a 6-bit fraction f (0..64): inner[f] = 256 k(f/64)
// for the two lattice points either side, outer[f] = 256 k(1 + f/64) for the two beyond.
struct LatticeWeights {
    int inner[65];
    int outer[65];
};

constexpr LatticeWeights MakeLatticeWeights() {
    LatticeWeights w{};
    for (int f = 0; f <= 64; ++f) {
        w.inner[f] = RoundHalfAwayFromZero(256 * CubicKernel(f / 64.0));
        w.outer[f] = RoundHalfAwayFromZero(256 * CubicKernel(1 + f / 64.0));
    }
    return w;
}

constexpr LatticeWeights kWeights = MakeLatticeWeights();

constexpr bool WeightsSumTo256() {
    for (int f = 0; f <= 64; ++f)
        if (kWeights.outer[f] + kWeights.inner[f] + kWeights.inner[64 - f] + kWeights.outer[64 - f] != 256)
            return false;
    return true;
}
static_assert(WeightsSumTo256(), "the four weights of every fraction add up to 256");
static_assert(kWeights.inner[8] == 249 && kWeights.inner[40] == 119 && kWeights.outer[24] == -38 &&
                  kWeights.outer[56] == -4,
              "cubic weights");

// Value noise at (x, y) in 1/64 of a lattice cell: bicubic interpolation of the
// 4 x 4 lattice values around the point; the value at column c, row r is
// table[(r XOR table[c]) AND 0xFFF].
// The outer weights are negative, so the result may leave 0..255 slightly.
int32_t NoiseLattice(const NoiseSource* source, uint32_t x, uint32_t y) {
    const uint32_t* table = source->table;
    const uint32_t ix = (x >> 6) & 0xFFF, fx = x & 63;
    const uint32_t iy = (y >> 6) & 0xFFF, fy = y & 63;
    const int32_t across[4] = {kWeights.outer[fx], kWeights.inner[fx], kWeights.inner[64 - fx],
                               kWeights.outer[64 - fx]};
    const int32_t down[4] = {kWeights.outer[fy], kWeights.inner[fy], kWeights.inner[64 - fy], kWeights.outer[64 - fy]};
    const uint32_t columns[4] = {table[ix], table[ix + 1], table[ix + 2], table[ix + 3]};
    int32_t sum = 0;
    for (uint32_t r = 0; r < 4; ++r) {
        const uint32_t row = iy + r;
        int32_t row_sum = 0;
        for (int c = 0; c < 4; ++c) row_sum += across[c] * static_cast<int32_t>(table[(row ^ columns[c]) & 0xFFF]);
        sum += down[r] * row_sum;
    }
    return FixedWholePart(sum);  // the weights make 256 x 256, 1 in 16.16; the floor, also below zero
}

// Seven octaves and one grain draw, each halving what came before, in
// unsigned 32-bit arithmetic (a negative lattice value adds as its two's
// complement). p = c - a, q = d - b.
uint32_t NoiseTurbulence(NoiseSource* source, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t p = c - a, q = d - b;
    auto lattice = [source](uint32_t x, uint32_t y) { return static_cast<uint32_t>(NoiseLattice(source, x, y)); };
    uint32_t t = ((NoiseNext(source) & 0xFF) + lattice(a << 5, b << 5)) >> 1;
    t = (t + lattice(q << 4, a << 4)) >> 1;
    t = (t + lattice(p << 3, (b << 3) + 24)) >> 1;
    t = (t + lattice(q << 2, p << 2)) >> 1;
    t = (t + lattice(p << 1, q << 1)) >> 1;
    t = (t + lattice(a, b)) >> 1;
    t = (t + lattice(q >> 1, (a + 6) >> 1)) >> 1;
    return t;
}

// --- The banks -------------------------------------------------------------

struct FogBank {
    double blend;  // Ln, 0..1
    double grey;   // Zn, 0..255
    int seed;
    double scale_x, scale_y;  // noise units per pixel
    int offset_x, offset_y;   // whole pixels
    double gain;              // 1, 1.5 or 2: the further banks clear at lower noise
    NoiseSource* source;
};

FogBank ReadBank(PF_ParamDef* params[], int first, double gain) {
    FogBank bank;
    bank.blend = SliderValue(params[first + kBankBlend]) / 100.0;
    bank.grey = SliderValue(params[first + kBankBrightness]) / 100.0 * 255.0;
    bank.seed = static_cast<int>(SliderValue(params[first + kBankSeed]));
    bank.scale_x = SliderValue(params[first + kBankScaleH]) / 100.0;
    bank.scale_y = SliderValue(params[first + kBankScaleV]) / 100.0;
    bank.offset_x = PointWholeX(params[first + kBankOffset]);
    bank.offset_y = PointWholeY(params[first + kBankOffset]);
    bank.gain = gain;
    bank.source = nullptr;
    return bank;
}

void FreeNoiseSources(FogBank banks[]) {
    for (int n = 0; n < kBankCount; ++n) {
        free(banks[n].source);
        banks[n].source = nullptr;
    }
}

// All three sources, or none: on a failed allocation those made are freed.
bool MakeNoiseSources(FogBank banks[]) {
    for (int n = 0; n < kBankCount; ++n) {
        banks[n].source = static_cast<NoiseSource*>(calloc(1, sizeof(NoiseSource)));
        if (!banks[n].source) {
            FreeNoiseSources(banks);
            return false;
        }
        FillNoiseSource(banks[n].source, banks[n].seed);
    }
    return true;
}

// t x gain, with t read as a signed 32-bit number, cut toward zero; a product
// outside the signed 32-bit range gives 0.
int32_t ScaledTurbulence(uint32_t t, double gain) {
    const double product = static_cast<int32_t>(t) * gain;
    if (!(product > -2147483649.0 && product < 2147483648.0)) return 0;
    return static_cast<int32_t>(product);
}

// The bank's clearness at the pixel: 0 is full fog, 1 none.
float FogClearness(const FogBank& bank, uint32_t t) {
    uint16_t v = static_cast<uint16_t>(ScaledTurbulence(t, bank.gain));
    if (v > 255) v = 255;
    return static_cast<float>(v / 255.0);
}

uint8_t Fogged(const FogBank& bank, float clearness, uint8_t c) {
    return static_cast<uint8_t>(bank.blend * (bank.grey + clearness * (c - bank.grey)) + (1 - bank.blend) * c);
}

// Fogs the block row by row; returns the progress call's answer when it stops the pass.
PF_Err FogPass(PF_InData* in_data, FogBank banks[], PF_LayerDef* output) {
    const PF_Rect& extent = in_data->extent_hint;
    const int Win = RectWidth(extent), Hin = RectHeight(extent);
    for (int i = 0; i < Hin; ++i) {
        PF_Pixel* row = WorldPixel(output, extent.left, extent.top + i);
        for (int j = 0; j < Win; ++j) {
            // What the extent hint places beyond the output world is skipped.
            if (!InWorld(output, extent.left + j, extent.top + i)) continue;
            PF_Pixel* pixel = row + j;
            for (int n = 0; n < kBankCount; ++n) {
                const FogBank& bank = banks[n];
                if (!(bank.blend > 0)) continue;  // an idle bank draws nothing from its source
                const int32_t a = static_cast<int32_t>(j * bank.scale_x + (extent.left - bank.offset_x + 50000));
                const int32_t b = static_cast<int32_t>(i * bank.scale_y + (extent.top - bank.offset_y + 50000));
                const uint32_t t =
                    NoiseTurbulence(bank.source, static_cast<uint32_t>(a), static_cast<uint32_t>(b), 100000, 100000);
                const float clearness = FogClearness(bank, t);
                pixel->red = Fogged(bank, clearness, pixel->red);
                pixel->green = Fogged(bank, clearness, pixel->green);
                pixel->blue = Fogged(bank, clearness, pixel->blue);
            }
        }
        if (PF_Err progress = ReportRowDone(in_data, i, Hin)) return progress;
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return err;

    ClearExtentIfHintsDiffer(in_data, output);
    if ((err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint)) != PF_Err_NONE)
        return err;

    FogBank banks[kBankCount] = {
        ReadBank(params, kClosestBank, 1.0),
        ReadBank(params, kFurtherBank, 1.5),
        ReadBank(params, kFurthestBank, 2.0),
    };
    if (MakeNoiseSources(banks)) {
        err = FogPass(in_data, banks, output);
        FreeNoiseSources(banks);
    } else {
        err = PF_Err_OUT_OF_MEMORY;
    }

    BlendFinish(blend, &params[kInput]->u.ld, output, RectWidth(in_data->extent_hint),
                RectHeight(in_data->extent_hint));
    return err;
}
