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
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// Counts the pixels of the blurred world's column x, rows top to bottom inclusive, in or out.
void CountColumnIn(WindowHistograms* w, const PF_EffectWorld* blurred, int x, int top, int bottom) {
    for (int r = top; r <= bottom; ++r) {
        const PF_Pixel* p = WorldPixel(blurred, x, r);
        CountIn(&w->red, p->red);
        CountIn(&w->green, p->green);
        CountIn(&w->blue, p->blue);
    }
}

// Counts column `out` out and column `in` in together: the counts, and so
// the mode, do not depend on the order, and a value that enters the row
// where the same value leaves changes nothing.
void ReplaceColumn(WindowHistograms* w, const PF_EffectWorld* blurred, int out, int in, int top, int bottom) {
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

void CountColumnOut(WindowHistograms* w, const PF_EffectWorld* blurred, int x, int top, int bottom) {
    for (int r = top; r <= bottom; ++r) {
        const PF_Pixel* p = WorldPixel(blurred, x, r);
        CountOut(&w->red, p->red);
        CountOut(&w->green, p->green);
        CountOut(&w->blue, p->blue);
    }
}

// The window's first and last column (or row) for pixel position p: from
// trunc(p - radius) to the largest integer not above p + radius.
int WindowStart(int p, double radius) { return static_cast<int>(p - radius); }
int WindowEnd(int p, double radius) { return static_cast<int>(std::floor(p + radius)); }

// Clamps v into centre - k to centre + k, testing the lower bound first.
int ClampAround(int v, int centre, int k) {
    if (v < centre - k) return centre - k;
    if (v > centre + k) return centre + k;
    return v;
}

// Pulls the three modes towards each other, each step using the values as
// already changed.
void SmoothModes(int k, int* r, int* g, int* b) {
    *r = ClampAround(*r, *g, k);
    *r = ClampAround(*r, *b, k);
    *g = ClampAround(*g, *r, k);
    *g = ClampAround(*g, *b, k);
    *b = ClampAround(*b, *g, k);
    *b = ClampAround(*b, *r, k);
}

// The mode filter from the blurred world into the paint world, row by row, reporting progress against
// twice the block height. Returns the progress answer that ended it, or 0.
PF_Err PaintPass(PF_InData* in_data, const PF_EffectWorld* input, const PF_EffectWorld* blurred, PF_EffectWorld* paint,
                 const PF_Rect& block, double radius, bool smoother, int k, WindowHistograms* histograms) {
    int width = RectWidth(block), height = RectHeight(block);
    int d0 = static_cast<int>(radius);
    WindowHistograms& window = *histograms;
    ClearHistogram(&window.red);
    ClearHistogram(&window.green);
    ClearHistogram(&window.blue);
    for (int y = d0; y < height - radius; ++y) {
        int top = WindowStart(y, radius), bottom = WindowEnd(y, radius);
        int first = 0, last = -1;  // the columns counted in
        for (int x = d0; x < width - radius; ++x) {
            int start = WindowStart(x, radius), end = WindowEnd(x, radius);
            for (; first < start && first <= last && last < end; ++first, ++last)
                ReplaceColumn(&window, blurred, first, last + 1, top, bottom);
            for (; first < start; ++first)
                if (first <= last) CountColumnOut(&window, blurred, first, top, bottom);
            if (last < first - 1) last = first - 1;
            for (; last < end; ++last) CountColumnIn(&window, blurred, last + 1, top, bottom);
            int r = Mode(&window.red), g = Mode(&window.green), b = Mode(&window.blue);
            if (smoother) SmoothModes(k, &r, &g, &b);
            PF_Pixel* p = WorldPixel(paint, x, y);
            p->red = static_cast<uint8_t>(r);
            p->green = static_cast<uint8_t>(g);
            p->blue = static_cast<uint8_t>(b);
            // Beyond the input (an extent hint reaching past it) alpha stays as the paint has it.
            if (InWorld(input, block.left + x, block.top + y))
                p->alpha = WorldPixel(input, block.left + x, block.top + y)->alpha;
        }
        // The next row starts from an empty window.
        for (; first <= last; ++first) CountColumnOut(&window, blurred, first, top, bottom);
        if (PF_Err progress = ReportRowDone(in_data, y, 2 * height)) return progress;
    }
    return PF_Err_NONE;
}

// One channel of the highlight: a value above its eight neighbours (its
// Laplacian, 8 x centre - neighbours, is above 0) is replaced by (3 x centre +
// neighbours) / 11.
uint8_t SoftenedChannel(int centre, int neighbours) {
    int16_t laplacian = static_cast<int16_t>(8 * centre - neighbours);
    if (laplacian > 0) return static_cast<uint8_t>((3 * centre + neighbours) / 11);
    return static_cast<uint8_t>(centre);
}

// Columns of the highlight taken at a time: their sums of three rows sit in
// a small table on the stack.
constexpr int kHighlightSpan = 256;

// One row's highlight over columns x_begin to x_end of the block: each
// pixel's eight neighbours summed as the three-row sums of its column and
// the two beside it, less the centre.
void HighlightRow(const PF_EffectWorld* paint, PF_Pixel* target_row, int y, int x_begin, int x_end) {
    const uint8_t* rows[3] = {reinterpret_cast<const uint8_t*>(WorldPixel(paint, 0, y - 1)),
                              reinterpret_cast<const uint8_t*>(WorldPixel(paint, 0, y)),
                              reinterpret_cast<const uint8_t*>(WorldPixel(paint, 0, y + 1))};
    int columns[kHighlightSpan + 2][4];
    for (int first = x_begin; first < x_end; first += kHighlightSpan) {
        int last = std::min(x_end, first + kHighlightSpan);
        // Column sums of x from first - 1 to last.
        for (int x = first - 1; x <= last; ++x)
            for (int c = 0; c < 4; ++c)
                columns[x - first + 1][c] = rows[0][4 * x + c] + rows[1][4 * x + c] + rows[2][4 * x + c];
        for (int x = first; x < last; ++x) {
            const uint8_t* centre = rows[1] + 4 * x;
            uint8_t* target = reinterpret_cast<uint8_t*>(target_row + x);
            for (int c = 0; c < 4; ++c) {
                int around = columns[x - first][c] + columns[x - first + 1][c] + columns[x - first + 2][c] - centre[c];
                target[c] = SoftenedChannel(centre[c], around);
            }
        }
    }
}

// From the paint world into the output, inside the block's outermost rows and columns.
void HighlightPass(const PF_EffectWorld* paint, PF_EffectWorld* output, const PF_Rect& block) {
    int width = RectWidth(block), height = RectHeight(block);
    // What the extent hint places beyond the output world is skipped.
    int x_begin = std::max(1, -block.left), x_end = std::min(width - 1, output->width - block.left);
    for (int y = 1; y <= height - 2; ++y) {
        if (block.top + y < 0 || block.top + y >= output->height || x_begin >= x_end) continue;
        HighlightRow(paint, WorldPixel(output, block.left, block.top + y), y, x_begin, x_end);
    }
}

// The block's top and bottom rows and its two rightmost columns become
// transparent; the left column keeps the input's alpha. A column left of the
// block (a block narrower than two pixels) is not touched.
void ClearEdgeAlpha(PF_EffectWorld* output, const PF_Rect& block) {
    int width = RectWidth(block), height = RectHeight(block);
    // Pixels the extent hint places beyond the output world are skipped.
    auto clear = [output](int x, int y) {
        if (InWorld(output, x, y)) WorldPixel(output, x, y)->alpha = 0;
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

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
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
    if ((err = PF_NEW_WORLD(width, height, PF_NewWorldFlag_CLEAR_PIXELS, &blurred))) return err;
    if ((err = PF_NEW_WORLD(width, height, PF_NewWorldFlag_CLEAR_PIXELS, &paint))) {
        PF_DISPOSE_WORLD(&blurred);
        return err;
    }

    PF_Rect origin_block;
    origin_block.left = 0;
    origin_block.top = 0;
    origin_block.right = static_cast<int16_t>(width);
    origin_block.bottom = static_cast<int16_t>(height);
    err = PF_COPY(input, &blurred, &block, &origin_block);
    if (err == PF_Err_NONE) err = HostBlur(in_data, kBlurRadius, &blurred, &origin_block, &blurred);
    if (err != PF_Err_NONE) {
        PF_DISPOSE_WORLD(&paint);
        PF_DISPOSE_WORLD(&blurred);
        return err;
    }

    WindowHistograms histograms;
    if (!MakeHistograms(radius, &histograms)) {
        PF_DISPOSE_WORLD(&paint);
        PF_DISPOSE_WORLD(&blurred);
        return PF_Err_OUT_OF_MEMORY;
    }
    err = PaintPass(in_data, input, &blurred, &paint, block, radius, smoother, k, &histograms);
    free(histograms.levels);
    HighlightPass(&paint, output, block);
    ClearEdgeAlpha(output, block);

    PF_DISPOSE_WORLD(&paint);
    PF_DISPOSE_WORLD(&blurred);
    BlendFinish(blend, input, output, width, height);
    return err;
}
