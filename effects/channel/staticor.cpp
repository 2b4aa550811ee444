// QF Staticor: still grey noise.
//
// Every pixel's red, green and blue move by one and the same random amount,
// clamped to 0..255; alpha stays. The generator is seeded from Seed at every
// render, so the noise does not change from frame to frame unless Seed does.
#include <algorithm>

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

uint8_t ShiftedChannel(int value, int shift) {
    int v = value + shift;
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<uint8_t>(v);
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    const double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0) return CopyInput(in_data, params, output, &in_data->extent_hint, &output->extent_hint);

    const double a = SliderValue(params[kAmount]) / 100.0;
    const double half_range = a * 255.0 * 0.5;
    const int seed = static_cast<int>(SliderValue(params[kSeed]));
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int width = RectWidth(output->extent_hint);
    const int height = RectHeight(output->extent_hint);

    const PF_Pixel opaque_black = {255, 0, 0, 0};
    PF_Err err = PF_FILL(&opaque_black, nullptr, output);
    if (err != PF_Err_NONE) return err;

    // The shift of each draw r mod 255, worked out once.
    int shift_of_draw[255];
    for (int r = 0; r < 255; ++r) shift_of_draw[r] = static_cast<int16_t>(static_cast<int>(r * a - half_range));

    // One draw per pixel, row by row from the top, left to right. The loop
    // steps a local copy of the generator (the pixel writes could otherwise
    // alias its thread-local state) and puts it back after each row.
    runtime::srand(static_cast<uint32_t>(seed));
    for (int y = 0; y < height; ++y) {
        const PF_Pixel* in_row = WorldPixel(input, 0, y);
        PF_Pixel* out_row = WorldPixel(output, 0, y);
        // Beyond a world (an extent hint larger than it) the draw is made but nothing written.
        const bool row_in_worlds = y < input->height && y < output->height;
        const int written = row_in_worlds ? std::min({width, input->width, output->width}) : 0;
        uint32_t state = runtime::t_generator_state;
        int x = 0;
        for (; x < written; ++x) {
            int shift = shift_of_draw[runtime::NextValue(&state) % 255];
            const PF_Pixel* in = in_row + x;
            PF_Pixel* out = out_row + x;
            out->alpha = in->alpha;
            out->red = ShiftedChannel(in->red, shift);
            out->green = ShiftedChannel(in->green, shift);
            out->blue = ShiftedChannel(in->blue, shift);
        }
        for (; x < width; ++x) runtime::NextValue(&state);
        runtime::t_generator_state = state;
        if ((err = ReportRowDone(in_data, y, height)) != PF_Err_NONE) break;
    }

    BlendFinish(blend, input, output, width, height);
    return err;
}
