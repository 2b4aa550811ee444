// QF Rimliner: a threshold per colour channel.
//
// Each of red, green and blue is 0 below its edge minus its softness, 255 from
// the edge up, and ramps linearly in between; alpha passes through. The
// thresholds are written into a working world first and copied to the output
// from there, so rows a cancel leaves undone still show the input.
#include <algorithm>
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

// 0 below edge - softness, 255 from the edge up, a linear ramp between. With
// softness 0 the ramp is never reached.
uint8_t Threshold(int value, const ChannelEdge& e) {
    if (value < e.edge - e.softness) return 0;
    if (value < e.edge) return static_cast<uint8_t>(255.0 * (static_cast<double>(value - e.edge) / e.softness + 1.0));
    return 255;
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
        t.red[v] = Threshold(v, red);
        t.green[v] = Threshold(v, green);
        t.blue[v] = Threshold(v, blue);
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

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const ChannelEdge red = ReadChannelEdge(params, kRedEdge, kRedSoftness);
    const ChannelEdge green = ReadChannelEdge(params, kGreenEdge, kGreenSoftness);
    const ChannelEdge blue = ReadChannelEdge(params, kBlueEdge, kBlueSoftness);
    const double blend = BlendAmount(params[kBlend]);
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int width = RectWidth(output->extent_hint);
    const int height = RectHeight(output->extent_hint);

    const PF_Pixel opaque_black = {255, 0, 0, 0};
    PF_FILL(&opaque_black, nullptr, output);

    PF_EffectWorld thresholds;
    PF_Err err = PF_NEW_WORLD(width, height, PF_NewWorldFlag_CLEAR_PIXELS, &thresholds);
    if (err != PF_Err_NONE) return err;

    // A failed copy skips the thresholds; what the world holds still goes out.
    err = PF_COPY(&params[kInput]->u.ld, &thresholds, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) {
        const ThresholdTables tables = MakeThresholdTables(red, green, blue);
        // The extent may reach past the input: only the pixels both hold.
        const int columns = std::max(0, std::min(width, input->width));
        for (int y = 0; y < height; ++y) {
            if (y < input->height)
                ThresholdRow(tables, WorldPixel(input, 0, y), WorldPixel(&thresholds, 0, y), columns);
            if ((err = ReportRowDone(in_data, y, height)) != PF_Err_NONE) break;
        }
    }

    // A refused copy back leaves the output black: reported unless an earlier
    // failure already is.
    PF_Err copied = PF_COPY(&thresholds, output, &in_data->extent_hint, &in_data->extent_hint);
    if (err == PF_Err_NONE) err = copied;
    PF_DISPOSE_WORLD(&thresholds);

    BlendColourKeepAlpha(blend, input, output, width, height);
    return err;
}
