// Astrovel's stamps of light over unsettled pixels (astrovel_stamps.h says
// what they compute and touch).
#include "astrovel_stamps.h"

#include <algorithm>
#include <cstdlib>

#include "render_conventions.h"

namespace {

bool Settled(const UnsettledPixels& unsettled, const PF_Pixel& p) {
    return (p.red == 255 || !unsettled.lit[0]) && (p.green == 255 || !unsettled.lit[1]) &&
           (p.blue == 255 || !unsettled.lit[2]);
}

// The first column from `column` on that may still change.
int NextUnsettled(int* jump, int column) {
    while (jump[column] != 0) {
        int next = column + jump[column];
        jump[column] = next + jump[next] - column;
        column += jump[column];
    }
    return column;
}

}  // namespace

// The channels any star lights, and no links yet (every pixel may change);
// false when some colour is below 0, which would darken.
bool PrepareUnsettledPixels(UnsettledPixels* unsettled, const PF_EffectWorld* world, const int16_t* red,
                            const int16_t* green, const int16_t* blue, int star_count) {
    *unsettled = UnsettledPixels{nullptr, world->width + 1, {false, false, false}, 0, 0, false};
    for (int i = 0; i < star_count; ++i) {
        if (red[i] < 0 || green[i] < 0 || blue[i] < 0) return false;
        if (red[i] != 0) unsettled->lit[0] = true;
        if (green[i] != 0) unsettled->lit[1] = true;
        if (blue[i] != 0) unsettled->lit[2] = true;
    }
    unsettled->keep_after = 4 * static_cast<int64_t>(world->width) * world->height;
    return true;
}

// The brush's reach for every threshold; null without memory (stamps then
// visit their whole square).
BrushReach* MakeBrushReach(const PF_EffectWorld* brush) {
    BrushReach* reach = static_cast<BrushReach*>(calloc(1, sizeof(BrushReach)));
    if (!reach) return nullptr;
    int rows_first[256], rows_last[256];
    for (int v = 0; v < 256; ++v) rows_first[v] = kStarBrushSide, rows_last[v] = -1;
    for (int i = 0; i < kStarBrushSide; ++i) {
        // The first and last column whose brightest channel is exactly m,
        // then for every threshold those of m at or above it.
        int first[256], last[256];
        for (int m = 0; m < 256; ++m) first[m] = kStarBrushSide, last[m] = -1;
        const PF_Pixel* brush_row = WorldPixel(brush, 0, i);
        for (int j = 0; j < kStarBrushSide; ++j) {
            int m = std::max({brush_row[j].red, brush_row[j].green, brush_row[j].blue});
            first[m] = std::min(first[m], j);
            last[m] = std::max(last[m], j);
        }
        int from = kStarBrushSide, to = -1;
        for (int v = 255; v >= 1; --v) {
            from = std::min(from, first[v]);
            to = std::max(to, last[v]);
            reach->column_from[i][v] = static_cast<int16_t>(to < 0 ? 0 : from);
            reach->column_to[i][v] = static_cast<int16_t>(to < 0 ? 0 : to + 1);
            if (to >= 0) {
                rows_first[v] = std::min(rows_first[v], i);
                rows_last[v] = std::max(rows_last[v], i);
            }
        }
    }
    for (int v = 1; v < 256; ++v) {
        reach->row_from[v] = static_cast<int16_t>(rows_last[v] < 0 ? 0 : rows_first[v]);
        reach->row_to[v] = static_cast<int16_t>(rows_last[v] < 0 ? 0 : rows_last[v] + 1);
    }
    return reach;
}

// The brush added centred on work pixel (x, y), h its half extent, for light
// of 0 or more, as StampBrushInOrder adds it: with a pixel byte v, a brush byte b
// and a colour c >= 0, trunc(clamp(v + b c / 255.0)) is min(255, v + b c / 255)
// in whole numbers (b c / 255.0 is a whole number or at least 1/255 from
// one, far beyond the double's error). Settled pixels are passed over.
void StampBrushLight(const Canvas& canvas, int x, int y, int h, int red, int green, int blue) {
    UnsettledPixels& unsettled = *canvas.unsettled;
    int span = 2 * h;
    int row_end = canvas.world->height - canvas.guard, column_end = canvas.world->width - canvas.guard;
    int first_row = std::max(y - h, 1), end_row = std::min(y + h, row_end);
    int first_column = std::max(x - h, 1), end_column = std::min(x + h, column_end);
    if (first_column >= end_column) return;
    const int left = x - h, top = y - h;
    const int whole_step = kStarBrushSide / span, part_step = kStarBrushSide % span;
    // Stamp offsets k with trunc(128 k / span) from brush index a on start
    // at ceil(a span / 128).
    auto offset_of = [span](int index) {
        return static_cast<int>((static_cast<int64_t>(index) * span + kStarBrushSide - 1) / kStarBrushSide);
    };
    int threshold = 1;
    if (canvas.reach) {
        int brightest = std::max({red, green, blue});
        threshold = brightest >= 255 ? 1 : (255 + brightest - 1) / brightest;
        first_row = std::max(first_row, top + offset_of(canvas.reach->row_from[threshold]));
        end_row = std::min(end_row, top + offset_of(canvas.reach->row_to[threshold]));
    }
    if (!unsettled.jump && !unsettled.tried && first_row < end_row) {
        unsettled.visited += static_cast<int64_t>(end_row - first_row) * (end_column - first_column);
        if (unsettled.visited > unsettled.keep_after) {
            unsettled.tried = true;
            unsettled.jump =
                static_cast<int*>(calloc(static_cast<size_t>(unsettled.stride) * canvas.world->height, sizeof(int)));
        }
    }
    for (int row = first_row; row < end_row; ++row) {
        int* jump = unsettled.jump ? unsettled.jump + static_cast<size_t>(row) * unsettled.stride : nullptr;
        int brush_index = static_cast<int>(static_cast<int64_t>(kStarBrushSide) * (row - top) / span);
        int row_first = first_column, row_end_column = end_column;
        if (canvas.reach) {
            row_first = std::max(row_first, left + offset_of(canvas.reach->column_from[brush_index][threshold]));
            row_end_column =
                std::min(row_end_column, left + offset_of(canvas.reach->column_to[brush_index][threshold]));
        }
        if (row_first >= row_end_column) continue;
        int column = jump ? NextUnsettled(jump, row_first) : row_first;
        if (column >= row_end_column) continue;
        const PF_Pixel* brush_row = WorldPixel(canvas.brush, 0, brush_index);
        PF_Pixel* p = WorldPixel(canvas.world, 0, row);
        const int end_column = row_end_column;
        while (column < end_column) {
            // A run of unsettled columns: brush column trunc(128 k / span)
            // for k = column - left, stepped without a division.
            int64_t start = static_cast<int64_t>(kStarBrushSide) * (column - left);
            int index = static_cast<int>(start / span), part = static_cast<int>(start % span);
            for (; column < end_column && (!jump || jump[column] == 0); ++column) {
                const PF_Pixel& b = brush_row[index];
                PF_Pixel& out = p[column];
                out.red = static_cast<uint8_t>(std::min(255, out.red + b.red * red / 255));
                out.green = static_cast<uint8_t>(std::min(255, out.green + b.green * green / 255));
                out.blue = static_cast<uint8_t>(std::min(255, out.blue + b.blue * blue / 255));
                if (jump && Settled(unsettled, out)) jump[column] = 1;
                index += whole_step;
                part += part_step;
                if (part >= span) {
                    part -= span;
                    ++index;
                }
            }
            if (column < end_column) column = NextUnsettled(jump, column);
        }
    }
}
