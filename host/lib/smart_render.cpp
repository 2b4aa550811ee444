// Rendering a frame through SmartFX, as a host of the current generation
// does: SMART_PRE_RENDER, where the module checks out the layers it needs,
// then SMART_RENDER, where it checks out their pixels and the output. The
// pictures may be 8-bit, 16-bit or float; the worlds are the pictures' depth.
#include <cstdlib>
#include <cstring>

#include "callbacks_internal.h"
#include "deep_worlds.h"
#include "session.h"
#include "suites.h"

namespace hz {

size_t PixelBytes(PixelDepth depth) {
    switch (depth) {
    case PixelDepth::kSixteen: return sizeof(PF_Pixel16);
    case PixelDepth::kFloat: return sizeof(PF_PixelFloat);
    default: return sizeof(PF_Pixel);
    }
}

namespace {

template <typename Pixel>
void LevelsToDepth(const Image& image, DeepImage* deep) {
    Pixel* out = reinterpret_cast<Pixel*>(deep->bytes.data());
    for (size_t i = 0; i < image.pixels.size(); ++i) out[i] = PixelFromLevels<Pixel>(image.pixels[i]);
}

template <typename Pixel>
void DepthToLevels(const DeepImage& deep, Image* image) {
    using Traits = DepthTraits<Pixel>;
    const Pixel* in = reinterpret_cast<const Pixel*>(deep.bytes.data());
    for (size_t i = 0; i < image->pixels.size(); ++i)
        image->pixels[i] = PF_Pixel{Traits::ToLevel(in[i].alpha), Traits::ToLevel(in[i].red),
                                    Traits::ToLevel(in[i].green), Traits::ToLevel(in[i].blue)};
}

}  // namespace

DeepImage ToDepth(const Image& image, PixelDepth depth) {
    DeepImage deep;
    deep.width = image.width;
    deep.height = image.height;
    deep.depth = depth;
    deep.bytes.resize(image.pixels.size() * PixelBytes(depth));
    switch (depth) {
    case PixelDepth::kSixteen: LevelsToDepth<PF_Pixel16>(image, &deep); break;
    case PixelDepth::kFloat: LevelsToDepth<PF_PixelFloat>(image, &deep); break;
    default: memcpy(deep.bytes.data(), image.pixels.data(), deep.bytes.size());
    }
    return deep;
}

Image ToEightBits(const DeepImage& deep) {
    Image image = MakeImage(deep.width, deep.height);
    switch (deep.depth) {
    case PixelDepth::kSixteen: DepthToLevels<PF_Pixel16>(deep, &image); break;
    case PixelDepth::kFloat: DepthToLevels<PF_PixelFloat>(deep, &image); break;
    default: memcpy(image.pixels.data(), deep.bytes.data(), deep.bytes.size());
    }
    return image;
}

#if PF_LEGACY_RECORDS
CallReport RenderFrameSmart(const Module&, const DeepImage&, const RenderRequest&, DeepImage*) {
    CallReport report;
    report.err = PF_Err_INVALID_CALLBACK;  // the legacy generation has no SmartFX
    return report;
}
#else
namespace {

using callbacks::Context;

PF_PixelFormat FormatOfDepth(PixelDepth depth) {
    switch (depth) {
    case PixelDepth::kSixteen: return PF_PixelFormat_ARGB64;
    case PixelDepth::kFloat: return PF_PixelFormat_ARGB128;
    default: return PF_PixelFormat_ARGB32;
    }
}

int16_t BitsOfDepth(PixelDepth depth) {
    switch (depth) {
    case PixelDepth::kSixteen: return 16;
    case PixelDepth::kFloat: return 32;
    default: return 8;
    }
}

// The worlds of one SmartFX render and what the module has checked out.
struct SmartWorlds {
    PF_EffectWorld layer{};   // the input
    PF_EffectWorld output{};  // what the module renders into
    int32_t layer_checkout_id = -1;
    bool layer_checked_out = false;
};
thread_local SmartWorlds* t_worlds = nullptr;  // of the render on this thread

PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, int32_t checkout_id, const PF_RenderRequest* req,
                     int32_t /*what_time*/, int32_t /*time_step*/, uint32_t /*time_scale*/,
                     PF_CheckoutResult* checkout_result) {
    PF_HostContext* ctx = Context(ref);
    if (ctx->faults.fail_layer_checkout) return PF_Err_BAD_CALLBACK_PARAM;
    if (!t_worlds || !req || !checkout_result || checkout_id < 0) return PF_Err_BAD_CALLBACK_PARAM;
    if (index != 0) return PF_Err_INVALID_INDEX;  // the layer the effect is applied to is the only one
    t_worlds->layer_checkout_id = checkout_id;
    memset(checkout_result, 0, sizeof *checkout_result);
    checkout_result->result_rect = MakeRect(0, 0, t_worlds->layer.width, t_worlds->layer.height);
    checkout_result->max_result_rect = checkout_result->result_rect;
    checkout_result->par = PF_RationalScale{1, 1};
    checkout_result->ref_width = t_worlds->layer.width;
    checkout_result->ref_height = t_worlds->layer.height;
    return PF_Err_NONE;
}

PF_Err GuidMixIn(PF_ProgPtr, uint32_t, const void*) { return PF_Err_NONE; }

PF_Err CheckoutLayerPixels(PF_ProgPtr /*ref*/, int32_t checkout_id, PF_EffectWorld** pixels) {
    if (!t_worlds || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    // Each checkout of pre-render may be checked out once here.
    if (checkout_id != t_worlds->layer_checkout_id || t_worlds->layer_checked_out) return PF_Err_BAD_CALLBACK_PARAM;
    t_worlds->layer_checked_out = true;
    *pixels = &t_worlds->layer;
    return PF_Err_NONE;
}

PF_Err CheckinLayerPixels(PF_ProgPtr /*ref*/, int32_t checkout_id) {
    if (!t_worlds || checkout_id != t_worlds->layer_checkout_id) return PF_Err_BAD_CALLBACK_PARAM;
    return PF_Err_NONE;
}

PF_Err CheckoutOutput(PF_ProgPtr /*ref*/, PF_EffectWorld** output) {
    if (!t_worlds || !output) return PF_Err_BAD_CALLBACK_PARAM;
    *output = &t_worlds->output;
    return PF_Err_NONE;
}

// A world over a picture's own bytes, its format remembered for the suites.
void WorldOverPicture(DeepImage* picture, PF_EffectWorld* world) {
    *world = PF_EffectWorld();
    world->data = reinterpret_cast<PF_PixelPtr>(picture->bytes.data());
    world->rowbytes = static_cast<int32_t>(static_cast<size_t>(picture->width) * PixelBytes(picture->depth));
    world->width = picture->width;
    world->height = picture->height;
    world->extent_hint = MakeRect(0, 0, picture->width, picture->height);
    if (picture->depth == PixelDepth::kSixteen) world->world_flags = PF_WorldFlag_DEEP;
    callbacks::RememberWorldFormat(world->data, FormatOfDepth(picture->depth));
}

// The output of the input's size and depth, all zero: a picture of that size
// is cleared over the cores, another made anew.
void PrepareOutput(const DeepImage& input, DeepImage* output) {
    if (output->bytes.size() == input.bytes.size()) {
        const size_t row = input.bytes.size() / static_cast<size_t>(input.height > 0 ? input.height : 1);
        callbacks::ForRowBands(input.height, input.bytes.size() / sizeof(PF_Pixel) / callbacks::kPlainPixelsPerUnit,
                               [&](int band_begin, int band_end) {
                                   memset(output->bytes.data() + row * band_begin, 0,
                                          row * static_cast<size_t>(band_end - band_begin));
                               });
    } else {
        std::vector<uint8_t>().swap(output->bytes);  // the old picture goes before the new one is made
        output->bytes.resize(input.bytes.size());
    }
    output->width = input.width;
    output->height = input.height;
    output->depth = input.depth;
}

// The module's pre-render data, given back as the host owns it.
void DisposePreRenderData(const PF_PreRenderOutput& out) {
    if (!out.pre_render_data) return;
    if (out.delete_pre_render_data_func) out.delete_pre_render_data_func(out.pre_render_data);
    else free(out.pre_render_data);
}

PF_Err PreRenderThenRender(const Module& module, const RenderRequest& request, PF_InData* in, PF_OutData* out,
                           int16_t bitdepth) {
    PF_PreRenderInput pre_input;
    memset(&pre_input, 0, sizeof pre_input);
    pre_input.output_request.rect = in->extent_hint;
    pre_input.output_request.field = PF_Field_FRAME;
    pre_input.output_request.channel_mask = PF_ChannelMask_ARGB;
    pre_input.bitdepth = bitdepth;
    PF_PreRenderOutput pre_output;
    memset(&pre_output, 0, sizeof pre_output);
    PF_PreRenderCallbacks pre_callbacks = {CheckoutLayer, GuidMixIn};
    PF_PreRenderExtra pre_extra = {&pre_input, &pre_output, &pre_callbacks};
    PF_Err err = module.entry(PF_Cmd_SMART_PRE_RENDER, in, out, nullptr, nullptr, &pre_extra);
    if (err != PF_Err_NONE) return err;

    PF_SmartRenderInput render_input;
    memset(&render_input, 0, sizeof render_input);
    render_input.output_request = pre_input.output_request;
    render_input.bitdepth = bitdepth;
    render_input.pre_render_data = pre_output.pre_render_data;
    PF_SmartRenderCallbacks render_callbacks = {CheckoutLayerPixels, CheckinLayerPixels, CheckoutOutput};
    PF_SmartRenderExtra render_extra = {&render_input, &render_callbacks};
    err = module.entry(PF_Cmd_SMART_RENDER, in, out, nullptr, nullptr, &render_extra);
    DisposePreRenderData(pre_output);
    (void)request;
    return err;
}

}  // namespace

CallReport RenderFrameSmart(const Module& module, const DeepImage& input, const RenderRequest& request,
                            DeepImage* output) {
    PF_HostContext ctx;
    ctx.module = &module;
    ctx.request = &request;
    ctx.faults = request.faults;
    ctx.layer_width = input.width;
    ctx.layer_height = input.height;

    // The input world is the input's own memory, as at 8 bits (a picture
    // rendered into itself is read from a copy), and the output world the
    // output's, cleared as a new world would be.
    DeepImage copy;
    if (output == &input) copy = input;
    const DeepImage& layer = output == &input ? copy : input;
    PrepareOutput(layer, output);
    SmartWorlds worlds;
    WorldOverPicture(const_cast<DeepImage*>(&layer), &worlds.layer);
    WorldOverPicture(output, &worlds.output);
    if (request.set_out_extent) worlds.output.extent_hint = request.out_extent;
    ctx.input_layer = &worlds.layer;

    PF_InData in;
    if (RenderInData(&ctx, request, worlds.layer, &in)) {
        PF_OutData out;
        memset(&out, 0, sizeof out);
        callbacks::WithheldSuites withheld(&request.faults.withheld_suites);
        SmartWorlds* outer = t_worlds;
        t_worlds = &worlds;
        const int16_t bits = request.faults.smart_bitdepth ? request.faults.smart_bitdepth : BitsOfDepth(input.depth);
        ctx.report.err = module.entry ? PreRenderThenRender(module, request, &in, &out, bits) : PF_Err_INVALID_CALLBACK;
        t_worlds = outer;
        FinishReport(&ctx, out);
    }
    callbacks::ForgetWorldFormat(worlds.layer.data);
    callbacks::ForgetWorldFormat(worlds.output.data);
    return ctx.report;
}
#endif

}  // namespace hz
