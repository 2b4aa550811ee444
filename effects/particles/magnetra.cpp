// QF Magnetra: particles pushed about by three wells.
//
// Particles are born at random places of the field with the layer's colour
// there, live a limited number of steps, fade in and out, and are reborn
// elsewhere when they die. Each step every well pushes them away from (or
// pulls them towards) itself and turns the push by its direction, which makes
// them swirl. With streaks on, the positions of the last steps are drawn on
// top of each other. The simulation is replayed from the layer's first frame
// on every render with the generator seeded to 0.
//
// The particles are drawn into a private working world at q times the output
// size (q = 2 at high quality), as single pixels or as brush stamps, and the
// host's scaling copy brings the world back to the output.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brush_loader.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kFullRender,
    kNumParticles,
    kParticleLife,
    kShowStreaks,
    kMinimumSize,
    kMaximumSize,
    kWell1Source,
    kWell1Direction,
    kWell1Strength,
    kWell2Source,
    kWell2Direction,
    kWell2Strength,
    kWell3Source,
    kWell3Direction,
    kWell3Strength,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    CheckboxParam(kFullRender, "Full Render", {.checked = true, .label = "Yes"}),
    SliderParam(kNumParticles, "Num. Particles", {.value = 250, .valid = {0, 32000}, .range = {0, 10000}}),
    SliderParam(kParticleLife, "Particle Life", {.value = 50, .valid = {0, 1000}, .range = {0, 100}}),
    CheckboxParam(kShowStreaks, "Show Streaks", {.checked = true, .label = "Yes"}),
    SliderParam(kMinimumSize, "Minimum Size", {.value = 10, .valid = {0, 100}, .range = {0, 20}}),
    SliderParam(kMaximumSize, "Maximum Size", {.value = 15, .valid = {0, 100}, .range = {0, 20}}),
    PointParam(kWell1Source, "Well 1 Source", {.x_percent = 20, .y_percent = 20}),
    AngleParam(kWell1Direction, "Well 1 Direction", {.degrees = 10}),
    SliderParam(kWell1Strength, "Well 1 Strength", {.value = 50, .valid = {-500, 500}, .range = {-100, 100}}),
    PointParam(kWell2Source, "Well 2 Source", {.x_percent = 50, .y_percent = 50}),
    AngleParam(kWell2Direction, "Well 2 Direction", {.degrees = 50}),
    SliderParam(kWell2Strength, "Well 2 Strength", {.value = -10, .valid = {-500, 500}, .range = {-100, 100}}),
    PointParam(kWell3Source, "Well 3 Source", {.x_percent = 80, .y_percent = 80}),
    AngleParam(kWell3Direction, "Well 3 Direction", {.degrees = -10}),
    SliderParam(kWell3Strength, "Well 3 Strength", {.value = 55, .valid = {-500, 500}, .range = {-100, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

using runtime::RandMod;

constexpr int kWellCount = 3;

// Where each well's three parameters stand.
struct WellParams {
    int source, direction, strength;
};
constexpr WellParams kWellParams[kWellCount] = {{kWell1Source, kWell1Direction, kWell1Strength},
                                                {kWell2Source, kWell2Direction, kWell2Strength},
                                                {kWell3Source, kWell3Direction, kWell3Strength}};
constexpr int kBrushSide = 128;

struct Well {
    int x, y;          // whole layer pixels
    double strength;   // Strength / 50
    double direction;  // Direction / 100, radians
};

struct ParticleSettings {
    int q;  // supersampling factor
    int particle_count;
    int life;  // Particle Life + 3
    bool show_streaks;
    bool full_render;
    double minimum_size, maximum_size;  // ordered
    int field_right, field_bottom;      // particles are born in (0, 0) .. (field_right, field_bottom)
    Well wells[kWellCount];
};

// The particles, in parallel arrays of one element more than there are
// particles; their colours are channels of the render's depth.
template <typename Pixel>
struct Particles {
    using Channel = typename DepthTraits<Pixel>::Channel;
    std::vector<float> x;  // layer pixels
    std::vector<float> y;
    std::vector<int32_t> age;
    std::vector<int32_t> steps_since_birth;
    std::vector<float> size;  // Minimum Size / 100 plus a random part; drawn at 128 pixels a unit
    std::vector<Channel> red;
    std::vector<Channel> green;
    std::vector<Channel> blue;
    std::vector<Channel> alpha;
};

// n + 1 particles, all zero.
template <typename Pixel>
Particles<Pixel> NewParticles(int n) {
    Particles<Pixel> p;
    ResizeEach(static_cast<size_t>(n) + 1, p.x, p.y, p.age, p.steps_since_birth, p.size, p.red, p.green, p.blue,
               p.alpha);
    return p;
}

// A point's whole-pixel parts (the shift rounds down, also below 0).
void ReadWellSource(const PF_ParamDef* p, Well* w) {
    w->x = PointWholeX(p);
    w->y = PointWholeY(p);
}
double WellStrength(const PF_ParamDef* p) { return SliderValue(p) / 50; }
double WellDirection(const PF_ParamDef* p) { return AngleDegrees(p) / 100; }

ParticleSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    ParticleSettings s;
    s.q = WorkingScale(in_data);
    s.particle_count = static_cast<int>(SliderValue(ParamOf<kParams, kNumParticles>(params)));
    s.life = static_cast<int>(SliderValue(ParamOf<kParams, kParticleLife>(params))) + 3;
    s.show_streaks = CheckboxOn(ParamOf<kParams, kShowStreaks>(params));
    s.full_render = CheckboxOn(ParamOf<kParams, kFullRender>(params));
    s.minimum_size = SliderValue(ParamOf<kParams, kMinimumSize>(params));
    s.maximum_size = SliderValue(ParamOf<kParams, kMaximumSize>(params));
    if (s.minimum_size > s.maximum_size) {
        double larger = s.minimum_size;
        s.minimum_size = s.maximum_size;
        s.maximum_size = larger;
    }
    s.field_right = in_data->extent_hint.right;
    s.field_bottom = in_data->extent_hint.bottom;
    for (int w = 0; w < kWellCount; ++w) {
        ReadWellSource(params[kWellParams[w].source], &s.wells[w]);
        s.wells[w].direction = WellDirection(params[kWellParams[w].direction]);
        s.wells[w].strength = WellStrength(params[kWellParams[w].strength]);
    }
    return s;
}

// The well strengths and the third source are sampled at the layer's own
// time step and scale (step / time_scale seconds) rather than at step / 30
// like the rest; stored projects rely on that timing.
PF_Err CheckoutParamAtLayerStep(PF_InData* in_data, PF_ParamIndex index, int32_t step, PF_ParamDef* value) {
    PF_ParamDef checked_out;
    memset(&checked_out, 0, sizeof checked_out);
    PF_Err err = PF_CHECKOUT_PARAM(in_data, index, step, in_data->time_step, in_data->time_scale, &checked_out);
    if (err != PF_Err_NONE) return err;
    *value = checked_out;
    PF_CHECKIN_PARAM(in_data, &checked_out);
    return PF_Err_NONE;
}

// Samples the three wells for step `step`, direction, strength and source of
// each in turn; a failed checkout keeps the running value. Checked-out points
// are in layer pixels, as at render time.
void SampleWellsForStep(PF_InData* in_data, int step, ParticleSettings* s) {
    for (int w = 0; w < kWellCount; ++w) {
        const WellParams& at = kWellParams[w];
        Well* well = &s->wells[w];
        PF_ParamDef p;
        if (CheckoutParamAtStep(in_data, at.direction, step, &p) == PF_Err_NONE) well->direction = WellDirection(&p);
        if (CheckoutParamAtLayerStep(in_data, at.strength, step, &p) == PF_Err_NONE) well->strength = WellStrength(&p);
        PF_Err source_err = w < 2 ? CheckoutParamAtStep(in_data, at.source, step, &p)
                                  : CheckoutParamAtLayerStep(in_data, at.source, step, &p);
        if (source_err == PF_Err_NONE) ReadWellSource(&p, well);
    }
}

// The input pixel at (x, y), transparent black outside the input world.
template <typename Pixel>
Pixel InputPixel(const PF_EffectWorld* input, int x, int y) {
    if (x < 0 || y < 0 || x >= input->width || y >= input->height) return Pixel{};
    return *PixelAt<Pixel>(input, x, y);
}

// A new life for particle k at a random place of the field, with the input's
// colour there and a random size; seeding and rebirth share it.
template <typename Pixel>
void GiveBirth(Particles<Pixel>& p, int k, const ParticleSettings& s, const PF_EffectWorld* input) {
    p.x[k] = static_cast<float>(RandMod(4000) / 4000.0 * s.field_right);
    p.y[k] = static_cast<float>(RandMod(4000) / 4000.0 * s.field_bottom);
    p.age[k] = RandMod(s.life) + 1;
    p.steps_since_birth[k] = 0;
    Pixel colour = InputPixel<Pixel>(input, static_cast<int>(p.x[k]), static_cast<int>(p.y[k]));
    p.red[k] = colour.red;
    p.green[k] = colour.green;
    p.blue[k] = colour.blue;
    p.alpha[k] = colour.alpha;
    int range = static_cast<int>(s.maximum_size - s.minimum_size);
    if (abs(range) > 1) p.size[k] = static_cast<float>(s.minimum_size / 100 + (RandMod(1000) / 1000.0 * range) / 100);
    else p.size[k] = static_cast<float>(s.minimum_size / 100);
}

// One step: every well pushes each particle in turn, by 40 x strength over
// the distance, turned by the well's direction; a particle past its life is
// reborn at once and does not move again this step.
template <typename Pixel>
void AdvanceParticles(PF_InData* in_data, Particles<Pixel>& p, const ParticleSettings& s, const PF_EffectWorld* input) {
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    for (int k = 0; k < s.particle_count; ++k) {
        p.age[k] += 1;
        p.steps_since_birth[k] += 1;
        float x = p.x[k];
        float y = p.y[k];
        for (const Well& well : s.wells) {
            float dx = static_cast<float>(static_cast<double>(x) - well.x);
            float dy = static_cast<float>(static_cast<double>(y) - well.y);
            float d2 = static_cast<float>(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
            if (d2 == 0) d2 = 1;
            float push = static_cast<float>(40 * well.strength / ansi.sqrt(d2));
            // The angle takes the offsets unrounded, not the float dx and dy.
            float theta =
                static_cast<float>(ansi.atan2(static_cast<double>(y) - well.y, static_cast<double>(x) - well.x));
            double phi = theta - well.direction;
            x = static_cast<float>(x + static_cast<double>(static_cast<float>(push * ansi.cos(phi))));
            y = static_cast<float>(y + static_cast<double>(static_cast<float>(push * ansi.sin(phi))));
        }
        p.x[k] = x;
        p.y[k] = y;
        if (p.age[k] > s.life) GiveBirth(p, k, s, input);
    }
}

// The working world: q times the output extent, black, with the alpha of the
// input pixel each working pixel comes from.
template <typename Pixel>
void InitialiseWorkingWorld(const PF_EffectWorld* input, PF_EffectWorld* working, int q) {
    for (int r = 0; r < working->height; ++r) {
        Pixel* row = PixelAt<Pixel>(working, 0, r);
        for (int c = 0; c < working->width; ++c) row[c] = Pixel{InputPixel<Pixel>(input, c / q, r / q).alpha, 0, 0, 0};
    }
}

// The drawing weight: a fade-in over the first sixth of the life and a
// fade-out over the last sixth, q times as steep, at most 1.
double DrawingWeight(int age, int steps_since_birth, int life, int q) {
    double fade = steps_since_birth / (life / 6.0);
    if (age > 5 * life / 6.0) fade = (life - age) / static_cast<double>(static_cast<float>(life / 6.0));
    double a = fade * q;
    return a > 1 ? 1 : a;
}

// The particles' light is counted in whole 8-bit levels, as the 8-bit
// render counts it: a dot moves a channel by the whole levels of particle x
// a, a stamp adds the whole levels of brush x colour / 255, and what falls
// short of a level adds nothing. Deeper, those whole levels are scaled to
// the depth. Unrounded, the faint edge of the brush, which adds nothing at 8
// bits, would add up over the stamps of a streak to tens of levels.
// Moves the channel towards the particle's value by the whole levels of that
// value x a, never beyond it; a value beyond 0..1 in float is reached as any
// other. At 8 bits the stored channel cuts the sum.
template <typename Pixel, typename Channel>
void PlotChannel(Channel* channel, Channel particle, double a) {
    double v;
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) v = *channel + particle * a;
    else v = *channel + AmountOfLevels<Pixel>(std::floor(LevelsOf<Pixel>(particle) * a));
    if (v < 0) v = 0;
    if (v > particle) v = particle;
    *channel = DepthTraits<Pixel>::Store(v);
}

template <typename Pixel>
void PlotPixel(PF_EffectWorld* working, int column, int row, const Pixel& colour, double a) {
    Pixel* p = PixelAt<Pixel>(working, column, row);
    PlotChannel<Pixel>(&p->red, colour.red, a);
    PlotChannel<Pixel>(&p->green, colour.green, a);
    PlotChannel<Pixel>(&p->blue, colour.blue, a);
    PlotChannel<Pixel>(&p->alpha, colour.alpha, a);
}

bool StrictlyInside(double v, int limit) { return v > 0 && v < limit; }

// One pixel at (x, y), a 2 x 2 block at q = 2; each pixel only where its own
// coordinates lie strictly inside the world.
template <typename Pixel>
void PlotParticle(PF_EffectWorld* working, float x, float y, int q, const Pixel& colour, double a) {
    int columns = working->width, rows = working->height;
    bool left = StrictlyInside(x, columns), top = StrictlyInside(y, rows);
    bool right = q == 2 && StrictlyInside(x + 1.0, columns), bottom = q == 2 && StrictlyInside(y + 1.0, rows);
    if (!(left || right) || !(top || bottom)) return;
    int column = static_cast<int>(x), row = static_cast<int>(y);
    if (left && top) PlotPixel(working, column, row, colour, a);
    if (right && top) PlotPixel(working, column + 1, row, colour, a);
    if (left && bottom) PlotPixel(working, column, row + 1, colour, a);
    if (right && bottom) PlotPixel(working, column + 1, row + 1, colour, a);
}

// A channel with an amount added, held to the channel's range (alpha's in float too).
template <typename Pixel>
typename DepthTraits<Pixel>::Channel AddClamped(typename DepthTraits<Pixel>::Channel channel, double amount) {
    using Traits = DepthTraits<Pixel>;
    double v = channel + amount;
    if (v < 0) v = 0;
    if (v > Traits::kWhite) v = Traits::kWhite;
    return Traits::Store(v);
}

// A position far beyond any world, kept inside the int range before it is cut.
int CutToInt(float v) {
    if (v > 1e9f) return 1000000000;
    if (v < -1e9f) return -1000000000;
    return static_cast<int>(v);
}

// Adds the whole part of b x C / 255 to a colour channel, at most 255. This
// equals cutting channel + b x C / 255 computed in double precision: the
// fraction of a whole number over 255 is 0 or at least 1/255, far above the
// rounding of the division and the sum.
uint8_t AddBrushColour(uint8_t channel, int brush, int colour) {
    int v = channel + brush * colour / 255;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// What one stamp adds for each brush value: the particle's colour at weight
// a in whole levels, then brush x colour / 255 and the alpha's tenfold gain
// in whole levels, as the depth's amounts. At 8 bits each pixel computes
// its own, which the same arithmetic gives.
template <typename Pixel>
struct StampLight {
    double colour[3][256];
    double alpha[256];
};

template <typename Pixel>
void MeasureStampLight(const Pixel& particle, double a, StampLight<Pixel>* light) {
    const double weighted[4] = {
        std::trunc(LevelsOf<Pixel>(particle.red) * a), std::trunc(LevelsOf<Pixel>(particle.green) * a),
        std::trunc(LevelsOf<Pixel>(particle.blue) * a), std::trunc(LevelsOf<Pixel>(particle.alpha) * a)};
    for (int b = 0; b < 256; ++b) {
        for (int c = 0; c < 3; ++c) light->colour[c][b] = AmountOfLevels<Pixel>(std::trunc(b * weighted[c] / 255));
        light->alpha[b] = AmountOfLevels<Pixel>(std::floor(b * weighted[3] / 255.0 * 10));
    }
}

// A colour channel with a stamp's light added: held to white at 16 bits,
// kept above 1 in float.
template <typename Pixel>
typename DepthTraits<Pixel>::Channel AddStampColour(typename DepthTraits<Pixel>::Channel channel, double light) {
    using Traits = DepthTraits<Pixel>;
    double v = channel + light;
    if constexpr (Traits::kDepth != PixelDepth::kFloat) v = v > Traits::kWhite ? Traits::kWhite : v;
    return Traits::Store(v);
}

// A brush stamp of size x q x 128 pixels centred on (x, y), added to the
// world; alpha gets the brush's blue ten times as strong. Only the part of
// the stamp inside the world (never column 0 or row 0) is visited.
template <typename Pixel>
void StampParticle(PF_InData* in_data, const PF_EffectWorld* brush, PF_EffectWorld* working, float x, float y,
                   float size, int q, const Pixel& colour, double a) {
    int red = static_cast<int>(colour.red * a), green = static_cast<int>(colour.green * a);
    int blue = static_cast<int>(colour.blue * a), alpha = static_cast<int>(colour.alpha * a);
    int cx = CutToInt(x), cy = CutToInt(y);
    float s = static_cast<float>(size * q);
    double extent = static_cast<double>(s) * kBrushSide * InverseDownsample(in_data);
    int whole_extent = extent < 65536 ? static_cast<int>(extent) : 65536;
    int h = whole_extent / 2;
    if (h == 0) return;
    int span = 2 * h;
    int first_column = cx - h < 1 ? 1 : cx - h;
    int end_column = cx + h < working->width ? cx + h : working->width;
    int first_row = cy - h < 1 ? 1 : cy - h;
    int end_row = cy + h < working->height ? cy + h : working->height;
    if (first_column >= end_column || first_row >= end_row) return;
    // The alpha gain by brush value, with the very arithmetic of a pixel.
    constexpr bool kEight = DepthTraits<Pixel>::kDepth == PixelDepth::kEight;
    double alpha_gain[256];
    StampLight<Pixel> light;
    if constexpr (kEight)
        for (int b = 0; b < 256; ++b) alpha_gain[b] = b * alpha / 255.0 * 10;
    else MeasureStampLight(colour, a, &light);
    for (int row = first_row; row < end_row; ++row) {
        const PF_Pixel* brush_row = WorldPixel(brush, 0, kBrushSide * (row - (cy - h)) / span);
        Pixel* p = PixelAt<Pixel>(working, 0, row);
        // The brush column, 128 x u / span for u = column - (cx - h), stepped
        // along the row instead of divided out at every pixel.
        int u = first_column - (cx - h);
        int brush_column = kBrushSide * u / span, remainder = kBrushSide * u % span;
        for (int column = first_column; column < end_column; ++column) {
            const PF_Pixel& b = brush_row[brush_column];
            remainder += kBrushSide;
            while (remainder >= span) {
                remainder -= span;
                ++brush_column;
            }
            Pixel& out = p[column];
            if constexpr (kEight) {
                out.red = AddBrushColour(out.red, b.red, red);
                out.green = AddBrushColour(out.green, b.green, green);
                out.blue = AddBrushColour(out.blue, b.blue, blue);
                out.alpha = AddClamped<Pixel>(out.alpha, alpha_gain[b.blue]);
            } else {
                out.red = AddStampColour<Pixel>(out.red, light.colour[0][b.red]);
                out.green = AddStampColour<Pixel>(out.green, light.colour[1][b.green]);
                out.blue = AddStampColour<Pixel>(out.blue, light.colour[2][b.blue]);
                out.alpha = AddClamped<Pixel>(out.alpha, light.alpha[b.blue]);
            }
        }
    }
}

template <typename Pixel>
void DrawParticle(PF_InData* in_data, const Particles<Pixel>& p, int k, const ParticleSettings& s,
                  const PF_EffectWorld* brush, PF_EffectWorld* working) {
    double a = DrawingWeight(p.age[k], p.steps_since_birth[k], s.life, s.q);
    float x = static_cast<float>(p.x[k] * static_cast<double>(s.q));
    float y = static_cast<float>(p.y[k] * static_cast<double>(s.q));
    Pixel colour = {p.alpha[k], p.red[k], p.green[k], p.blue[k]};
    if (s.full_render) StampParticle(in_data, brush, working, x, y, p.size[k], s.q, colour, a);
    else PlotParticle(working, x, y, s.q, colour, a);
}

template <typename Pixel>
void DrawParticles(PF_InData* in_data, const Particles<Pixel>& p, const ParticleSettings& s,
                   const PF_EffectWorld* brush, PF_EffectWorld* working) {
    for (int k = 0; k < s.particle_count; ++k) DrawParticle(in_data, p, k, s, brush, working);
}

// The particles born with the generator seeded to 0 and replayed up to this
// frame, drawn at each of the last steps with streaks on, else once at the
// end. Without a time step there is no frame count to replay up to. Returns
// a non-zero progress answer, which ends the replay.
template <typename Pixel>
PF_Err ReplayAndDraw(PF_InData* in_data, ParticleSettings& settings, const PF_EffectWorld* input,
                     const PF_EffectWorld* brush, PF_EffectWorld* working, Particles<Pixel>& particles) {
    if (in_data->time_step == 0) return PF_Err_NONE;
    runtime::srand(0);
    for (int k = 0; k < settings.particle_count; ++k) GiveBirth(particles, k, settings, input);

    PF_Err cancelled = PF_Err_NONE;
    int steps = in_data->current_time / in_data->time_step;
    for (int i = 0; i < steps; ++i) {
        SampleWellsForStep(in_data, i, &settings);
        cancelled = PF_PROGRESS(in_data, i, steps);
        if (cancelled != PF_Err_NONE) break;
        AdvanceParticles(in_data, particles, settings, input);
        if (settings.show_streaks && i > steps - settings.life)
            DrawParticles(in_data, particles, settings, brush, working);
    }
    if (!settings.show_streaks) DrawParticles(in_data, particles, settings, brush, working);
    return cancelled;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) {
        using Pixel = PixelOf<decltype(ops)>;
        ParticleSettings settings = ReadSettings(in_data, params);
        double blend = BlendAmount(params[kBlend]);
        const PF_EffectWorld* input = &params[kInput]->u.ld;

        Particles<Pixel> particles = NewParticles<Pixel>(settings.particle_count);

        PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
        int width = RectWidth(output->extent_hint) * settings.q;
        int height = RectHeight(output->extent_hint) * settings.q;
        // An empty extent leaves nothing to draw into.
        if (blend == 0.0 || err != PF_Err_NONE || width <= 0 || height <= 0) return err;

        ScopedWorldAt<Pixel> working(ops);
        err = working.Make(width, height, true);
        if (err != PF_Err_NONE) return err;
        ops.Clear(nullptr, output);
        InitialiseWorkingWorld<Pixel>(input, working.get(), settings.q);

        ScopedBrush brush(in_data);
        if (!brush.Load(kModuleFile, "BRUSH1") || brush.get()->width < kBrushSide || brush.get()->height < kBrushSide)
            return kBrushLoadFailed;

        PF_Err cancelled = ReplayAndDraw(in_data, settings, input, brush.get(), working.get(), particles);

        PF_Rect working_rect = ScaleRect(in_data->extent_hint, settings.q);
        err = ops.copy(ops.effect_ref, working.get(), output, &working_rect, &in_data->extent_hint);
        working.Release();
        BlendFinishAt<Pixel>(blend, input, output, settings.field_right, settings.field_bottom);
        return cancelled != PF_Err_NONE ? cancelled : err;
    });
}
