// QF Impastique: the look of oil paint.
//
// The block is blurred slightly, every pixel becomes the most frequent value
// of each colour channel in a square window around it (a per-channel mode
// filter), the three values are optionally pulled towards each other, and
// the pixels that stand out above their neighbours are softened.
//
// The window slides along each row: the column that enters is counted in and
// the one that leaves is counted out, and the mode is kept up to date as the
// counts change, so a pixel costs two window columns instead of the whole
// window. The result is the same as a full count of every window with a scan
// from value 0 to 255 (the lowest value wins among equal counts).
//
// At 16 bits and in float each value is counted at its 8-bit level, the
// mode is the level counted most, and the pixel takes the mean of the
// window's values at that level: the paint is as at 8 bits but keeps the
// finer values, and in float a highlight's level holds its values above 1.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "frame.h"
#include "render_conventions.h"

namespace {

enum { kInput = 0, kDiameter, kSmootherPaint, kSmoothnessRange, kBlend, kParamCount };

constexpr ParamSpec kParams[] = {
    SliderParam(kDiameter, "Diameter", {.value = 2, .valid = {1, 50}, .range = {1, 15}}),
    CheckboxParam(kSmootherPaint, "Smoother Paint", {.checked = false, .label = "Yes"}),
    SliderParam(kSmoothnessRange, "Smoothness Range", {.value = 30, .valid = {1, 128}, .range = {1, 60}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

constexpr double kBlurRadius = 2.0;

// The counts of one channel in the window, with the values of each count:
// level c holds, as 256 bits, the values counted c times. A count that
// changes moves its value one level up or down, and the mode is the lowest
// value of the highest level that holds any, found in four words.
struct CountLevel {
    uint64_t values[4];
};

struct ChannelHistogram {
    int32_t count[256];
    CountLevel* levels;  // by count, from 0 to the most a window holds
    int32_t highest;     // the highest count
};

// An empty window: every value at level 0.
void ClearHistogram(ChannelHistogram* h) {
    memset(h->count, 0, sizeof h->count);
    h->levels[0] = CountLevel{{~0ull, ~0ull, ~0ull, ~0ull}};
    h->highest = 0;
}

void MoveLevel(ChannelHistogram* h, int value, int from, int to) {
    uint64_t bit = 1ull << (value & 63);
    h->levels[from].values[value >> 6] &= ~bit;
    h->levels[to].values[value >> 6] |= bit;
}

void CountIn(ChannelHistogram* h, int value) {
    int32_t c = h->count[value]++;
    MoveLevel(h, value, c, c + 1);
    if (c + 1 > h->highest) h->highest = c + 1;
}

void CountOut(ChannelHistogram* h, int value) {
    int32_t c = h->count[value]--;
    MoveLevel(h, value, c, c - 1);
    const uint64_t* left = h->levels[c].values;
    if (c == h->highest && (left[0] | left[1] | left[2] | left[3]) == 0) h->highest = c - 1;
}

// The value with the highest count, the lowest among equal counts.
int Mode(const ChannelHistogram* h) {
    const uint64_t* values = h->levels[h->highest].values;
    int word = 0;
    while (values[word] == 0) ++word;
    return 64 * word + __builtin_ctzll(values[word]);
}

struct WindowHistograms {
    ChannelHistogram red, green, blue;
    CountLevel* levels;  // the three channels' levels, one after the other
};

// Histograms for windows of the radius: a window holds at most
// (2 ceil(radius) + 1) squared pixels. False when memory runs out.
bool MakeHistograms(double radius, WindowHistograms* w) {
    size_t side = 2 * static_cast<size_t>(std::ceil(radius)) + 2, levels = side * side + 1;
    w->levels = static_cast<CountLevel*>(calloc(3 * levels, sizeof(CountLevel)));
    w->red.levels = w->levels;
    w->green.levels = w->levels + levels;
    w->blue.levels = w->levels + 2 * levels;
    return w->levels != nullptr;
}

// The window's values by level and channel at 16 bits and in float, so
// that the mode's level gives the mean of the values counted there.
struct LevelSums {
    double channel[3][256];
};

// The level a value is counted at: the value itself at 8 bits, the host's
// conversion to 8 bits at the finer depths.
template <typename Pixel>
int LevelOf(typename DepthTraits<Pixel>::Channel v) {
    return DepthTraits<Pixel>::ToLevel(v);
}

template <typename Pixel>
void CountPixelIn(WindowHistograms* w, LevelSums* sums, const Pixel* p) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
        CountIn(&w->red, p->red);
        CountIn(&w->green, p->green);
        CountIn(&w->blue, p->blue);
    } else {
        const int red = LevelOf<Pixel>(p->red), green = LevelOf<Pixel>(p->green), blue = LevelOf<Pixel>(p->blue);
        CountIn(&w->red, red);
        CountIn(&w->green, green);
        CountIn(&w->blue, blue);
        sums->channel[0][red] += p->red;
        sums->channel[1][green] += p->green;
        sums->channel[2][blue] += p->blue;
    }
}

template <typename Pixel>
void CountPixelOut(WindowHistograms* w, LevelSums* sums, const Pixel* p) {
    if constexpr (DepthTraits<Pixel>::kDepth == PixelDepth::kEight) {
        CountOut(&w->red, p->red);
        CountOut(&w->green, p->green);
        CountOut(&w->blue, p->blue);
    } else {
        const int red = LevelOf<Pixel>(p->red), green = LevelOf<Pixel>(p->green), blue = LevelOf<Pixel>(p->blue);
        CountOut(&w->red, red);
        CountOut(&w->green, green);
        CountOut(&w->blue, blue);
        sums->channel[0][red] -= p->red;
        sums->channel[1][green] -= p->green;
        sums->channel[2][blue] -= p->blue;
    }
}

// Counts the pixels of the blurred world's column x, rows top to bottom inclusive, in or out.
template <typename Pixel>
void CountColumnIn(WindowHistograms* w, LevelSums* sums, const PF_EffectWorld* blurred, int x, int top, int bottom) {
    for (int r = top; r <= bottom; ++r) CountPixelIn(w, sums, PixelAt<Pixel>(blurred, x, r));
}

template <typename Pixel>
void CountColumnOut(WindowHistograms* w, LevelSums* sums, const PF_EffectWorld* blurred, int x, int top, int bottom) {
    for (int r = top; r <= bottom; ++r) CountPixelOut(w, sums, PixelAt<Pixel>(blurred, x, r));
}

// One channel of a pixel leaving the window and one entering it, at 16 bits
// and in float. A value entering at the level of the one leaving leaves the
// counts as they were, so only the level sums change; each sum is taken out
// and then added to, as counting out and in would.
template <typename Pixel>
void ReplaceChannel(ChannelHistogram* h, double* level_sums, typename DepthTraits<Pixel>::Channel leaving,
                    typename DepthTraits<Pixel>::Channel entering) {
    const int from = LevelOf<Pixel>(leaving), to = LevelOf<Pixel>(entering);
    if (from == to) {
        // The one sum, in a register between the two steps: the same two roundings.
        const double taken_out = level_sums[from] - leaving;
        level_sums[from] = taken_out + entering;
        return;
    }
    CountOut(h, from);
    CountIn(h, to);
    level_sums[from] -= leaving;
    level_sums[to] += entering;
}

// Counts column `out` out and column `in` in together: the counts, and so
// the mode, do not depend on the order, and a value that enters the row
// where the same value leaves changes nothing.
template <typename Pixel>
void ReplaceColumn(WindowHistograms* w, LevelSums* sums, const PF_EffectWorld* blurred, int out, int in, int top,
                   int bottom) {
    if constexpr (DepthTraits<Pixel>::kDepth != PixelDepth::kEight) {
        for (int r = top; r <= bottom; ++r) {
            const Pixel* leaving = PixelAt<Pixel>(blurred, out, r);
            const Pixel* entering = PixelAt<Pixel>(blurred, in, r);
            ReplaceChannel<Pixel>(&w->red, sums->channel[0], leaving->red, entering->red);
            ReplaceChannel<Pixel>(&w->green, sums->channel[1], leaving->green, entering->green);
            ReplaceChannel<Pixel>(&w->blue, sums->channel[2], leaving->blue, entering->blue);
        }
    } else {
        for (int r = top; r <= bottom; ++r) {
            const PF_Pixel* leaving = WorldPixel(blurred, out, r);
            const PF_Pixel* entering = WorldPixel(blurred, in, r);
            if (leaving->red != entering->red) {
                CountOut(&w->red, leaving->red);
                CountIn(&w->red, entering->red);
            }
            if (leaving->green != entering->green) {
                CountOut(&w->green, leaving->green);
                CountIn(&w->green, entering->green);
            }
            if (leaving->blue != entering->blue) {
                CountOut(&w->blue, leaving->blue);
                CountIn(&w->blue, entering->blue);
            }
        }
    }
}

// The window's first and last column (or row) for pixel position p: from
// trunc(p - radius) to the largest integer not above p + radius.
int WindowStart(int p, double radius) { return static_cast<int>(p - radius); }
int WindowEnd(int p, double radius) { return static_cast<int>(std::floor(p + radius)); }

// Clamps v into centre - k to centre + k, testing the lower bound first.
template <typename Value>
Value ClampAround(Value v, Value centre, Value k) {
    if (v < centre - k) return centre - k;
    if (v > centre + k) return centre + k;
    return v;
}

// Pulls the three modes towards each other, each step using the values as
// already changed.
template <typename Value>
void SmoothModes(Value k, Value* r, Value* g, Value* b) {
    *r = ClampAround(*r, *g, k);
    *r = ClampAround(*r, *b, k);
    *g = ClampAround(*g, *r, k);
    *g = ClampAround(*g, *b, k);
    *b = ClampAround(*b, *g, k);
    *b = ClampAround(*b, *r, k);
}

// The modes of the window as the pixel's red, green and blue, pulled
// together when `smoother` is on, written to the paint pixel. At 8 bits the
// modes are the values; at the finer depths each is the mean of the values
// counted at its level, and the pull's range is k levels at the depth.
template <typename Pixel>
void PaintModes(const WindowHistograms& window, const LevelSums& sums, bool smoother, int k, Pixel* p) {
    using Traits = DepthTraits<Pixel>;
    int r = Mode(&window.red), g = Mode(&window.green), b = Mode(&window.blue);
    if constexpr (Traits::kDepth == PixelDepth::kEight) {
        if (smoother) SmoothModes(k, &r, &g, &b);
        p->red = static_cast<uint8_t>(r);
        p->green = static_cast<uint8_t>(g);
        p->blue = static_cast<uint8_t>(b);
    } else {
        double red = sums.channel[0][r] / window.red.count[r];
        double green = sums.channel[1][g] / window.green.count[g];
        double blue = sums.channel[2][b] / window.blue.count[b];
        if (smoother) SmoothModes(k * Traits::kPerLevel, &red, &green, &blue);
        p->red = Traits::Store(red);
        p->green = Traits::Store(green);
        p->blue = Traits::Store(blue);
    }
}

// The mode filter from the blurred world into the paint world, row by row, reporting progress against
// twice the block height. Returns the progress answer that ended it, or 0.
template <typename Pixel>
PF_Err PaintPass(PF_InData* in_data, const PF_EffectWorld* input, const PF_EffectWorld* blurred, PF_EffectWorld* paint,
                 const PF_Rect& block, double radius, bool smoother, int k, WindowHistograms* histograms) {
    int width = RectWidth(block), height = RectHeight(block);
    int d0 = static_cast<int>(radius);
    WindowHistograms& window = *histograms;
    ClearHistogram(&window.red);
    ClearHistogram(&window.green);
    ClearHistogram(&window.blue);
    LevelSums sums;  // read at the finer depths only
    for (int y = d0; y < height - radius; ++y) {
        // Every row starts from an empty window; at the finer depths its sums start from 0, not from what
        // counting out left of them.
        if constexpr (DepthTraits<Pixel>::kDepth != PixelDepth::kEight) sums = LevelSums{};
        int top = WindowStart(y, radius), bottom = WindowEnd(y, radius);
        int first = 0, last = -1;  // the columns counted in
        for (int x = d0; x < width - radius; ++x) {
            int start = WindowStart(x, radius), end = WindowEnd(x, radius);
            for (; first < start && first <= last && last < end; ++first, ++last)
                ReplaceColumn<Pixel>(&window, &sums, blurred, first, last + 1, top, bottom);
            for (; first < start; ++first)
                if (first <= last) CountColumnOut<Pixel>(&window, &sums, blurred, first, top, bottom);
            if (last < first - 1) last = first - 1;
            for (; last < end; ++last) CountColumnIn<Pixel>(&window, &sums, blurred, last + 1, top, bottom);
            Pixel* p = PixelAt<Pixel>(paint, x, y);
            PaintModes(window, sums, smoother, k, p);
            // Beyond the input (an extent hint reaching past it) alpha stays as the paint has it.
            if (InWorld(input, block.left + x, block.top + y))
                p->alpha = PixelAt<Pixel>(input, block.left + x, block.top + y)->alpha;
        }
        // The next row starts from an empty window.
        for (; first <= last; ++first) CountColumnOut<Pixel>(&window, &sums, blurred, first, top, bottom);
        if (PF_Err progress = ReportRowDone(in_data, y, 2 * height)) return progress;
    }
    return PF_Err_NONE;
}

// One channel of the highlight: a value above its eight neighbours (its
// Laplacian, 8 x centre - neighbours, is above 0) is replaced by (3 x centre +
// neighbours) / 11, the quotient cut toward zero at 8 and 16 bits.
template <typename Traits, typename Sum>
typename Traits::Channel SoftenedChannel(Sum centre, Sum neighbours) {
    using Channel = typename Traits::Channel;
    if constexpr (Traits::kDepth == PixelDepth::kEight) {
        int16_t laplacian = static_cast<int16_t>(8 * centre - neighbours);
        if (laplacian > 0) return static_cast<uint8_t>((3 * centre + neighbours) / 11);
        return static_cast<uint8_t>(centre);
    } else {
        if (8 * centre - neighbours > 0) return static_cast<Channel>((3 * centre + neighbours) / 11);
        return static_cast<Channel>(centre);
    }
}

// Columns of the highlight taken at a time: their sums of three rows sit in
// a small table on the stack.
constexpr int kHighlightSpan = 256;

// One row's highlight over columns x_begin to x_end of the block: each
// pixel's eight neighbours summed as the three-row sums of its column and
// the two beside it, less the centre. Sums are whole numbers at 8 and 16
// bits, doubles in float.
template <typename Pixel>
void HighlightRow(const PF_EffectWorld* paint, Pixel* target_row, int y, int x_begin, int x_end) {
    using Traits = DepthTraits<Pixel>;
    using Channel = typename Traits::Channel;
    using Sum = std::conditional_t<Traits::kDepth == PixelDepth::kFloat, double, int>;
    const Channel* rows[3] = {reinterpret_cast<const Channel*>(PixelAt<Pixel>(paint, 0, y - 1)),
                              reinterpret_cast<const Channel*>(PixelAt<Pixel>(paint, 0, y)),
                              reinterpret_cast<const Channel*>(PixelAt<Pixel>(paint, 0, y + 1))};
    Sum columns[kHighlightSpan + 2][4];
    for (int first = x_begin; first < x_end; first += kHighlightSpan) {
        int last = std::min(x_end, first + kHighlightSpan);
        // Column sums of x from first - 1 to last.
        for (int x = first - 1; x <= last; ++x)
            for (int c = 0; c < 4; ++c)
                columns[x - first + 1][c] =
                    static_cast<Sum>(rows[0][4 * x + c]) + rows[1][4 * x + c] + rows[2][4 * x + c];
        for (int x = first; x < last; ++x) {
            const Channel* centre = rows[1] + 4 * x;
            Channel* target = reinterpret_cast<Channel*>(target_row + x);
            for (int c = 0; c < 4; ++c) {
                Sum around = columns[x - first][c] + columns[x - first + 1][c] + columns[x - first + 2][c] - centre[c];
                target[c] = SoftenedChannel<Traits, Sum>(centre[c], around);
            }
        }
    }
}

// From the paint world into the output, inside the block's outermost rows and columns.
template <typename Pixel>
void HighlightPass(const PF_EffectWorld* paint, PF_EffectWorld* output, const PF_Rect& block) {
    int width = RectWidth(block), height = RectHeight(block);
    // What the extent hint places beyond the output world is skipped.
    int x_begin = std::max(1, -block.left), x_end = std::min(width - 1, output->width - block.left);
    for (int y = 1; y <= height - 2; ++y) {
        if (block.top + y < 0 || block.top + y >= output->height || x_begin >= x_end) continue;
        HighlightRow(paint, PixelAt<Pixel>(output, block.left, block.top + y), y, x_begin, x_end);
    }
}

// The block's top and bottom rows and its two rightmost columns become
// transparent; the left column keeps the input's alpha. A column left of the
// block (a block narrower than two pixels) is not touched.
template <typename Pixel>
void ClearEdgeAlpha(PF_EffectWorld* output, const PF_Rect& block) {
    int width = RectWidth(block), height = RectHeight(block);
    // Pixels the extent hint places beyond the output world are skipped.
    auto clear = [output](int x, int y) {
        if (InWorld(output, x, y)) PixelAt<Pixel>(output, x, y)->alpha = 0;
    };
    for (int x = 0; x < width; ++x) {
        clear(block.left + x, block.top);
        clear(block.left + x, block.top + height - 1);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = width - 2; x < width; ++x)
            if (x >= 0) clear(block.left + x, block.top + y);
    }
}

// The whole render on worlds of the pixel type, through the host's operations on them.
template <typename Pixel>
PF_Err RenderPaint(const WorldOps<Pixel>& ops, PF_InData* in_data, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = CopyInput(ops, params, output, &in_data->extent_hint, &in_data->extent_hint);
    double blend = BlendAmount(params[kBlend]);
    if (blend == 0.0 || err != PF_Err_NONE) return err;

    PF_EffectWorld* input = &params[kInput]->u.ld;
    double radius = SliderValue(ParamOf<kParams, kDiameter>(params));             // the window's half-width
    bool smoother = CheckboxLowBitsOn(ParamOf<kParams, kSmootherPaint>(params));  // only the low 16 bits count here
    int k = SliderWholeValue(ParamOf<kParams, kSmoothnessRange>(params));
    PF_Rect block = output->extent_hint;
    int width = RectWidth(block), height = RectHeight(block);
    // An empty block has nothing to paint; the copy is the whole result.
    if (width <= 0 || height <= 0) return PF_Err_NONE;

    PF_EffectWorld blurred, paint;
    if ((err = ops.NewWorld(width, height, true, &blurred))) return err;
    if ((err = ops.NewWorld(width, height, true, &paint))) {
        ops.DisposeWorld(&blurred);
        return err;
    }

    PF_Rect origin_block;
    origin_block.left = 0;
    origin_block.top = 0;
    origin_block.right = static_cast<int16_t>(width);
    origin_block.bottom = static_cast<int16_t>(height);
    err = ops.copy(ops.effect_ref, input, &blurred, &block, &origin_block);
    if (err == PF_Err_NONE) err = HostBlurAt(ops, in_data, kBlurRadius, &blurred, &origin_block, &blurred);
    if (err != PF_Err_NONE) {
        ops.DisposeWorld(&paint);
        ops.DisposeWorld(&blurred);
        return err;
    }

    WindowHistograms histograms;
    if (!MakeHistograms(radius, &histograms)) {
        ops.DisposeWorld(&paint);
        ops.DisposeWorld(&blurred);
        return PF_Err_OUT_OF_MEMORY;
    }
    err = PaintPass<Pixel>(in_data, input, &blurred, &paint, block, radius, smoother, k, &histograms);
    free(histograms.levels);
    HighlightPass<Pixel>(&paint, output, block);
    ClearEdgeAlpha<Pixel>(output, block);

    ops.DisposeWorld(&paint);
    ops.DisposeWorld(&blurred);
    BlendFinishAt<Pixel>(blend, input, output, width, height);
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err RenderAtDepth(const RenderDepth& depth, PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[],
                     PF_LayerDef* output) {
    return AtDepth(in_data, depth, [&](const auto& ops) { return RenderPaint(ops, in_data, params, output); });
}
