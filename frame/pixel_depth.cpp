#include "pixel_depth.h"

template <>
PF_Err WorldOps<PF_Pixel8>::NewWorld(int width, int height, bool clear, PF_EffectWorld* world) const {
    return utils->new_world(effect_ref, width, height, clear ? PF_NewWorldFlag_CLEAR_PIXELS : PF_NewWorldFlag_NONE,
                            world);
}

template <>
PF_Err WorldOps<PF_Pixel8>::DisposeWorld(PF_EffectWorld* world) const {
    return utils->dispose_world(effect_ref, world);
}

WorldOps<PF_Pixel8> OpsOf8(const PF_InData* in_data) {
    const PF_UtilCallbacks* utils = in_data->utils;
    return WorldOps<PF_Pixel8>{in_data->effect_ref, utils->subpixel_sample, utils->copy, utils->fill, utils, nullptr};
}

#if !PF_LEGACY_RECORDS
namespace {

// Deep worlds come from the world suite, in the pixel format of their depth.
template <typename Pixel>
PF_PixelFormat FormatOf() {
    return DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

}  // namespace

template <>
PF_Err WorldOps<PF_Pixel16>::NewWorld(int width, int height, bool clear, PF_EffectWorld* world) const {
    return suites->worlds->PF_NewWorld(effect_ref, width, height, clear, FormatOf<PF_Pixel16>(), world);
}

template <>
PF_Err WorldOps<PF_Pixel16>::DisposeWorld(PF_EffectWorld* world) const {
    return suites->worlds->PF_DisposeWorld(effect_ref, world);
}

template <>
PF_Err WorldOps<PF_PixelFloat>::NewWorld(int width, int height, bool clear, PF_EffectWorld* world) const {
    return suites->worlds->PF_NewWorld(effect_ref, width, height, clear, FormatOf<PF_PixelFloat>(), world);
}

template <>
PF_Err WorldOps<PF_PixelFloat>::DisposeWorld(PF_EffectWorld* world) const {
    return suites->worlds->PF_DisposeWorld(effect_ref, world);
}

WorldOps<PF_Pixel16> OpsOf16(const PF_InData* in_data, const DeepSuites& suites) {
    return WorldOps<PF_Pixel16>{in_data->effect_ref,     suites.sampling16->subpixel_sample16,
                                suites.transforms->copy, suites.fills->fill16,
                                in_data->utils,          &suites};
}

WorldOps<PF_PixelFloat> OpsOfFloat(const PF_InData* in_data, const DeepSuites& suites) {
    return WorldOps<PF_PixelFloat>{in_data->effect_ref,     suites.sampling_float->subpixel_sample_float,
                                   suites.transforms->copy, suites.fills->fill_float,
                                   in_data->utils,          &suites};
}
#endif
