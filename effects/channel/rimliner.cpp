// QF Rimliner: a threshold per colour channel.
//
// Each of red, green and blue is 0 below its edge minus its softness, white
// from the edge up, and ramps linearly in between; alpha passes through. The
// edges are 8-bit levels, at 16 bits and in float too, where the result is
// held to black and white as at 8 bits. The
// thresholds are written into a working world first and copied to the output
// from there, so rows a cancel leaves undone still show the input.
#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kRedEdge,
    kRedSoftness,
    kGreenEdge,
    kGreenSoftness,
    kBlueEdge,
    kBlueSoftness,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kRedEdge, "Red Edge", {.value = 150, .valid = {0, 255}, .range = {0, 255}}),
    SliderParam(kRedSoftness, "Red Softness", {.value = 1, .valid = {0, 128}, .range = {0, 64}}),
    SliderParam(kGreenEdge, "Green Edge", {.value = 160, .valid = {0, 255}, .range = {0, 255}}),
    SliderParam(kGreenSoftness, "Green Softness", {.value = 1, .valid = {0, 128}, .range = {0, 64}}),
    SliderParam(kBlueEdge, "Blue Edge", {.value = 170, .valid = {0, 255}, .range = {0, 255}}),
    SliderParam(kBlueSoftness, "Blue Softness", {.value = 1, .valid = {0, 128}, .range = {0, 64}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// A channel's edge and softness: the slider values cut toward zero, kept to 16 bits.
struct ChannelEdge {
    int16_t edge;
    int16_t softness;
};

ChannelEdge ReadChannelEdge(PF_ParamDef* params[], int edge_index, int softness_index) {
    return ChannelEdge{SliderWholeValue(params[edge_index]), SliderWholeValue(params[softness_index])};
}

// An edge of whole 8-bit levels (below 0 or above 255 too) as a channel
// value at the depth, by the host's conversion of levels: a pixel converted
// from 8 bits lies below it exactly when its level lies below the edge.
template <typename Traits>
constexpr double EdgeAt(int level) {
    if constexpr (Traits::kDepth == PixelDepth::kEight) return level;
    if constexpr (Traits::kDepth == PixelDepth::kSixteen) return (level * PF_MAX_CHAN16 + PF_HALF_CHAN8) / PF_MAX_CHAN8;
    return static_cast<float>(level) / 255.0f;
}

// The ramp between edge - softness and the edge, measured in 8-bit levels
// and held to black and white: at depth a value a hair below edge -
// softness in levels may still compare above it.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel Ramp(typename DepthTraits<Pixel>::Channel value, const ChannelEdge& e) {
    using Traits = DepthTraits<Pixel>;
    const double ramp = Traits::kWhite * ((LevelsOf<Pixel>(value) - e.edge) / e.softness + 1.0);
    return Traits::Store(std::clamp(ramp, 0.0, static_cast<double>(Traits::kWhite)));
}

// 0 below edge - softness, white from the edge up, the ramp between. With
// softness 0 the ramp is never reached.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel Threshold(typename DepthTraits<Pixel>::Channel value, const ChannelEdge& e) {
    using Traits = DepthTraits<Pixel>;
    if (value < EdgeAt<Traits>(e.edge - e.softness)) return 0;
    if (value < EdgeAt<Traits>(e.edge)) return Ramp<Pixel>(value, e);
    return Traits::kWhite;
}

// The thresholds of every byte value for red, green and blue. When no ramp
// lies between 0 and 255 (a softness of 0 or 1, the default), each channel
// is one step: 0 below `step`, 255 from it on (256 for never).
struct ThresholdTables {
    uint8_t red[256], green[256], blue[256];
    bool steps;
    int step[3];
};

// The first value whose threshold is 255, when every value below it gives 0
// and every one from it 255; -1 otherwise.
int StepOf(const uint8_t* table) {
    int step = 0;
    while (step < 256 && table[step] == 0) ++step;
    for (int v = step; v < 256; ++v)
        if (table[v] != 255) return -1;
    return step;
}

ThresholdTables MakeThresholdTables(const ChannelEdge& red, const ChannelEdge& green, const ChannelEdge& blue) {
    ThresholdTables t;
    for (int v = 0; v < 256; ++v) {
        t.red[v] = Threshold<PF_Pixel8>(static_cast<uint8_t>(v), red);
        t.green[v] = Threshold<PF_Pixel8>(static_cast<uint8_t>(v), green);
        t.blue[v] = Threshold<PF_Pixel8>(static_cast<uint8_t>(v), blue);
    }
    t.step[0] = StepOf(t.red);
    t.step[1] = StepOf(t.green);
    t.step[2] = StepOf(t.blue);
    t.steps = t.step[0] >= 0 && t.step[1] >= 0 && t.step[2] >= 0;
    return t;
}

// The thresholds of input row y into the world's row, over the columns both
// hold; alpha passes through. With SSE2 and steps only, four pixels at a
// time: a byte is at or above its step where the larger of the two is the
// byte itself.
void ThresholdRow(const ThresholdTables& t, const PF_Pixel* in, PF_Pixel* out, int count) {
    int x = 0;
#if defined(__SSE2__)
    if (t.steps) {
        // By byte of a pixel: alpha, red, green, blue.
        uint8_t steps[16], lit[16], alpha[16];
        for (int i = 0; i < 16; ++i) {
            int c = i % 4 - 1;
            steps[i] = static_cast<uint8_t>(c < 0 ? 0 : std::min(255, t.step[c]));
            lit[i] = static_cast<uint8_t>(c >= 0 && t.step[c] < 256 ? 255 : 0);
            alpha[i] = static_cast<uint8_t>(c < 0 ? 255 : 0);
        }
        const __m128i step = _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps));
        const __m128i lit_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lit));
        const __m128i alpha_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha));
        for (; x + 4 <= count; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
            __m128i above = _mm_cmpeq_epi8(_mm_max_epu8(v, step), v);
            __m128i result = _mm_or_si128(_mm_and_si128(above, lit_bytes), _mm_and_si128(v, alpha_bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), result);
        }
    }
#endif
    for (; x < count; ++x) out[x] = PF_Pixel{in[x].alpha, t.red[in[x].red], t.green[in[x].green], t.blue[in[x].blue]};
}

// A channel's threshold at 16 bits or in float, its two edges worked out
// once. At 16 bits the edges are whole channel values and the ramp between
// them a table made by the same ramp, value by value (none when the table
// cannot be had: each ramp value is then worked out as it comes).
template <typename Pixel>
struct DeepThreshold {
    using Traits = DepthTraits<Pixel>;
    using Channel = typename Traits::Channel;
    static constexpr bool kSixteen = Traits::kDepth == PixelDepth::kSixteen;
    using Edge = std::conditional_t<kSixteen, int, double>;

    ChannelEdge edge;
    Edge below, white;
    std::unique_ptr<Channel[]> ramp;

    explicit DeepThreshold(const ChannelEdge& e)
        : edge(e),
          below(static_cast<Edge>(EdgeAt<Traits>(e.edge - e.softness))),
          white(static_cast<Edge>(EdgeAt<Traits>(e.edge))) {
        if constexpr (kSixteen) {
            // Only values of the channel reach the ramp.
            below = std::clamp(below, 0, 65536);
            white = std::clamp(white, below, 65536);
            ramp.reset(new (std::nothrow) Channel[static_cast<size_t>(white - below) + 1]);
            if (ramp)
                for (int v = below; v < white; ++v) ramp[v - below] = Ramp<Pixel>(static_cast<Channel>(v), edge);
        }
    }
    Channel operator()(Channel value) const {
        if (value < below) return 0;
        if (value < white) {
            if constexpr (kSixteen)
                if (ramp) return ramp[value - below];
            return Ramp<Pixel>(value, edge);
        }
        return Traits::kWhite;
    }
};

// The thresholds of one deep pixel, alpha passing through.
template <typename Pixel>
Pixel ThresholdPixel(const DeepThreshold<Pixel> (&thresholds)[3], const Pixel& in) {
    return Pixel{in.alpha, thresholds[0](in.red), thresholds[1](in.green), thresholds[2](in.blue)};
}

#if defined(__SSE2__)
// In float, a pixel's channels compared with their two edges at once (each
// edge is a float, so the comparisons are those of one channel at a time):
// black or white unless a channel lies on its ramp, which takes the pixel
// the channel by channel way.
void ThresholdRowFloat(const DeepThreshold<PF_PixelFloat> (&thresholds)[3], const PF_PixelFloat* in, PF_PixelFloat* out,
                       int count) {
    auto edges = [&](auto edge_of) {
        return _mm_set_ps(static_cast<float>(edge_of(thresholds[2])), static_cast<float>(edge_of(thresholds[1])),
                          static_cast<float>(edge_of(thresholds[0])), 0.0f);
    };
    const __m128 below = edges([](const auto& t) { return t.below; });
    const __m128 white = edges([](const auto& t) { return t.white; });
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 alpha = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1));
    for (int x = 0; x < count; ++x) {
        const __m128 v = _mm_loadu_ps(&in[x].alpha);
        const __m128 under_below = _mm_cmplt_ps(v, below);
        const __m128 under_white = _mm_cmplt_ps(v, white);
        if (_mm_movemask_ps(_mm_andnot_ps(alpha, _mm_andnot_ps(under_below, under_white))) != 0) {
            out[x] = ThresholdPixel(thresholds, in[x]);
            continue;
        }
        const __m128 colour = _mm_andnot_ps(_mm_or_ps(under_below, under_white), one);
        _mm_storeu_ps(&out[x].alpha, _mm_or_ps(_mm_and_ps(alpha, v), _mm_andnot_ps(alpha, colour)));
    }
}

// At 16 bits, two pixels' channels compared with their two edges at once,
// unsigned values compared through the signed range: black or white unless
// a channel lies on its ramp, which takes the pair the channel by channel
// way. Edges past the largest value take the whole row that way.
void ThresholdRowSixteen(const DeepThreshold<PF_Pixel16> (&thresholds)[3], const PF_Pixel16* in, PF_Pixel16* out,
                         int count) {
    int x = 0;
    const bool fits =
        std::all_of(std::begin(thresholds), std::end(thresholds), [](const auto& t) { return t.white <= 0xFFFF; });
    auto edges = [&](auto edge_of) {
        const auto at = [&](int c) { return static_cast<int16_t>(edge_of(thresholds[c]) ^ 0x8000); };
        return _mm_set_epi16(at(2), at(1), at(0), 0, at(2), at(1), at(0), 0);
    };
    const __m128i below = edges([](const auto& t) { return t.below; });
    const __m128i white = edges([](const auto& t) { return t.white; });
    const __m128i sign = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const __m128i full = _mm_set1_epi16(static_cast<int16_t>(PF_MAX_CHAN16));
    const __m128i alpha = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    for (; fits && x + 2 <= count; x += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        const __m128i level = _mm_xor_si128(v, sign);
        const __m128i under_below = _mm_cmplt_epi16(level, below);
        const __m128i under_white = _mm_cmplt_epi16(level, white);
        if (_mm_movemask_epi8(_mm_andnot_si128(alpha, _mm_andnot_si128(under_below, under_white))) != 0) {
            out[x] = ThresholdPixel(thresholds, in[x]);
            out[x + 1] = ThresholdPixel(thresholds, in[x + 1]);
            continue;
        }
        const __m128i colour = _mm_andnot_si128(_mm_or_si128(under_below, under_white), full);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_or_si128(_mm_and_si128(alpha, v), _mm_andnot_si128(alpha, colour)));
    }
    for (; x < count; ++x) out[x] = ThresholdPixel(thresholds, in[x]);
}
#endif

// At 16 bits and in float, the thresholds pixel by pixel.
template <typename Pixel>
void ThresholdRowAt(const DeepThreshold<Pixel> (&thresholds)[3], const Pixel* in, Pixel* out, int count) {
#if defined(__SSE2__)
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kFloat)
        return ThresholdRowFloat(thresholds, in, out, count);
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen)
        return ThresholdRowSixteen(thresholds, in, out, count);
#endif
    for (int x = 0; x < count; ++x) out[x] = ThresholdPixel(thresholds, in[x]);
}

// The thresholds of the input's rows into the working world, over the
// columns both hold, each by `threshold_row`, with a progress report after
// each row.
template <typename Pixel, typename RowThresholds>
PF_Err ThresholdRows(PF_InData* in_data, const PF_EffectWorld* input, PF_EffectWorld* thresholds, int width, int height,
                     const RowThresholds& threshold_row) {
    // The extent may reach past the input: only the pixels both hold.
    const int columns = std::max(0, std::min(width, input->width));
    for (int y = 0; y < height; ++y) {
        if (y < input->height) threshold_row(PixelAt<Pixel>(input, 0, y), PixelAt<Pixel>(thresholds, 0, y), columns);
        if (PF_Err err = ReportRowDone(in_data, y, height)) return err;
    }
    return PF_Err_NONE;
}

// 8-bit rows through the tables, deeper ones pixel by pixel.
template <typename Pixel>
PF_Err ThresholdAll(PF_InData* in_data, const ChannelEdge (&edges)[3], const PF_EffectWorld* input,
                    PF_EffectWorld* thresholds, int width, int height) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
        const ThresholdTables tables = MakeThresholdTables(edges[0], edges[1], edges[2]);
        return ThresholdRows<Pixel>(
            in_data, input, thresholds, width, height,
            [&](const Pixel* in, Pixel* out, int count) { ThresholdRow(tables, in, out, count); });
    } else {
        const DeepThreshold<Pixel> deep[3] = {DeepThreshold<Pixel>(edges[0]), DeepThreshold<Pixel>(edges[1]),
                                              DeepThreshold<Pixel>(edges[2])};
        return ThresholdRows<Pixel>(
            in_data, input, thresholds, width, height,
            [&](const Pixel* in, Pixel* out, int count) { ThresholdRowAt(deep, in, out, count); });
    }
}

// The whole render on worlds of the pixel type, through the host's operations on them.
template <typename Pixel>
PF_Err RenderThresholds(const WorldOps<Pixel>& ops, PF_InData* in_data, const ChannelEdge (&edges)[3], double blend,
                        PF_ParamDef* params[], PF_LayerDef* output) {
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int width = RectWidth(output->extent_hint);
    const int height = RectHeight(output->extent_hint);

    const Pixel opaque_black = PixelFromLevels<Pixel>({255, 0, 0, 0});
    ops.fill(ops.effect_ref, &opaque_black, nullptr, output);

    PF_EffectWorld thresholds;
    PF_Err err = ops.NewWorld(width, height, true, &thresholds);
    if (err != PF_Err_NONE) return err;

    // A failed copy skips the thresholds; what the world holds still goes out.
    err = ops.copy(ops.effect_ref, &params[kInput]->u.ld, &thresholds, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = ThresholdAll<Pixel>(in_data, edges, input, &thresholds, width, height);

    // A refused copy back leaves the output black: reported unless an earlier
    // failure already is.
    PF_Err copied = ops.copy(ops.effect_ref, &thresholds, output, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = copied;
    ops.DisposeWorld(&thresholds);

    BlendColourKeepAlphaAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    const ChannelEdge edges[3] = {ReadChannelEdge(params, kRedEdge, kRedSoftness),
                                  ReadChannelEdge(params, kGreenEdge, kGreenSoftness),
                                  ReadChannelEdge(params, kBlueEdge, kBlueSoftness)};
    const double blend = BlendAmount(params[kBlend]);
    return AtDepth(in_data, depth,
                   [&](const auto& ops) { return RenderThresholds(ops, in_data, edges, blend, params, output); });
}
