// QF Astrovel: a star field flying out of a warp centre.
//
// Each star has an offset from the warp centre and a depth; every step it
// comes closer, so its offset grows, the field turns about the centre by the
// twist, and a star that leaves the limits or passes the viewer is reborn far
// away. Stars fade in after their birth, grow with age, may trail a streak
// ahead of them and are drawn as dots or brush stamps that add light. The
// simulation is replayed from the layer's start, after 100 run-in steps, with
// the generator seeded to Random Seed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "astrovel_stamps.h"
#include "brush_loader.h"
#include "light_levels.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kStarShape,
    kNumberOfStars,
    kRandomSeed,
    kSpeed,
    kTwist,
    kWarpCenter,
    kStreakAmount,
    kBirthFadeUp,
    kMinimumSize,
    kMaximumSize,
    kRandomColor,
    kColorStars,
    kMinimumColor,
    kMaximumColor,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PopupParam(kStarShape, "Star Shape",
               {.choices = "Single Dot|Soft|Glowing|Star|Explosion|Alt. Star", .choice = "Glowing"}),
    SliderParam(kNumberOfStars, "Number of Stars", {.value = 10, .valid = {1, 32000}, .range = {1, 600}}),
    SliderParam(kRandomSeed, "Random Seed", {.value = 10, .valid = {1, 32000}, .range = {1, 32000}}),
    SliderParam(kSpeed, "Speed", {.value = 20, .valid = {0, 2000}, .range = {0, 100}}),
    SliderParam(kTwist, "Twist", {.value = 10, .valid = {-32000, 32000}, .range = {-100, 100}}),
    PointParam(kWarpCenter, "Warp Center", {.x_percent = 50, .y_percent = 50}),
    SliderParam(kStreakAmount, "Streak Amount", {.value = 0, .valid = {0, 30000}, .range = {0, 1000}}),
    SliderParam(kBirthFadeUp, "Birth Fade Up", {.value = 20, .valid = {0, 200}, .range = {0, 100}}),
    SliderParam(kMinimumSize, "Minimum Size", {.value = 20, .valid = {1, 5000}, .range = {1, 2000}}),
    SliderParam(kMaximumSize, "Maximum Size", {.value = 310, .valid = {1, 1000}, .range = {1, 1000}}),
    CheckboxParam(kRandomColor, "Random Color", {.checked = false, .label = "Yes"}),
    CheckboxParam(kColorStars, "Color Stars", {.checked = false, .label = "Yes"}),
    ColorParam(kMinimumColor, "Minimum Color", {.red = 255, .green = 255, .blue = 255}),
    ColorParam(kMaximumColor, "Maximum Color", {.red = 0, .green = 0, .blue = 255}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

using runtime::RandMod;

constexpr int kSingleDot = 0;
constexpr int kBrushSide = kStarBrushSide;
constexpr int kRunInSteps = 100;

// The running settings: read at render time; the warp centre, speed and
// twist are then replaced by the values sampled for each step.
struct StarSettings {
    int f;  // working scale
    int star_count;
    int shape;  // 0 single dot, 1..5 a brush
    int seed;
    double speed;  // depth units a step
    double twist;  // radians a step
    int16_t twist_whole;
    double cx, cy;  // warp centre, whole output pixels
    double streak;
    double birth_fade;
    double minimum_size;  // Minimum Size / 1000
    double maximum_size;  // Maximum Size as set
    bool random_color;
    bool color_stars;
    PF_Pixel minimum_color, maximum_color;
    int width, height;  // output extent
};

// The stars, in parallel arrays of one element more than there are stars.
struct Stars {
    std::vector<double> x;  // offset from the warp centre, output pixels
    std::vector<double> y;
    std::vector<double> z;  // depth
    std::vector<int32_t> age;
    std::vector<int16_t> red;
    std::vector<int16_t> green;
    std::vector<int16_t> blue;
};

// n + 1 stars, all zero.
Stars NewStars(int n) {
    Stars s;
    ResizeEach(static_cast<size_t>(n) + 1, s.x, s.y, s.z, s.age, s.red, s.green, s.blue);
    return s;
}

// Points are in layer pixels at render time and at checkout alike; the
// centre is their whole-pixel part.
void ReadWarpCenter(const PF_ParamDef* p, StarSettings* s) {
    s->cx = PointWholeX(p);
    s->cy = PointWholeY(p);
}
void ReadTwist(const PF_ParamDef* p, StarSettings* s) {
    s->twist = SliderValue(p) / 10000;
    s->twist_whole = static_cast<int16_t>(SliderValue(p));
}

StarSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[], const PF_LayerDef* output) {
    StarSettings s;
    s.f = WorkingScale(in_data);
    s.star_count = static_cast<int>(SliderValue(ParamOf<kParams, kNumberOfStars>(params)) * 3);
    s.shape = PopupChoice(ParamOf<kParams, kStarShape>(params)) - 1;
    s.seed = static_cast<int>(SliderValue(ParamOf<kParams, kRandomSeed>(params)));
    s.speed = SliderValue(ParamOf<kParams, kSpeed>(params)) / 10;
    ReadTwist(params[kTwist], &s);
    ReadWarpCenter(params[kWarpCenter], &s);
    s.streak = SliderValue(ParamOf<kParams, kStreakAmount>(params));
    s.birth_fade = SliderValue(ParamOf<kParams, kBirthFadeUp>(params));
    s.minimum_size = SliderValue(ParamOf<kParams, kMinimumSize>(params)) / 1000;
    s.maximum_size = SliderValue(ParamOf<kParams, kMaximumSize>(params));
    s.random_color = CheckboxOn(ParamOf<kParams, kRandomColor>(params));
    s.color_stars = CheckboxOn(ParamOf<kParams, kColorStars>(params));
    s.minimum_color = ColorValue(ParamOf<kParams, kMinimumColor>(params));
    s.maximum_color = ColorValue(ParamOf<kParams, kMaximumColor>(params));
    s.width = RectWidth(output->extent_hint);
    s.height = RectHeight(output->extent_hint);
    return s;
}

void SampleSettingsForStep(PF_InData* in_data, int step, StarSettings* s) {
    PF_ParamDef p;
    if (CheckoutParamAtStep(in_data, kWarpCenter, step, &p) == PF_Err_NONE) ReadWarpCenter(&p, s);
    if (CheckoutParamAtStep(in_data, kSpeed, step, &p) == PF_Err_NONE) s->speed = SliderValue(&p) / 10;
    if (CheckoutParamAtStep(in_data, kTwist, step, &p) == PF_Err_NONE) ReadTwist(&p, s);
}

int16_t ColourBetween(uint8_t low, uint8_t high, double t) { return static_cast<int16_t>(low + t * (high - low)); }

void DrawStarColour(Stars& st, int i, const StarSettings& s) {
    if (s.random_color) {
        st.red[i] = static_cast<int16_t>(RandMod(255));
        st.green[i] = static_cast<int16_t>(RandMod(255));
        st.blue[i] = static_cast<int16_t>(RandMod(255));
        if (!s.color_stars) st.green[i] = st.blue[i] = st.red[i];
    } else {
        double t = RandMod(100) / 100.0;
        st.red[i] = ColourBetween(s.minimum_color.red, s.maximum_color.red, t);
        st.green[i] = ColourBetween(s.minimum_color.green, s.maximum_color.green, t);
        st.blue[i] = ColourBetween(s.minimum_color.blue, s.maximum_color.blue, t);
    }
}

// A star somewhere over the output area, at a depth from 1 to 2000, with a
// new colour; seeding and rebirth share it (the age is the caller's).
void PlaceStar(Stars& st, int i, const StarSettings& s) {
    st.x[i] = RandMod(1000) / 1000.0 * s.width - s.cx;
    st.y[i] = RandMod(1000) / 1000.0 * s.height - s.cy;
    st.z[i] = RandMod(2000) + 1;
    DrawStarColour(st, i, s);
}

// One step: every star comes closer by the speed, so its offset grows by
// (z + speed) / z, and the field turns by the twist (c, s its cosine and
// sine). A star beyond the limits or past the viewer is reborn.
void AdvanceStars(Stars& st, const StarSettings& s, double c, double sn, double limit, double dx, double dy) {
    for (int i = 0; i < s.star_count; ++i) {
        double q = (st.z[i] + s.speed) / st.z[i];
        double x = st.x[i] * q;
        double y = st.y[i] * q;
        st.x[i] = x * c + y * sn;
        st.y[i] = y * c - x * sn;
        st.z[i] -= s.speed;
        st.age[i] += 1;
        if (std::fabs(st.x[i]) > limit + dx || std::fabs(st.y[i]) > limit + dy || st.z[i] <= 0) {
            PlaceStar(st, i, s);
            st.age[i] = 0;
        }
    }
}

// Adds (red, green, blue) levels to work pixel (x, y), never on row 0 or column 0.
template <typename Pixel>
void PutDot(const Canvas& canvas, int x, int y, int red, int green, int blue) {
    if (x <= 0 || x >= canvas.world->width || y <= 0 || y >= canvas.world->height) return;
    Pixel* p = PixelAt<Pixel>(canvas.world, x, y);
    p->red = AddLevels<Pixel>(p->red, red);
    p->green = AddLevels<Pixel>(p->green, green);
    p->blue = AddLevels<Pixel>(p->blue, blue);
}

// The whole levels a brush byte adds of a colour: b x c / 255 cut down to a
// whole number, as a byte plus that light is cut (b x c / 255.0 is a whole
// number or at least 1/255 from one, far beyond the double's error).
int WholeLevels(uint8_t brush, int colour) { return static_cast<int>(std::floor(brush * colour / 255.0)); }

// Half the extent of a stamp of size s: the extent is s x 128 pixels, held in
// 16 bits and clipped to that range rather than wrapped.
int StampHalfExtent(const Canvas& canvas, double s) {
    double extent = s * kBrushSide * canvas.downsample;
    int16_t e = extent >= 32767 ? 32767 : static_cast<int16_t>(extent);
    return e / 2;
}

// The brush added centred on work pixel (x, y); only the part inside the
// world is visited.
template <typename Pixel>
void StampBrushInOrder(const Canvas& canvas, int x, int y, int h, int red, int green, int blue) {
    int span = 2 * h;
    int row_end = canvas.world->height - canvas.guard, column_end = canvas.world->width - canvas.guard;
    int first_row = std::max(y - h, 1), end_row = std::min(y + h, row_end);
    int first_column = std::max(x - h, 1), end_column = std::min(x + h, column_end);
    for (int row = first_row; row < end_row; ++row) {
        const PF_Pixel* brush_row =
            WorldPixel(canvas.brush, 0, static_cast<int>(static_cast<int64_t>(kBrushSide) * (row - (y - h)) / span));
        Pixel* p = PixelAt<Pixel>(canvas.world, 0, row);
        for (int column = first_column; column < end_column; ++column) {
            const PF_Pixel& b = brush_row[static_cast<int64_t>(kBrushSide) * (column - (x - h)) / span];
            Pixel& out = p[column];
            out.red = AddLevels<Pixel>(out.red, WholeLevels(b.red, red));
            out.green = AddLevels<Pixel>(out.green, WholeLevels(b.green, green));
            out.blue = AddLevels<Pixel>(out.blue, WholeLevels(b.blue, blue));
        }
    }
}

// At 8 bits light that cannot darken goes on in whole numbers past settled
// pixels (astrovel_stamps.h); deeper, and should a colour darken, in order.
template <typename Pixel>
void StampBrush(const Canvas& canvas, int x, int y, double s, int red, int green, int blue) {
    int h = StampHalfExtent(canvas, s);
    if (h <= 0) return;
    if (canvas.unsettled && red >= 0 && green >= 0 && blue >= 0) StampBrushLight(canvas, x, y, h, red, green, blue);
    else StampBrushInOrder<Pixel>(canvas, x, y, h, red, green, blue);
}

template <typename Pixel>
void Put(const Canvas& canvas, int x, int y, double brush_size, int red, int green, int blue) {
    // Light is never negative, so a stamp or dot of no colour changes no pixel
    // (a star still fading in, the dim start of a long streak): skipped.
    if (red == 0 && green == 0 && blue == 0) return;
    if (canvas.brush) StampBrush<Pixel>(canvas, x, y, brush_size, red, green, blue);
    else PutDot<Pixel>(canvas, x, y, red, green, blue);
}

// A coordinate far beyond any world, kept inside the int range before it is cut.
int CutToInt(double v) {
    if (v > 1e9) return 1000000000;
    if (v < -1e9) return -1000000000;
    return static_cast<int>(v);
}

// A streak from (x0, y0) to (x1, y1): one full-colour dot or stamp when it is
// shorter than 3 pixels both ways, else a Bresenham line along the longer axis
// that brightens from the star towards the tail. The walk ends once it has
// left the world for good, since both coordinates only move one way.
template <typename Pixel>
void DrawStreak(PF_InData* in_data, const Canvas& canvas, double fx0, double fy0, double fx1, double fy1,
                double brush_size, int red, int green, int blue) {
    int x0 = CutToInt(fx0), y0 = CutToInt(fy0), x1 = CutToInt(fx1), y1 = CutToInt(fy1);
    int64_t adx = std::llabs(static_cast<int64_t>(x1) - x0), ady = std::llabs(static_cast<int64_t>(y1) - y0);
    if (adx < 3 && ady < 3) {
        Put<Pixel>(canvas, x0, y0, brush_size, red, green, blue);
        return;
    }
    double length = in_data->utils->ansi.sqrt(static_cast<double>(adx * adx + ady * ady));
    bool vertical = ady >= adx;
    int64_t major = vertical ? ady : adx, minor = vertical ? adx : ady;
    int major_step = (vertical ? y1 > y0 : x1 > x0) ? 1 : -1;
    int minor_step = (vertical ? x1 > x0 : y1 > y0) ? 1 : -1;
    int a = vertical ? y0 : x0, b = vertical ? x0 : y0;  // major and minor coordinates
    int major_size = vertical ? canvas.world->height : canvas.world->width;
    int minor_size = vertical ? canvas.world->width : canvas.world->height;
    int reach = canvas.brush ? StampHalfExtent(canvas, brush_size) : 0;  // how far a stamp reaches
    int64_t error = 2 * minor - major;
    for (int64_t n = 1; n <= major + 1; ++n) {
        if ((major_step > 0 && a - reach >= major_size) || (major_step < 0 && a + reach < 0)) break;
        if ((minor_step > 0 && b - reach >= minor_size) || (minor_step < 0 && b + reach < 0)) break;
        // A walk that starts far out and comes toward the world draws nothing
        // until its stamps can reach it: those steps are taken at once.
        int64_t unseen =
            major_step > 0 ? 1 - (static_cast<int64_t>(a) + reach) : static_cast<int64_t>(a) - reach - major_size + 1;
        if (unseen > 1) {
            int64_t k = std::min(unseen, major + 2 - n);
            // The minor steps Bresenham takes in k steps from this error.
            int64_t reach_error = error + 2 * minor * (k - 1);
            int64_t minor_moves = reach_error >= 0 ? reach_error / (2 * major) + 1 : 0;
            error += 2 * minor * k - 2 * major * minor_moves;
            b += static_cast<int>(minor_moves) * minor_step;
            a += static_cast<int>(k) * major_step;
            n += k - 1;
            continue;
        }
        double t = n / (2 * length);
        int x = vertical ? b : a, y = vertical ? a : b;
        Put<Pixel>(canvas, x, y, brush_size, static_cast<int>(t * red), static_cast<int>(t * green),
                   static_cast<int>(t * blue));
        if (error >= 0) {
            b += minor_step;
            error -= 2 * major;
        }
        error += 2 * minor;
        a += major_step;
    }
}

template <typename Pixel>
void DrawStar(PF_InData* in_data, const Canvas& canvas, const Stars& st, int i, const StarSettings& s) {
    double fade = 0;
    if (s.birth_fade != 0) {
        double a = st.age[i] - s.birth_fade;
        if (!(a > 0)) a = 0;
        if (a > s.birth_fade) a = s.birth_fade;
        fade = static_cast<float>(a / s.birth_fade);
    }
    float sx = static_cast<float>(st.x[i] + s.cx), sy = static_cast<float>(st.y[i] + s.cy);
    float tx = sx, ty = sy;
    if (s.streak > 0) {
        double q = (s.streak + st.z[i] + s.speed) / st.z[i];
        tx = static_cast<float>(st.x[i] * q);
        ty = static_cast<float>(st.y[i] * q);
        if (s.twist_whole != 0) {
            double c = in_data->utils->ansi.cos(s.twist), sn = in_data->utils->ansi.sin(s.twist);
            float turned_x = static_cast<float>(tx * c + ty * sn);
            ty = static_cast<float>(ty * c - tx * sn);
            tx = turned_x;
        }
        tx = static_cast<float>(tx + s.cx);
        ty = static_cast<float>(ty + s.cy);
    }
    int red = static_cast<int>(st.red[i] * fade), green = static_cast<int>(st.green[i] * fade);
    int blue = static_cast<int>(st.blue[i] * fade);
    int f = s.f;
    if (s.shape == kSingleDot) {
        if (!(sx > 0 && sx < f * s.width && sy > 0 && sy < f * s.height)) return;
        DrawStreak<Pixel>(in_data, canvas, f * sx, f * sy, f * tx, f * ty, 0, red, green, blue);
        if (f == 2) {
            // A dot covers 2 x 2 work pixels, one output pixel.
            DrawStreak<Pixel>(in_data, canvas, 2.0 * sx + 1, 2.0 * sy, 2.0 * tx + 1, 2.0 * ty, 0, red, green, blue);
            DrawStreak<Pixel>(in_data, canvas, 2.0 * sx, 2.0 * sy + 1, 2.0 * tx, 2.0 * ty + 1, 0, red, green, blue);
            DrawStreak<Pixel>(in_data, canvas, 2.0 * sx + 1, 2.0 * sy + 1, 2.0 * tx + 1, 2.0 * ty + 1, 0, red, green,
                              blue);
        }
    } else {
        double size = 0.02 + s.minimum_size + st.age[i] * s.maximum_size / 100000;
        DrawStreak<Pixel>(in_data, canvas, f * sx, f * sy, f * tx, f * ty, f * size, red, green, blue);
    }
}

// The stars seeded and replayed up to the render's frame, after the run-in
// steps, the warp centre, speed and twist sampled at every step. Returns the
// first non-zero progress answer, which ends the replay, or 0.
PF_Err ReplayStars(PF_InData* in_data, StarSettings* settings, Stars* stars) {
    const int f = settings->f, width = settings->width, height = settings->height;
    runtime::srand(static_cast<uint32_t>(settings->seed));
    for (int i = 0; i < settings->star_count; ++i) {
        PlaceStar(*stars, i, *settings);
        stars->age[i] = RandMod(25);
    }
    int64_t frame = ReplaySteps(in_data);
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    for (int64_t k = 0; k < frame + kRunInSteps; ++k) {
        SampleSettingsForStep(in_data, Count32(k), settings);
        PF_Err err = PF_PROGRESS(in_data, Count32(k), Count32(frame + settings->star_count));
        if (err != PF_Err_NONE) return err;
        // The limits are in work pixels while the stars are in output
        // pixels: at high quality stars live twice as far out.
        double limit = static_cast<float>(
            ansi.sqrt((0.9 * f * width) * (0.9 * f * width) + (0.9 * f * height) * (0.9 * f * height)));
        double dx = std::fabs(f * settings->cx - f * (width / 2));
        double dy = std::fabs(f * settings->cy - f * (height / 2));
        AdvanceStars(*stars, *settings, ansi.cos(settings->twist), ansi.sin(settings->twist), limit, dx, dy);
    }
    return PF_Err_NONE;
}

// Every star drawn onto the work world, a progress report after each.
// Returns the first non-zero answer, which ends the drawing, or 0.
template <typename Pixel>
PF_Err DrawStars(PF_InData* in_data, const Stars& stars, const StarSettings& settings, Canvas canvas) {
    for (int i = 0; i < settings.star_count; ++i) {
        DrawStar<Pixel>(in_data, canvas, stars, i, settings);
        PF_Err progress = PF_PROGRESS(in_data, i, settings.star_count);
        if (progress != PF_Err_NONE) return progress;
    }
    return PF_Err_NONE;
}

// At 8 bits the stamps pass over settled pixels and dim brush cells when no
// star can darken (astrovel_stamps.h); the links and the reach are freed
// after the drawing.
PF_Err DrawStarsOnto(const WorldOps<PF_Pixel8>& /*ops*/, PF_InData* in_data, const Stars& stars,
                     const StarSettings& settings, Canvas canvas) {
    UnsettledPixels unsettled;
    BrushReach* reach = nullptr;
    if (canvas.brush && PrepareUnsettledPixels(&unsettled, canvas.world, stars.red.data(), stars.green.data(),
                                               stars.blue.data(), settings.star_count)) {
        canvas.unsettled = &unsettled;
        canvas.reach = reach = MakeBrushReach(canvas.brush);
    }
    PF_Err err = DrawStars<PF_Pixel8>(in_data, stars, settings, canvas);
    if (canvas.unsettled) free(unsettled.jump);
    free(reach);
    return err;
}

// Deeper every stamp goes on in order.
template <typename Pixel>
PF_Err DrawStarsOnto(const WorldOps<Pixel>& /*ops*/, PF_InData* in_data, const Stars& stars,
                     const StarSettings& settings, Canvas canvas) {
    return DrawStars<Pixel>(in_data, stars, settings, canvas);
}

// The render at the depth of the operations: the input copied, the output's
// extent made opaque black, the input copied into the work world at the
// working scale, the stars replayed and drawn there, the work world copied
// back and the colour mixed with the input by Blend.
template <typename Pixel>
PF_Err RenderStars(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    StarSettings settings = ReadSettings(in_data, params, output);
    double blend = BlendAmount(params[kBlend]);
    const PF_EffectWorld* input = &params[kInput]->u.ld;
    const int f = settings.f, width = settings.width, height = settings.height;

    Stars stars = NewStars(settings.star_count);
    PF_Err copied = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    // An empty extent leaves nothing to draw into.
    if (blend == 0.0 || width <= 0 || height <= 0) return blend == 0.0 ? copied : PF_Err_NONE;

    ScopedWorldAt<Pixel> work(ops);
    PF_Err err = work.Make(f * width, f * height, true);
    if (err != PF_Err_NONE) return err;
    const Pixel black = PixelFromLevels<Pixel>(PF_Pixel{255, 0, 0, 0});
    for (int row = 0; row < std::min(height, output->height); ++row)
        for (int column = 0; column < std::min(width, output->width); ++column)
            *PixelAt<Pixel>(output, column, row) = black;

    PF_Rect work_rect = ScaleRect(in_data->extent_hint, f);
    err = ops.copy(ops.effect_ref, &params[kInput]->u.ld, work.get(), &in_data->extent_hint, &work_rect);
    ScopedBrush brush(in_data);
    // Without a time step there is no frame index to replay up to.
    if (err == PF_Err_NONE && in_data->time_step != 0) {
        if (settings.shape != kSingleDot) {
            char name[24];  // "Brush" and any 32-bit number
            in_data->utils->ansi.sprintf(name, "Brush%d", settings.shape);
            if (!brush.Load(kModuleFile, name) || brush.get()->width < kBrushSide || brush.get()->height < kBrushSide)
                return kBrushLoadFailed;
        }
        // A replay cut short still draws the stars where it left them; an
        // answer that ends the drawing replaces the replay's.
        err = ReplayStars(in_data, &settings, &stars);
        Canvas canvas = {work.get(), brush.get(), f == 2 ? 1 : 0, static_cast<float>(InverseDownsample(in_data)),
                         nullptr,    nullptr};
        if (PF_Err drawn = DrawStarsOnto(ops, in_data, stars, settings, canvas)) err = drawn;
    }

    PF_Err copied_back = ops.copy(ops.effect_ref, work.get(), output, &work_rect, &in_data->extent_hint);
    work.Release();
    if (err == PF_Err_NONE) err = copied_back;
    BlendColourKeepAlphaAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderStars(ops, in_data, params, output); });
}
