// QF Staticor: still grey noise.
//
// Every pixel's red, green and blue move by one and the same random amount
// of 8-bit levels, clamped to black and white; alpha stays. In float a
// value beyond black or white is moved without a clamp. The generator is seeded from Seed at every
// render, so the noise does not change from frame to frame unless Seed does.
#include <algorithm>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame.h"
#include "render_conventions.h"

namespace {

enum { kInput = 0, kAmount, kSeed, kBlend, kParamCount };

constexpr ParamSpec kParams[] = {
    SliderParam(kAmount, "Amount", {.value = 50, .valid = {0.1, 255}, .range = {0.1, 255}}),
    SliderParam(kSeed, "Seed", {.value = 12, .valid = {0.1, 100}, .range = {0.1, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// A draw's shift as the amounts added and taken away from each of red, green
// and blue, the bytes laid out as a pixel's (alpha's byte 0): at most one of
// the two is not 0, and each stops at 255, beyond which every byte clamps
// alike. Saturating byte arithmetic then gives the clamped sum.
struct ShiftWords {
    uint32_t add[255], take[255];
};

// The shift of a draw of residue r (the generator's value mod 255), in
// whole 8-bit levels: r x amount less half of 255 x amount, cut toward zero
// and kept to 16 bits.
int ShiftOf(int r, double amount) {
    const double half_range = amount * 255.0 * 0.5;
    return static_cast<int16_t>(static_cast<int>(r * amount - half_range));
}

void MakeShiftWords(double amount, ShiftWords* words) {
    for (int r = 0; r < 255; ++r) {
        const int shift = ShiftOf(r, amount);
        const uint32_t add = static_cast<uint32_t>(std::clamp(shift, 0, 255));
        const uint32_t take = static_cast<uint32_t>(std::clamp(-shift, 0, 255));
        words->add[r] = add << 8 | add << 16 | add << 24;
        words->take[r] = take << 8 | take << 16 | take << 24;
    }
}

uint8_t AddByte(uint8_t value, uint32_t add, uint32_t take) {
    int v = value + static_cast<int>(add) - static_cast<int>(take);
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The pixel moved by a draw of residue r (the generator's value mod 255).
PF_Pixel Shifted(const PF_Pixel& in, const ShiftWords& words, int r) {
    const uint32_t add = words.add[r] >> 8 & 0xFF, take = words.take[r] >> 8 & 0xFF;
    return PF_Pixel{in.alpha, AddByte(in.red, add, take), AddByte(in.green, add, take), AddByte(in.blue, add, take)};
}

// The residues mod 255 of the next four draws from *s, stepping it past
// them. Each draw is taken by its own composed steps, so no draw waits for
// the one before.
inline void NextFourResidues(uint32_t* s, int (&residues)[4]) {
    constexpr runtime::GeneratorStep one = runtime::StepsOf(1), two = runtime::StepsOf(2), three = runtime::StepsOf(3),
                                     four = runtime::StepsOf(4);
    residues[0] = runtime::ValueOf(*s * one.multiplier + one.increment) % 255;
    residues[1] = runtime::ValueOf(*s * two.multiplier + two.increment) % 255;
    residues[2] = runtime::ValueOf(*s * three.multiplier + three.increment) % 255;
    residues[3] = runtime::ValueOf(*s * four.multiplier + four.increment) % 255;
    *s = *s * four.multiplier + four.increment;
}

// Pixels 0 to count - 1 of a row, one draw each from *state, four at a time.
void ShiftRow(const PF_Pixel* in, PF_Pixel* out, int count, const ShiftWords& words, uint32_t* state) {
    uint32_t s = *state;
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        int residues[4];
        NextFourResidues(&s, residues);
#if defined(__SSE2__)
        const __m128i add =
            _mm_set_epi32(static_cast<int>(words.add[residues[3]]), static_cast<int>(words.add[residues[2]]),
                          static_cast<int>(words.add[residues[1]]), static_cast<int>(words.add[residues[0]]));
        const __m128i take =
            _mm_set_epi32(static_cast<int>(words.take[residues[3]]), static_cast<int>(words.take[residues[2]]),
                          static_cast<int>(words.take[residues[1]]), static_cast<int>(words.take[residues[0]]));
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_subs_epu8(_mm_adds_epu8(pixels, add), take));
#else
        for (int k = 0; k < 4; ++k) out[x + k] = Shifted(in[x + k], words, residues[k]);
#endif
    }
    for (; x < count; ++x) out[x] = Shifted(in[x], words, runtime::NextValue(&s) % 255);
    *state = s;
}

// At 16 bits and in float, each residue's shift as a channel value at the
// depth: 16 bits convert its levels as the host converts levels (so a
// picture converted from 8 bits moves to the 8-bit result's level), float
// divides by 255.
template <typename Pixel>
struct DeepShifts {
    using Traits = DepthTraits<Pixel>;
    using Step = std::conditional_t<Traits::kDepth == PixelDepth::kFloat, float, int>;
    Step shift[255];
    // At 16 bits, also the amounts added and taken away, as words laid out
    // as a pixel's (alpha's 16 bits 0), for saturating arithmetic.
    uint64_t add[255], take[255];
};

template <typename Pixel>
void MakeDeepShifts(double amount, DeepShifts<Pixel>* shifts) {
    for (int r = 0; r < 255; ++r) {
        const int levels = ShiftOf(r, amount);
        if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kFloat) {
            shifts->shift[r] = static_cast<float>(levels) / 255.0f;
        } else {
            // The magnitude is converted, whole levels beyond 255 being no different once clamped.
            const int magnitude = std::min(levels < 0 ? -levels : levels, 255);
            const int converted = DepthTraits<Pixel>::FromLevel(static_cast<uint8_t>(magnitude));
            shifts->shift[r] = levels < 0 ? -converted : converted;
            const uint64_t word = static_cast<uint64_t>(converted) * 0x0001000100010000u;
            shifts->add[r] = levels < 0 ? 0 : word;
            shifts->take[r] = levels < 0 ? word : 0;
        }
    }
}

// A channel moved by a shift, held to black and white as at 8 bits (the
// Blend mix that follows takes the held value). In float a value already
// beyond black or white is moved and not held: a highlight keeps its noise.
inline uint16_t ShiftChannel(uint16_t value, int shift) {
    return static_cast<uint16_t>(std::clamp(value + shift, 0, static_cast<int>(PF_MAX_CHAN16)));
}
inline float ShiftChannel(float value, float shift) {
    const float moved = value + shift;
    if (value >= 0.0f && value <= 1.0f) return std::clamp(moved, 0.0f, 1.0f);
    return moved;
}

#if defined(__SSE2__)
// Four 16-bit pixels moved by the shifts of their four residues: saturating
// adds and subtractions, then every colour past white (a word whose top bit
// is set) held to white; alpha as it was.
inline void ShiftFour(const PF_Pixel16* in, PF_Pixel16* out, const DeepShifts<PF_Pixel16>& shifts,
                      const int (&residues)[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i white = _mm_set1_epi16(static_cast<int16_t>(PF_MAX_CHAN16));
    const __m128i colour = _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    for (int pair = 0; pair < 2; ++pair) {
        const int first = residues[2 * pair], second = residues[2 * pair + 1];
        const __m128i add =
            _mm_set_epi64x(static_cast<int64_t>(shifts.add[second]), static_cast<int64_t>(shifts.add[first]));
        const __m128i take =
            _mm_set_epi64x(static_cast<int64_t>(shifts.take[second]), static_cast<int64_t>(shifts.take[first]));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * pair));
        const __m128i moved = _mm_subs_epu16(_mm_adds_epu16(v, add), take);
        const __m128i past_white = _mm_and_si128(_mm_cmplt_epi16(moved, zero), colour);
        const __m128i result = _mm_or_si128(_mm_and_si128(past_white, white), _mm_andnot_si128(past_white, moved));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * pair), result);
    }
}

// Four float pixels moved by their four shifts: held to 0 .. 1 where the
// value was within it, alpha as it was.
inline void ShiftFour(const PF_PixelFloat* in, PF_PixelFloat* out, const DeepShifts<PF_PixelFloat>& shifts,
                      const int (&residues)[4]) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 alpha = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
    for (int k = 0; k < 4; ++k) {
        const __m128 v = _mm_loadu_ps(&in[k].alpha);
        const float shift = shifts.shift[residues[k]];
        const __m128 moved = _mm_add_ps(v, _mm_set_ps(shift, shift, shift, 0.0f));
        const __m128 within = _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(v, one));
        const __m128 held = _mm_min_ps(_mm_max_ps(moved, zero), one);
        const __m128 colour = _mm_or_ps(_mm_and_ps(within, held), _mm_andnot_ps(within, moved));
        _mm_storeu_ps(&out[k].alpha, _mm_or_ps(_mm_and_ps(alpha, v), _mm_andnot_ps(alpha, colour)));
    }
}
#endif

// Pixels 0 to count - 1 of a deep row, one draw each from *state, in the
// same order as at 8 bits and four at a time as there.
template <typename Pixel>
void ShiftRowAt(const Pixel* in, Pixel* out, int count, const DeepShifts<Pixel>& shifts, uint32_t* state) {
    auto shifted = [&](int x, int residue) {
        const auto shift = shifts.shift[residue];
        out[x] = Pixel{in[x].alpha, ShiftChannel(in[x].red, shift), ShiftChannel(in[x].green, shift),
                       ShiftChannel(in[x].blue, shift)};
    };
    uint32_t s = *state;
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        int residues[4];
        NextFourResidues(&s, residues);
#if defined(__SSE2__)
        ShiftFour(in + x, out + x, shifts, residues);
#else
        for (int k = 0; k < 4; ++k) shifted(x + k, residues[k]);
#endif
    }
    for (; x < count; ++x) shifted(x, runtime::NextValue(&s) % 255);
    *state = s;
}

// The shifts of the render's depth, made once, and its rows through them:
// 8-bit rows by the words and saturating bytes, deeper ones pixel by pixel.
template <typename Pixel>
struct RowShifter {
    static constexpr bool kEightBits = DepthTraits<Pixel>::kDepth == PixelDepth::kEight;
    std::conditional_t<kEightBits, ShiftWords, DeepShifts<Pixel>> table;

    explicit RowShifter(double amount) {
        if constexpr (kEightBits) MakeShiftWords(amount, &table);
        else MakeDeepShifts(amount, &table);
    }
    void Row(const Pixel* in, Pixel* out, int count, uint32_t* state) const {
        if constexpr (kEightBits) ShiftRow(in, out, count, table, state);
        else ShiftRowAt(in, out, count, table, state);
    }
};

// The whole render on worlds of the pixel type, through the host's operations on them.
template <typename Pixel>
PF_Err RenderNoise(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return CopyInput(ops, params, output, &in_data->extent_hint, &output->extent_hint);

    const double a = SliderValue(ParamOf<kParams, kAmount>(params)) / 100.0;
    const int seed = static_cast<int>(SliderValue(ParamOf<kParams, kSeed>(params)));
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int width = RectWidth(output->extent_hint);
    const int height = RectHeight(output->extent_hint);
    // The rows and columns the noise writes: the extent, kept to both worlds
    // (an extent hint may be larger than they are).
    const int rows_written = std::max(0, std::min({height, input->height, output->height}));
    const int written = std::max(0, std::min({width, input->width, output->width}));

    // The output is opaque black where the noise does not reach: the rows
    // below it here, the columns right of it row by row below, and the rows
    // a cancel leaves undone.
    const Pixel opaque_black = PixelFromLevels<Pixel>({255, 0, 0, 0});
    PF_Rect below;
    below.left = 0;
    below.top = static_cast<decltype(below.top)>(rows_written);
    below.right = static_cast<decltype(below.right)>(output->width);
    below.bottom = static_cast<decltype(below.bottom)>(output->height);
    PF_Err err = ops.fill(ops.effect_ref, &opaque_black, &below, output);
    if (err != PF_Err_NONE) return err;
    auto blacken = [&](int y, int from) {
        Pixel* row = PixelAt<Pixel>(output, 0, y);
        std::fill(row + from, row + output->width, opaque_black);
    };

    const RowShifter<Pixel> shifter(a);

    // One draw per pixel, row by row from the top, left to right. The loop
    // steps a local copy of the generator (the pixel writes could otherwise
    // alias its thread-local state) and puts it back after each row.
    runtime::srand(static_cast<uint32_t>(seed));
    for (int y = 0; y < height; ++y) {
        uint32_t state = runtime::t_generator_state;
        // Beyond a world the draw is made but nothing written.
        const int count = y < rows_written ? written : 0;
        if (count > 0) shifter.Row(PixelAt<Pixel>(input, 0, y), PixelAt<Pixel>(output, 0, y), count, &state);
        if (y < rows_written) blacken(y, count);
        for (int x = count; x < width; ++x) runtime::NextValue(&state);
        runtime::t_generator_state = state;
        if ((err = ReportRowDone(in_data, y, height)) != PF_Err_NONE) {
            for (int undone = y + 1; undone < rows_written; ++undone) blacken(undone, 0);
            break;
        }
    }

    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderNoise(ops, in_data, params, output); });
}
