// QF Brumora: three banks of fractal fog.
//
// Each bank ("Closest", "Further", "Furthest") is a value-noise turbulence of
// its own seed, scale and offset that pulls the layer's colours towards the
// bank's grey wherever the noise is low, mixed in by the bank's blend. The
// banks work one after the other on the same pixels, closest first; the result
// is mixed with the layer by Blend. Every active bank draws once per pixel from
// its own generator, which gives the fog its fine grain.
#include <algorithm>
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
// 4 x 4 lattice values around the point, with x's weights across the columns
// and y's down the rows; the value at column c, row r is
// table[(r XOR table[c]) AND 0xFFF], and the sum of the weighted values,
// 256 x 256 times the noise, is cut to its whole part (the floor, also below
// zero). The outer weights are negative, so the result may leave 0..255
// slightly.
//
// The lattice along one row of the block. In every octave of the
// turbulence one coordinate stays the same along a row of pixels, so the
// cubic weights of that coordinate and the four lattice lines it reads are
// the same for the row: each lattice point's weighted sum across them is
// made once a row, when a pixel first needs it, and a pixel adds four of
// them with its own weights. Integer sums in either order are the same.
struct NoiseLine {
    bool along_x;               // x varies along the row and y is the same; else the other way round
    uint32_t fixed_index;       // the lattice index of the coordinate that stays (iy or ix)
    int32_t fixed_weights[4];   // its weights: down the rows when x varies, across the columns when y does
    uint32_t fixed_columns[4];  // when y varies: table[ix] to table[ix + 3]
    int32_t value[4099];        // by lattice index of the varying coordinate
    uint32_t made[4099];        // the row `value` was made for
    // The four sums the last pixel read, from lattice index window_index on,
    // in row window_row: neighbouring pixels mostly read the same four or
    // the four one step on.
    uint32_t window_index, window_row;
    int32_t window[4];
};

// A bank's seven lines, one an octave.
struct NoiseLines {
    NoiseLine octave[7];
};

void Weights(uint32_t f, int32_t weights[4]) {
    weights[0] = kWeights.outer[f];
    weights[1] = kWeights.inner[f];
    weights[2] = kWeights.inner[64 - f];
    weights[3] = kWeights.outer[64 - f];
}

// The line of an octave for a row: the coordinate that stays is x when
// along_x is false, y when it is true.
void SetLine(const NoiseSource* source, bool along_x, uint32_t fixed, NoiseLine* line) {
    line->along_x = along_x;
    line->fixed_index = (fixed >> 6) & 0xFFF;
    Weights(fixed & 63, line->fixed_weights);
    for (int c = 0; c < 4; ++c) line->fixed_columns[c] = source->table[line->fixed_index + c];
}

// The weighted sum across the row's fixed coordinate at lattice index k of
// the varying one, as the value noise weighs it: down the four rows from the
// fixed iy at column k, or across the four fixed columns at row k.
int32_t LineValue(const NoiseSource* source, NoiseLine* line, uint32_t k, uint32_t row) {
    if (line->made[k] == row) return line->value[k];
    const uint32_t* table = source->table;
    int32_t sum = 0;
    if (line->along_x) {
        const uint32_t column = table[k];
        for (uint32_t r = 0; r < 4; ++r)
            sum += line->fixed_weights[r] * static_cast<int32_t>(table[((line->fixed_index + r) ^ column) & 0xFFF]);
    } else {
        for (int c = 0; c < 4; ++c)
            sum += line->fixed_weights[c] * static_cast<int32_t>(table[(k ^ line->fixed_columns[c]) & 0xFFF]);
    }
    line->value[k] = sum;
    line->made[k] = row;
    return sum;
}

// The value noise at the varying coordinate v of the line's row.
int32_t LineLattice(const NoiseSource* source, NoiseLine* line, uint32_t v, uint32_t row) {
    const uint32_t index = (v >> 6) & 0xFFF;
    int32_t* window = line->window;
    if (line->window_row != row || line->window_index != index) {
        if (line->window_row == row && index == line->window_index + 1) {
            window[0] = window[1];
            window[1] = window[2];
            window[2] = window[3];
            window[3] = LineValue(source, line, index + 3, row);
        } else {
            for (uint32_t t = 0; t < 4; ++t) window[t] = LineValue(source, line, index + t, row);
        }
        line->window_index = index;
        line->window_row = row;
    }
    const uint32_t f = v & 63;
    const int32_t sum = kWeights.outer[f] * window[0] + kWeights.inner[f] * window[1] +
                        kWeights.inner[64 - f] * window[2] + kWeights.outer[64 - f] * window[3];
    return FixedWholePart(sum);
}

// The lines of the octaves for a row whose b is the same along it (c = d =
// 100000 in the turbulence): which coordinate of each octave stays, from
// b and q = d - b.
void SetRowLines(const NoiseSource* source, uint32_t b, NoiseLines* lines) {
    const uint32_t q = 100000u - b;
    SetLine(source, true, b << 5, &lines->octave[0]);
    SetLine(source, false, q << 4, &lines->octave[1]);
    SetLine(source, true, (b << 3) + 24, &lines->octave[2]);
    SetLine(source, false, q << 2, &lines->octave[3]);
    SetLine(source, true, q << 1, &lines->octave[4]);
    SetLine(source, true, b, &lines->octave[5]);
    SetLine(source, false, q >> 1, &lines->octave[6]);
}

// Seven octaves and one grain draw, each halving what came before, in
// unsigned 32-bit arithmetic (a negative lattice value adds as its two's
// complement), at (a, b) of the row the lines were set for, with c = d =
// 100000: p = c - a, q = d - b.
// Inlined into each depth's pixel loop, where most of the pass's time goes.
[[gnu::always_inline]] inline uint32_t NoiseTurbulence(NoiseSource* source, NoiseLines* lines, uint32_t a,
                                                       uint32_t row) {
    const uint32_t p = 100000u - a;
    auto lattice = [&](int octave, uint32_t v) {
        return static_cast<uint32_t>(LineLattice(source, &lines->octave[octave], v, row));
    };
    uint32_t t = ((NoiseNext(source) & 0xFF) + lattice(0, a << 5)) >> 1;  // (a << 5, b << 5)
    t = (t + lattice(1, a << 4)) >> 1;                                    // (q << 4, a << 4)
    t = (t + lattice(2, p << 3)) >> 1;                                    // (p << 3, (b << 3) + 24)
    t = (t + lattice(3, p << 2)) >> 1;                                    // (q << 2, p << 2)
    t = (t + lattice(4, p << 1)) >> 1;                                    // (p << 1, q << 1)
    t = (t + lattice(5, a)) >> 1;                                         // (a, b)
    t = (t + lattice(6, (a + 6) >> 1)) >> 1;                              // (q >> 1, (a + 6) >> 1)
    return t;
}

// --- The banks -------------------------------------------------------------

// A bank's fogged bytes by clearness level and byte, worked out once a render.
struct FogTable {
    uint8_t fogged[256][256];
};

struct FogBank {
    double blend;  // Ln, 0..1
    double grey;   // Zn, 0..255
    int seed;
    double scale_x, scale_y;  // noise units per pixel
    int offset_x, offset_y;   // whole pixels
    double gain;              // 1, 1.5 or 2: the further banks clear at lower noise
    NoiseSource* source;
    NoiseLines* lines;
    FogTable* fog;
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
    bank.lines = nullptr;
    bank.fog = nullptr;
    return bank;
}

void FreeNoiseSources(FogBank banks[]) {
    for (int n = 0; n < kBankCount; ++n) {
        free(banks[n].source);
        free(banks[n].lines);
        free(banks[n].fog);
        banks[n].source = nullptr;
        banks[n].lines = nullptr;
        banks[n].fog = nullptr;
    }
}

// All three sources, or none: on a failed allocation those made are freed.
bool MakeNoiseSources(FogBank banks[]) {
    for (int n = 0; n < kBankCount; ++n) {
        banks[n].source = static_cast<NoiseSource*>(calloc(1, sizeof(NoiseSource)));
        banks[n].lines = static_cast<NoiseLines*>(calloc(1, sizeof(NoiseLines)));
        banks[n].fog = static_cast<FogTable*>(malloc(sizeof(FogTable)));
        if (!banks[n].source || !banks[n].lines || !banks[n].fog) {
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

// The bank's clearness level at the pixel, 0 (full fog) to 255 (none).
int ClearnessLevel(const FogBank& bank, uint32_t t) {
    uint16_t v = static_cast<uint16_t>(ScaledTurbulence(t, bank.gain));
    return v > 255 ? 255 : v;
}

// The clearness of a level: 0 is full fog, 1 none.
float FogClearness(int level) { return static_cast<float>(level / 255.0); }

// A channel pulled towards the bank's grey by its clearness and mixed in by
// the bank's blend: a mix of the channel and the grey, so in float a value
// beyond 0..1 stays beyond it. `grey` is the bank's grey at the depth. At 8
// bits the mix is cut toward zero to a whole level, which takes half a level
// off on average; at the finer depths the mix takes that half level off
// instead (and is cut to the channel at 16 bits), so that the banks, one
// upon another, fog as deep at every depth.
template <typename Traits>
typename Traits::Channel Fogged(const FogBank& bank, double grey, float clearness, typename Traits::Channel c) {
    const double mix = bank.blend * (grey + clearness * (c - grey)) + (1 - bank.blend) * c;
    if constexpr (Traits::kDepth == PixelDepth::kEight) return Traits::Store(mix);
    const double half_level = 0.5 * Traits::kPerLevel;
    if constexpr (Traits::kDepth == PixelDepth::kSixteen) return Traits::Store(std::max(0.0, mix - half_level));
    return Traits::Store(mix - half_level);
}

void FillFogTable(const FogBank& bank, FogTable* table) {
    for (int level = 0; level < 256; ++level)
        for (int c = 0; c < 256; ++c)
            table->fogged[level][c] =
                Fogged<DepthTraits<PF_Pixel8>>(bank, bank.grey, FogClearness(level), static_cast<uint8_t>(c));
}

// Fogs one pixel by a bank at a clearness level: through the bank's table
// at 8 bits, by the same mix at the finer depths.
template <typename Pixel>
void FogPixel(const FogBank& bank, int level, Pixel* pixel) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth == PixelDepth::kEight) {
        const uint8_t* fogged = bank.fog->fogged[level];
        pixel->red = fogged[pixel->red];
        pixel->green = fogged[pixel->green];
        pixel->blue = fogged[pixel->blue];
    } else {
        const double grey = bank.grey * Traits::kPerLevel;
        const float clearness = FogClearness(level);
        pixel->red = Fogged<Traits>(bank, grey, clearness, pixel->red);
        pixel->green = Fogged<Traits>(bank, grey, clearness, pixel->green);
        pixel->blue = Fogged<Traits>(bank, grey, clearness, pixel->blue);
    }
}

// Fogs the block row by row; returns the progress call's answer when it stops the pass.
template <typename Pixel>
PF_Err FogPass(PF_InData* in_data, FogBank banks[], PF_LayerDef* output) {
    const PF_Rect& extent = in_data->extent_hint;
    const int Win = RectWidth(extent), Hin = RectHeight(extent);
    for (int i = 0; i < Hin; ++i) {
        for (int n = 0; n < kBankCount; ++n) {
            const FogBank& bank = banks[n];
            if (!(bank.blend > 0)) continue;
            const int32_t b = static_cast<int32_t>(i * bank.scale_y + (extent.top - bank.offset_y + 50000));
            SetRowLines(bank.source, static_cast<uint32_t>(b), bank.lines);
        }
        Pixel* row = PixelAt<Pixel>(output, extent.left, extent.top + i);
        for (int j = 0; j < Win; ++j) {
            // What the extent hint places beyond the output world is skipped.
            if (!InWorld(output, extent.left + j, extent.top + i)) continue;
            Pixel* pixel = row + j;
            for (int n = 0; n < kBankCount; ++n) {
                const FogBank& bank = banks[n];
                if (!(bank.blend > 0)) continue;  // an idle bank draws nothing from its source
                const int32_t a = static_cast<int32_t>(j * bank.scale_x + (extent.left - bank.offset_x + 50000));
                // The lines' rows are counted from 1: 0 is no row.
                const uint32_t t =
                    NoiseTurbulence(bank.source, bank.lines, static_cast<uint32_t>(a), static_cast<uint32_t>(i) + 1);
                FogPixel(bank, ClearnessLevel(bank, t), pixel);
            }
        }
        if (PF_Err progress = ReportRowDone(in_data, i, Hin)) return progress;
    }
    return PF_Err_NONE;
}

// The whole render on worlds of the pixel type, through the host's operations on them.
// One function a depth, kept apart: folded into one, the 8-bit pass ran slower.
template <typename Pixel>
[[gnu::noinline]] PF_Err RenderFog(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[],
                                   PF_LayerDef* output) {
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return err;

    ClearExtentIfHintsDiffer(ops, in_data, output);
    if ((err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint)) != PF_Err_NONE) return err;

    FogBank banks[kBankCount] = {
        ReadBank(params, kClosestBank, 1.0),
        ReadBank(params, kFurtherBank, 1.5),
        ReadBank(params, kFurthestBank, 2.0),
    };
    if (MakeNoiseSources(banks)) {
        // Only 8 bits read the tables.
        if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight)
            for (const FogBank& bank : banks)
                if (bank.blend > 0) FillFogTable(bank, bank.fog);
        err = FogPass<Pixel>(in_data, banks, output);
        FreeNoiseSources(banks);
    } else {
        err = PF_Err_OUT_OF_MEMORY;
    }

    BlendFinishAt<Pixel>(blend, &params[kInput]->u.ld, output, RectWidth(in_data->extent_hint),
                         RectHeight(in_data->extent_hint));
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderFog(ops, in_data, params, output); });
}
