// Glowrift's bloom at 16 bits and in float, gathered as differences along
// the rows the stamps reach (glowrift_deep_stamps.h says what it computes).
#include "glowrift_deep_stamps.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "glowrift_stamps.h"
#include "light_levels.h"
#include "render_conventions.h"

#if !PF_LEGACY_RECORDS
namespace {

// A deep channel as its light's tint, the fraction of white its levels
// make, as the 8-bit stamps form it from a byte (a channel the host's
// conversion put on a level is that level): none below 0 (light only adds),
// and at 16 bits none beyond white, where the depth ends.
template <typename Pixel>
float Tint(typename DepthTraits<Pixel>::Channel v) {
    const double levels = LevelsOf<Pixel>(v);
    if (!(levels > 0)) return 0;
    if (DepthTraits<Pixel>::kDepth == PixelDepth::kSixteen && levels > 255) return 1;
    return static_cast<float>(levels / 255.0);
}

// Whether a deep source pixel blooms: its channels in levels, held to
// 0 .. 255, sum to `least_sum` or more.
template <typename Pixel>
bool BloomsAtDepth(const Pixel& p, double least_sum) {
    auto levels = [](typename DepthTraits<Pixel>::Channel v) {
        const double l = LevelsOf<Pixel>(v);
        return l > 0 ? (l < 255 ? l : 255.0) : 0.0;
    };
    return levels(p.red) + levels(p.green) + levels(p.blue) >= least_sum;
}

// The whole levels brush value v adds of a channel of colour fraction f:
// (v x strength) x f as the 8-bit stamps form it, cut down, and held far
// beyond anything a sum of them could still need.
struct Units {
    double strength;
    int64_t operator()(int v, float f) const {
        constexpr double kMost = static_cast<double>(int64_t(1) << 40);
        const double light = (v * strength) * f;
        return light < kMost ? static_cast<int64_t>(light) : static_cast<int64_t>(kMost);
    }
};

// The colour fractions up to 1 where some brush value's whole levels grow,
// in order, each with that value; beyond them a change takes every value.
struct Breakpoint {
    double fraction;
    int value;
};

// The stamp of extent e: the brush value under every cell; for each stamp
// row the cells in order of their brush value, and the columns from the
// first to past the last whose value is t or more.
struct DeepStamp {
    int half;            // h
    Units units;         // of a brush value and a fraction
    uint8_t* values;     // (2h) x (2h), row after row
    uint16_t* by_value;  // row after row: the columns j by brush value
    int* value_begin;    // by stamp row k and value v (k x 257 + v): where v's columns begin in by_value
    int* span_begin;     // by stamp row k and value t (k x 256 + t)
    int* span_end;
    Breakpoint* breakpoints;  // in order of fraction; null when there would be too many
    size_t breakpoint_count;
};

void FreeDeepStamp(DeepStamp* stamp) {
    free(stamp->values);
    free(stamp->by_value);
    free(stamp->value_begin);
    free(stamp->span_begin);
    free(stamp->span_end);
    free(stamp->breakpoints);
}

// The cells of one stamp row by brush value, and the span of every least value.
void IndexStampRow(DeepStamp* stamp, size_t k, size_t side) {
    const uint8_t* values = stamp->values + k * side;
    int count[257] = {}, first[256], last[256];
    for (int t = 0; t < 256; ++t) first[t] = last[t] = -1;
    for (size_t j = 0; j < side; ++j) {
        const int v = values[j];
        count[v + 1] += 1;
        if (first[v] < 0) first[v] = static_cast<int>(j);
        last[v] = static_cast<int>(j);
    }
    int* begin = stamp->value_begin + k * 257;
    begin[0] = 0;
    for (int v = 0; v < 256; ++v) begin[v + 1] = begin[v] + count[v + 1];
    int next[256];
    for (int v = 0; v < 256; ++v) next[v] = begin[v];
    uint16_t* by_value = stamp->by_value + k * side;
    for (size_t j = 0; j < side; ++j) by_value[next[values[j]]++] = static_cast<uint16_t>(j);
    int from = -1, to = -1;
    for (int t = 255; t >= 0; --t) {
        if (first[t] >= 0) {
            from = from < 0 ? first[t] : std::min(from, first[t]);
            to = std::max(to, last[t]);
        }
        stamp->span_begin[k * 256 + t] = from < 0 ? 0 : from;
        stamp->span_end[k * 256 + t] = from < 0 ? 0 : to + 1;
    }
}

// Most breakpoints kept: 16 MB. A stamp so strong that it has more changes
// every cell at every change.
constexpr size_t kMostBreakpoints = 1 << 20;

// Every fraction up to 1 at which a brush value of the stamp gains a level.
bool MakeBreakpoints(DeepStamp* stamp) {
    size_t count = 0;
    for (int v = 1; v < 256; ++v)
        count += static_cast<size_t>(std::min<int64_t>(stamp->units(v, 1.0f), kMostBreakpoints));
    stamp->breakpoint_count = 0;
    if (count > kMostBreakpoints) return true;
    stamp->breakpoints = static_cast<Breakpoint*>(malloc((count + 1) * sizeof(Breakpoint)));
    if (!stamp->breakpoints) return false;
    size_t n = 0;
    for (int v = 1; v < 256; ++v) {
        const double g = v * stamp->units.strength;
        for (int64_t level = 1; level <= stamp->units(v, 1.0f); ++level) stamp->breakpoints[n++] = {level / g, v};
    }
    std::sort(stamp->breakpoints, stamp->breakpoints + n,
              [](const Breakpoint& a, const Breakpoint& b) { return a.fraction < b.fraction; });
    stamp->breakpoint_count = n;
    return true;
}

bool MakeDeepStamp(const PF_EffectWorld* brush, int16_t extent, float strength, DeepStamp* stamp) {
    *stamp = DeepStamp{extent > 0 ? extent / 2 : 0,
                       Units{static_cast<double>(strength)},
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       0};
    const size_t side = static_cast<size_t>(2 * stamp->half);
    stamp->values = static_cast<uint8_t*>(malloc(side * side + 1));
    stamp->by_value = static_cast<uint16_t*>(malloc((side * side + 1) * sizeof(uint16_t)));
    stamp->value_begin = static_cast<int*>(malloc((side * 257 + 1) * sizeof(int)));
    stamp->span_begin = static_cast<int*>(malloc((side * 256 + 1) * sizeof(int)));
    stamp->span_end = static_cast<int*>(malloc((side * 256 + 1) * sizeof(int)));
    if (!stamp->values || !stamp->by_value || !stamp->value_begin || !stamp->span_begin || !stamp->span_end ||
        !MakeBreakpoints(stamp)) {
        FreeDeepStamp(stamp);
        return false;
    }
    for (size_t k = 0; k < side; ++k) {
        const int brush_row = kGlowBrushSize * static_cast<int>(k) / extent;
        for (size_t j = 0; j < side; ++j)
            stamp->values[k * side + j] =
                WorldPixel(brush, kGlowBrushSize * static_cast<int>(j) / extent, brush_row)->red;
        IndexStampRow(stamp, k, side);
    }
    return true;
}

// The differences of the last 2h extent rows the stamps reach, by channel:
// extent row y at ring row y mod 2h, columns -h to width + h.
struct LevelRing {
    int rows;       // 2h
    int offset;     // the cell of column 0: h
    size_t stride;  // cells a ring row
    int64_t* channel[3];
    int64_t* sums;  // one row's summed levels
};

void FreeRing(LevelRing* ring) {
    for (int64_t* differences : ring->channel) free(differences);
    free(ring->sums);
}

bool MakeRing(int width, int half, LevelRing* ring) {
    ring->rows = 2 * half;
    ring->offset = half;
    ring->stride = static_cast<size_t>(width) + 2 * static_cast<size_t>(half) + 1;
    bool made = true;
    for (int64_t*& differences : ring->channel)
        made = (differences = static_cast<int64_t*>(calloc(ring->stride * ring->rows + 1, sizeof(int64_t)))) && made;
    made = (ring->sums = static_cast<int64_t*>(malloc((ring->stride + 1) * sizeof(int64_t)))) && made;
    if (!made) FreeRing(ring);
    return made;
}

// The rows of one source row's stamps that land in the area.
struct LandingRows {
    int first_y;         // extent row of stamp row 0
    int k_begin, k_end;  // the stamp rows that land
};

// A channel's stamp at column x changing from colour fraction `was` to
// `is`: each cell whose whole levels change gets the change. Few cells change
// between neighbouring fractions up to 1: those of the brush values with a
// breakpoint between the two. Otherwise every cell takes its value's change.
class StampChanges {
  public:
    StampChanges(const DeepStamp& stamp, LevelRing* ring) : stamp_(stamp), ring_(ring) {}

    // The changes of the channels whose fractions change at column x, from
    // `was` to `is`: those between neighbouring fractions cell by cell, the
    // others in one sweep over the stamp.
    void Change(const bool changes[3], int x, const float was[3], const float is[3], const LandingRows& rows) {
        bool sweep[3] = {false, false, false};
        for (int channel = 0; channel < 3; ++channel)
            if (changes[channel] && !ChangedFew(channel, x, was[channel], is[channel], rows)) sweep[channel] = true;
        if (sweep[0] || sweep[1] || sweep[2]) ChangeAll(sweep, x, was, is, rows);
    }

  private:
    static constexpr ptrdiff_t kFewChanges = 24;
    static bool Before(const Breakpoint& b, double f) { return b.fraction < f; }
    static bool After(double f, const Breakpoint& b) { return f < b.fraction; }

    // Changes the channel cell by cell when few cells change; false otherwise.
    bool ChangedFew(int channel, int x, float was, float is, const LandingRows& rows) {
        const double low = std::min(was, is), high = std::max(was, is);
        if (!(high <= 1) || !stamp_.breakpoints) return false;
        // A little wider than the fractions, for the breakpoints' rounding.
        const Breakpoint* all = stamp_.breakpoints;
        const Breakpoint* end = all + stamp_.breakpoint_count;
        const Breakpoint* from = std::lower_bound(all, end, low * (1 - 1e-9) - 1e-300, Before);
        const Breakpoint* to = std::upper_bound(all, end, high * (1 + 1e-9), After);
        if (to - from > kFewChanges) return false;
        ChangeFew(channel, x, was, is, rows, from, to);
        return true;
    }

    int64_t* RowAt(int channel, const LandingRows& rows, int k, int x) const {
        const size_t slot = static_cast<size_t>((rows.first_y + k) % ring_->rows);
        return ring_->channel[channel] + slot * ring_->stride + ring_->offset + (x - stamp_.half);
    }

    void ChangeFew(int channel, int x, float was, float is, const LandingRows& rows, const Breakpoint* from,
                   const Breakpoint* to) {
        current_[channel].known = false;
        const size_t side = static_cast<size_t>(2 * stamp_.half);
        for (const Breakpoint* b = from; b < to; ++b) {
            const int v = b->value;
            // A value with several breakpoints in the range is changed once.
            bool seen = false;
            for (const Breakpoint* earlier = from; earlier < b && !seen; ++earlier) seen = earlier->value == v;
            const int64_t change = stamp_.units(v, is) - stamp_.units(v, was);
            if (seen || change == 0) continue;
            for (int k = rows.k_begin; k < rows.k_end; ++k) {
                int64_t* row = RowAt(channel, rows, k, x);
                const int* begin = stamp_.value_begin + static_cast<size_t>(k) * 257;
                const uint16_t* columns = stamp_.by_value + static_cast<size_t>(k) * side;
                for (int i = begin[v]; i < begin[v + 1]; ++i) row[columns[i]] += change;
            }
        }
    }

    // One channel's whole levels of every brush value at its current
    // fraction, and the change of each at its last change; both none below
    // their least values (levels only grow with the value).
    struct ChannelLevels {
        float fraction = 0;
        bool known = false;  // the levels are those of `fraction`
        int least = 256;
        int change_least = 256;
        int64_t levels[256] = {};
        int64_t change[256] = {};
    };

    void Know(float fraction, ChannelLevels* c) const {
        int v = 255;
        for (; v >= 0; --v)
            if ((c->levels[v] = stamp_.units(v, fraction)) == 0) break;
        for (int below = v - 1; below >= c->least; --below) c->levels[below] = 0;
        c->least = v + 1;
        c->fraction = fraction;
        c->known = true;
    }

    // The levels at `is` and their change; returns the least value that changes.
    int Step(float is, ChannelLevels* c) const {
        int v = 255, least_lit = 256;
        for (; v >= 0; --v) {
            const int64_t now = stamp_.units(v, is), before = c->levels[v];
            if (now == 0 && before == 0) break;  // and so for every value below
            c->change[v] = now - before;
            c->levels[v] = now;
            if (now != 0) least_lit = v;
        }
        const int least = v + 1;
        for (int w = c->change_least; w < least; ++w) c->change[w] = 0;
        c->change_least = least;
        c->least = least_lit;
        c->fraction = is;
        return least;
    }

    // The swept channels' changes, every cell of each stamp row in one pass.
    void ChangeAll(const bool sweep[3], int x, const float was[3], const float is[3], const LandingRows& rows) {
        const int64_t* change[3];
        int least = 256, channels[3], count = 0;
        for (int channel = 0; channel < 3; ++channel)
            if (sweep[channel]) {
                // The levels the stamp had, kept from its last change when that is where it stands.
                ChannelLevels& c = current_[channel];
                if (!c.known || c.fraction != was[channel]) Know(was[channel], &c);
                least = std::min(least, Step(is[channel], &c));
                change[count] = c.change;
                channels[count++] = channel;
            }
        if (least == 256) return;
        const size_t side = static_cast<size_t>(2 * stamp_.half);
        for (int k = rows.k_begin; k < rows.k_end; ++k) {
            const uint8_t* values = stamp_.values + static_cast<size_t>(k) * side;
            const int begin = stamp_.span_begin[k * 256 + least], end = stamp_.span_end[k * 256 + least];
            int64_t* row[3];
            for (int i = 0; i < count; ++i) row[i] = RowAt(channels[i], rows, k, x);
            if (count == 3) {
                for (int j = begin; j < end; ++j) {
                    const int v = values[j];
                    row[0][j] += change[0][v];
                    row[1][j] += change[1][v];
                    row[2][j] += change[2][v];
                }
            } else {
                for (int i = 0; i < count; ++i)
                    for (int j = begin; j < end; ++j) row[i][j] += change[i][values[j]];
            }
        }
    }

    const DeepStamp& stamp_;
    LevelRing* ring_;
    ChannelLevels current_[3];
};

// The source row r's stamps onto the ring, channel by channel: along the
// row each channel's stamp changes where its fraction does, a pixel that
// does not bloom counting as none.
template <typename Pixel>
void StampSourceRow(const PF_EffectWorld* input, const PF_Rect& extent, int r, int c_begin, int c_end, double least_sum,
                    const LandingRows& rows, StampChanges* changes) {
    const Pixel* source_row = PixelAt<Pixel>(input, extent.left, extent.top + r);
    float current[3] = {0, 0, 0};
    for (int c = c_begin; c <= c_end; ++c) {
        // Past the row's last column every stamp ends.
        float tint[3] = {0, 0, 0};
        if (c < c_end && BloomsAtDepth(source_row[c], least_sum)) {
            const Pixel& p = source_row[c];
            tint[0] = Tint<Pixel>(p.red), tint[1] = Tint<Pixel>(p.green), tint[2] = Tint<Pixel>(p.blue);
        }
        const bool differ[3] = {tint[0] != current[0], tint[1] != current[1], tint[2] != current[2]};
        if (!differ[0] && !differ[1] && !differ[2]) continue;
        changes->Change(differ, c, current, tint, rows);
        for (int channel = 0; channel < 3; ++channel) current[channel] = tint[channel];
    }
}

// Sums extent row y's differences into levels, adds those inside the area
// onto the output and clears the ring row for the row 2h further down.
template <typename Pixel>
void FinishRow(LevelRing* ring, int y, const StampArea& area, const PF_Rect& extent, PF_EffectWorld* output) {
    const size_t slot = static_cast<size_t>(y % ring->rows);
    const bool inside = y >= area.y_begin && y < area.y_end;
    Pixel* row = inside ? PixelAt<Pixel>(output, extent.left, extent.top + y) : nullptr;
    for (int channel = 0; channel < 3; ++channel) {
        int64_t* differences = ring->channel[channel] + slot * ring->stride;
        if (inside) {
            int64_t sum = 0;
            for (size_t i = 0; i < ring->stride; ++i) ring->sums[i] = sum += differences[i];
            const int64_t* levels = ring->sums + ring->offset;
            for (int x = area.x_begin; x < area.x_end; ++x) {
                auto& value = channel == 0 ? row[x].red : channel == 1 ? row[x].green : row[x].blue;
                if (levels[x] != 0) value = AddLevels<Pixel>(value, static_cast<double>(levels[x]));
            }
        }
        memset(differences, 0, ring->stride * sizeof(int64_t));
    }
}

// The stamp rows of source row r that land in the area.
LandingRows RowsLanding(int r, int half, const StampArea& area) {
    const int first_y = r - half;
    return LandingRows{first_y, std::max(0, area.y_begin - first_y), std::min(2 * half, area.y_end - first_y)};
}

}  // namespace

template <typename Pixel>
PF_Err BloomAtDepth(PF_InData* in_data, int threshold_sum, const PF_EffectWorld* brush, int16_t extent_size,
                    float strength, const PF_EffectWorld* input, PF_EffectWorld* output, int width, int height) {
    const PF_Rect& extent = in_data->extent_hint;
    const StampArea area = AreaOfStamps(extent, output, width, height);
    DeepStamp stamp;
    LevelRing ring = {};
    if (!MakeDeepStamp(brush, extent_size, strength, &stamp)) return PF_Err_OUT_OF_MEMORY;
    const bool stamps_land = stamp.half > 0 && area.x_begin < area.x_end && area.y_begin < area.y_end;
    if (stamps_land && !MakeRing(width, stamp.half, &ring)) {
        FreeDeepStamp(&stamp);
        return PF_Err_OUT_OF_MEMORY;
    }
    const double least_sum = std::max(threshold_sum, 1) - 0.5;
    // Pixels an extent hint places beyond the input give no light.
    const int c_begin = std::max(0, -extent.left), c_end = std::min(width, input->width - extent.left);
    StampChanges changes(stamp, &ring);
    PF_Err err = PF_Err_NONE;
    int finished = 0;  // the extent rows before this are on the output
    for (int r = 0; r < height && err == PF_Err_NONE; ++r) {
        if (stamps_land) {
            // Rows that no stamp of source row r or later reaches.
            for (; finished < r - stamp.half; ++finished) FinishRow<Pixel>(&ring, finished, area, extent, output);
            const LandingRows rows = RowsLanding(r, stamp.half, area);
            if (rows.k_begin < rows.k_end && extent.top + r >= 0 && extent.top + r < input->height)
                StampSourceRow<Pixel>(input, extent, r, c_begin, c_end, least_sum, rows, &changes);
        }
        err = ReportRowDone(in_data, r, height);
    }
    // Whatever ended the bloom, the rows stamped so far reach the output.
    if (stamps_land) {
        for (; finished < height; ++finished) FinishRow<Pixel>(&ring, finished, area, extent, output);
        FreeRing(&ring);
    }
    FreeDeepStamp(&stamp);
    return err;
}

template PF_Err BloomAtDepth<PF_Pixel16>(PF_InData*, int, const PF_EffectWorld*, int16_t, float, const PF_EffectWorld*,
                                         PF_EffectWorld*, int, int);
template PF_Err BloomAtDepth<PF_PixelFloat>(PF_InData*, int, const PF_EffectWorld*, int16_t, float,
                                            const PF_EffectWorld*, PF_EffectWorld*, int, int);
#endif
