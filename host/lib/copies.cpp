// Copies between worlds, at the same size or scaled, and fills.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "callbacks_internal.h"
#include "copy_rows.h"

namespace hz::callbacks {

AxisTapLists AxisTaps(int src_len, int dst_len) {
    AxisTapLists taps(dst_len);
    double ratio = static_cast<double>(src_len) / dst_len;
    for (int d = 0; d < dst_len; ++d) {
        if (src_len >= dst_len) {
            double lo = d * ratio, hi = (d + 1) * ratio;
            for (int i = static_cast<int>(std::floor(lo)); i < hi && i < src_len; ++i) {
                double cover = std::fmin(hi, i + 1.0) - std::fmax(lo, static_cast<double>(i));
                if (cover > 0) taps[d].push_back(Tap{i, cover});
            }
        } else {
            double centre = (d + 0.5) * ratio - 0.5;
            int i0 = static_cast<int>(std::floor(centre));
            double t = centre - i0;
            int a = i0 < 0 ? 0 : (i0 >= src_len ? src_len - 1 : i0);
            int b = i0 + 1 < 0 ? 0 : (i0 + 1 >= src_len ? src_len - 1 : i0 + 1);
            taps[d].push_back(Tap{a, 1.0 - t});
            if (t > 0) taps[d].push_back(Tap{b, t});
        }
    }
    return taps;
}

// Taps that fall outside the source world are dropped and the rest reweighted
// (by the sums' own total).
void KeepInside(AxisTapLists* taps, int offset, int limit) {
    for (std::vector<Tap>& list : *taps) {
        std::vector<Tap> kept;
        for (const Tap& t : list)
            if (offset + t.index >= 0 && offset + t.index < limit) kept.push_back(Tap{offset + t.index, t.weight});
        list.swap(kept);
    }
}

bool QuarterWeights(const AxisTapLists& taps) {
    for (const std::vector<Tap>& list : taps)
        for (const Tap& t : list)
            if (t.weight * 4 != std::floor(t.weight * 4)) return false;
    return true;
}

AxisTapLists SourceTaps(int src_len, int dst_len, int offset, int limit) {
    AxisTapLists taps = AxisTaps(src_len, dst_len);
    KeepInside(&taps, offset, limit);
    return taps;
}

namespace {

uint8_t RoundToByte(double v) {
    double r = std::floor(v + 0.5);
    return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

void CopySameSize(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int w = d.right - d.left, h = d.bottom - d.top;
    // The part of the rectangle that lies inside both worlds.
    int x_from = std::max(0, std::max(-d.left, -s.left));
    int x_to = std::min(w, std::min(dst->width - d.left, src->width - s.left));
    int y_from = std::max(0, std::max(-d.top, -s.top));
    int y_to = std::min(h, std::min(dst->height - d.top, src->height - s.top));
    if (x_from >= x_to || y_from >= y_to) return;
    size_t row_bytes = static_cast<size_t>(x_to - x_from) * sizeof(PF_Pixel);
    // A copy within one world reads the whole source first.
    std::vector<uint8_t> snapshot;
    if (src->data == dst->data) {
        snapshot.resize(row_bytes * static_cast<size_t>(y_to - y_from));
        for (int y = y_from; y < y_to; ++y)
            memcpy(&snapshot[row_bytes * (y - y_from)], PixelAt(src, s.left + x_from, s.top + y), row_bytes);
    }
    // Rows are independent once the source is read: large copies go over the cores.
    size_t work = static_cast<size_t>(x_to - x_from) * static_cast<size_t>(y_to - y_from) / kPlainPixelsPerUnit;
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        for (int y = y_from + band_begin; y < y_from + band_end; ++y) {
            const void* from = snapshot.empty() ? static_cast<const void*>(PixelAt(src, s.left + x_from, s.top + y))
                                                : &snapshot[row_bytes * (y - y_from)];
            memcpy(PixelAt(dst, d.left + x_from, d.top + y), from, row_bytes);
        }
    });
}

// The source as it was before the copy: the world itself, or a snapshot of it
// when the copy writes into the world it reads.
PF_EffectWorld SourceAsItWas(const PF_EffectWorld* src, const PF_EffectWorld* dst, std::vector<uint8_t>* snapshot) {
    PF_EffectWorld source = *src;
    if (src->data == dst->data) {
        const uint8_t* bytes = static_cast<const uint8_t*>(static_cast<const void*>(src->data));
        snapshot->assign(bytes, bytes + static_cast<size_t>(src->rowbytes) * src->height);
        source.data = reinterpret_cast<PF_PixelPtr>(snapshot->data());
    }
    return source;
}

// Columns [x_from, x_to) of one destination row from the source rows of
// `row_taps`, with weights in whole quarters. With integer sums S (per
// channel) and T (of the weights) the double-precision floor(S / T + 0.5) is
// floor((2S + T) / 2T) exactly, since S / T never lies within double rounding
// of a half.
void QuarterRow(const PF_EffectWorld& source, const AxisTapLists& xs, const std::vector<Tap>& row_taps, int x_from,
                int x_to, PF_Pixel* out_row) {
    for (int x = x_from; x < x_to; ++x) {
        uint64_t sum[4] = {0, 0, 0, 0}, total = 0;
        for (const Tap& ty : row_taps) {
            uint64_t wy = static_cast<uint64_t>(ty.weight * 4);
            const PF_Pixel* row = PixelAt(&source, 0, ty.index);
            for (const Tap& tx : xs[x]) {
                uint64_t w = wy * static_cast<uint64_t>(tx.weight * 4);
                const PF_Pixel& p = row[tx.index];
                sum[0] += w * p.alpha;
                sum[1] += w * p.red;
                sum[2] += w * p.green;
                sum[3] += w * p.blue;
                total += w;
            }
        }
        PF_Pixel& out = out_row[x];
        if (total == 0) {
            out = PF_Pixel{0, 0, 0, 0};
            continue;
        }
        out.alpha = static_cast<uint8_t>((2 * sum[0] + total) / (2 * total));
        out.red = static_cast<uint8_t>((2 * sum[1] + total) / (2 * total));
        out.green = static_cast<uint8_t>((2 * sum[2] + total) / (2 * total));
        out.blue = static_cast<uint8_t>((2 * sum[3] + total) / (2 * total));
    }
}

// The same row for any weights, in double precision.
void WeightedRow(const PF_EffectWorld& source, const AxisTapLists& xs, const std::vector<Tap>& row_taps, int x_from,
                 int x_to, PF_Pixel* out_row) {
    for (int x = x_from; x < x_to; ++x) {
        double sum[4] = {0, 0, 0, 0}, total = 0;
        for (const Tap& ty : row_taps) {
            for (const Tap& tx : xs[x]) {
                const PF_Pixel* p = PixelAt(&source, tx.index, ty.index);
                double w = tx.weight * ty.weight;
                sum[0] += w * p->alpha;
                sum[1] += w * p->red;
                sum[2] += w * p->green;
                sum[3] += w * p->blue;
                total += w;
            }
        }
        PF_Pixel& out = out_row[x];
        if (total <= 0) {
            out = PF_Pixel{0, 0, 0, 0};
            continue;
        }
        out.alpha = RoundToByte(sum[0] / total);
        out.red = RoundToByte(sum[1] / total);
        out.green = RoundToByte(sum[2] / total);
        out.blue = RoundToByte(sum[3] / total);
    }
}

// A copy in quarters through rows of sums (copy_rows.h): each destination
// row sums its source rows once over the source columns any tap reads, and
// takes its pixels from those sums. Where the rectangle is copied at twice
// or at half its size, the runs of destination columns whose taps are the
// regular ones (no edge, no dropped tap) go through the vector loops; every
// other pixel takes the same integers one by one.
struct SumsPlan {
    int first_column = 0, columns = 0;  // the source columns the taps read
    int source_left = 0;                // the source rectangle's left edge
    bool twice = false, half = false;
    // Destination columns [begin, end) of the vector loops; even edges for twice.
    std::vector<std::pair<int, int>> runs;
};

// Whether destination column x's taps are the regular ones of a copy at twice
// the size: 1 and 3 quarters of source columns m - 1 and m for x = 2m, 3 and 1
// of m and m + 1 for x = 2m + 1.
bool RegularTwice(const std::vector<Tap>& taps, int x, int source_left) {
    const int m = source_left + x / 2;
    if (taps.size() != 2) return false;
    if (x % 2 == 0)
        return taps[0].index == m - 1 && taps[0].weight == 0.25 && taps[1].index == m && taps[1].weight == 0.75;
    return taps[0].index == m && taps[0].weight == 0.75 && taps[1].index == m + 1 && taps[1].weight == 0.25;
}

// Whether they are those of a copy at half the size: all of source columns 2x and 2x + 1.
bool RegularHalf(const std::vector<Tap>& taps, int x, int source_left) {
    const int m = source_left + 2 * x;
    return taps.size() == 2 && taps[0].index == m && taps[0].weight == 1.0 && taps[1].index == m + 1 &&
           taps[1].weight == 1.0;
}

SumsPlan PlanSums(const AxisTapLists& xs, int x_from, int x_to, int source_width, int source_left, int dst_width) {
    SumsPlan plan;
    int first = INT32_MAX, last = -1;
    for (int x = x_from; x < x_to; ++x)
        for (const Tap& t : xs[x]) {
            first = std::min(first, t.index);
            last = std::max(last, t.index);
        }
    plan.first_column = last < 0 ? 0 : first;
    plan.columns = last < 0 ? 0 : last + 1 - first;
    plan.source_left = source_left;
    plan.twice = dst_width == 2 * source_width;
    plan.half = source_width == 2 * dst_width;
    // Twice: pairs of columns whose both taps are regular.
    const int step = plan.twice ? 2 : 1;
    int x = plan.twice ? x_from + x_from % 2 : x_from;
    while ((plan.twice || plan.half) && x + step <= x_to) {
        auto regular = [&](int at) {
            return plan.twice ? RegularTwice(xs[at], at, source_left) && RegularTwice(xs[at + 1], at + 1, source_left)
                              : RegularHalf(xs[at], at, source_left);
        };
        int begin = x;
        while (x + step <= x_to && regular(x)) x += step;
        if (x > begin) plan.runs.emplace_back(begin, x);
        else x += step;
    }
    return plan;
}

// Destination pixel x from the row's sums, whose rows weigh `row_weight` in
// all: the integers of QuarterRow, taken across the sums.
void PixelFromSums(const SumsPlan& plan, const std::vector<Tap>& taps, const uint16_t* sums, uint64_t row_weight,
                   uint8_t* out) {
    uint64_t sum[4] = {0, 0, 0, 0}, weight = 0;
    for (const Tap& tx : taps) {
        const uint64_t w = static_cast<uint64_t>(tx.weight * 4);
        const uint16_t* at = sums + 4 * static_cast<size_t>(tx.index - plan.first_column);
        for (int c = 0; c < 4; ++c) sum[c] += w * at[c];
        weight += w;
    }
    const uint64_t total = row_weight * weight;
    for (int c = 0; c < 4; ++c) out[c] = total == 0 ? 0 : static_cast<uint8_t>((2 * sum[c] + total) / (2 * total));
}

// Columns [x_from, x_to) of one destination row through its sums, in the
// vector loops where the plan's runs and the row's weights allow.
void RowFromSums(const PF_EffectWorld& source, const AxisTapLists& xs, const std::vector<Tap>& row_taps,
                 const SumsPlan& plan, int x_from, int x_to, std::vector<uint16_t>* sums, PF_Pixel* out_row) {
    std::vector<const uint8_t*> rows;
    std::vector<uint16_t> weights;
    uint64_t row_weight = 0;
    for (const Tap& ty : row_taps) {
        rows.push_back(reinterpret_cast<const uint8_t*>(PixelAt(&source, plan.first_column, ty.index)));
        weights.push_back(static_cast<uint16_t>(ty.weight * 4));
        row_weight += weights.back();
    }
    if (row_weight * 255 > 65535) return QuarterRow(source, xs, row_taps, x_from, x_to, out_row);
    WeightedRowSums(rows.data(), weights.data(), static_cast<int>(rows.size()), 4 * static_cast<size_t>(plan.columns),
                    sums->data());
    uint8_t* out = reinterpret_cast<uint8_t*>(out_row);
    const bool vector = (plan.twice && row_weight == 4) || (plan.half && row_weight == 8);
    int x = x_from;
    for (const std::pair<int, int>& run : plan.runs) {
        if (!vector) break;
        for (; x < run.first; ++x) PixelFromSums(plan, xs[x], sums->data(), row_weight, out + 4 * x);
        if (plan.twice) {
            const uint16_t* at =
                sums->data() + 4 * static_cast<size_t>(plan.source_left + run.first / 2 - plan.first_column);
            TwiceAcross(at, static_cast<size_t>(run.second - run.first) / 2, out + 4 * run.first);
        } else {
            const uint16_t* at =
                sums->data() + 4 * static_cast<size_t>(plan.source_left + 2 * run.first - plan.first_column);
            HalfAcross(at, static_cast<size_t>(run.second - run.first), out + 4 * run.first);
        }
        x = run.second;
    }
    for (; x < x_to; ++x) PixelFromSums(plan, xs[x], sums->data(), row_weight, out + 4 * x);
}

void CopyScaled(PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect& s, const PF_Rect& d) {
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    AxisTapLists xs = AxisTaps(sw, dw), ys = AxisTaps(sh, dh);
    KeepInside(&xs, s.left, src->width);
    KeepInside(&ys, s.top, src->height);
    // Only the destination pixels inside the destination world are made.
    int x_from = std::max(0, -d.left), x_to = std::min(dw, dst->width - d.left);
    int y_from = std::max(0, -d.top), y_to = std::min(dh, dst->height - d.top);
    if (x_from >= x_to || y_from >= y_to) return;
    std::vector<uint8_t> snapshot;
    const PF_EffectWorld source = SourceAsItWas(src, dst, &snapshot);
    size_t work = static_cast<size_t>(x_to - x_from) * (y_to - y_from);
    if (!QuarterWeights(xs) || !QuarterWeights(ys)) {
        ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
            for (int y = y_from + band_begin; y < y_from + band_end; ++y)
                WeightedRow(source, xs, ys[y], x_from, x_to, PixelAt(dst, d.left, d.top + y));
        });
        return;
    }
    const SumsPlan plan = PlanSums(xs, x_from, x_to, sw, s.left, dw);
    ForRowBands(y_to - y_from, work, [&](int band_begin, int band_end) {
        std::vector<uint16_t> sums(4 * static_cast<size_t>(plan.columns));
        for (int y = y_from + band_begin; y < y_from + band_end; ++y)
            RowFromSums(source, xs, ys[y], plan, x_from, x_to, &sums, PixelAt(dst, d.left, d.top + y));
    });
}

}  // namespace

PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r, const PF_Rect* dst_r) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpCopy, &code)) return code;
    if (!ValidWorld(src) || !ValidWorld(dst)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect s = src_r ? *src_r : WholeRect(src);
    PF_Rect d = dst_r ? *dst_r : WholeRect(dst);
    int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return PF_Err_NONE;
    if (sw == dw && sh == dh) CopySameSize(src, dst, s, d);
    else CopyScaled(src, dst, s, d);
    return PF_Err_NONE;
}

PF_Err Fill(PF_ProgPtr ref, const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world) {
    PF_Err code;
    if (RefuseCall(Context(ref), kOpFill, &code)) return code;
    if (!ValidWorld(world)) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Pixel value = color ? *color : PF_Pixel{0, 0, 0, 0};
    PF_Rect r = rect ? *rect : WholeRect(world);
    int top = r.top < 0 ? 0 : r.top, left = r.left < 0 ? 0 : r.left;
    int bottom = r.bottom > world->height ? world->height : r.bottom;
    int right = r.right > world->width ? world->width : r.right;
    if (top >= bottom || left >= right) return PF_Err_NONE;
    size_t work = static_cast<size_t>(right - left) * static_cast<size_t>(bottom - top) / kPlainPixelsPerUnit;
    ForRowBands(bottom - top, work, [&](int band_begin, int band_end) {
        for (int y = top + band_begin; y < top + band_end; ++y) {
            PF_Pixel* row = PixelAt(world, 0, y);
            std::fill(row + left, row + right, value);
        }
    });
    return PF_Err_NONE;
}

}  // namespace hz::callbacks
