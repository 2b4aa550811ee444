// QF Glowrift: the bright parts of the layer bloom.
//
// The layer is softened with the host's Gaussian blur; then every pixel of the
// unblurred layer whose channel sum reaches the threshold stamps a brush
// picture centred on itself, tinted with its own colour, adding light to the
// blurred picture. The brush gives the bloom its shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brush_loader.h"
#include "frame.h"
#include "render_conventions.h"

namespace {

enum {
    kInput = 0,
    kBloomShape,
    kBloomSize,
    kBloomThreshold,
    kBloomBrightness,
    kBlurAmount,
    kBlend,
    kParamCount  // the input layer and every parameter
};

constexpr ParamSpec kParams[] = {
    PopupParam(kBloomShape, "Bloom Shape", {.choices = "Normal|Narrow|Hexagonal|Circular|Flares", .choice = "Normal"}),
    SliderParam(kBloomSize, "Bloom Size", {.value = 15, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kBloomThreshold, "Bloom Threshold",
                {.value = 76, .valid = {0.1, 255}, .range = {0.1, 255}, .precision = 0}),
    SliderParam(kBloomBrightness, "Bloom Brightness", {.value = 52, .valid = {0.1, 100}, .range = {0.1, 100}}),
    SliderParam(kBlurAmount, "Blur Amount", {.value = 56, .valid = {0.1, 100}, .range = {0.1, 100}}),
    BlendParam(kBlend),
};
static_assert(ParamTableMatches(kParams, kParamCount));

// Every Glowrift brush is this size; the stamp reads it as exactly that.
constexpr int kBrushSize = 128;

struct BloomSettings {
    int16_t shape;          // 1 "Normal" to 5 "Flares"
    int16_t threshold_sum;  // T3: the least channel sum that blooms
    float brush_scale;      // s
    double brightness;      // b
    double blur_radius;     // in pixels
    float resolution;       // 1 / the downsample factor
};

BloomSettings ReadSettings(const PF_InData* in_data, PF_ParamDef* params[]) {
    BloomSettings s;
    s.shape = static_cast<int16_t>(PopupChoice(params[kBloomShape]));
    s.threshold_sum = static_cast<int16_t>(3 * SliderValue(params[kBloomThreshold]));
    s.brush_scale = static_cast<float>(SliderValue(params[kBloomSize]) * 0.5 * 3 / 100);
    s.brightness = SliderValue(params[kBloomBrightness]) / 1000;
    s.blur_radius = SliderValue(params[kBlurAmount]) / 100 * 10;
    s.resolution = static_cast<float>(InverseDownsample(in_data));
    return s;
}

// The stamp of extent e, laid out once per render: for stamp row k and column
// j (0 to 2h - 1, h = e / 2) the brush value at brush row and column
// 128 k / e and 128 j / e, times the strength g. A stamp then costs one
// multiply-add-clamp per pixel and channel. v x g is exact in double, so
// (v x g) x fraction rounds exactly as (v x fraction) x g would.
//
// Light below one unit is cut away, so a source lights only the cells whose
// strength times its brightest fraction reaches 1: each stamp row keeps its
// cells strongest first, and a stamp stops at the first cell too weak.
//
// Light only adds, so a pixel white in red, green and blue stays white. For
// each row of the extent the plan keeps the span [open_begin, open_end) of
// columns outside which every pixel is white already; stamps skip the rest.
struct StampCell {
    double strength;
    int column;  // j
};

struct StampPlan {
    int half;           // h
    StampCell* cells;   // (2h) x (2h): row after row, each row strongest first
    double strongest;   // the largest strength
    int* open_begin;    // by extent row
    int* open_end;
};

void FreePlan(StampPlan* plan) {
    free(plan->cells);
    free(plan->open_begin);
    free(plan->open_end);
}

bool MakePlan(const PF_EffectWorld* brush, int16_t extent, float strength, int width, int height, StampPlan* plan) {
    plan->half = extent > 0 ? extent / 2 : 0;
    int side = 2 * plan->half;
    size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
    plan->cells = static_cast<StampCell*>(calloc(static_cast<size_t>(side) * side + 1, sizeof(StampCell)));
    plan->open_begin = static_cast<int*>(calloc(rows + 1, sizeof(int)));
    plan->open_end = static_cast<int*>(calloc(rows + 1, sizeof(int)));
    if (!plan->cells || !plan->open_begin || !plan->open_end) {
        FreePlan(plan);
        return false;
    }
    plan->strongest = 0;
    for (int k = 0; k < side; ++k) {
        int brush_row = kBrushSize * k / extent;
        StampCell* row = plan->cells + k * side;
        for (int j = 0; j < side; ++j) {
            int brush_column = kBrushSize * j / extent;
            double g = WorldPixel(brush, brush_column, brush_row)->red * static_cast<double>(strength);
            row[j] = StampCell{g, j};
            if (g > plan->strongest) plan->strongest = g;
        }
        std::sort(row, row + side, [](const StampCell& a, const StampCell& b) { return a.strength > b.strength; });
    }
    for (size_t y = 0; y < rows; ++y) {
        plan->open_begin[y] = 1;  // column 0 is never stamped
        plan->open_end[y] = width;
    }
    return true;
}

// Rows and columns of the extent that lie beyond the output world (an extent
// hint reaching past it) are closed, so no stamp writes there.
void KeepPlanToWorld(const PF_Rect& extent, const PF_EffectWorld* output, int height, StampPlan* plan) {
    for (int y = 0; y < height; ++y) {
        int row = extent.top + y;
        if (row < 0 || row >= output->height) {
            plan->open_begin[y] = plan->open_end[y] = 0;
            continue;
        }
        plan->open_begin[y] = std::max(plan->open_begin[y], -extent.left);
        plan->open_end[y] = std::max(plan->open_begin[y], std::min(plan->open_end[y], output->width - extent.left));
    }
}

uint8_t AddLight(uint8_t channel, double light) {
    double v = channel + light;
    v = v < 0 ? 0 : v;
    v = 255 < v ? 255 : v;
    return static_cast<uint8_t>(v);
}

// Light this far below 1 added to a byte value cannot round up to the next
// one in double precision.
constexpr double kBelowOneUnit = 1 - 1e-9;

bool IsWhite(const PF_Pixel& p) { return (p.red & p.green & p.blue) == 255; }

// Stamps the source pixel at (c, r) of the extent, tinted with its colour,
// onto the output; rows and columns 0 of the extent and those beyond it are
// left alone.
void StampPixel(const StampPlan& plan, const float fraction[3], int c, int r, int height, const PF_Rect& extent,
                PF_EffectWorld* output) {
    // A channel stays as it is where it is 255 already, and everywhere when
    // the source's light in it stays below one unit (it is cut away): the
    // channels that can change are "lit", and a pixel whose lit channels are
    // all 255 is passed over. The products round monotonically, so the
    // strongest value bounds them all.
    uint8_t lit[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; ++k) lit[k + 1] = plan.strongest * fraction[k] < kBelowOneUnit ? 0 : 255;
    uint32_t lit_mask;
    memcpy(&lit_mask, lit, sizeof lit_mask);
    if (lit_mask == 0) return;
    double brightest = fraction[0] > fraction[1] ? fraction[0] : fraction[1];
    brightest = brightest > fraction[2] ? brightest : fraction[2];
    int side = 2 * plan.half;
    int first_y = r - plan.half, first_x = c - plan.half;
    int y_begin = first_y > 1 ? first_y : 1, y_end = first_y + side < height ? first_y + side : height;
    for (int y = y_begin; y < y_end; ++y) {
        int& open_begin = plan.open_begin[y];
        int& open_end = plan.open_end[y];
        int x_begin = first_x > open_begin ? first_x : open_begin;
        int x_end = first_x + side < open_end ? first_x + side : open_end;
        if (x_begin >= x_end) continue;
        const StampCell* cells = plan.cells + (y - first_y) * side;
        PF_Pixel* row = WorldPixel(output, extent.left, extent.top + y);
        for (int i = 0; i < side && cells[i].strength * brightest >= kBelowOneUnit; ++i) {
            int x = first_x + cells[i].column;
            if (x < x_begin || x >= x_end) continue;
            PF_Pixel* p = row + x;
            uint32_t bytes;
            memcpy(&bytes, p, sizeof bytes);
            if ((bytes & lit_mask) == lit_mask) continue;
            double g = cells[i].strength;
            p->red = AddLight(p->red, g * fraction[0]);
            p->green = AddLight(p->green, g * fraction[1]);
            p->blue = AddLight(p->blue, g * fraction[2]);
        }
        if (x_begin == open_begin)
            while (open_begin < open_end && IsWhite(row[open_begin])) ++open_begin;
        if (x_end == open_end)
            while (open_end > open_begin && IsWhite(row[open_end - 1])) --open_end;
    }
}

// The bloom over the extent's width x height pixels, row by row. Returns the first
// non-zero progress answer, which ends it, or 0.
PF_Err Bloom(PF_InData* in_data, const BloomSettings& s, const StampPlan& plan, const PF_EffectWorld* input,
             PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    for (int r = 0; r < height; ++r) {
        const PF_Pixel* source_row = WorldPixel(input, extent.left, extent.top + r);
        bool row_inside = extent.top + r >= 0 && extent.top + r < input->height;
        for (int c = 0; c < width; ++c) {
            // Pixels an extent hint places beyond the input give no light.
            if (!row_inside || extent.left + c < 0 || extent.left + c >= input->width) continue;
            const PF_Pixel& source = source_row[c];
            int sum = source.red + source.green + source.blue;
            // A black pixel passes a low threshold but adds nothing.
            if (sum < s.threshold_sum || sum == 0) continue;
            float fraction[3] = {static_cast<float>(source.red / 255.0), static_cast<float>(source.green / 255.0),
                                 static_cast<float>(source.blue / 255.0)};
            StampPixel(plan, fraction, c, r, height, extent, output);
        }
        if (PF_Err answer = ReportRowDone(in_data, r, height)) return answer;
    }
    return PF_Err_NONE;
}

// The bloom with whole units of light. A stamp adds light g x f to a channel
// byte and cuts the sum toward zero, at most 255: it adds floor(g x f), unless
// the light lies so close below a whole unit that the byte plus the light
// rounds up to the next one, which the light tables below rule out first.
// Since every stamp then adds a whole, non-negative amount and the byte stops
// at 255, the result is min(255, blurred + the sum of every stamp's units),
// in whatever order the stamps come.
//
// units[b][v]: the whole units a brush value v adds to a channel of source
// byte b (at most 255, which already saturates any byte).
struct LightTables {
    uint8_t units[256][256];
    int least_lit[256];  // by source byte: the least brush value that adds a unit, 256 for none
};

// False when some light of the tables could round a byte up past its whole
// units; the stamps are then applied one by one.
bool MakeLightTables(float strength, LightTables* tables) {
    // Below 512 a double's spacing is at most 2^-44: light further than that
    // below a whole unit can never round up to it when added to a byte.
    const double kNearlyWhole = 1.0 / (1LL << 44);
    for (int b = 0; b < 256; ++b) {
        float fraction = static_cast<float>(b / 255.0);
        for (int v = 0; v < 256; ++v) {
            double light = (v * static_cast<double>(strength)) * fraction;
            double whole = light < 255 ? std::floor(light) : 255;
            if (whole < 255 && whole + 1 - light <= kNearlyWhole)
                for (int byte = 0; byte + whole < 255; ++byte)
                    if (byte + light >= byte + whole + 1) return false;
            tables->units[b][v] = static_cast<uint8_t>(whole);
        }
        tables->least_lit[b] = 256;
        for (int v = 255; v >= 0 && tables->units[b][v] > 0; --v) tables->least_lit[b] = v;
    }
    return true;
}

// The stamps of the bloom in units, channel by channel. The units a stamp
// adds to a channel depend only on that channel's source byte, and in a
// smooth picture one channel's byte stays the same far longer than the whole
// colour does: so each channel is stamped on its own plane of units (one byte
// a pixel of the extent, starting at 0), with saturating byte adds. A plane
// byte stopping at 255 is exact, as min(255, out + min(255, sum)) is
// min(255, out + sum) for non-negative units. The planes are then added onto
// the output's red, green and blue, again stopping at 255.
//
// By source byte b, the units of every stamp cell (row k, column j) for a
// channel of that byte, made the first time the byte stamps. Each row is
// followed by 16 zero cells, so a short run adds whole 16-byte steps.
struct UnitStamps {
    int half;  // h
    uint8_t* values;  // the brush value under every cell
    // By stamp row k and brush value t (k x 256 + t): the columns from the
    // first to past the last whose brush value is t or more (empty: 0, 0).
    int* span_begin;
    int* span_end;
    uint8_t* by_byte[256];  // null until the byte first stamps; row k at k x (2h + 16)
    // For runs of one byte: a stamp row's sums from its first cell, in 16
    // bits (at most 192 x 255), as AddRunRow needs them.
    uint16_t* sums;
};

void FreeUnitStamps(UnitStamps* u) {
    free(u->values);
    free(u->span_begin);
    free(u->span_end);
    for (uint8_t* table : u->by_byte) free(table);
    free(u->sums);
}

bool MakeUnitStamps(const PF_EffectWorld* brush, int16_t extent, UnitStamps* u) {
    u->half = extent > 0 ? extent / 2 : 0;
    size_t side = static_cast<size_t>(2 * u->half);
    u->values = static_cast<uint8_t*>(calloc(side * side + 1, 1));
    u->span_begin = static_cast<int*>(calloc(side * 256 + 1, sizeof(int)));
    u->span_end = static_cast<int*>(calloc(side * 256 + 1, sizeof(int)));
    for (uint8_t*& table : u->by_byte) table = nullptr;
    u->sums = static_cast<uint16_t*>(calloc(side + 1, sizeof(uint16_t)));
    if (!u->values || !u->span_begin || !u->span_end || !u->sums) {
        FreeUnitStamps(u);
        return false;
    }
    for (size_t k = 0; k < side; ++k)
        for (size_t j = 0; j < side; ++j)
            u->values[k * side + j] = WorldPixel(brush, kBrushSize * static_cast<int>(j) / extent,
                                                 kBrushSize * static_cast<int>(k) / extent)->red;
    for (size_t k = 0; k < side; ++k)
        for (int t = 0; t < 256; ++t) {
            int first = -1, last = -1;
            for (size_t j = 0; j < side; ++j)
                if (u->values[k * side + j] >= t) {
                    if (first < 0) first = static_cast<int>(j);
                    last = static_cast<int>(j);
                }
            u->span_begin[k * 256 + t] = first < 0 ? 0 : first;
            u->span_end[k * 256 + t] = first < 0 ? 0 : last + 1;
        }
    return true;
}

// Room after each row of a byte's units: 16 zero cells.
constexpr size_t kStepRoom = 16;

// The units of every stamp cell for source byte b, made on first use; null
// when memory runs out.
const uint8_t* UnitsOfByte(const LightTables& tables, UnitStamps* u, uint8_t b) {
    if (u->by_byte[b]) return u->by_byte[b];
    size_t side = static_cast<size_t>(2 * u->half), row_stride = side + kStepRoom;
    uint8_t* table = static_cast<uint8_t*>(calloc(side * row_stride + 1, 1));
    if (!table) return nullptr;
    const uint8_t* units = tables.units[b];
    for (size_t k = 0; k < side; ++k)
        for (size_t j = 0; j < side; ++j) table[k * row_stride + j] = units[u->values[k * side + j]];
    u->by_byte[b] = table;
    return table;
}

// Adds `count` bytes of units onto `out`, each byte stopping at 255. With
// SSE2 it adds up to 15 more: the units there are zero cells, or they land
// past the area's end in the plane's padding or columns never added on.
void AddBytes(uint8_t* out, const uint8_t* units, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i < count; i += 16) {
        __m128i* p = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(p, _mm_adds_epu8(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i))));
    }
#endif
    for (; i < count; ++i) {
        unsigned sum = static_cast<unsigned>(out[i]) + units[i];
        out[i] = static_cast<uint8_t>(sum < 255 ? sum : 255);
    }
}

// Adds min(255, high[i] - low[i]) (16-bit) to `count` bytes; a step of 0
// reads the same entry for every byte, a step of 1 entry after entry.
void AddDifferences(uint8_t* out, const uint16_t* high, int high_step, const uint16_t* low, int low_step, int count) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i cut = _mm_set1_epi16(255);
    const __m128i high_same = _mm_set1_epi16(static_cast<short>(high[0]));
    const __m128i low_same = _mm_set1_epi16(static_cast<short>(low[0]));
    auto units_at = [&](int i) {
        __m128i h = high_step ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i)) : high_same;
        __m128i l = low_step ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i)) : low_same;
        __m128i difference = _mm_sub_epi16(h, l);
        // v - max(v - 255, 0) is min(v, 255) for unsigned 16-bit v.
        return _mm_sub_epi16(difference, _mm_subs_epu16(difference, cut));
    };
    for (; x + 16 <= count; x += 16) {
        __m128i* p = reinterpret_cast<__m128i*>(out + x);
        _mm_storeu_si128(p, _mm_adds_epu8(_mm_loadu_si128(p), _mm_packus_epi16(units_at(x), units_at(x + 8))));
    }
    if (x + 8 <= count) {
        __m128i units = units_at(x);
        __m128i* p = reinterpret_cast<__m128i*>(out + x);
        _mm_storel_epi64(p, _mm_adds_epu8(_mm_loadl_epi64(p), _mm_packus_epi16(units, units)));
        x += 8;
    }
#endif
    for (; x < count; ++x) {
        unsigned units = static_cast<uint16_t>(high[x * high_step] - low[x * low_step]);
        unsigned sum = out[x] + (units < 255 ? units : 255);
        out[x] = static_cast<uint8_t>(sum < 255 ? sum : 255);
    }
}

// The units a run of `run` source pixels of one byte adds along one stamp
// row. Plane byte x gets the cells x - c + h of every pixel c of the run that
// fall in the stamp: with P[i] the sum of the row's cells below i, and
// a = x - first + h + 1 for the run's first pixel `first`, that is
// P[min(a, 2h)] - P[max(a - run, 0)], cut at 255 (a byte stops there all the
// same). The row's units lie in cells j_begin to j_end of `stamp_row`, the
// rest being 0; `sums` has room for 2h + 1 entries.
void AddRunRow(uint8_t* out, const uint8_t* stamp_row, int side, int j_begin, int j_end, int run, int a_first,
               int count, uint16_t* sums) {
    // P[0 .. 2h]: 0 up to j_begin, the row's total from j_end on.
    memset(sums, 0, sizeof(uint16_t) * static_cast<size_t>(j_begin + 1));
    uint16_t total = 0;
    for (int i = j_begin + 1; i <= j_end; ++i) sums[i] = total = static_cast<uint16_t>(total + stamp_row[i - 1]);
    for (int i = j_end + 1; i <= side; ++i) sums[i] = total;
    const uint16_t zero = 0;
    // Pieces of the bytes by where a passes 2h (P stays at the total) and
    // a - run passes 0 (P of it stays 0).
    int x = 0;
    while (x < count) {
        int a = a_first + x;
        int end = count;
        if (a <= side) end = std::min(end, side + 1 - a_first);
        if (a - run < 0) end = std::min(end, run - a_first);
        const uint16_t* high = a <= side ? sums + a : &total;
        const uint16_t* low = a - run >= 0 ? sums + (a - run) : &zero;
        AddDifferences(out + x, high, a <= side ? 1 : 0, low, a - run >= 0 ? 1 : 0, end - x);
        x = end;
    }
}

// Runs of at least this many pixels of one byte stamp through the sums of
// their stamp rows (AddRunRow), which cost the run's width plus the stamp's
// instead of their product.
constexpr int kRunForSums = 8;

// Where stamps may land: rows and columns from 1 of the extent, and inside
// the output world should the extent hint reach past it.
struct StampArea {
    int x_begin, x_end, y_begin, y_end;
};

// The red, green and blue planes of units over the extent, row after row
// `stride` bytes apart; the rows are padded so 16-byte steps stay inside.
// By row, the columns [touched_begin, touched_end) any stamp reached: only
// those are added onto the output.
struct UnitPlanes {
    size_t stride;
    uint8_t* channel[3];
    int* touched_begin;
    int* touched_end;
};

void FreePlanes(UnitPlanes* planes) {
    for (uint8_t*& plane : planes->channel) free(plane);
    free(planes->touched_begin);
    free(planes->touched_end);
}

bool MakePlanes(int width, int height, UnitPlanes* planes) {
    planes->stride = static_cast<size_t>(std::max(width, 0)) + 16;
    size_t rows = static_cast<size_t>(std::max(height, 0));
    for (uint8_t*& plane : planes->channel) plane = static_cast<uint8_t*>(calloc(planes->stride * rows + 16, 1));
    planes->touched_begin = static_cast<int*>(malloc((rows + 1) * sizeof(int)));
    planes->touched_end = static_cast<int*>(malloc((rows + 1) * sizeof(int)));
    if (!planes->channel[0] || !planes->channel[1] || !planes->channel[2] || !planes->touched_begin ||
        !planes->touched_end) {
        FreePlanes(planes);
        return false;
    }
    for (size_t y = 0; y < rows; ++y) {
        planes->touched_begin[y] = std::max(width, 0);
        planes->touched_end[y] = 0;
    }
    return true;
}

void Touch(UnitPlanes* planes, int y, int x_begin, int x_end) {
    planes->touched_begin[y] = std::min(planes->touched_begin[y], x_begin);
    planes->touched_end[y] = std::max(planes->touched_end[y], x_end);
}

// Adds the planes' units onto the output's red, green and blue over the
// area, each byte stopping at 255; alpha is left as it is.
void AddPlanes(const UnitPlanes& planes, const StampArea& area, const PF_Rect& extent, PF_EffectWorld* output) {
    for (int y = area.y_begin; y < area.y_end; ++y) {
        PF_Pixel* row = WorldPixel(output, extent.left, extent.top + y);
        const uint8_t* red = planes.channel[0] + y * planes.stride;
        const uint8_t* green = planes.channel[1] + y * planes.stride;
        const uint8_t* blue = planes.channel[2] + y * planes.stride;
        int x = std::max(area.x_begin, planes.touched_begin[y]), x_end = std::min(area.x_end, planes.touched_end[y]);
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; x + 16 <= x_end; x += 16) {
            __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x));
            __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x));
            // Pixels (0, red, green, blue), as the output's bytes lie.
            __m128i alpha_red_low = _mm_unpacklo_epi8(zero, r), alpha_red_high = _mm_unpackhi_epi8(zero, r);
            __m128i green_blue_low = _mm_unpacklo_epi8(g, b), green_blue_high = _mm_unpackhi_epi8(g, b);
            __m128i units[4] = {_mm_unpacklo_epi16(alpha_red_low, green_blue_low),
                                _mm_unpackhi_epi16(alpha_red_low, green_blue_low),
                                _mm_unpacklo_epi16(alpha_red_high, green_blue_high),
                                _mm_unpackhi_epi16(alpha_red_high, green_blue_high)};
            __m128i* out = reinterpret_cast<__m128i*>(row + x);
            for (int i = 0; i < 4; ++i) _mm_storeu_si128(out + i, _mm_adds_epu8(_mm_loadu_si128(out + i), units[i]));
        }
#endif
        for (; x < x_end; ++x) {
            PF_Pixel& p = row[x];
            unsigned sums[3] = {p.red + 0u + red[x], p.green + 0u + green[x], p.blue + 0u + blue[x]};
            p.red = static_cast<uint8_t>(sums[0] < 255 ? sums[0] : 255);
            p.green = static_cast<uint8_t>(sums[1] < 255 ? sums[1] : 255);
            p.blue = static_cast<uint8_t>(sums[2] < 255 ? sums[2] : 255);
        }
    }
}

// Stamps the source pixels c0 to c1 of row r (one byte b of a channel) in
// units onto that channel's plane. False when memory runs out.
bool StampRun(const LightTables& tables, UnitStamps* u, uint8_t b, int c0, int c1, int r, const StampArea& area,
              UnitPlanes* planes, int channel) {
    // Cells below the least brush value the byte needs add nothing: only each
    // stamp row's span of brighter cells is visited.
    int least = tables.least_lit[b];
    if (least > 255) return true;
    const uint8_t* units = UnitsOfByte(tables, u, b);
    if (!units) return false;
    int half = u->half, side = 2 * half;
    int k_begin = std::max(0, area.y_begin - (r - half)), k_end = std::min(side, area.y_end - (r - half));
    int run = c1 - c0 + 1;
    for (int k = k_begin; k < k_end; ++k) {
        int j_begin = u->span_begin[k * 256 + least], j_end = u->span_end[k * 256 + least];
        if (j_begin >= j_end) continue;
        int y = r - half + k;
        uint8_t* row = planes->channel[channel] + static_cast<size_t>(y) * planes->stride;
        const uint8_t* stamp_row = units + static_cast<size_t>(k) * (side + kStepRoom);
        Touch(planes, y, std::max(area.x_begin, c0 - half + j_begin), std::min(area.x_end, c1 - half + j_end));
        if (run < kRunForSums) {
            for (int c = c0; c <= c1; ++c) {
                int x_begin = std::max(area.x_begin, c - half + j_begin), x_end = std::min(area.x_end, c - half + j_end);
                if (x_begin < x_end) AddBytes(row + x_begin, stamp_row + (x_begin - c + half), x_end - x_begin);
            }
            continue;
        }
        int x_begin = std::max(area.x_begin, c0 - half + j_begin), x_end = std::min(area.x_end, c1 - half + j_end);
        if (x_begin < x_end)
            AddRunRow(row + x_begin, stamp_row, side, j_begin, j_end, run, x_begin - c0 + half + 1, x_end - x_begin,
                      u->sums);
    }
    return true;
}

// The stamps of source row r onto the planes: each stretch of stamping
// pixels, per channel in runs of one byte of that channel. False when memory
// runs out.
bool StampRow(const BloomSettings& s, const LightTables& tables, UnitStamps* u, const PF_Pixel* source_row,
              int c_begin, int c_end, int r, const StampArea& area, UnitPlanes* planes) {
    auto stamps = [&](const PF_Pixel& p) {
        int sum = p.red + p.green + p.blue;
        // A black pixel passes a low threshold but adds nothing.
        return sum >= s.threshold_sum && sum != 0;
    };
    uint8_t PF_Pixel::*const bytes[3] = {&PF_Pixel::red, &PF_Pixel::green, &PF_Pixel::blue};
    for (int c = c_begin; c < c_end;) {
        if (!stamps(source_row[c])) {
            ++c;
            continue;
        }
        int stretch_end = c + 1;
        while (stretch_end < c_end && stamps(source_row[stretch_end])) ++stretch_end;
        for (int channel = 0; channel < 3; ++channel) {
            uint8_t PF_Pixel::*byte = bytes[channel];
            for (int first = c; first < stretch_end;) {
                uint8_t b = source_row[first].*byte;
                int end = first + 1;
                while (end < stretch_end && source_row[end].*byte == b) ++end;
                if (!StampRun(tables, u, b, first, end - 1, r, area, planes, channel)) return false;
                first = end;
            }
        }
        c = stretch_end;
    }
    return true;
}

// The bloom over the extent's width x height pixels with whole units; the same
// pixels as Bloom. Returns the first non-zero progress answer, which leaves
// the rows stamped before it, or 0.
PF_Err BloomInUnits(PF_InData* in_data, const BloomSettings& s, const LightTables& tables, UnitStamps* u,
                    const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    StampArea area;
    area.x_begin = std::max(1, -extent.left);
    area.x_end = std::min(width, output->width - extent.left);
    area.y_begin = std::max(1, -extent.top);
    area.y_end = std::min(height, output->height - extent.top);
    bool stamps_land = u->half > 0 && area.x_begin < area.x_end && area.y_begin < area.y_end;
    UnitPlanes planes;
    if (stamps_land && !MakePlanes(width, height, &planes)) return PF_Err_OUT_OF_MEMORY;
    // Pixels an extent hint places beyond the input give no light.
    const int c_begin = std::max(0, -extent.left), c_end = std::min(width, input->width - extent.left);
    PF_Err err = PF_Err_NONE;
    for (int r = 0; r < height && err == PF_Err_NONE; ++r) {
        bool row_inside = stamps_land && extent.top + r >= 0 && extent.top + r < input->height;
        if (row_inside &&
            !StampRow(s, tables, u, WorldPixel(input, extent.left, extent.top + r), c_begin, c_end, r, area, &planes))
            err = PF_Err_OUT_OF_MEMORY;
        else
            err = ReportRowDone(in_data, r, height);
    }
    // Whatever ended the bloom, the rows stamped so far reach the output.
    if (stamps_land) {
        AddPlanes(planes, area, extent, output);
        FreePlanes(&planes);
    }
    return err;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_LayerDef* /*output*/) {
    return DeclareParams(in_data, out_data, kParams);
}

PF_Err Render(PF_InData* in_data, PF_OutData* /*out_data*/, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_EffectWorld* input = &params[kInput]->u.ld;
    BloomSettings settings = ReadSettings(in_data, params);
    double blend = BlendAmount(params[kBlend]);
    int width = RectWidth(in_data->extent_hint);
    int height = RectHeight(in_data->extent_hint);

    PF_Err err = CopyInput(in_data, params, output, &in_data->extent_hint, &in_data->extent_hint);
    if (blend == 0.0) return err;
    if (!RectsEqual(in_data->extent_hint, output->extent_hint)) err = PF_FILL(nullptr, &output->extent_hint, output);

    if (err == PF_Err_NONE) {
        char resource_name[24];  // "Brush" and any 32-bit number
        in_data->utils->ansi.sprintf(resource_name, "Brush%d", settings.shape);
        ScopedBrush brush(in_data);
        if (!brush.Load(kModuleFile, resource_name) || brush.get()->width < kBrushSize ||
            brush.get()->height < kBrushSize)
            return kBrushLoadFailed;

        // A refused blur leaves the output as the copy made it; the bloom
        // still goes on it, and the refusal is the result.
        PF_Err blurred = HostBlur(in_data, settings.blur_radius, input, nullptr, output);

        double q = settings.resolution;
        int16_t extent = static_cast<int16_t>(kBrushSize * settings.brush_scale * q);
        float strength = static_cast<float>(settings.brightness / (q * q));
        LightTables* tables = static_cast<LightTables*>(malloc(sizeof(LightTables)));
        UnitStamps stamps;
        if (!tables) {
            err = PF_Err_OUT_OF_MEMORY;
        } else if (MakeLightTables(strength, tables)) {
            if (MakeUnitStamps(brush.get(), extent, &stamps)) {
                err = BloomInUnits(in_data, settings, *tables, &stamps, input, output, width, height);
                FreeUnitStamps(&stamps);
            } else {
                err = PF_Err_OUT_OF_MEMORY;
            }
        } else {
            StampPlan plan;
            if (MakePlan(brush.get(), extent, strength, width, height, &plan)) {
                KeepPlanToWorld(in_data->extent_hint, output, height, &plan);
                err = Bloom(in_data, settings, plan, input, output, width, height);
                FreePlan(&plan);
            } else {
                err = PF_Err_OUT_OF_MEMORY;
            }
        }
        free(tables);
        if (blurred != PF_Err_NONE) err = blurred;
    }

    BlendFinish(blend, input, output, width, height);
    return err;
}
