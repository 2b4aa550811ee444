// The depth hook of an effect that renders 8-bit worlds only: such an effect
// defines Render, and its module links this in place of its own
// RenderAtDepth (the build hands this file to the linker as a library, which
// supplies it only to modules that lack one). A 16-bit or float render goes
// through 8 bits: the input and the output are converted to 8-bit worlds as
// the host converts them, rendered there and converted back.
#include "frame.h"
#include "pixel_depth.h"
#include "render_conventions.h"

namespace {

template <typename Pixel>
void ToEightBits(const PF_EffectWorld* deep, PF_EffectWorld* eight) {
    using Traits = DepthTraits<Pixel>;
    for (int y = 0; y < deep->height; ++y) {
        const Pixel* from = PixelAt<Pixel>(deep, 0, y);
        PF_Pixel8* to = PixelAt<PF_Pixel8>(eight, 0, y);
        for (int x = 0; x < deep->width; ++x)
            to[x] = PF_Pixel8{Traits::ToLevel(from[x].alpha), Traits::ToLevel(from[x].red),
                              Traits::ToLevel(from[x].green), Traits::ToLevel(from[x].blue)};
    }
}

template <typename Pixel>
void FromEightBits(const PF_EffectWorld* eight, PF_EffectWorld* deep) {
    for (int y = 0; y < deep->height; ++y) {
        const PF_Pixel8* from = PixelAt<PF_Pixel8>(eight, 0, y);
        Pixel* to = PixelAt<Pixel>(deep, 0, y);
        for (int x = 0; x < deep->width; ++x) to[x] = PixelFromLevels<Pixel>(from[x]);
    }
}

// An 8-bit world of a deep one's size, holding its pixels at 8 bits.
template <typename Pixel>
PF_Err EightBitCopy(const PF_EffectWorld* deep, ScopedWorld* eight) {
    PF_Err err = eight->Make(deep->width, deep->height, PF_NewWorldFlag_NONE);
    if (err != PF_Err_NONE) return err;
    ToEightBits<Pixel>(deep, eight->get());
    eight->get()->extent_hint = deep->extent_hint;
    return PF_Err_NONE;
}

template <typename Pixel>
PF_Err RenderThroughEightBits(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    // Both worlds are given back on every path out, a refused allocation in the render's own included.
    ScopedWorld input8(in_data), output8(in_data);
    if (PF_Err err = EightBitCopy<Pixel>(&params[0]->u.ld, &input8)) return err;
    if (PF_Err err = EightBitCopy<Pixel>(output, &output8)) return err;
    // The parameters as they are, with the 8-bit layer in place of the deep one.
    PF_ParamDef layer = *params[0];
    layer.u.ld = *input8.get();
    PF_ParamDef* const deep_layer = params[0];
    params[0] = &layer;
    struct Restore {
        PF_ParamDef** slot;
        PF_ParamDef* value;
        ~Restore() { *slot = value; }
    } restore{&params[0], deep_layer};
    PF_Err err = Render(in_data, out_data, params, output8.get());
    FromEightBits<Pixel>(output8.get(), output);
    return err;
}

}  // namespace

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    switch (depth.depth) {
    case PixelDepth::kSixteen: return RenderThroughEightBits<PF_Pixel16>(in_data, out_data, params, output);
    case PixelDepth::kFloat: return RenderThroughEightBits<PF_PixelFloat>(in_data, out_data, params, output);
    default: return Render(in_data, out_data, params, output);
    }
}
