// Glowrift's bloom in whole units of light, summed as differences along the
// rows the stamps reach (see glowrift_stamps.h for what it computes).
#include "glowrift_stamps.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render_conventions.h"

namespace {

// The stamps of the bloom in units, channel by channel: the units a stamp
// adds to a channel depend only on that channel's source byte.
//
// The stamps are kept as differences along the rows they reach. Along a
// stretch of stamping source pixels, a channel's stamp is added at the
// stretch's first column (its cells from column c - h on) and taken away
// after its last; where the channel's byte changes, the new byte's stamp is
// added there and the old one's taken away. Summing a row's differences from
// its left end then gives, at every column, the units of every stamp there,
// so a run of one byte costs the same whatever its length. Neighbouring
// bytes light nearly every cell alike, so a change by a few bytes only
// touches the few cells whose units differ: the steps between the bytes.
//
// The sums are exact in 16 bits when no column can gather more than 65535
// units, in 32 bits otherwise. Each sum is cut at 255 and added onto the
// output, stopping at 255 there too: min(255, blurred + units), as whole
// units promise.

// A cell of stamp row k and column j whose units grow by `units`.
struct UnitStep {
    uint8_t k, j, units;
};

struct UnitStamps {
    int half;         // h
    uint8_t* values;  // the brush value under every cell
    // By stamp row k and brush value t (k x 256 + t): the columns from the
    // first to past the last whose brush value is t or more (empty: 0, 0).
    int* span_begin;
    int* span_end;
    // By source byte: the units of every stamp cell, made the first time the
    // byte stamps (null until then); row k at k x (2h + 16), each row
    // followed by 16 zero cells so a row is added in whole 16-cell steps.
    uint8_t* by_byte[256];
    // By source byte b from 1: the cells whose units grow from byte b - 1 to
    // byte b, at steps_begin[b] to steps_begin[b + 1]; null when there would
    // be too many to keep.
    UnitStep* steps;
    size_t steps_begin[257];
};

void FreeUnitStamps(UnitStamps* u) {
    free(u->values);
    free(u->span_begin);
    free(u->span_end);
    for (uint8_t* table : u->by_byte) free(table);
    free(u->steps);
}

bool MakeUnitStamps(const PF_EffectWorld* brush, int16_t extent, UnitStamps* u) {
    u->half = extent > 0 ? extent / 2 : 0;
    size_t side = static_cast<size_t>(2 * u->half);
    u->values = static_cast<uint8_t*>(calloc(side * side + 1, 1));
    u->span_begin = static_cast<int*>(calloc(side * 256 + 1, sizeof(int)));
    u->span_end = static_cast<int*>(calloc(side * 256 + 1, sizeof(int)));
    for (uint8_t*& table : u->by_byte) table = nullptr;
    u->steps = nullptr;
    if (!u->values || !u->span_begin || !u->span_end) {
        FreeUnitStamps(u);
        return false;
    }
    for (size_t k = 0; k < side; ++k)
        for (size_t j = 0; j < side; ++j)
            u->values[k * side + j] = WorldPixel(brush, kGlowBrushSize * static_cast<int>(j) / extent,
                                                 kGlowBrushSize * static_cast<int>(k) / extent)
                                          ->red;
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

// Cells of stamp changes a pixel above which finding settled pixels pays.
constexpr uint64_t kSettlingCells = 12;

// Most steps kept: 8 MB.
constexpr size_t kMostSteps = 2 << 20;

// The steps by which each cell's units grow from byte to byte. Neighbouring
// bytes light nearly every cell alike, so their steps are few: a change of a
// channel's byte by one along the source row changes only a few cells of
// the stamps. Without room for them, every change stamps whole rows.
void MakeUnitSteps(const LightTables& tables, UnitStamps* u) {
    int side = 2 * u->half;
    if (side > 256) return;  // a step keeps its row and column in a byte each
    size_t cells = static_cast<size_t>(side) * static_cast<size_t>(side), count = 0;
    for (size_t i = 0; i < cells; ++i)
        for (int b = 1; b < 256; ++b) count += tables.units[b][u->values[i]] != tables.units[b - 1][u->values[i]];
    if (count > kMostSteps) return;
    u->steps = static_cast<UnitStep*>(malloc((count + 1) * sizeof(UnitStep)));
    if (!u->steps) return;
    size_t n = 0;
    u->steps_begin[0] = u->steps_begin[1] = 0;
    for (int b = 1; b < 256; ++b) {
        const uint8_t* now = tables.units[b];
        const uint8_t* before = tables.units[b - 1];
        for (int k = 0; k < side; ++k)
            for (int j = 0; j < side; ++j) {
                uint8_t v = u->values[static_cast<size_t>(k) * side + j];
                if (now[v] != before[v])
                    u->steps[n++] = UnitStep{static_cast<uint8_t>(k), static_cast<uint8_t>(j),
                                             static_cast<uint8_t>(now[v] - before[v])};
            }
        u->steps_begin[b + 1] = n;
    }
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

// The most units one column can gather: every stamp cell lit by a source
// byte of 255, which lights each cell at least as much as any other byte.
uint64_t MostUnitsAtOneColumn(const LightTables& tables, const UnitStamps& u) {
    size_t cells = static_cast<size_t>(2 * u.half) * static_cast<size_t>(2 * u.half);
    uint64_t most = 0;
    for (size_t i = 0; i < cells; ++i) most += tables.units[255][u.values[i]];
    return most;
}

// Adds (or takes away) `count` units onto the sums, wrapping as unsigned
// numbers do. With SSE2 it goes on to the next whole 16 cells, whose units
// are the zero cells after the stamp's row.
template <bool kTakeAway>
void AddStampRow(uint16_t* sums, const uint8_t* units, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i < count; i += 16) {
        __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        __m128i* at = reinterpret_cast<__m128i*>(sums + i);
        __m128i low = _mm_unpacklo_epi8(cells, zero), high = _mm_unpackhi_epi8(cells, zero);
        __m128i first = _mm_loadu_si128(at), second = _mm_loadu_si128(at + 1);
        first = kTakeAway ? _mm_sub_epi16(first, low) : _mm_add_epi16(first, low);
        second = kTakeAway ? _mm_sub_epi16(second, high) : _mm_add_epi16(second, high);
        _mm_storeu_si128(at, first);
        _mm_storeu_si128(at + 1, second);
    }
#endif
    for (; i < count; ++i) sums[i] = static_cast<uint16_t>(kTakeAway ? sums[i] - units[i] : sums[i] + units[i]);
}

template <bool kTakeAway>
void AddStampRow(uint32_t* sums, const uint8_t* units, int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i < count; i += 16) {
        __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        __m128i halves[2] = {_mm_unpacklo_epi8(cells, zero), _mm_unpackhi_epi8(cells, zero)};
        __m128i* at = reinterpret_cast<__m128i*>(sums + i);
        for (int q = 0; q < 4; ++q) {
            __m128i wide = q % 2 ? _mm_unpackhi_epi16(halves[q / 2], zero) : _mm_unpacklo_epi16(halves[q / 2], zero);
            __m128i now = _mm_loadu_si128(at + q);
            _mm_storeu_si128(at + q, kTakeAway ? _mm_sub_epi32(now, wide) : _mm_add_epi32(now, wide));
        }
    }
#endif
    for (; i < count; ++i) sums[i] = kTakeAway ? sums[i] - units[i] : sums[i] + units[i];
}

// Adds the units of one byte's stamp row and takes away another's in one
// sweep over the sums, which a change of byte between far apart values would
// otherwise sweep twice. Like AddStampRow it may go on to the next whole 16
// cells, where both rows hold zero cells.
#if defined(__SSE2__)
// added - taken for 16 cells, as two vectors of eight 16-bit differences.
void CellDifferences(const uint8_t* added, const uint8_t* taken, __m128i differences[2]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(added));
    __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taken));
    differences[0] = _mm_sub_epi16(_mm_unpacklo_epi8(now, zero), _mm_unpacklo_epi8(was, zero));
    differences[1] = _mm_sub_epi16(_mm_unpackhi_epi8(now, zero), _mm_unpackhi_epi8(was, zero));
}
#endif

void ReplaceStampRow(uint16_t* sums, const uint8_t* added, const uint8_t* taken, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i < count; i += 16) {
        __m128i differences[2];
        CellDifferences(added + i, taken + i, differences);
        __m128i* at = reinterpret_cast<__m128i*>(sums + i);
        _mm_storeu_si128(at, _mm_add_epi16(_mm_loadu_si128(at), differences[0]));
        _mm_storeu_si128(at + 1, _mm_add_epi16(_mm_loadu_si128(at + 1), differences[1]));
    }
#endif
    for (; i < count; ++i) sums[i] = static_cast<uint16_t>(sums[i] + added[i] - taken[i]);
}

void ReplaceStampRow(uint32_t* sums, const uint8_t* added, const uint8_t* taken, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i < count; i += 16) {
        __m128i halves[2];
        CellDifferences(added + i, taken + i, halves);
        __m128i* at = reinterpret_cast<__m128i*>(sums + i);
        for (int q = 0; q < 4; ++q) {
            // The 16-bit differences widened with their signs.
            __m128i half = halves[q / 2];
            __m128i wide = q % 2 ? _mm_srai_epi32(_mm_unpackhi_epi16(half, half), 16)
                                 : _mm_srai_epi32(_mm_unpacklo_epi16(half, half), 16);
            _mm_storeu_si128(at + q, _mm_add_epi32(_mm_loadu_si128(at + q), wide));
        }
    }
#endif
    for (; i < count; ++i) sums[i] = sums[i] + added[i] - taken[i];
}

// The differences of the last 2h rows of the extent that stamps reach, for
// red, green and blue: extent row y at ring row y mod 2h. A ring row has
// room for columns -h to width + h and the 16-cell steps past them. One more
// row takes the steps of stamp rows that land outside the area, unread.
template <typename Sum>
struct DifferenceRing {
    int rows;       // 2h
    int offset;     // the cell of column 0: h
    size_t stride;  // cells a ring row
    Sum* channel[3];
    int* touched_begin;  // by ring row: the columns whose differences may not be 0
    int* touched_end;
    uint8_t* units[3];         // a summed row of each channel, by column from -h
    Sum** rows_of_source_row;  // by channel and stamp row k: the ring row stamp row k of a source row lands on
    uint64_t* lit;             // bits by column of a source row: its stamping pixels, then those lit in each channel
    int lit_words;
    Sum* unread[3];
};

template <typename Sum>
void FreeRing(DifferenceRing<Sum>* ring) {
    for (int c = 0; c < 3; ++c) {
        free(ring->channel[c]);
        free(ring->units[c]);
    }
    free(ring->touched_begin);
    free(ring->touched_end);
    free(ring->rows_of_source_row);
    free(ring->lit);
}

template <typename Sum>
bool MakeRing(int width, int half, DifferenceRing<Sum>* ring) {
    ring->rows = 2 * half;
    ring->offset = half;
    ring->stride = static_cast<size_t>(width) + 2 * static_cast<size_t>(half) + 32;
    size_t rows = static_cast<size_t>(ring->rows);
    for (int c = 0; c < 3; ++c) {
        ring->channel[c] = static_cast<Sum*>(calloc(ring->stride * (rows + 1), sizeof(Sum)));
        ring->units[c] = static_cast<uint8_t*>(malloc(ring->stride));
    }
    ring->touched_begin = static_cast<int*>(malloc(rows * sizeof(int)));
    ring->touched_end = static_cast<int*>(malloc(rows * sizeof(int)));
    ring->rows_of_source_row = static_cast<Sum**>(malloc(3 * rows * sizeof(Sum*)));
    ring->lit_words = (width + 63) / 64 + 1;
    ring->lit = static_cast<uint64_t*>(malloc(3 * static_cast<size_t>(ring->lit_words) * 8));
    for (int c = 0; c < 3; ++c)
        if (!ring->channel[c] || !ring->units[c]) {
            FreeRing(ring);
            return false;
        }
    if (!ring->touched_begin || !ring->touched_end || !ring->rows_of_source_row || !ring->lit) {
        FreeRing(ring);
        return false;
    }
    for (int c = 0; c < 3; ++c) ring->unread[c] = ring->channel[c] + rows * ring->stride + ring->offset;
    for (size_t i = 0; i < rows; ++i) {
        ring->touched_begin[i] = INT_MAX;
        ring->touched_end[i] = INT_MIN;
    }
    return true;
}

// Adds the units of red, green and blue onto the output row's channels over
// columns x to x_end, each byte stopping at 255; alpha is left as it is.
void AddUnitsOntoRow(const uint8_t* const units[3], int x, int x_end, PF_Pixel* row) {
    const uint8_t* red = units[0];
    const uint8_t* green = units[1];
    const uint8_t* blue = units[2];
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= x_end; x += 16) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + x));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + x));
        // Pixels (0, red, green, blue), as the output's bytes lie.
        __m128i alpha_red_low = _mm_unpacklo_epi8(zero, r), alpha_red_high = _mm_unpackhi_epi8(zero, r);
        __m128i green_blue_low = _mm_unpacklo_epi8(g, b), green_blue_high = _mm_unpackhi_epi8(g, b);
        __m128i pixels[4] = {
            _mm_unpacklo_epi16(alpha_red_low, green_blue_low), _mm_unpackhi_epi16(alpha_red_low, green_blue_low),
            _mm_unpacklo_epi16(alpha_red_high, green_blue_high), _mm_unpackhi_epi16(alpha_red_high, green_blue_high)};
        __m128i* out = reinterpret_cast<__m128i*>(row + x);
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(out + i, _mm_adds_epu8(_mm_loadu_si128(out + i), pixels[i]));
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

// Sums the differences of columns begin to end from the left, clearing
// them, into units cut at 255. Summing may go on to the next whole 16
// columns, whose differences are 0.
void SumDifferences(uint16_t* differences, uint8_t* units, int begin, int end) {
    int x = begin;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), cut = _mm_set1_epi16(255);
    __m128i carry = zero;  // the sum so far in every lane
    auto sum_of_eight = [&](int at) {
        __m128i* cells = reinterpret_cast<__m128i*>(differences + at);
        __m128i v = _mm_loadu_si128(cells);
        _mm_storeu_si128(cells, zero);
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi16(v, carry);
        carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
        // v - max(v - 255, 0) is min(v, 255) for unsigned 16-bit v.
        return _mm_sub_epi16(v, _mm_subs_epu16(v, cut));
    };
    for (; x < end; x += 16) {
        __m128i low = sum_of_eight(x);
        __m128i high = sum_of_eight(x + 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units + x), _mm_packus_epi16(low, high));
    }
#else
    uint16_t sum = 0;
    for (; x < end; ++x) {
        sum = static_cast<uint16_t>(sum + differences[x]);
        differences[x] = 0;
        units[x] = static_cast<uint8_t>(sum < 255 ? sum : 255);
    }
#endif
}

void SumDifferences(uint32_t* differences, uint8_t* units, int begin, int end) {
    uint32_t sum = 0;
    for (int x = begin; x < end; ++x) {
        sum += differences[x];
        differences[x] = 0;
        units[x] = static_cast<uint8_t>(sum < 255 ? sum : 255);
    }
}

// Adds (or takes away) the stamps of source byte b at source column c as
// whole stamp rows k_begin to k_end, onto the ring rows `rows` (by k). False
// when memory runs out.
template <bool kTakeAway, typename Sum>
bool AddStamp(const LightTables& tables, UnitStamps* u, uint8_t b, int c, Sum* const* rows, int k_begin, int k_end) {
    // Cells below the least brush value the byte needs add nothing: only each
    // stamp row's span of brighter cells is added.
    int least = tables.least_lit[b];
    if (least > 255) return true;
    const uint8_t* units = UnitsOfByte(tables, u, b);
    if (!units) return false;
    int half = u->half, side = 2 * half;
    for (int k = k_begin; k < k_end; ++k) {
        int j_begin = u->span_begin[k * 256 + least], j_end = u->span_end[k * 256 + least];
        if (j_begin < j_end)
            AddStampRow<kTakeAway>(rows[k] + (c - half + j_begin),
                                   units + static_cast<size_t>(k) * (side + kStepRoom) + j_begin, j_end - j_begin);
    }
    return true;
}

// Adds the stamps of byte `now` at source column c and takes away those of
// `before`, as whole stamp rows k_begin to k_end: one sweep a stamp row over
// both bytes' spans (outside its span a byte's units are 0). False when
// memory runs out.
template <typename Sum>
bool ReplaceStamp(const LightTables& tables, UnitStamps* u, uint8_t before, uint8_t now, int c, Sum* const* rows,
                  int k_begin, int k_end) {
    int least_now = tables.least_lit[now], least_before = tables.least_lit[before];
    if (least_now > 255 || least_before > 255)
        return AddStamp<false>(tables, u, now, c, rows, k_begin, k_end) &&
               AddStamp<true>(tables, u, before, c, rows, k_begin, k_end);
    const uint8_t* added = UnitsOfByte(tables, u, now);
    const uint8_t* taken = UnitsOfByte(tables, u, before);
    if (!added || !taken) return false;
    int half = u->half, row_stride = 2 * half + static_cast<int>(kStepRoom);
    for (int k = k_begin; k < k_end; ++k) {
        int now_begin = u->span_begin[k * 256 + least_now], now_end = u->span_end[k * 256 + least_now];
        int before_begin = u->span_begin[k * 256 + least_before], before_end = u->span_end[k * 256 + least_before];
        const uint8_t* added_row = added + static_cast<size_t>(k) * row_stride;
        const uint8_t* taken_row = taken + static_cast<size_t>(k) * row_stride;
        if (before_begin >= before_end) {
            if (now_begin < now_end)
                AddStampRow<false>(rows[k] + (c - half + now_begin), added_row + now_begin, now_end - now_begin);
        } else if (now_begin >= now_end) {
            AddStampRow<true>(rows[k] + (c - half + before_begin), taken_row + before_begin, before_end - before_begin);
        } else {
            int j_begin = std::min(now_begin, before_begin), j_end = std::max(now_end, before_end);
            ReplaceStampRow(rows[k] + (c - half + j_begin), added_row + j_begin, taken_row + j_begin, j_end - j_begin);
        }
    }
    return true;
}

// Adds (or takes away) steps at source column c.
template <bool kTakeAway, typename Sum>
void AddSteps(const UnitStep* step, const UnitStep* end, int c, Sum* const* rows) {
    for (; step < end; ++step) {
        Sum& at = rows[step->k][c + step->j];
        at = static_cast<Sum>(kTakeAway ? at - step->units : at + step->units);
    }
}

// From source column c on, source byte `now` stamps where `before` did:
// the stamps of `now` are added there and those of `before` taken away,
// through the steps between the two bytes when they are few.
template <typename Sum>
bool ChangeStamp(const LightTables& tables, UnitStamps* u, uint8_t before, uint8_t now, int c, Sum* const* rows,
                 int k_begin, int k_end) {
    if (u->steps) {
        int low = std::min(before, now), high = std::max(before, now);
        const UnitStep* first = u->steps + u->steps_begin[low + 1];
        const UnitStep* end = u->steps + u->steps_begin[high + 1];
        // About what one sweep replacing a stamp by another costs.
        int side = 2 * u->half;
        if (end - first <= 3 * side * ((side + 15) / 16)) {
            if (now > before) AddSteps<false>(first, end, c - u->half, rows);
            else AddSteps<true>(first, end, c - u->half, rows);
            return true;
        }
    }
    return ReplaceStamp(tables, u, before, now, c, rows, k_begin, k_end);
}

// The source pixels of the bloom and which of them stamp.
struct BloomSources {
    const PF_EffectWorld* input;
    PF_Rect extent;
    int c_begin, c_end;  // the extent columns inside the input
    int height;          // extent rows
    int16_t threshold_sum;
    int words;                 // 64-bit words a row of `stamping`
    const uint64_t* stamping;  // by extent row: a bit for each column whose pixel stamps
};

// Rows an extent hint places beyond the input give no light.
bool SourceRowInside(const BloomSources& s, int r) {
    return r >= 0 && r < s.height && s.extent.top + r >= 0 && s.extent.top + r < s.input->height;
}

const PF_Pixel* SourceRow(const BloomSources& s, int r) { return WorldPixel(s.input, s.extent.left, s.extent.top + r); }

bool Stamps(const BloomSources& s, const PF_Pixel& p) {
    int sum = p.red + p.green + p.blue;
    // A black pixel passes a low threshold but adds nothing.
    return sum >= s.threshold_sum && sum != 0;
}

// The stamping pixels of every source row as bits, rows beyond the input
// none; null when memory runs out.
uint64_t* MarkStamping(const BloomSources& s) {
    uint64_t* bits =
        static_cast<uint64_t*>(calloc(static_cast<size_t>(s.words) * static_cast<size_t>(s.height) + 1, 8));
    if (!bits) return nullptr;
    for (int r = 0; r < s.height; ++r) {
        if (!SourceRowInside(s, r)) continue;
        const PF_Pixel* row = SourceRow(s, r);
        uint64_t* out = bits + static_cast<size_t>(r) * s.words;
        int x = s.c_begin;
#if defined(__SSE2__)
        // Four pixels a step: the channel sum of each 32-bit pixel, alpha
        // (its low byte) left out.
        const __m128i bytes = _mm_set1_epi32(0xff), least = _mm_set1_epi32(s.threshold_sum - 1);
        const __m128i zero = _mm_setzero_si128();
        for (; x + 4 <= s.c_end; x += 4) {
            __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            __m128i sum = _mm_add_epi32(
                _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(p, 8), bytes), _mm_and_si128(_mm_srli_epi32(p, 16), bytes)),
                _mm_srli_epi32(p, 24));
            __m128i lit = _mm_andnot_si128(_mm_cmpeq_epi32(sum, zero), _mm_cmpgt_epi32(sum, least));
            uint64_t four = static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(lit)));
            out[x >> 6] |= four << (x & 63);
            if ((x & 63) > 60) out[(x >> 6) + 1] |= four >> (64 - (x & 63));
        }
#endif
        for (; x < s.c_end; ++x) {
            int sum = row[x].red + row[x].green + row[x].blue;
            // A black pixel passes a low threshold but adds nothing.
            uint64_t lit = (sum >= s.threshold_sum) & (sum != 0);
            out[x >> 6] |= lit << (x & 63);
        }
    }
    return bits;
}

const uint64_t* StampingRow(const BloomSources& s, int r) { return s.stamping + static_cast<size_t>(r) * s.words; }

uint8_t PF_Pixel::*const kChannelBytes[3] = {&PF_Pixel::red, &PF_Pixel::green, &PF_Pixel::blue};

// Rows of bits, one a column, for each of red, green and blue.
struct BitRows {
    int words;          // 64-bit words a row
    int first_row;      // the row at bits[c]
    uint64_t* bits[3];  // by channel, row after row
};

bool MakeBitRows(int width, int first_row, int rows, BitRows* b) {
    b->words = (width + 63) / 64 + 1;
    b->first_row = first_row;
    bool made = true;
    for (uint64_t*& bits : b->bits) {
        bits = static_cast<uint64_t*>(calloc(static_cast<size_t>(b->words) * static_cast<size_t>(rows) + 1, 8));
        made = made && bits;
    }
    return made;
}

void FreeBitRows(BitRows* b) {
    for (uint64_t* bits : b->bits) free(bits);
}

uint64_t* BitRow(const BitRows& b, int c, int y) {
    return b.bits[c] + static_cast<size_t>(y - b.first_row) * static_cast<size_t>(b.words);
}

bool BitAt(const uint64_t* row, int x) { return row[x >> 6] >> (x & 63) & 1; }

// The first column from x to end whose bit is `set`, or end.
int NextBit(const uint64_t* row, int x, int end, bool set) {
    while (x < end) {
        uint64_t word = set ? row[x >> 6] : ~row[x >> 6];
        word >>= x & 63;
        if (word) return std::min(end, x + __builtin_ctzll(word));
        x = (x | 63) + 1;
    }
    return end;
}

// Pixels known to end at 255 before a stamp is made, channel by channel.
// Every stamp adds at least units[b][least] to each cell of a rectangle of
// stamp cells whose brush values are all `least` or more, so a box sum of
// those units over the sources bounds from below what a pixel gathers; where
// the blurred byte and that bound reach 255, the channel ends at 255 whatever
// the exact sum. A source whose stamp reaches no unsettled pixel of a channel
// is then left out of that channel's sums, and the settled pixels are set to
// 255: on a busy picture most pixels saturate, and most stamps are never made.
struct BoundCells {
    int k_begin, k_end, j_begin, j_end;  // stamp rows and columns; empty when none helps
    int least;                           // no cell of them has a smaller brush value
};

struct SettledPixels {
    BitRows settled;  // by extent row from 0: channel c ends at 255 (inside the area only)
    BitRows needed;   // by extent row from 0: the source's stamp in channel c reaches an unsettled pixel
};

// The largest rectangle of stamp cells whose brush values are all t or more,
// row by row over the heights of the runs of such cells ending there; kept
// in *best when its area times `weight` beats *best_score.
void LargestRectangle(const UnitStamps& u, int t, uint64_t weight, int* heights, int* stack, BoundCells* best,
                      uint64_t* best_score) {
    int side = 2 * u.half;
    for (int j = 0; j < side; ++j) heights[j] = 0;
    for (int k = 0; k < side; ++k) {
        const uint8_t* values = u.values + static_cast<size_t>(k) * side;
        for (int j = 0; j < side; ++j) heights[j] = values[j] >= t ? heights[j] + 1 : 0;
        int top = 0;
        for (int j = 0; j <= side; ++j) {
            int here = j < side ? heights[j] : 0;
            while (top > 0 && heights[stack[top - 1]] >= here) {
                int tall = heights[stack[--top]];
                int left = top > 0 ? stack[top - 1] + 1 : 0;
                uint64_t score = static_cast<uint64_t>(tall) * static_cast<uint64_t>(j - left) * weight;
                if (score > *best_score) {
                    *best_score = score;
                    *best = BoundCells{k - tall + 1, k + 1, left, j, t};
                }
            }
            stack[top++] = j;
        }
    }
}

// The rectangle of cells that bounds the units best for bytes of every value
// alike: among the brush values where some byte's units grow, the largest
// rectangle of cells at or above one, weighed by the units all bytes get
// there. Larger stamps try fewer values. Empty when memory runs out.
BoundCells FindBoundCells(const LightTables& tables, const UnitStamps& u) {
    BoundCells best = {0, 0, 0, 0, 0};
    int side = 2 * u.half;
    int* heights = static_cast<int*>(malloc((static_cast<size_t>(side) + 1) * sizeof(int)));
    int* stack = static_cast<int*>(malloc((static_cast<size_t>(side) + 2) * sizeof(int)));
    if (heights && stack) {
        uint64_t weights[256];
        int candidates[256], count = 0;
        for (int t = 0; t < 256; ++t) {
            weights[t] = 0;
            for (int b = 0; b < 256; ++b) weights[t] += tables.units[b][t];
            if (t > 0 && weights[t] > weights[t - 1]) candidates[count++] = t;
        }
        int every = side <= 64 ? 1 : (count + 23) / 24;
        uint64_t best_score = 0;
        for (int i = 0; i < count; i += every)
            LargestRectangle(u, candidates[i], weights[candidates[i]], heights, stack, &best, &best_score);
    }
    free(heights);
    free(stack);
    return best;
}

// The bound's sums over one extent row, a plane a channel. Column sums of
// the rectangle's rows are exact in 16 bits (at most 256 rows of 255); the
// sums across its columns only need telling whether they reach 255, so they
// saturate at 255 in bytes, whose saturated sums stay exact below it.
struct BoundSums {
    int rows, offset;  // the rectangle's rows; the cell of column 0 in each plane
    size_t stride;     // cells a plane
    uint8_t* ring[3];  // the bound's units of the rectangle's last `rows` source rows, source row r at r mod rows
    uint16_t* columns[3];
    uint8_t* across[3];  // the column sums cut at 255, then their sums across
    uint8_t* total;
    uint8_t* blurred;
};

void FreeBoundSums(BoundSums* b) {
    for (int c = 0; c < 3; ++c) {
        free(b->ring[c]);
        free(b->columns[c]);
        free(b->across[c]);
    }
    free(b->total);
    free(b->blurred);
}

bool MakeBoundSums(int width, int half, const BoundCells& cells, BoundSums* b) {
    b->rows = std::max(1, cells.k_end - cells.k_begin);
    b->offset = 2 * half + 16;
    b->stride = static_cast<size_t>(width) + 4 * static_cast<size_t>(half) + 64;
    bool made = true;
    for (int c = 0; c < 3; ++c) {
        b->ring[c] = static_cast<uint8_t*>(calloc(b->stride * b->rows, 1));
        b->columns[c] = static_cast<uint16_t*>(calloc(b->stride, 2));
        b->across[c] = static_cast<uint8_t*>(calloc(b->stride, 1));
        made = made && b->ring[c] && b->columns[c] && b->across[c];
    }
    b->total = static_cast<uint8_t*>(calloc(b->stride, 1));
    b->blurred = static_cast<uint8_t*>(calloc(b->stride, 1));
    return made && b->total && b->blurred;
}

// Source row r's units of the bound into its ring row, and its change of
// the ring row into the column sums.
void TakeBoundRow(const BloomSources& s, const uint8_t* bound_units, int r, BoundSums* b) {
    size_t slot = static_cast<size_t>(((r % b->rows) + b->rows) % b->rows) * b->stride + b->offset;
    uint8_t* rows[3] = {b->ring[0] + slot, b->ring[1] + slot, b->ring[2] + slot};
    uint16_t* columns[3] = {b->columns[0] + b->offset, b->columns[1] + b->offset, b->columns[2] + b->offset};
    int begin = s.c_begin, end = s.c_end;
    for (int c = 0; c < 3; ++c)
        for (int x = begin; x < end; ++x) columns[c][x] = static_cast<uint16_t>(columns[c][x] - rows[c][x]);
    if (!SourceRowInside(s, r)) {
        for (uint8_t* units : rows) memset(units + begin, 0, static_cast<size_t>(std::max(0, end - begin)));
        return;
    }
    const PF_Pixel* row = SourceRow(s, r);
    const uint64_t* stamping = StampingRow(s, r);
    for (int x = begin; x < end; ++x) {
        // All ones where the pixel stamps, else zero.
        uint8_t lit = static_cast<uint8_t>(-static_cast<int>(stamping[x >> 6] >> (x & 63) & 1));
        for (int c = 0; c < 3; ++c) rows[c][x] = bound_units[row[x].*kChannelBytes[c]] & lit;
    }
    for (int c = 0; c < 3; ++c)
        for (int x = begin; x < end; ++x) columns[c][x] = static_cast<uint16_t>(columns[c][x] + rows[c][x]);
}

// a[i] = min(255, a[i] + b[i]) for i from 0 to count - 1.
void AddSaturated(uint8_t* a, const uint8_t* b, int count) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= count; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i),
                         _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
#endif
    for (; i < count; ++i) a[i] = static_cast<uint8_t>(std::min(255, a[i] + b[i]));
}

// total[x] for x from x_begin to x_end: min(255, the sum of the `length`
// column sums from column x + first on), built from sums of power-of-two
// runs of columns, each the saturated sum of two of half the run. The plane
// of `cells` cells holds column c at c + offset; it is overwritten, and a
// run's sum is made only where the plane holds the whole run.
void SumAcross(uint8_t* plane, int cells, int offset, uint8_t* total, int first, int length, int x_begin, int x_end) {
    memset(total + x_begin, 0, static_cast<size_t>(x_end - x_begin));
    int covered = 0;
    for (int run = 1; run <= length; run *= 2) {
        if (length & run) {
            AddSaturated(total + x_begin, plane + offset + x_begin + first + covered, x_end - x_begin);
            covered += run;
        }
        if (run * 2 <= length) AddSaturated(plane, plane + run, cells - run);
    }
}

// The channel bytes of an output row's columns x_begin to x_end, a plane.
void ChannelPlane(const PF_Pixel* row, int c, int x_begin, int x_end, uint8_t* plane) {
    for (int x = x_begin; x < x_end; ++x) plane[x] = row[x].*kChannelBytes[c];
}

// Bits of x_begin to x_end set where the bytes a and b reach 255 together.
void SetReaching(const uint8_t* a, const uint8_t* b, int x_begin, int x_end, uint64_t* bits) {
    int x = x_begin;
#if defined(__SSE2__)
    const __m128i full = _mm_set1_epi8(-1);
    for (; x + 16 <= x_end; x += 16) {
        __m128i sum = _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
        uint64_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(sum, full)));
        bits[x >> 6] |= mask << (x & 63);
        if ((x & 63) > 48) bits[(x >> 6) + 1] |= mask >> (64 - (x & 63));
    }
#endif
    for (; x < x_end; ++x)
        if (a[x] + b[x] >= 255) bits[x >> 6] |= 1ull << (x & 63);
}

// The settled pixels of the area, row by row: the bound of extent row y sums
// the sources of rows y + h - k_end + 1 to y + h - k_begin over columns
// x + h - j_end + 1 to x + h - j_begin. False when memory runs out.
bool MarkSettled(const BloomSources& s, const LightTables& tables, const BoundCells& cells, int half,
                 const StampArea& area, int width, const PF_EffectWorld* output, BitRows* settled) {
    BoundSums b;
    if (!MakeBoundSums(width, half, cells, &b)) {
        FreeBoundSums(&b);
        return false;
    }
    uint8_t bound_units[256];
    bool empty = cells.k_begin >= cells.k_end;
    for (int v = 0; v < 256; ++v) bound_units[v] = empty ? 0 : tables.units[v][cells.least];
    int length = std::max(1, cells.j_end - cells.j_begin);
    int first = half - cells.j_end + 1;
    for (int r = area.y_begin + half - cells.k_end + 1; r <= area.y_begin + half - cells.k_begin; ++r)
        if (!empty) TakeBoundRow(s, bound_units, r, &b);
    for (int y = area.y_begin; y < area.y_end; ++y) {
        if (y > area.y_begin && !empty) TakeBoundRow(s, bound_units, y + half - cells.k_begin, &b);
        const PF_Pixel* row = WorldPixel(output, s.extent.left, s.extent.top + y);
        for (int c = 0; c < 3; ++c) {
            uint8_t* across = b.across[c];
            const uint16_t* columns = b.columns[c];
            for (size_t i = 0; i < b.stride; ++i) across[i] = static_cast<uint8_t>(std::min<int>(columns[i], 255));
            SumAcross(across, static_cast<int>(b.stride), b.offset, b.total, first, length, area.x_begin, area.x_end);
            ChannelPlane(row, c, area.x_begin, area.x_end, b.blurred);
            SetReaching(b.total, b.blurred, area.x_begin, area.x_end, BitRow(*settled, c, y));
        }
    }
    FreeBoundSums(&b);
    return true;
}

// Bit x of `to` takes bit x + shift of `from` as well (OR), for `words` words.
void OrShifted(const uint64_t* from, int words, int shift, uint64_t* to) {
    int whole = shift >> 6, part = shift & 63;
    for (int w = 0; w < words; ++w) {
        int at = w + whole;
        uint64_t low = at < words ? from[at] : 0, high = at + 1 < words ? from[at + 1] : 0;
        to[w] |= part ? low >> part | high << (64 - part) : low;
    }
}

// bits[x] = OR of bits x to x + length - 1, by doubling runs: a run of a
// power-of-two cells is the OR of two of half the run, and any length the OR
// of two overlapping runs.
void OrAcross(uint64_t* bits, uint64_t* scratch, int words, int length) {
    int run = 1;
    for (; run * 2 <= length; run *= 2) {
        memcpy(scratch, bits, static_cast<size_t>(words) * 8);
        OrShifted(scratch, words, run, bits);
    }
    if (run < length) {
        memcpy(scratch, bits, static_cast<size_t>(words) * 8);
        OrShifted(scratch, words, length - run, bits);
    }
}

// Bit x + shift of `to` takes bit x of `from` & ~`except` (OR), for the
// `words` words of `from`; `to` has room for the shift.
void OrShiftedAway(const uint64_t* from, const uint64_t* except, int words, int shift, uint64_t* to) {
    int whole = shift >> 6, part = shift & 63;
    for (int w = 0; w < words; ++w) {
        uint64_t bits = from[w] & ~except[w];
        to[w + whole] |= bits << part;
        if (part) to[w + whole + 1] |= bits >> (64 - part);
    }
}

// Marks the sources whose stamps reach an unsettled pixel of the area, per
// channel: a source of row r and column col reaches rows r - h to r + h - 1
// and columns col - h to col + h - 1. False when memory runs out.
bool MarkNeeded(const BitRows& settled, const StampArea& area, int half, int width, int height, BitRows* needed) {
    int side = 2 * half;
    // By row from -h: bit col for the unsettled pixels of columns col - h to
    // col + h - 1, then of those rows r - h to r + h - 1 too.
    BitRows reach;
    bool made = MakeBitRows(width + side + 64, -half, height + side, &reach);
    uint64_t* scratch = static_cast<uint64_t*>(malloc(static_cast<size_t>(reach.words) * 8));
    uint64_t* inside = static_cast<uint64_t*>(calloc(static_cast<size_t>(settled.words), 8));
    made = made && scratch && inside;
    for (int x = area.x_begin; made && x < area.x_end; ++x) inside[x >> 6] |= 1ull << (x & 63);
    for (int c = 0; c < 3 && made; ++c) {
        for (int y = area.y_begin; y < area.y_end; ++y) {
            uint64_t* row = BitRow(reach, c, y);
            // Unsettled pixel x lands on bit x + h, so bit col gathers x from col - h on.
            OrShiftedAway(inside, BitRow(settled, c, y), settled.words, half, row);
            OrAcross(row, scratch, reach.words, side);
        }
        int run = 1;
        for (; run * 2 <= side; run *= 2)
            for (int y = -half; y + run < height + half; ++y) {
                uint64_t* row = BitRow(reach, c, y);
                const uint64_t* later = BitRow(reach, c, y + run);
                for (int w = 0; w < reach.words; ++w) row[w] |= later[w];
            }
        for (int r = 0; r < height; ++r) {
            const uint64_t* top = BitRow(reach, c, r - half);
            const uint64_t* bottom = BitRow(reach, c, r - half + side - run);
            uint64_t* row = BitRow(*needed, c, r);
            for (int w = 0; w < needed->words; ++w) row[w] = top[w] | bottom[w];
        }
    }
    FreeBitRows(&reach);
    free(scratch);
    free(inside);
    return made;
}

// The settled pixels and needed sources of the bloom; false (nothing kept)
// when memory runs out or the stamps are too wide for the sums, and every
// source stamps.
bool FindSettled(const BloomSources& s, const LightTables& tables, const UnitStamps& u, const StampArea& area,
                 int width, int height, const PF_EffectWorld* output, SettledPixels* p) {
    bool made = MakeBitRows(width, 0, height, &p->settled) && MakeBitRows(width, 0, height, &p->needed);
    // Column sums of at most 256 rows of 255 keep to 16 bits.
    made = made && 2 * u.half <= 256 &&
           MarkSettled(s, tables, FindBoundCells(tables, u), u.half, area, width, output, &p->settled);
    made = made && MarkNeeded(p->settled, area, u.half, width, height, &p->needed);
    if (!made) {
        FreeBitRows(&p->settled);
        FreeBitRows(&p->needed);
    }
    return made;
}

// Whether leaving out the stamps that reach only settled pixels can pay:
// where the stamping pixels' bytes change little along the rows, the stamps
// cost less than finding the settled pixels does. Every eighth row tells:
// the cells a change of byte touches (as ChangeStamp chooses), against a
// few cells a pixel for finding them.
bool SettlingPays(const BloomSources& s, const UnitStamps& u) {
    int side = 2 * u.half;
    uint64_t sweep = 3 * static_cast<uint64_t>(side) * ((side + 15) / 16), cells = 0, pixels = 0;
    for (int r = 0; r < s.height; r += 8) {
        if (!SourceRowInside(s, r)) continue;
        const PF_Pixel* row = SourceRow(s, r);
        const uint64_t* stamping = StampingRow(s, r);
        pixels += static_cast<uint64_t>(s.c_end - s.c_begin);
        for (int x = s.c_begin + 1; x < s.c_end; ++x) {
            if (!BitAt(stamping, x) || !BitAt(stamping, x - 1)) continue;
            for (uint8_t PF_Pixel::*byte : kChannelBytes) {
                int before = row[x - 1].*byte, now = row[x].*byte;
                if (before == now) continue;
                int low = std::min(before, now), high = std::max(before, now);
                uint64_t steps = u.steps ? u.steps_begin[high + 1] - u.steps_begin[low + 1] : sweep;
                cells += std::min(steps, sweep);
            }
        }
    }

    return cells > kSettlingCells * pixels;
}

// The units the stamps of source rows up to last_row, and no others, give
// channel c of extent pixel (x, y), at most 255: for the pixels of rows whose
// stamps a cancel left unfinished.
uint8_t UnitsFromRows(const BloomSources& s, const LightTables& tables, const UnitStamps& u, int c, int x, int y,
                      int last_row) {
    int half = u.half, side = 2 * half;
    uint32_t units = 0;
    for (int k = 0; k < side; ++k) {
        int r = y + half - k;
        if (r > last_row || !SourceRowInside(s, r)) continue;
        const PF_Pixel* row = SourceRow(s, r);
        const uint8_t* values = u.values + static_cast<size_t>(k) * side;
        for (int j = 0; j < side; ++j) {
            int col = x + half - j;
            if (col < s.c_begin || col >= s.c_end || !Stamps(s, row[col])) continue;
            units += tables.units[row[col].*kChannelBytes[c]][values[j]];
        }
    }
    return static_cast<uint8_t>(units < 255 ? units : 255);
}

// How rows with settled pixels are finished: every settled channel takes 255
// once each stamp that reaches the row was made; before that (a cancel left
// it) the units of the rows stamped.
struct RowFinish {
    const SettledPixels* settled;  // null: no settled pixels
    const BloomSources* sources;
    const LightTables* tables;
    const UnitStamps* stamps;
    int stamped_through;  // the last source row whose stamps were all made
};

// Sets the settled channels of an output row's columns x_begin to x_end to 255.
void SetSettled(const SettledPixels& p, int y, int x_begin, int x_end, PF_Pixel* row) {
    const uint64_t* bits[3] = {BitRow(p.settled, 0, y), BitRow(p.settled, 1, y), BitRow(p.settled, 2, y)};
    for (int w = x_begin >> 6; w <= (x_end - 1) >> 6; ++w) {
        uint64_t red = bits[0][w], green = bits[1][w], blue = bits[2][w];
        if ((red | green | blue) == 0) continue;
        int begin = std::max(x_begin, w * 64), end = std::min(x_end, w * 64 + 64);
        if ((red & green & blue) == ~0ull) {
            // Bytes alpha, red, green, blue in memory.
            for (int x = begin; x < end; ++x) {
                uint32_t bytes;
                memcpy(&bytes, row + x, 4);
                bytes |= 0xffffff00u;
                memcpy(row + x, &bytes, 4);
            }
            continue;
        }
        for (int x = begin; x < end; ++x) {
            int at = x & 63;
            if (red >> at & 1) row[x].red = 255;
            if (green >> at & 1) row[x].green = 255;
            if (blue >> at & 1) row[x].blue = 255;
        }
    }
}

// A row whose settled pixels some stamps never reached: each settled channel
// takes the units of the rows stamped, the others their sums.
void UnitsOfUnfinishedRow(const RowFinish& finish, int y, const StampArea& area, uint8_t* const units[3]) {
    int half = finish.stamps->half;
    // Rows no stamp made so far reaches gather nothing.
    bool reached = y - half < finish.stamped_through;
    for (int c = 0; c < 3; ++c) {
        const uint64_t* bits = BitRow(finish.settled->settled, c, y);
        for (int x = area.x_begin; x < area.x_end; ++x)
            if (BitAt(bits, x))
                units[c][x] = reached ? UnitsFromRows(*finish.sources, *finish.tables, *finish.stamps, c, x, y,
                                                      finish.stamped_through)
                                      : 0;
    }
}

// Sums extent row y's differences into units, adds them onto the output
// inside the area and clears the ring row for the row 2h further down;
// settled channels end at 255.
template <typename Sum>
void FinishRow(DifferenceRing<Sum>* ring, int y, const StampArea& area, const PF_Rect& extent, const RowFinish& finish,
               PF_EffectWorld* output) {
    int slot = y % ring->rows;
    int begin = ring->touched_begin[slot], end = ring->touched_end[slot];
    PF_Pixel* row = WorldPixel(output, extent.left, extent.top + y);
    bool complete =
        !finish.settled || std::min(y + finish.stamps->half, finish.sources->height - 1) <= finish.stamped_through;
    if (begin >= end && complete) {
        if (finish.settled) SetSettled(*finish.settled, y, area.x_begin, area.x_end, row);
        return;
    }
    uint8_t* units[3];
    int x_begin = std::max(area.x_begin, begin), x_end = std::min(area.x_end, end);
    for (int c = 0; c < 3; ++c) {
        units[c] = ring->units[c] + ring->offset;
        if (!complete) memset(units[c] + area.x_begin, 0, static_cast<size_t>(area.x_end - area.x_begin));
        if (begin < end)
            SumDifferences(ring->channel[c] + static_cast<size_t>(slot) * ring->stride + ring->offset, units[c], begin,
                           end);
    }
    if (!complete) {
        UnitsOfUnfinishedRow(finish, y, area, units);
        x_begin = area.x_begin;
        x_end = area.x_end;
    }
    if (x_begin < x_end) AddUnitsOntoRow(units, x_begin, x_end, row);
    if (complete && finish.settled) SetSettled(*finish.settled, y, area.x_begin, area.x_end, row);
    ring->touched_begin[slot] = INT_MAX;
    ring->touched_end[slot] = INT_MIN;
}

// The ring rows that stamp rows k_begin to k_end of source row r reach are
// touched from column first - h to last + h.
template <typename Sum>
bool Touch(DifferenceRing<Sum>* ring, int r, int half, int k_begin, int k_end, int first, int last) {
    for (int k = k_begin; k < k_end; ++k) {
        int slot = (r - half + k) % ring->rows;
        ring->touched_begin[slot] = std::min(ring->touched_begin[slot], first - half);
        ring->touched_end[slot] = std::max(ring->touched_end[slot], last + 1 + half);
    }
    return true;
}

// One channel's stamps of a source row: along each run of pixels lit in the
// channel, added at its first pixel, changed wherever the channel's byte
// changes and taken away after its last pixel. False when memory runs out.
template <typename Sum>
bool StampChannel(const LightTables& tables, UnitStamps* u, const PF_Pixel* source_row, const uint64_t* lit,
                  int channel, int begin, int end, Sum* const* rows, int k_begin, int k_end) {
    uint8_t PF_Pixel::*const byte = kChannelBytes[channel];
    for (int x = NextBit(lit, begin, end, true); x < end; x = NextBit(lit, x, end, true)) {
        int run_end = NextBit(lit, x, end, false);
        uint8_t current = source_row[x].*byte;
        if (!AddStamp<false>(tables, u, current, x, rows, k_begin, k_end)) return false;
        for (++x; x < run_end; ++x) {
            uint8_t now = source_row[x].*byte;
            if (now != current && !ChangeStamp(tables, u, current, now, x, rows, k_begin, k_end)) return false;
            current = now;
        }
        if (!AddStamp<true>(tables, u, current, run_end, rows, k_begin, k_end)) return false;
    }
    return true;
}

// The stamps of every channel of a source row whose pixels stamp in all
// three alike: along each run of stamping pixels, each channel's stamp is
// added at its first pixel, changed wherever that channel's byte changes
// (only pixels whose red, green or blue differ from the one before change
// stamps) and taken away after its last pixel. False when memory runs out.
template <typename Sum>
bool StampChannels(const LightTables& tables, UnitStamps* u, const PF_Pixel* source_row, const uint64_t* lit, int begin,
                   int end, Sum* const* rows, int side, int k_begin, int k_end) {
    for (int x = NextBit(lit, begin, end, true); x < end; x = NextBit(lit, x, end, true)) {
        int run_end = NextBit(lit, x, end, false);
        for (int c = 0; c < 3; ++c)
            if (!AddStamp<false>(tables, u, source_row[x].*kChannelBytes[c], x, rows + c * side, k_begin, k_end))
                return false;
        for (++x; x < run_end; ++x) {
            const PF_Pixel& before = source_row[x - 1];
            const PF_Pixel& now = source_row[x];
            if (now.red == before.red && now.green == before.green && now.blue == before.blue) continue;
            for (int c = 0; c < 3; ++c) {
                uint8_t was = before.*kChannelBytes[c], is = now.*kChannelBytes[c];
                if (was != is && !ChangeStamp(tables, u, was, is, x, rows + c * side, k_begin, k_end)) return false;
            }
        }
        for (int c = 0; c < 3; ++c)
            if (!AddStamp<true>(tables, u, source_row[run_end - 1].*kChannelBytes[c], run_end, rows + c * side, k_begin,
                                k_end))
                return false;
    }
    return true;
}

// The stamps of source row r onto the ring, channel by channel, of the
// pixels that stamp and (when the settled pixels are known) whose stamp in
// that channel reaches an unsettled pixel. False when memory runs out.
template <typename Sum>
bool StampRow(const BloomSources& s, const LightTables& tables, UnitStamps* u, int r, const SettledPixels* settled,
              const StampArea& area, DifferenceRing<Sum>* ring) {
    int half = u->half, side = 2 * half;
    int k_begin = std::max(0, area.y_begin - (r - half)), k_end = std::min(side, area.y_end - (r - half));
    if (k_begin >= k_end) return true;
    const PF_Pixel* source_row = SourceRow(s, r);
    int words = ring->lit_words;
    const uint64_t* stamps = StampingRow(s, r);
    uint64_t* lit[3];
    uint64_t any = 0;
    for (int c = 0; c < 3; ++c) {
        lit[c] = ring->lit + c * words;
        const uint64_t* needed = settled ? BitRow(settled->needed, c, r) : nullptr;
        for (int w = 0; w < words; ++w) {
            lit[c][w] = needed ? stamps[w] & needed[w] : stamps[w];
            any |= lit[c][w];
        }
    }
    if (!any) return true;
    // The first and last lit columns of any channel bound the row's touched span.
    int first = s.c_end, last = -1;
    for (int w = 0; w < words; ++w) {
        uint64_t bits = lit[0][w] | lit[1][w] | lit[2][w];
        if (!bits) continue;
        if (first == s.c_end) first = w * 64 + __builtin_ctzll(bits);
        last = w * 64 + 63 - __builtin_clzll(bits);
    }
    for (int k = 0; k < side; ++k) {
        bool lands = k >= k_begin && k < k_end;
        size_t slot = static_cast<size_t>(lands ? (r - half + k) % ring->rows : 0);
        for (int c = 0; c < 3; ++c)
            ring->rows_of_source_row[c * side + k] =
                lands ? ring->channel[c] + slot * ring->stride + ring->offset : ring->unread[c];
    }
    if (!settled)
        return StampChannels(tables, u, source_row, stamps, first, last + 1, ring->rows_of_source_row, side, k_begin,
                             k_end) &&
               Touch(ring, r, half, k_begin, k_end, first, last);
    for (int channel = 0; channel < 3; ++channel)
        if (!StampChannel(tables, u, source_row, lit[channel], channel, first, last + 1,
                          ring->rows_of_source_row + channel * side, k_begin, k_end))
            return false;
    return Touch(ring, r, half, k_begin, k_end, first, last);
}

// The bloom over the extent's width x height pixels with whole units, summed
// in Sum; the same pixels as Bloom. Returns the first non-zero progress
// answer, which leaves the rows stamped before it, or 0.
template <typename Sum>
PF_Err BloomWithSums(PF_InData* in_data, int16_t threshold_sum, const LightTables& tables, UnitStamps* u,
                     const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    const StampArea area = AreaOfStamps(extent, output, width, height);
    bool stamps_land = u->half > 0 && area.x_begin < area.x_end && area.y_begin < area.y_end;
    // Pixels an extent hint places beyond the input give no light.
    BloomSources sources = {
        input,  extent,        std::max(0, -extent.left), std::min(width, input->width - extent.left),
        height, threshold_sum, (width + 63) / 64 + 1,     nullptr};
    uint64_t* stamping = stamps_land ? MarkStamping(sources) : nullptr;
    sources.stamping = stamping;
    DifferenceRing<Sum> ring = {};
    if (stamps_land && (!stamping || !MakeRing(width, u->half, &ring))) {
        free(stamping);
        return PF_Err_OUT_OF_MEMORY;
    }
    SettledPixels settled;
    RowFinish finish = {nullptr, &sources, &tables, u, -1};
    if (stamps_land && SettlingPays(sources, *u) &&
        FindSettled(sources, tables, *u, area, width, height, output, &settled))
        finish.settled = &settled;
    PF_Err err = PF_Err_NONE;
    int finished = 0;  // the extent rows before this are on the output
    for (int r = 0; r < height && err == PF_Err_NONE; ++r) {
        if (stamps_land)
            // Rows that no stamp of source row r or later reaches.
            for (; finished < r - u->half; ++finished) FinishRow(&ring, finished, area, extent, finish, output);
        if (stamps_land && SourceRowInside(sources, r) &&
            !StampRow(sources, tables, u, r, finish.settled, area, &ring)) {
            err = PF_Err_OUT_OF_MEMORY;
        } else {
            finish.stamped_through = r;
            err = ReportRowDone(in_data, r, height);
        }
    }
    // Whatever ended the bloom, the rows stamped so far reach the output.
    if (stamps_land) {
        for (; finished < height; ++finished) FinishRow(&ring, finished, area, extent, finish, output);
        FreeRing(&ring);
    }
    free(stamping);
    if (finish.settled) {
        FreeBitRows(&settled.settled);
        FreeBitRows(&settled.needed);
    }
    return err;
}

}  // namespace

PF_Err BloomInUnits(PF_InData* in_data, int16_t threshold_sum, const LightTables& tables, const PF_EffectWorld* brush,
                    int16_t extent, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    UnitStamps stamps;
    if (!MakeUnitStamps(brush, extent, &stamps)) return PF_Err_OUT_OF_MEMORY;
    MakeUnitSteps(tables, &stamps);
    // Sums in 16 bits when no column can gather more than 65535 units.
    PF_Err err = MostUnitsAtOneColumn(tables, stamps) <= 0xffff
                     ? BloomWithSums<uint16_t>(in_data, threshold_sum, tables, &stamps, input, output, width, height)
                     : BloomWithSums<uint32_t>(in_data, threshold_sum, tables, &stamps, input, output, width, height);
    FreeUnitStamps(&stamps);
    return err;
}
