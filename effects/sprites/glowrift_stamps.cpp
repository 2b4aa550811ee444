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

// Where stamps may land: rows and columns from 1 of the extent, and inside
// the output world should the extent hint reach past it.
struct StampArea {
    int x_begin, x_end, y_begin, y_end;
};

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
    for (int c = 0; c < 3; ++c)
        if (!ring->channel[c] || !ring->units[c]) {
            FreeRing(ring);
            return false;
        }
    if (!ring->touched_begin || !ring->touched_end || !ring->rows_of_source_row) {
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

// Sums extent row y's differences into units, adds them onto the output
// inside the area and clears the ring row for the row 2h further down.
template <typename Sum>
void FinishRow(DifferenceRing<Sum>* ring, int y, const StampArea& area, const PF_Rect& extent, PF_EffectWorld* output) {
    int slot = y % ring->rows;
    int begin = ring->touched_begin[slot], end = ring->touched_end[slot];
    if (begin >= end) return;
    const uint8_t* units[3];
    for (int c = 0; c < 3; ++c) {
        SumDifferences(ring->channel[c] + static_cast<size_t>(slot) * ring->stride + ring->offset,
                       ring->units[c] + ring->offset, begin, end);
        units[c] = ring->units[c] + ring->offset;
    }
    int x_begin = std::max(area.x_begin, begin), x_end = std::min(area.x_end, end);
    if (x_begin < x_end) AddUnitsOntoRow(units, x_begin, x_end, WorldPixel(output, extent.left, extent.top + y));
    ring->touched_begin[slot] = INT_MAX;
    ring->touched_end[slot] = INT_MIN;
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

// The stamps of source row r onto the ring: each stretch of stamping pixels,
// per channel. Along a stretch a channel's stamps are added at its first
// pixel, changed wherever the channel's byte changes and taken away after
// its last pixel. False when memory runs out.
template <typename Sum>
bool StampRow(int16_t threshold_sum, const LightTables& tables, UnitStamps* u, const PF_Pixel* source_row, int c_begin,
              int c_end, int r, const StampArea& area, DifferenceRing<Sum>* ring) {
    auto stamps = [&](const PF_Pixel& p) {
        int sum = p.red + p.green + p.blue;
        // A black pixel passes a low threshold but adds nothing.
        return sum >= threshold_sum && sum != 0;
    };
    int half = u->half, side = 2 * half;
    int k_begin = std::max(0, area.y_begin - (r - half)), k_end = std::min(side, area.y_end - (r - half));
    if (k_begin >= k_end) return true;
    for (int k = 0; k < side; ++k) {
        bool lands = k >= k_begin && k < k_end;
        size_t slot = static_cast<size_t>(lands ? (r - half + k) % ring->rows : 0);
        for (int c = 0; c < 3; ++c)
            ring->rows_of_source_row[c * side + k] =
                lands ? ring->channel[c] + slot * ring->stride + ring->offset : ring->unread[c];
    }
    uint8_t PF_Pixel::*const bytes[3] = {&PF_Pixel::red, &PF_Pixel::green, &PF_Pixel::blue};
    int first_stamping = c_end, last_stamping = -1;
    for (int c = c_begin; c < c_end;) {
        if (!stamps(source_row[c])) {
            ++c;
            continue;
        }
        int stretch_end = c + 1;
        while (stretch_end < c_end && stamps(source_row[stretch_end])) ++stretch_end;
        first_stamping = std::min(first_stamping, c);
        last_stamping = stretch_end - 1;
        Sum* const* rows[3];
        for (int channel = 0; channel < 3; ++channel) {
            rows[channel] = ring->rows_of_source_row + channel * side;
            if (!AddStamp<false>(tables, u, source_row[c].*bytes[channel], c, rows[channel], k_begin, k_end))
                return false;
        }
        // Along the stretch, only pixels whose red, green or blue differ
        // from the one before change stamps.
        for (int x = c + 1; x < stretch_end; ++x) {
            const PF_Pixel& before = source_row[x - 1];
            const PF_Pixel& now = source_row[x];
            if (now.red == before.red && now.green == before.green && now.blue == before.blue) continue;
            for (int channel = 0; channel < 3; ++channel) {
                uint8_t was = before.*bytes[channel], is = now.*bytes[channel];
                if (was != is && !ChangeStamp(tables, u, was, is, x, rows[channel], k_begin, k_end)) return false;
            }
        }
        for (int channel = 0; channel < 3; ++channel)
            if (!AddStamp<true>(tables, u, source_row[stretch_end - 1].*bytes[channel], stretch_end, rows[channel],
                                k_begin, k_end))
                return false;
        c = stretch_end;
    }
    if (last_stamping < 0) return true;
    for (int k = k_begin; k < k_end; ++k) {
        int slot = (r - half + k) % ring->rows;
        ring->touched_begin[slot] = std::min(ring->touched_begin[slot], first_stamping - half);
        ring->touched_end[slot] = std::max(ring->touched_end[slot], last_stamping + 1 + half);
    }
    return true;
}

// The bloom over the extent's width x height pixels with whole units, summed
// in Sum; the same pixels as Bloom. Returns the first non-zero progress
// answer, which leaves the rows stamped before it, or 0.
template <typename Sum>
PF_Err BloomWithSums(PF_InData* in_data, int16_t threshold_sum, const LightTables& tables, UnitStamps* u,
                     const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    StampArea area;
    area.x_begin = std::max(1, -extent.left);
    area.x_end = std::min(width, output->width - extent.left);
    area.y_begin = std::max(1, -extent.top);
    area.y_end = std::min(height, output->height - extent.top);
    bool stamps_land = u->half > 0 && area.x_begin < area.x_end && area.y_begin < area.y_end;
    DifferenceRing<Sum> ring;
    if (stamps_land && !MakeRing(width, u->half, &ring)) return PF_Err_OUT_OF_MEMORY;
    // Pixels an extent hint places beyond the input give no light.
    const int c_begin = std::max(0, -extent.left), c_end = std::min(width, input->width - extent.left);
    PF_Err err = PF_Err_NONE;
    int finished = 0;  // the extent rows before this are on the output
    for (int r = 0; r < height && err == PF_Err_NONE; ++r) {
        bool row_inside = stamps_land && extent.top + r >= 0 && extent.top + r < input->height;
        if (stamps_land)
            // Rows that no stamp of source row r or later reaches.
            for (; finished < r - u->half; ++finished) FinishRow(&ring, finished, area, extent, output);
        if (row_inside && !StampRow(threshold_sum, tables, u, WorldPixel(input, extent.left, extent.top + r), c_begin,
                                    c_end, r, area, &ring))
            err = PF_Err_OUT_OF_MEMORY;
        else err = ReportRowDone(in_data, r, height);
    }
    // Whatever ended the bloom, the rows stamped so far reach the output.
    if (stamps_land) {
        for (; finished < height; ++finished) FinishRow(&ring, finished, area, extent, output);
        FreeRing(&ring);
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
