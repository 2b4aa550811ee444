// Pixel depths: the three kinds of world a current host renders (8 bits a
// channel, 16 bits from 0 to 32768, float with 1.0 as white), and the host's
// operations on a world of each. An effect writes its arithmetic once as a
// template over the pixel type; the traits below say what a channel is at
// that depth, how an 8-bit level scales to it and how a mix is stored.
//
// The 8-bit effects are the definition: at 16 bits and in float each step
// computes what it computes at 8 bits, kept at the finer depth rather than
// cut to a byte. Values above 1 and below 0 survive in float wherever an
// effect only moves, samples or mixes them.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "pf_host.h"

enum class PixelDepth { kEight, kSixteen, kFloat };

template <typename Pixel>
struct DepthTraits;

template <>
struct DepthTraits<PF_Pixel8> {
    using Channel = uint8_t;
    static constexpr PixelDepth kDepth = PixelDepth::kEight;
    static constexpr Channel kWhite = 255;
    static constexpr double kPerLevel = 1;  // channel units in one 8-bit level
    static constexpr Channel FromLevel(uint8_t level) { return level; }
    static constexpr uint8_t ToLevel(Channel v) { return v; }
    // A mix of channel values is cut toward zero into the channel.
    static Channel Store(double v) { return static_cast<Channel>(v); }
};

template <>
struct DepthTraits<PF_Pixel16> {
    using Channel = uint16_t;
    static constexpr PixelDepth kDepth = PixelDepth::kSixteen;
    static constexpr Channel kWhite = PF_MAX_CHAN16;
    static constexpr double kPerLevel = 32768.0 / 255.0;
    // The host's own conversion of an 8-bit level: (v x 32768 + 128) / 255 in integers.
    static constexpr Channel FromLevel(uint8_t level) {
        return static_cast<Channel>((level * PF_MAX_CHAN16 + PF_HALF_CHAN8) / PF_MAX_CHAN8);
    }
    // And back: (v x 255 + 16384) / 32768.
    static constexpr uint8_t ToLevel(Channel v) {
        return static_cast<uint8_t>((v * PF_MAX_CHAN8 + PF_HALF_CHAN16) / PF_MAX_CHAN16);
    }
    static Channel Store(double v) { return static_cast<Channel>(v); }
};

template <>
struct DepthTraits<PF_PixelFloat> {
    using Channel = float;
    static constexpr PixelDepth kDepth = PixelDepth::kFloat;
    static constexpr Channel kWhite = 1.0f;
    static constexpr double kPerLevel = 1 / 255.0;
    static constexpr Channel FromLevel(uint8_t level) { return static_cast<float>(level) / 255.0f; }
    // And back: v x 255 rounded, held to 0 .. 255 (a value that is not a number is 0).
    static constexpr uint8_t ToLevel(Channel v) {
        const float level = v * 255.0f;
        if (!(level > 0.0f)) return 0;
        if (level >= 255.0f) return 255;
        return static_cast<uint8_t>(level + 0.5f);
    }
    // Float keeps the value, rounded to single precision, beyond 0 and 1 too.
    static Channel Store(double v) { return static_cast<Channel>(v); }
};

// A pixel whose four channels are 8-bit levels at the depth.
template <typename Pixel>
constexpr Pixel PixelFromLevels(const PF_Pixel8& levels) {
    using Traits = DepthTraits<Pixel>;
    return Pixel{Traits::FromLevel(levels.alpha), Traits::FromLevel(levels.red), Traits::FromLevel(levels.green),
                 Traits::FromLevel(levels.blue)};
}

// A number of 8-bit levels as an amount of the depth's channel: at 16 bits
// rounded as the host rounds a level, so that whole levels added one by one
// do not drift from their sum; in float kept as it is.
template <typename Pixel>
double AmountOfLevels(double levels) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth == PixelDepth::kSixteen) return std::floor(levels * Traits::kPerLevel + 0.5);
    else return levels * Traits::kPerLevel;
}

// A channel's value in levels. A channel within half a 16-bit step of a level
// counts as that level: the host's conversion of an 8-bit picture puts its
// levels there.
template <typename Pixel>
double LevelsOf(typename DepthTraits<Pixel>::Channel channel) {
    using Traits = DepthTraits<Pixel>;
    if constexpr (Traits::kDepth == PixelDepth::kEight) return channel;
    constexpr double kHalfStep = 0.5 / DepthTraits<PF_Pixel16>::kPerLevel;
    const double levels = channel / Traits::kPerLevel;
    const double nearest = std::nearbyint(levels);
    return std::fabs(levels - nearest) <= kHalfStep ? nearest : levels;
}

// The pixel at (x, y) of a world of this depth, through its row stride.
template <typename Pixel>
inline Pixel* PixelAt(const PF_EffectWorld* world, int x, int y) {
    return reinterpret_cast<Pixel*>(reinterpret_cast<char*>(world->data) +
                                    static_cast<ptrdiff_t>(y) * world->rowbytes) +
           x;
}

// The suites a render at 16 bits or in float calls, acquired by the frame
// for the length of one render; none at 8 bits, where the utility table
// serves as it always has.
struct DeepSuites {
#if !PF_LEGACY_RECORDS
    const PF_WorldSuite2* worlds = nullptr;
    const PF_WorldTransformSuite1* transforms = nullptr;
    const PF_FillMatteSuite2* fills = nullptr;
    const PF_Sampling16Suite1* sampling16 = nullptr;
    const PF_SamplingFloatSuite1* sampling_float = nullptr;
#endif
};

// What a render is handed besides the classic four records: the depth of its
// worlds and the suites for it.
struct RenderDepth {
    PixelDepth depth = PixelDepth::kEight;
    DeepSuites suites;
};

// The host's operations on worlds of one depth, gathered once per render.
template <typename Pixel>
struct WorldOps {
    using PixelType = Pixel;
    PF_ProgPtr effect_ref;
    PF_Err (*sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst_pixel);
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                   const PF_Rect* dst_r);
    PF_Err (*fill)(PF_ProgPtr effect_ref, const Pixel* color, const PF_Rect* dst_rect, PF_EffectWorld* world);
    const PF_UtilCallbacks* utils;
    const DeepSuites* suites;

    // A world of this depth, all zero when `clear` is set.
    PF_Err NewWorld(int width, int height, bool clear, PF_EffectWorld* world) const;
    PF_Err DisposeWorld(PF_EffectWorld* world) const;
    // Fills a rectangle (nullptr: the whole world) with transparent black.
    PF_Err Clear(const PF_Rect* rect, PF_EffectWorld* world) const {
        // The 8-bit fill takes no colour as transparent black; the deeper ones need one.
        if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) return fill(effect_ref, nullptr, rect, world);
        const Pixel none = {};
        return fill(effect_ref, &none, rect, world);
    }
};

// The pixel type of a WorldOps, as a generic body names it.
template <typename Ops>
using PixelOf = typename std::remove_cvref_t<Ops>::PixelType;

WorldOps<PF_Pixel8> OpsOf8(const PF_InData* in_data);
#if !PF_LEGACY_RECORDS
WorldOps<PF_Pixel16> OpsOf16(const PF_InData* in_data, const DeepSuites& suites);
WorldOps<PF_PixelFloat> OpsOfFloat(const PF_InData* in_data, const DeepSuites& suites);
#endif

// Calls `body(ops)` with the host's operations of the render's depth; the
// body is a generic lambda, instantiated once for each pixel type.
template <typename Body>
PF_Err AtDepth(const PF_InData* in_data, [[maybe_unused]] const RenderDepth& depth, const Body& body) {
#if !PF_LEGACY_RECORDS
    if (depth.depth == PixelDepth::kSixteen) return body(OpsOf16(in_data, depth.suites));
    if (depth.depth == PixelDepth::kFloat) return body(OpsOfFloat(in_data, depth.suites));
#endif
    return body(OpsOf8(in_data));
}
