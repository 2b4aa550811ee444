// QF Daroririzave: a mosaic of cone-shaped nodules.
//
// On a background colour, nodules are dropped at random places; each takes
// the layer's colour at its centre, and where nodules overlap the higher cone
// wins, with a short soft transition where two are nearly level. While they
// are drawn, the output's alpha holds the height of the nodule that owns each
// pixel (a whole number at every depth); the layer's alpha is put back at the
// end. The drawing is written once over the pixel type.
#include <cmath>
#include <vector>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kNoduleSize,
    kNoduleFalloff,
    kNumberOfNodules,
    kRandomSeed,
    kRandomizeEveryFrame,
    kBackgroundColor,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    SliderParam(kNoduleSize, "Nodule Size", {.value = 91, .valid = {0.1, 2000}, .range = {0.1, 100}}),
    SliderParam(kNoduleFalloff, "Nodule Falloff", {.value = 100, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kNumberOfNodules, "Num. of Nodules", {.value = 2400, .valid = {0, 32000}, .range = {0, 10000}}),
    SliderParam(kRandomSeed, "Random Seed", {.value = 1, .valid = {0, 5000}, .range = {0, 5000}}),
    CheckboxParam(kRandomizeEveryFrame, "Randomize Every Frame", {.checked = false, .label = "Yes"}),
    ColorParam(kBackgroundColor, "Background Color", {.red = 0, .green = 0, .blue = 0}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// Below this height difference a nodule blends into what it covers.
constexpr int kSoftStep = 5;

struct NoduleSettings {
    double sz;   // nodule diameter in output pixels
    double rho;  // nodule radius
    double falloff;
    double count;  // kept with its fraction
    uint32_t seed;
    bool randomize;
    PF_Pixel background;  // in 8-bit levels, alpha 0
};

NoduleSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    NoduleSettings s;
    s.sz = SliderValue(ParamOf<kParams, kNoduleSize>(params)) * InverseDownsample(in_data);
    s.rho = s.sz * 0.5;
    s.falloff = SliderValue(ParamOf<kParams, kNoduleFalloff>(params));
    s.count = SliderValue(ParamOf<kParams, kNumberOfNodules>(params));
    s.seed = static_cast<uint32_t>(static_cast<int>(SliderValue(ParamOf<kParams, kRandomSeed>(params))) * 100);
    s.randomize = CheckboxLowBitsOn(ParamOf<kParams, kRandomizeEveryFrame>(params));  // only the low 16 bits count here
    const PF_Pixel& colour = ColorValue(ParamOf<kParams, kBackgroundColor>(params));
    s.background = PF_Pixel{0, colour.red, colour.green, colour.blue};
    return s;
}

// The part of each stamp row whose height is above 0: only those pixels can
// rise above anything, so the drawing walks nothing else.
struct StampRowSpan {
    int first, last;  // first > last: the row is empty
};

// The cone, once per render: red = green = blue = the height z, alpha the
// cone value h it was made from. Row spans of z > 0 go into `spans` (n rows).
void MakeStamp(PF_InData* in_data, const NoduleSettings& s, PF_EffectWorld* stamp, StampRowSpan* spans) {
    int n = stamp->height;
    for (int y = 0; y < n; ++y) {
        spans[y].first = n;
        spans[y].last = -1;
        for (int x = 0; x < n && x < s.sz && y < s.sz; ++x) {
            double dx = x - s.rho, dy = y - s.rho;
            float dist = static_cast<float>(1.2 * in_data->utils->ansi.sqrt(dx * dx + dy * dy));
            if (dist > s.sz) continue;
            int h = static_cast<int>(255 - 255 * static_cast<double>(dist) / s.rho);
            if (h <= 0) continue;
            if (h > 255) h = 255;
            uint8_t z = static_cast<uint8_t>(static_cast<int>(s.falloff / 400 * h));
            *WorldPixel(stamp, x, y) = PF_Pixel{static_cast<uint8_t>(h), z, z, z};
            if (z > 0) {
                if (x < spans[y].first) spans[y].first = x;
                spans[y].last = x;
            }
        }
    }
}

// One nodule with its top-left stamp corner at block position (cx, cy):
// every pixel where its height rises above the height already there.
template <typename Pixel>
void DrawNodule(const PF_EffectWorld* stamp, const StampRowSpan* spans, PF_EffectWorld* output, const PF_Rect& block,
                int cx, int cy, double sz, Pixel colour) {
    using Traits = DepthTraits<Pixel>;
    int width = RectWidth(block), height = RectHeight(block);
    int rows = static_cast<int>(cy + sz) - cy;  // the stamp rows r with cy + r < trunc(cy + sz)
    int columns = static_cast<int>(cx + sz) - cx;
    // Only the part of the stamp inside the block.
    int r_from = cy < 0 ? -cy : 0, r_to = rows < height - cy ? rows : height - cy;
    for (int r = r_from; r < r_to; ++r) {
        int c_from = cx < 0 ? -cx : 0, c_to = columns < width - cx ? columns : width - cx;
        if (spans[r].first > c_from) c_from = spans[r].first;
        if (spans[r].last + 1 < c_to) c_to = spans[r].last + 1;
        for (int c = c_from; c < c_to; ++c) {
            int z = WorldPixel(stamp, c, r)->red;
            Pixel* o = PixelAt<Pixel>(output, block.left + cx + c, block.top + cy + r);
            const int below = static_cast<int>(o->alpha);  // a height, held whole at every depth
            if (z <= below) continue;                      // the first of two equal heights keeps the pixel
            int diff = z - below;
            if (diff > kSoftStep) {
                o->red = colour.red;
                o->green = colour.green;
                o->blue = colour.blue;
            } else {
                // w is held as a float; the mix itself is worked in double.
                double w = static_cast<float>(diff / static_cast<double>(kSoftStep));
                o->red = Traits::Store(o->red * (1.0 - w) + w * colour.red);
                o->green = Traits::Store(o->green * (1.0 - w) + w * colour.green);
                o->blue = Traits::Store(o->blue * (1.0 - w) + w * colour.blue);
            }
            o->alpha = static_cast<typename Traits::Channel>(z);
        }
    }
}

// Places and draws ceil(N) + 1 nodules, two draws of the generator each.
// Returns the progress answer that ended the loop, or 0.
template <typename Pixel>
PF_Err NoduleLoop(PF_InData* in_data, const PF_EffectWorld* input, const PF_EffectWorld* stamp,
                  const StampRowSpan* spans, PF_EffectWorld* output, const PF_Rect& block, const NoduleSettings& s) {
    int width = RectWidth(block), height = RectHeight(block);
    // The colour is read at the nodule's centre, truncated (m = floor(rho));
    // a centre inside the block keeps it inside.
    int m = -static_cast<int>(-0.5 * s.sz);
    for (int i = 0; i < s.count + 1; ++i) {
        int cx = static_cast<int>((runtime::rand() % 1000) / 1000.0 * (2 * width) - 0.5 * width);
        int cy = static_cast<int>((runtime::rand() % 1000) / 1000.0 * (2 * height) - 0.5 * height);
        double centre_x = cx + s.rho, centre_y = cy + s.rho;
        if (!(centre_x >= 0 && centre_x < width && centre_y >= 0 && centre_y < height)) continue;
        const Pixel colour = *PixelAt<Pixel>(input, block.left + cx + m, block.top + cy + m);
        if (PF_Err progress = PF_PROGRESS(in_data, static_cast<int16_t>(i), static_cast<int32_t>(s.count)))
            return progress;
        DrawNodule(stamp, spans, output, block, cx, cy, s.sz, colour);
    }
    return PF_Err_NONE;
}

// The nodules' stamp and its row spans, owned by the render.
struct Stamp {
    ScopedWorld world;
    std::vector<StampRowSpan> spans;
    explicit Stamp(PF_InData* in_data) : world(in_data) {}
};

// The layer's alpha back over the block, where the nodules held their heights.
template <typename Pixel>
void RestoreAlpha(const PF_EffectWorld* input, PF_EffectWorld* output, const PF_Rect& block) {
    for (int y = 0; y < RectHeight(block); ++y)
        for (int x = 0; x < RectWidth(block); ++x)
            if (InWorld(output, block.left + x, block.top + y) && InWorld(input, block.left + x, block.top + y))
                PixelAt<Pixel>(output, block.left + x, block.top + y)->alpha =
                    PixelAt<Pixel>(input, block.left + x, block.top + y)->alpha;
}

template <typename Pixel>
PF_Err RenderNodules(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0 || err != PF_Err_NONE) return err;

    PF_EffectWorld* input = &params[kInput]->u.ld;
    NoduleSettings settings = ReadSettings(in_data, params);
    PF_Rect block = in_data->extent_hint;
    int width = RectWidth(block), height = RectHeight(block);

    // The background, alpha 0: no height anywhere yet.
    const Pixel background = PixelFromLevels<Pixel>(settings.background);
    if ((err = ops.fill(ops.effect_ref, &background, nullptr, output))) return err;

    // The stamp holds whole heights, the same at every depth: an 8-bit world.
    Stamp stamp(in_data);
    int n = static_cast<int>(settings.sz + 2);
    if ((err = stamp.world.Make(n, n, PF_NewWorldFlag_CLEAR_PIXELS))) return err;
    stamp.spans.resize(static_cast<size_t>(n));
    MakeStamp(in_data, settings, stamp.world.get(), stamp.spans.data());

    if (settings.count >= 1) {
        if (!settings.randomize) runtime::srand(settings.seed);
        err = NoduleLoop<Pixel>(in_data, input, stamp.world.get(), stamp.spans.data(), output, block, settings);
    }
    RestoreAlpha<Pixel>(input, output, block);
    stamp.world.Release();
    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderNodules(ops, in_data, params, output); });
}
