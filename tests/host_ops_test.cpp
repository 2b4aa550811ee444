// The host's operations as modules see them through in_data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "support.h"

namespace {

using ts::HostCall;

// Steps down by rowbytes, not by width * 4, because a row may end in padding; the last term allows
// 4 bytes a pixel. Nothing checks x and y, so callers keep them inside the world.
PF_Pixel& At(PF_EffectWorld& w, int x, int y) {
    return *reinterpret_cast<PF_Pixel*>(reinterpret_cast<char*>(w.data) + y * w.rowbytes + 4 * x);
}

// The loops follow the world's size, not the image's, so the image must be at least as wide and
// high as the world. Padding bytes at the row ends are left as they are.
void FillWith(PF_EffectWorld& w, const hz::Image& image) {
    for (int y = 0; y < w.height; ++y)
        for (int x = 0; x < w.width; ++x) At(w, x, y) = image.at(x, y);
}

// The world macros reach the host through a local variable that must be called in_data, which is
// why the tests here declare one even where no line seems to read it.
TEST(HostWorlds, NewWorldClearsPadsAndIsCountedUntilDisposed) {
    hz::HostFaults faults;
    // Five pixels of 4 bytes and 12 bytes of padding make the 32 bytes a row expected below.
    faults.row_padding_bytes = 12;
    HostCall host(faults);
    PF_InData* in_data = host.in_data;
    PF_EffectWorld a, b;
    ASSERT_EQ(PF_NEW_WORLD(5, 3, PF_NewWorldFlag_CLEAR_PIXELS, &a), 0);
    EXPECT_EQ(a.width, 5);
    EXPECT_EQ(a.height, 3);
    EXPECT_EQ(a.rowbytes, 5 * 4 + 12);
    EXPECT_TRUE(a.extent_hint.top == 0 && a.extent_hint.left == 0 && a.extent_hint.bottom == 3 &&
                a.extent_hint.right == 5);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(At(a, x, y), ts::kClear);
    ASSERT_EQ(PF_NEW_WORLD(2, 2, PF_NewWorldFlag_NONE, &b), 0);
    EXPECT_EQ(PF_DISPOSE_WORLD(&a), 0);
    EXPECT_NE(PF_DISPOSE_WORLD(&a), 0) << "a world is disposed once";
    // b is still undisposed here on purpose: of the two worlds made, one must be reported as
    // leaked. The second, refused disposal of a must not lower that count.
    hz::CallReport r = host.close();
    EXPECT_EQ(r.worlds_created, 2);
    EXPECT_EQ(r.worlds_leaked, 1);
}

TEST(HostWorlds, SizesThatCannotBeHadAreRefused) {
    HostCall host;
    PF_InData* in_data = host.in_data;
    PF_EffectWorld w;
    // Each size is refused for a reason of its own: an empty side, a negative side, one side too
    // long although 40000 x 2 is a small area, and 30000 x 30000, which would take 3.6 billion
    // bytes of pixels.
    for (auto size : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {-1, 5}, {5, -3}, {40000, 2}, {30000, 30000}})
        EXPECT_EQ(PF_NEW_WORLD(size.first, size.second, PF_NewWorldFlag_CLEAR_PIXELS, &w), PF_Err_OUT_OF_MEMORY)
            << size.first << "x" << size.second;
    // A refused request makes no world, so there is nothing to dispose and nothing may be counted
    // as leaked.
    EXPECT_EQ(host.close().worlds_leaked, 0);
}

TEST(HostWorlds, TheNthCallOfAnOperationCanBeRefused) {
    hz::HostFaults faults;
    // Each entry names an operation, which of its calls to refuse counting from 1, and the error
    // to answer with. Operations are counted apart, and only that one call fails: the third
    // new_world and the second fill succeed again. The 7 shows that the error code comes back
    // unchanged.
    faults.refusals = {{"new_world", 2, PF_Err_OUT_OF_MEMORY}, {"fill", 1, 7}};
    HostCall host(faults);
    PF_InData* in_data = host.in_data;
    PF_EffectWorld a, b, c;
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &a), 0);
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &b), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &c), 0);
    EXPECT_EQ(PF_FILL(nullptr, nullptr, &a), 7);
    EXPECT_EQ(PF_FILL(nullptr, nullptr, &a), 0);
    // b is not disposed, since its creation was the refused call.
    PF_DISPOSE_WORLD(&a);
    PF_DISPOSE_WORLD(&c);
    hz::CallReport r = host.close();
    // The refused call counts as well, so the report says 3 although only two worlds were made.
    EXPECT_EQ(r.calls["new_world"], 3);
    EXPECT_EQ(r.worlds_leaked, 0);
}

// With padded rows, a copy or filter that takes a row to be width * 4 bytes long lands on the
// wrong pixels and fails the comparisons.
hz::HostFaults PaddedRows() {
    hz::HostFaults faults;
    faults.row_padding_bytes = 8;
    return faults;
}

// A host with a source and a destination world, both cleared. The host is declared first so that
// it exists when the constructor asks it for the worlds. The results of those two calls are not
// checked, and neither world is disposed here, so tests built on this leave worlds_leaked alone.
struct TwoWorlds {
    HostCall host{PaddedRows()};
    PF_EffectWorld src{}, dst{};
    TwoWorlds(int sw, int sh, int dw, int dh) {
        PF_InData* in_data = host.in_data;
        PF_NEW_WORLD(sw, sh, PF_NewWorldFlag_CLEAR_PIXELS, &src);
        PF_NEW_WORLD(dw, dh, PF_NewWorldFlag_CLEAR_PIXELS, &dst);
    }
};

TEST(HostCopy, EqualSizesCopyExactlyClippedToBothWorlds) {
    TwoWorlds t(6, 4, 5, 5);
    PF_InData* in_data = t.host.in_data;
    hz::Image pattern = ts::Pattern(6, 4);
    FillWith(t.src, pattern);
    // MakeRect takes left, top, right, bottom, with right and bottom exclusive. In the 5 x 5
    // destination, column 5 is cut off as well as row 5.
    PF_Rect s = hz::MakeRect(2, 1, 6, 4),
            d = hz::MakeRect(2, 3, 6, 6);  // 3 rows x 4 columns; the destination's last row lies outside
    ASSERT_EQ(PF_COPY(&t.src, &t.dst, &s, &d), 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            // Both rectangles start at column 2, so x is the same in source and destination, while
            // the rows start at 1 and 3, hence y - 2. What remains after clipping is rows 3 and 4,
            // columns 2 to 4.
            bool inside = y >= 3 && x >= 2;
            EXPECT_EQ(At(t.dst, x, y), inside ? pattern.at(x, y - 2) : ts::kClear) << x << "," << y;
        }
}

TEST(HostCopy, NullRectanglesMeanTheWholeWorldAndACopyWithinOneWorldIsSafe) {
    TwoWorlds t(4, 4, 4, 4);
    PF_InData* in_data = t.host.in_data;
    hz::Image pattern = ts::Pattern(4, 4);
    FillWith(t.src, pattern);
    ASSERT_EQ(PF_COPY(&t.src, &t.dst, nullptr, nullptr), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(At(t.dst, x, y), pattern.at(x, y));
    // The two rectangles share a 2 x 2 block. A plain forward copy would write (1,1) before
    // reading it as the source of (2,2), so (0,0) would be smeared down the diagonal. The check
    // below compares with the pattern, as the world itself has been overwritten by then.
    PF_Rect s = hz::MakeRect(0, 0, 3, 3), d = hz::MakeRect(1, 1, 4, 4);
    ASSERT_EQ(PF_COPY(&t.src, &t.src, &s, &d), 0);
    for (int y = 1; y < 4; ++y)
        for (int x = 1; x < 4; ++x) EXPECT_EQ(At(t.src, x, y), pattern.at(x - 1, y - 1));
}

TEST(HostCopy, HalvingIsTheExactTwoByTwoMeanRoundedToNearest) {
    TwoWorlds t(4, 2, 2, 1);
    PF_InData* in_data = t.host.in_data;
    // Means 2.5 (rounds up to 3) and 1.25 (rounds to 1).
    At(t.src, 0, 0) = PF_Pixel{0, 1, 10, 255};
    // PF_Pixel lists alpha, red, green, blue. The left block's alphas 0, 0, 0 and 10 add up to 10,
    // and its blues 255, 255, 0 and 0 to 510.
    At(t.src, 1, 0) = PF_Pixel{0, 2, 10, 255};
    At(t.src, 0, 1) = PF_Pixel{0, 3, 10, 0};
    At(t.src, 1, 1) = PF_Pixel{10, 4, 11, 0};
    At(t.src, 2, 0) = PF_Pixel{1, 5, 0, 0};
    At(t.src, 3, 0) = PF_Pixel{1, 0, 0, 0};
    At(t.src, 2, 1) = PF_Pixel{2, 0, 0, 0};
    At(t.src, 3, 1) = PF_Pixel{1, 0, 0, 1};
    ASSERT_EQ(PF_COPY(&t.src, &t.dst, nullptr, nullptr), 0);
    // Each channel is averaged on its own, not weighted by alpha: red is 10/4 although three of
    // the four pixels have alpha 0. Weighting would give 4, the red of the only pixel with any
    // alpha.
    EXPECT_EQ(At(t.dst, 0, 0), (PF_Pixel{3, 3, 10, 128}));  // 10/4, 10/4, 41/4, 510/4
    EXPECT_EQ(At(t.dst, 1, 0), (PF_Pixel{1, 1, 0, 0}));     // 5/4, 5/4, 0, 1/4
}

TEST(HostCopy, DoublingInterpolatesBilinearly) {
    TwoWorlds t(2, 1, 4, 2);
    PF_InData* in_data = t.host.in_data;
    At(t.src, 0, 0) = PF_Pixel{0, 0, 100, 255};
    At(t.src, 1, 0) = PF_Pixel{0, 200, 100, 255};
    ASSERT_EQ(PF_COPY(&t.src, &t.dst, nullptr, nullptr), 0);
    // Destination centres fall at source x -0.25, 0.25, 0.75, 1.25 (edges held).
    uint8_t reds[4] = {0, 50, 150, 200};
    // At source x 0.25 the red is 0.75 * 0 + 0.25 * 200 = 50, and at 0.75 it is 150. The outer two
    // columns have only one neighbour inside the source and take its value. With a single source
    // row, both destination rows come out alike.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(At(t.dst, x, y), (PF_Pixel{0, reds[x], 100, 255})) << x;
}

// The weighted mean of a scaled copy, in double precision as the copy first
// computed it: per axis the covered source pixels (shrinking) or the two
// nearest centres (enlarging), taps outside the source world dropped, then
// floor(sum / total + 0.5).
PF_Pixel ReferenceScaledPixel(const hz::Image& src, const PF_Rect& s, const PF_Rect& d, int x, int y) {
    // x and y count from the corner of d, not of the destination world. Each tap is a pair of a
    // source coordinate, already moved by s.left or s.top, and its weight.
    auto xs = ts::ReferenceTaps(s.right - s.left, d.right - d.left, x, s.left, src.width);
    auto ys = ts::ReferenceTaps(s.bottom - s.top, d.bottom - d.top, y, s.top, src.height);
    double sum[4] = {0, 0, 0, 0}, total = 0;
    for (auto [iy, wy] : ys)
        for (auto [ix, wx] : xs) {
            // Treats the pixel as four bytes in a row starting at alpha, so c runs through alpha,
            // red, green, blue. The same layout is used to write the result through o.
            const uint8_t* p = &src.at(ix, iy).alpha;
            for (int c = 0; c < 4; ++c) sum[c] += wx * wy * p[c];
            // Only the taps that were kept are added up, so dividing by total keeps edge pixels at
            // full strength instead of fading them towards zero.
            total += wx * wy;
        }
    PF_Pixel out{0, 0, 0, 0};
    // With every tap outside the source there is nothing to divide by, and the pixel is clear.
    // Doubling from left = -3, for example, puts the first column's centre at source x -3.25, with
    // no neighbour inside.
    if (total <= 0) return out;
    uint8_t* o = &out.alpha;
    for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>(std::floor(sum[c] / total + 0.5));
    return out;
}

// Doubling and halving (what high quality asks for) are summed in integers;
// the pixels equal the double-precision mean everywhere, with rectangles that
// reach past either world, and so do the other ratios.
TEST(HostCopy, ScaledCopiesEqualTheDoublePrecisionMean) {
    hz::Image source = ts::Pattern(23, 17);
    // 37 is odd, so red runs through all 256 values before it repeats and neighbours in a row
    // differ clearly; a tap taken one pixel off then shows.
    for (int i = 0; i < 23 * 17; ++i) source.pixels[i].red = static_cast<uint8_t>(i * 37 % 256);
    struct Case {
        PF_Rect s, d;
        int dst_width, dst_height;
    };
    const Case cases[] = {
        {hz::MakeRect(0, 0, 23, 17), hz::MakeRect(0, 0, 46, 34), 46, 34},    // doubled
        {hz::MakeRect(2, 3, 20, 15), hz::MakeRect(0, 0, 36, 24), 40, 30},    // doubled, part of it
        {hz::MakeRect(-3, -2, 12, 9), hz::MakeRect(1, -2, 31, 20), 30, 19},  // doubled, past both worlds
        {hz::MakeRect(0, 0, 22, 16), hz::MakeRect(0, 0, 11, 8), 11, 8},      // halved
        {hz::MakeRect(1, -1, 23, 17), hz::MakeRect(-2, 0, 9, 9), 10, 9},     // halved, past both worlds
        {hz::MakeRect(0, 0, 23, 17), hz::MakeRect(0, 0, 7, 5), 7, 5},        // shrunk by other ratios
        {hz::MakeRect(0, 0, 7, 5), hz::MakeRect(0, 0, 23, 17), 23, 17},      // enlarged by other ratios
    };
    for (const Case& c : cases) {
        HostCall host;
        PF_InData* in_data = host.in_data;
        PF_EffectWorld src, dst;
        ASSERT_EQ(PF_NEW_WORLD(23, 17, 1, &src), 0);
        ASSERT_EQ(PF_NEW_WORLD(c.dst_width, c.dst_height, 1, &dst), 0);
        FillWith(src, source);
        ASSERT_EQ(PF_COPY(&src, &dst, &c.s, &c.d), 0);
        // Wrong pixels are counted so that a broken copy gives one message for each case, not one
        // for each pixel.
        int wrong = 0;
        for (int y = 0; y < c.d.bottom - c.d.top; ++y)
            for (int x = 0; x < c.d.right - c.d.left; ++x) {
                int dx = c.d.left + x, dy = c.d.top + y;
                // Positions the copy had to clip are skipped, because At would address memory
                // outside the world. x and y stay relative to the rectangle for
                // ReferenceScaledPixel, while dx and dy address the world.
                if (dx < 0 || dy < 0 || dx >= c.dst_width || dy >= c.dst_height) continue;
                if (!(At(dst, dx, dy) == ReferenceScaledPixel(source, c.s, c.d, x, y))) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << "copy to " << c.dst_width << " x " << c.dst_height;
        PF_DISPOSE_WORLD(&src);
        PF_DISPOSE_WORLD(&dst);
    }
}

// Random bytes in every channel, the same ones on every run.
hz::Image RandomPixels(int width, int height, uint32_t seed) {
    // The C++ standard fixes the output sequence of mt19937 for a given seed, so the bytes are the
    // same with every library. The distribution classes carry no such promise, and none is used.
    std::mt19937 random(seed);
    hz::Image image = hz::MakeImage(width, height);
    for (PF_Pixel& p : image.pixels) {
        uint32_t bits = random();
        // One 32-bit draw fills the whole pixel, with the lowest byte as alpha. Alpha is random
        // too, so colours may exceed it.
        p = PF_Pixel{uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    }
    return image;
}

// The copies at twice and at half the size go through rows of sums and
// vector loops where the taps are regular, and one pixel at a time at the
// edges; every pixel equals the double-precision mean, on odd sizes, wide
// rows (the loops' tails), rectangles that start at odd columns or reach past
// either world, padded rows and a copy within one world.
TEST(HostCopy, TwiceAndHalfSizeCopiesOfRandomPixelsEqualTheMean) {
    // When one_world is set, the copy writes back into its source, so dst_width and dst_height
    // must repeat the source's size: they are the limits of the checks below.
    struct Case {
        int src_width, src_height;
        PF_Rect s, d;
        int dst_width, dst_height;
        bool one_world;
    };
    const Case cases[] = {
        {37, 9, hz::MakeRect(0, 0, 37, 9), hz::MakeRect(0, 0, 74, 18), 74, 18, false},      // twice
        {61, 7, hz::MakeRect(3, 1, 58, 7), hz::MakeRect(1, 0, 111, 12), 113, 13, false},    // twice, odd places
        {45, 11, hz::MakeRect(-5, -3, 40, 9), hz::MakeRect(-7, 2, 83, 26), 80, 25, false},  // twice, past both
        {1, 1, hz::MakeRect(0, 0, 1, 1), hz::MakeRect(0, 0, 2, 2), 2, 2, false},            // twice, one pixel
        {75, 19, hz::MakeRect(0, 0, 74, 18), hz::MakeRect(0, 0, 37, 9), 37, 9, false},      // half
        {83, 13, hz::MakeRect(1, 1, 83, 13), hz::MakeRect(0, 0, 41, 6), 41, 6, false},      // half, odd column
        {70, 15, hz::MakeRect(-3, -1, 71, 17), hz::MakeRect(-4, 1, 33, 10), 30, 9, false},  // half, past both
        {2, 2, hz::MakeRect(0, 0, 2, 2), hz::MakeRect(0, 0, 1, 1), 1, 1, false},            // half, one pixel
        {64, 20, hz::MakeRect(0, 0, 31, 9), hz::MakeRect(1, 1, 63, 19), 64, 20, true},      // twice, one world
        {64, 20, hz::MakeRect(2, 2, 64, 20), hz::MakeRect(0, 0, 31, 9), 64, 20, true},      // half, one world
    };
    // Raised for each case, so every case has bytes of its own that still stay the same from run
    // to run. Adding a case in the middle changes the bytes of those after it.
    uint32_t seed = 1;
    for (const Case& c : cases) {
        HostCall host(PaddedRows());
        PF_InData* in_data = host.in_data;
        hz::Image source = RandomPixels(c.src_width, c.src_height, seed++);
        // other is created, and later disposed, only when the copy goes to a second world;
        // otherwise it stays uninitialised and must not be touched.
        PF_EffectWorld src, other, *dst = c.one_world ? &src : &other;
        ASSERT_EQ(PF_NEW_WORLD(c.src_width, c.src_height, 1, &src), 0);
        if (!c.one_world) ASSERT_EQ(PF_NEW_WORLD(c.dst_width, c.dst_height, 1, &other), 0);
        // source stays unchanged as the record of what was there before. A copy within one world
        // overwrites part of src, so the expected values cannot be read from the world afterwards.
        FillWith(src, source);
        ASSERT_EQ(PF_COPY(&src, dst, &c.s, &c.d), 0);
        int wrong = 0, made = 0;
        for (int y = 0; y < c.d.bottom - c.d.top; ++y)
            for (int x = 0; x < c.d.right - c.d.left; ++x) {
                int dx = c.d.left + x, dy = c.d.top + y;
                if (dx < 0 || dy < 0 || dx >= c.dst_width || dy >= c.dst_height) continue;
                made += 1;
                if (!(At(*dst, dx, dy) == ReferenceScaledPixel(source, c.s, c.d, x, y))) ++wrong;
            }
        // Guards the check after it: if a case's rectangle lay wholly outside the destination, no
        // pixel would be compared and wrong would be 0 without proving anything.
        EXPECT_GT(made, 0);
        EXPECT_EQ(wrong, 0) << c.src_width << " x " << c.src_height << " to " << c.dst_width << " x " << c.dst_height;
        PF_DISPOSE_WORLD(&src);
        if (!c.one_world) PF_DISPOSE_WORLD(&other);
    }
}

TEST(HostFill, ColourOrZeroOverTheRectangleOrTheWholeWorldClipped) {
    TwoWorlds t(4, 3, 1, 1);
    PF_InData* in_data = t.host.in_data;
    PF_Pixel red{255, 255, 0, 0};
    ASSERT_EQ(PF_FILL(&red, nullptr, &t.src), 0);
    // Starts above the world and ends past its right side; what is left after clipping is columns
    // 2 and 3 of rows 0 and 1. With no colour given, these become zero while the rest keeps the
    // red of the first fill.
    PF_Rect r = hz::MakeRect(2, -5, 10, 2);
    ASSERT_EQ(PF_FILL(nullptr, &r, &t.src), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(At(t.src, x, y), (y < 2 && x >= 2) ? ts::kClear : red);
}

TEST(HostSample, BilinearAtPixelCentresWithZeroOutside) {
    TwoWorlds t(2, 2, 1, 1);
    PF_InData* in_data = t.host.in_data;
    At(t.src, 0, 0) = PF_Pixel{255, 0, 10, 1};
    At(t.src, 1, 0) = PF_Pixel{255, 100, 20, 2};
    At(t.src, 0, 1) = PF_Pixel{255, 0, 30, 3};
    At(t.src, 1, 1) = PF_Pixel{255, 100, 41, 4};
    PF_SampPB pb;
    // Clears the other fields of the block, so the sampler finds no stray values in them; only the
    // source is set.
    memset(&pb, 0, sizeof pb);
    pb.src = &t.src;
    // Whole coordinates are pixel centres, so (0,0) gives that pixel exactly. Neighbours outside
    // count as zero and keep their weight, unlike in a scaled copy: at (1.5,1.5) only a quarter of
    // the weight is inside, and alpha 255 becomes 63.75, rounded to 64.
    struct Case {
        double x, y;
        PF_Pixel expected;
    } cases[] = {
        {0, 0, {255, 0, 10, 1}},      {1, 1, {255, 100, 41, 4}},   {0.5, 0, {255, 50, 15, 2}},  // 1.5 rounds up
        {0.5, 0.5, {255, 50, 25, 3}},                                                           // 25.25, 2.5
        {0.25, 0, {255, 25, 13, 1}},                                                            // 12.5 rounds up, 1.25
        {-0.5, 0, {128, 0, 5, 1}},  // half of it lies outside
        {-1, -1, {0, 0, 0, 0}},       {1.5, 1.5, {64, 25, 10, 1}},
    };
    for (const Case& c : cases) {
        PF_Pixel p;
        // Positions are 16.16 fixed point. The ones used here are multiples of a quarter, so the
        // cast loses nothing.
        ASSERT_EQ(PF_SUBPIXEL_SAMPLE(static_cast<PF_Fixed>(c.x * 65536), static_cast<PF_Fixed>(c.y * 65536), &pb, &p),
                  0);
        EXPECT_EQ(p, c.expected) << c.x << "," << c.y;
    }
}

// The direct two-dimensional sum, for comparison.
uint8_t DirectConvolution(const hz::Image& img, const std::vector<int32_t>& k, int n, int x, int y, int channel) {
    // 64 bits are needed: weights adding up to 1 << 30 times a byte of 255 come to about 2.7e11.
    int64_t sum = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Entry (i, j) weights the pixel at x + j - n / 2, y + i - n / 2, with n odd so that
            // the middle entry falls on the pixel itself. The kernel is not mirrored, which
            // matters as soon as it is not symmetric.
            int sx = x + j - n / 2, sy = y + i - n / 2;
            // Pixels outside count as zero and the sum is not scaled up to make good for them, so
            // a blur fades towards the edges.
            if (sx < 0 || sy < 0 || sx >= img.width || sy >= img.height) continue;
            sum += int64_t(k[i * n + j]) * reinterpret_cast<const uint8_t*>(&img.at(sx, sy))[channel];
        }
    // 1 << 30 stands for a weight of 1, and adding half of it rounds to nearest: one pixel of 255
    // at weight 1 << 29 is 127.5 and gives 128. Negative weights can take the result below 0 and
    // large ones above 255, hence the clamp.
    int64_t v = (sum + (int64_t(1) << 29)) >> 30;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

TEST(HostBlur, GaussianKernelIsANormalisedOuterProduct) {
    HostCall host;
    PF_InData* in_data = host.in_data;
    for (double radius : {0.0, 0.5, 1.0, 2.5, 7.0, 30.0}) {
        // The radius is rounded up to whole pixels on both sides of the centre: 2.5 gives 7
        // entries a side, and 0 gives the single entry that carries all the weight.
        int n = 2 * static_cast<int>(std::ceil(radius)) + 1;
        std::vector<int32_t> kernel(2 * n * n, 0);
        int32_t diameter = n;
        ASSERT_EQ(
            PF_GAUSSIAN_KERNEL(radius, PF_KernelFlag_2D | PF_KernelFlag_NORMALIZED, 1.0, &diameter, kernel.data()), 0);
        EXPECT_EQ(diameter, n);
        int64_t sum = 0;
        for (int i = 0; i < n * n; ++i) sum += kernel[i];
        // The sum must be exact, not just close, in spite of each entry being rounded to an
        // integer. Then a flat area inside the picture keeps its value when blurred.
        EXPECT_EQ(sum, int64_t(1) << 30) << radius;
        int c = n / 2;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // Equality under transposing and under flipping the rows, checked next, together
                // imply that flipping the columns changes nothing either.
                EXPECT_EQ(kernel[i * n + j], kernel[j * n + i]);
                EXPECT_EQ(kernel[i * n + j], kernel[(n - 1 - i) * n + j]);
                EXPECT_LE(kernel[i * n + j], kernel[c * n + c]);
            }
    }
}

TEST(HostBlur, ConvolutionEqualsTheDirectSumWorksInPlaceAndReadsZeroOutside) {
    HostCall host;
    PF_InData* in_data = host.in_data;
    hz::Image pattern = ts::Pattern(9, 7);
    for (double radius : {1.0, 2.3, 4.0}) {
        int n = 2 * static_cast<int>(std::ceil(radius)) + 1;
        std::vector<int32_t> kernel(2 * n * n, 0);
        int32_t diameter = n;
        ASSERT_EQ(PF_GAUSSIAN_KERNEL(radius, 2, 1.0, &diameter, kernel.data()), 0);
        PF_EffectWorld w;
        ASSERT_EQ(PF_NEW_WORLD(9, 7, 1, &w), 0);
        FillWith(w, pattern);
        // The same kernel is passed for all four channels, no rectangle means the whole world, and
        // source and destination are the same. The sums must therefore come from the pixels as
        // they were before the call, which pattern still holds.
        ASSERT_EQ(PF_CONVOLVE(&w, nullptr, 2, diameter, kernel.data(), kernel.data(), kernel.data(), kernel.data(), &w),
                  0);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(reinterpret_cast<uint8_t*>(&At(w, x, y))[ch],
                              DirectConvolution(pattern, kernel, n, x, y, ch))
                        << radius << " at " << x << "," << y << " channel " << ch;
        // An area inside the world: its pixels are the direct sums over the
        // whole source, every other pixel keeps its value.
        PF_EffectWorld part;
        ASSERT_EQ(PF_NEW_WORLD(9, 7, 1, &part), 0);
        FillWith(part, pattern);
        PF_Rect area = hz::MakeRect(2, 1, 8, 6);
        ASSERT_EQ(
            PF_CONVOLVE(&part, &area, 2, diameter, kernel.data(), kernel.data(), kernel.data(), kernel.data(), &part),
            0);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) {
                // The area's right and bottom are exclusive: columns 2 to 7 and rows 1 to 5.
                // Pixels along its border still draw on neighbours outside it.
                bool inside = x >= 2 && x < 8 && y >= 1 && y < 6;
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(reinterpret_cast<uint8_t*>(&At(part, x, y))[ch],
                              inside ? DirectConvolution(pattern, kernel, n, x, y, ch)
                                     : reinterpret_cast<const uint8_t*>(&pattern.at(x, y))[ch])
                        << radius << " at " << x << "," << y << " channel " << ch << " of the area";
            }
        PF_DISPOSE_WORLD(&part);
        PF_DISPOSE_WORLD(&w);
    }
    // A kernel that is no outer product takes the direct path and gives the same sums.
    std::vector<int32_t> skew = {0, 1 << 29, 0, 0, 0, 1 << 29, 0, 0, 0};
    PF_EffectWorld a, b;
    ASSERT_EQ(PF_NEW_WORLD(9, 7, 1, &a), 0);
    ASSERT_EQ(PF_NEW_WORLD(9, 7, 1, &b), 0);
    FillWith(a, pattern);
    // skew takes half of the pixel above and half of the one to the right. An outer product with
    // weight in rows 0 and 1 and in columns 1 and 2 would have weight at all four crossings, but
    // row 0, column 2 is zero. Being lopsided, it would also expose a mirrored kernel.
    ASSERT_EQ(PF_CONVOLVE(&a, nullptr, 2, 3, skew.data(), skew.data(), skew.data(), skew.data(), &b), 0);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(At(b, x, y).red, DirectConvolution(pattern, skew, 3, x, y, 1));
    PF_DISPOSE_WORLD(&a);
    PF_DISPOSE_WORLD(&b);
    EXPECT_EQ(host.close().worlds_leaked, 0);
}

// Outer products of one-dimensional factors, through every path of the
// separable convolution: small taps (16-bit passes), symmetric or not, taps
// at their bound on rows of 255, negative taps that clamp at 0, factors too large for the
// 16-bit passes; areas past the world, in place and into another world,
// widths that leave plain tails after the vector loops, and a picture large
// enough to be shared out in bands. Each pixel is the direct sum.
TEST(HostBlur, SeparableConvolutionEqualsTheDirectSumOnEveryPath) {
    // factor holds the taps of one axis, with 1 << 15 standing for 1; the test multiplies it by
    // itself to get the full kernel. what only labels failures.
    struct Case {
        const char* what;
        std::vector<int32_t> factor;
        int width, height;
        PF_Rect area;
        bool in_place;
    };
    // Larger than any picture below, so it also relies on the area being clipped to the world.
    const PF_Rect whole = hz::MakeRect(0, 0, 1 << 14, 1 << 14);
    // The two ends differ by one, so this factor is not symmetric although it nearly looks it.
    const std::vector<int32_t> gauss5 = {2194, 7775, 12829, 7775, 2195};  // adds up to 1 << 15
    const Case cases[] = {
        {"five taps", gauss5, 37, 11, whole, true},
        {"five taps, narrow", gauss5, 3, 5, whole, false},
        {"one column, all plain loops", gauss5, 1, 600, whole, false},
        {"thirteen taps", {115, 325, 790, 1648, 2945, 4512, 6118, 4512, 2945, 1648, 790, 325, 95}, 29, 17, whole, true},
        {"at the bound", {16384, 16384, 0}, 21, 9, whole, false},
        {"at the bound, symmetric", {8192, 16384, 8192}, 21, 9, whole, true},
        {"negative taps", {-8192, 16384, -8192}, 19, 9, whole, true},
        {"taps past the bound", {-4096, 40960, -4096}, 19, 9, whole, true},
        {"one tap of 1 << 15", {0, 32768, 0}, 7, 5, whole, false},
        {"area past the world", gauss5, 23, 13, hz::MakeRect(-3, 2, 40, 30), true},
        {"area inside, into another world", gauss5, 23, 13, hz::MakeRect(5, 3, 19, 10), false},
        {"bands", gauss5, 420, 260, whole, true},
    };
    HostCall host;
    PF_InData* in_data = host.in_data;
    for (const Case& c : cases) {
        int n = static_cast<int>(c.factor.size());
        std::vector<int32_t> kernel(static_cast<size_t>(n) * n);
        // Two factors on the scale of 1 << 15 multiply to the 1 << 30 scale that DirectConvolution
        // divides by. The largest product, 40960 * 40960 = 1677721600, still fits in 32 bits.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) kernel[i * n + j] = c.factor[i] * c.factor[j];
        // Bytes that vary from pixel to pixel, every fourth row all 255.
        hz::Image pattern = hz::MakeImage(c.width, c.height);
        // Starts afresh for each case, so a case gives the same bytes whichever others run. The
        // pixels take the top byte of the state because the low bits of such a generator repeat
        // after few steps.
        uint32_t state = 12345;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                uint8_t* p = reinterpret_cast<uint8_t*>(&pattern.at(x, y));
                for (int ch = 0; ch < 4; ++ch) {
                    state = state * 1664525u + 1013904223u;
                    p[ch] = y % 4 == 1 ? 255 : static_cast<uint8_t>(state >> 24);
                }
            }
        PF_EffectWorld src, other;
        ASSERT_EQ(PF_NEW_WORLD(c.width, c.height, 1, &src), 0);
        ASSERT_EQ(PF_NEW_WORLD(c.width, c.height, 1, &other), 0);
        FillWith(src, pattern);
        // Both worlds start as the pattern, so whichever one is the destination, a pixel outside
        // the area must still equal it afterwards.
        FillWith(other, pattern);
        PF_EffectWorld* dst = c.in_place ? &src : &other;
        ASSERT_EQ(PF_CONVOLVE(&src, &c.area, 2, n, kernel.data(), kernel.data(), kernel.data(), kernel.data(), dst), 0)
            << c.what;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // The area needs no clipping here, as x and y only visit pixels of the world.
                bool inside = x >= c.area.left && x < c.area.right && y >= c.area.top && y < c.area.bottom;
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(reinterpret_cast<uint8_t*>(&At(*dst, x, y))[ch],
                              inside ? DirectConvolution(pattern, kernel, n, x, y, ch)
                                     : reinterpret_cast<const uint8_t*>(&pattern.at(x, y))[ch])
                        << c.what << " at " << x << "," << y << " channel " << ch;
            }
        PF_DISPOSE_WORLD(&other);
        PF_DISPOSE_WORLD(&src);
    }
    EXPECT_EQ(host.close().worlds_leaked, 0);
}

// The ANSI block is the C library's, with its signatures; every other slot of
// both tables points somewhere: the slots this host leaves out answer
// PF_Err_INVALID_CALLBACK instead of being null.
TEST(HostAnsi, TablesAreCompleteAndTheAnsiBlockIsTheCLibrary) {
    HostCall host;
    PF_InData* in_data = host.in_data;
    const PF_ANSICallbacks& ansi = in_data->utils->ansi;
    char line[16];
    // sprintf returns the number of characters without the closing zero: 3 + 1 + 5 = 9, which fits
    // the 16 bytes of line.
    EXPECT_EQ(ansi.sprintf(line, "%s-%d", "abc", 12345), 9);
    EXPECT_STREQ(line, "abc-12345");
    EXPECT_EQ(ansi.strcpy(line, "Brush3"), line);
    EXPECT_STREQ(line, "Brush3");
    // Results are compared exactly, as both sides should be the same function. The two-argument
    // calls get unlike arguments, so atan2 or pow with its arguments swapped would show.
    for (double v : {0.3, 2.0, 7.5}) {
        EXPECT_EQ(ansi.sqrt(v), std::sqrt(v));
        EXPECT_EQ(ansi.cos(v), std::cos(v));
        EXPECT_EQ(ansi.sin(v), std::sin(v));
        EXPECT_EQ(ansi.ceil(v), std::ceil(v));
        EXPECT_EQ(ansi.atan2(v, -1.0), std::atan2(v, -1.0));
        EXPECT_EQ(ansi.pow(v, 1.5), std::pow(v, 1.5));
        EXPECT_EQ(ansi.hypot(v, 2.0), std::hypot(v, 2.0));
        // Divided by 8 to stay in the range where acos is defined; 7.5 becomes 0.9375.
        EXPECT_EQ(ansi.acos(v / 8), std::acos(v / 8));
    }
    // Starts as a pointer that is not null, so finding null afterwards proves that the call wrote
    // it.
    void* window = &line;
    EXPECT_EQ(in_data->utils->get_platform_data(in_data->effect_ref, PF_PlatData_MAIN_WND, &window), 0);
    EXPECT_EQ(window, nullptr);

    // Pointer slots of the two tables, ANSI block and reserved words aside.
    std::vector<void*> slots;
    // Reads a stretch of a table as consecutive pointers, copying the bytes so that function
    // pointers of many types can be gathered in one list. The stretch must hold nothing but
    // pointers, or other data would be taken for a slot.
    auto add = [&](const void* from, size_t bytes) {
        for (size_t at = 0; at + sizeof(void*) <= bytes; at += sizeof(void*)) {
            void* slot;
            memcpy(&slot, static_cast<const char*>(from) + at, sizeof slot);
            slots.push_back(slot);
        }
    };
    // The stretches are chosen to step around the ANSI block and the reserved words. The slot
    // number in a failure message counts through them in the order they are added.
    const PF_UtilCallbacks* utils = in_data->utils;
    add(utils, offsetof(PF_UtilCallbacks, ansi));
    add(&utils->colorCB, sizeof utils->colorCB);
    add(&utils->get_platform_data,
        offsetof(PF_UtilCallbacks, reserved) - offsetof(PF_UtilCallbacks, get_platform_data));
    add(&in_data->inter, offsetof(PF_InteractCallbacks, reserved_str));
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    // Calls the slot without arguments, whatever its real signature. Pass it only slots that this
    // host leaves out: one that does real work would read arguments nobody gave it.
    auto refuses = [](void* slot) { return reinterpret_cast<PF_Err (*)()>(slot)() == PF_Err_INVALID_CALLBACK; };
    EXPECT_TRUE(refuses(utils->blend));
    EXPECT_TRUE(refuses(utils->iterate));
    EXPECT_TRUE(refuses(utils->colorCB.Luminance));
    EXPECT_TRUE(refuses(in_data->inter.register_ui));

    // The handle suite keeps a block and its size.
    auto new_handle = reinterpret_cast<PF_Handle (*)(uint64_t)>(utils->host_new_handle);
    auto handle_size = reinterpret_cast<uint64_t (*)(PF_Handle)>(utils->host_get_handle_size);
    auto resize = reinterpret_cast<PF_Err (*)(uint64_t, PF_Handle*)>(utils->host_resize_handle);
    auto dispose = reinterpret_cast<void (*)(PF_Handle)>(utils->host_dispose_handle);
    PF_Handle handle = new_handle(12);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle_size(handle), 12u);
    // Takes the address of the handle, so the handle is used afresh after the call instead of a
    // copy kept from before.
    EXPECT_EQ(resize(40, &handle), 0);
    EXPECT_EQ(handle_size(handle), 40u);
    // Writes the last byte of the grown block. A handle is a pointer to the pointer to the block,
    // hence the extra dereference.
    static_cast<char*>(*handle)[39] = 1;
    dispose(handle);
}

TEST(HostProgress, CancelsFromTheNthCallOn) {
    hz::HostFaults faults;
    // Counts calls, not the progress value passed in. Once reached, every later call answers
    // cancel too, so a module that ignores the first answer is told again.
    faults.cancel_at_progress = 3;
    HostCall host(faults);
    PF_InData* in_data = host.in_data;
    EXPECT_EQ(PF_PROGRESS(in_data, 1, 10), 0);
    EXPECT_EQ(PF_PROGRESS(in_data, 2, 10), 0);
    EXPECT_EQ(PF_PROGRESS(in_data, 3, 10), PF_Interrupt_CANCEL);
    EXPECT_EQ(PF_PROGRESS(in_data, 4, 10), PF_Interrupt_CANCEL);
    hz::CallReport r = host.close();
    // Counted, refused or not: four calls from 1 to 4 of 10.
    EXPECT_EQ(r.progress.calls, 4);
    EXPECT_EQ(r.progress.first.current, 1);
    EXPECT_EQ(r.progress.last.current, 4);
    EXPECT_EQ(r.progress.last.total, 10);
    EXPECT_EQ(r.progress.max_current, 4);
    EXPECT_EQ(r.progress.max_total, 10);
}

// Parameter values over time, as checkouts and renders see them.
TEST(HostParams, KeysInterpolateByKind) {
    ts::LoadedModule m("QF_Redureda.AEX");
    hz::Image layer = ts::Solid(200, 100, PF_Pixel{});
    hz::RenderRequest request = ts::Request(*m);
    ts::Key(&request, *m, layer, "Wind Amount", 10, "-20");
    ts::Key(&request, *m, layer, "Wind Amount", 40, "20");
    ts::Key(&request, *m, layer, "Flake Color", 0, "#000000");
    ts::Key(&request, *m, layer, "Flake Color", 10, "100,200,255");
    ts::Key(&request, *m, layer, "Brighten or Solid", 0, "on");
    ts::Key(&request, *m, layer, "Brighten or Solid", 10, "off");
    // Parameters are addressed by index here: 2 is Wind Amount, 6 Flake Color and 9 Brighten or
    // Solid, while 3 is given no keys. The last two arguments repeat the layer's size.
    auto wind = [&](double frame) { return hz::ValueAt(*m, request, 2, frame, 200, 100).u.fd.value; };
    EXPECT_EQ(wind(0), -20 * 65536) << "before the first key the first holds";
    EXPECT_EQ(wind(10), -20 * 65536);
    EXPECT_EQ(wind(25), 0);
    // 32.5 is three quarters of the way from frame 10 to 40, so the value is -20 + 0.75 * 40 = 10.
    EXPECT_EQ(wind(32.5), 10 * 65536);
    EXPECT_EQ(wind(90), 20 * 65536) << "after the last key the last holds";
    // Halfway between the two colours, each channel on its own; 127.5 rounds up to 128.
    EXPECT_EQ(hz::ValueAt(*m, request, 6, 5, 200, 100).u.cd.value, (PF_Pixel{0, 50, 100, 128}));
    EXPECT_EQ(hz::ValueAt(*m, request, 9, 9.9, 200, 100).u.bd.value, 1) << "checkboxes hold the earlier key";
    EXPECT_EQ(hz::ValueAt(*m, request, 9, 10, 200, 100).u.bd.value, 0);
    EXPECT_EQ(hz::ValueAt(*m, request, 3, 5, 200, 100).u.fd.value, 2 * 65536) << "no keys: the default";
}

// Times turn into frames without rounding away from a key: 123 / 30 x 30 is
// 122.99999999999999 in doubles, which would still hold the key before 123.
TEST(HostParams, AKeyHoldsFromItsOwnFrame) {
    ts::LoadedModule m("QF_Redureda.AEX");
    hz::Image layer = ts::Pattern(24, 20);
    hz::RenderRequest on = ts::Request(*m);
    on.frame = 123;
    ts::Set(&on, *m, layer, "Brighten or Solid", "on");
    hz::RenderRequest keyed = on;
    // If rendering at frame 123 fell just short of the second key, this one would still hold and
    // the frame would match the one rendered with the setting off.
    ts::Key(&keyed, *m, layer, "Brighten or Solid", 0, "off");
    ts::Key(&keyed, *m, layer, "Brighten or Solid", 123, "on");
    hz::RenderRequest off = on;
    ts::Set(&off, *m, layer, "Brighten or Solid", "off");
    hz::Image a, b, c;
    ASSERT_EQ(ts::Render(*m, layer, on, &a).err, 0);
    ASSERT_EQ(ts::Render(*m, layer, keyed, &b).err, 0);
    ASSERT_EQ(ts::Render(*m, layer, off, &c).err, 0);
    // Makes sure the setting changes the picture at all; without that, the comparison after it
    // would pass whichever key was in force.
    EXPECT_GT(ts::DifferingPixels(a, c), 0);
    EXPECT_EQ(ts::DifferingPixels(a, b), 0) << "the key at frame 123 holds at frame 123";
}

// Values as the command line writes them.
TEST(HostParams, ValuesParseByKindAndRefuseOutOfRange) {
    hz::ParamInfo slider;
    slider.name = "Strength";
    slider.kind = PF_Param_FIX_SLIDER;
    // 0.1 in 16.16 is 6553.6, rounded up to 6554. Typing 0.1 is accepted only if the parser rounds
    // the same way: cut off to 6553, it would fall below the minimum.
    slider.def.u.fd.valid_min = 6554;
    slider.def.u.fd.valid_max = 1000 << 16;
    hz::ParamInfo point;
    point.name = "Centre";
    point.kind = PF_Param_POINT;
    hz::ParamInfo popup;
    popup.name = "Shape";
    popup.kind = PF_Param_POPUP;
    // The values of a popup count from 1, so Square is 3.
    popup.choices = {"Dot", "Line", "Square"};
    hz::ParamInfo colour;
    colour.name = "Colour";
    colour.kind = PF_Param_COLOR;
    hz::ParamInfo angle;
    angle.name = "Phase";
    angle.kind = PF_Param_ANGLE;
    PF_ParamDef v;
    std::string error;
    ASSERT_TRUE(hz::ParseParamValue(slider, "0.1", 100, 50, &v, &error));
    EXPECT_EQ(v.u.fd.value, 6554);
    ASSERT_TRUE(hz::ParseParamValue(slider, "28.5", 100, 50, &v, &error));
    EXPECT_EQ(v.u.fd.value, 28 * 65536 + 32768);
    EXPECT_FALSE(hz::ParseParamValue(slider, "0.05", 100, 50, &v, &error));
    // The message must give the limits as a user would type them, although the stored minimum is
    // slightly more than 0.1.
    EXPECT_NE(error.find("0.1 to 1000"), std::string::npos) << error;
    // Text left over after the number refuses the whole value, instead of quietly giving 12.
    EXPECT_FALSE(hz::ParseParamValue(slider, "12abc", 100, 50, &v, &error));
    // Percentages are taken of the layer's size, passed as width and height: 25% of 200 is 50 and
    // 10% of 50 is 5. Plain numbers, as in the next call, are pixels and may lie outside the
    // layer.
    ASSERT_TRUE(hz::ParseParamValue(point, "25%,10%", 200, 50, &v, &error));
    EXPECT_EQ(v.u.td.x_value, 50 << 16);
    EXPECT_EQ(v.u.td.y_value, 5 << 16);
    ASSERT_TRUE(hz::ParseParamValue(point, "12.5,-3", 200, 50, &v, &error));
    EXPECT_EQ(v.u.td.x_value, 12 * 65536 + 32768);
    EXPECT_EQ(v.u.td.y_value, -3 * 65536);
    // A choice can be given by name, in any case of letters, or by its number; 4 is refused
    // because there are only three.
    ASSERT_TRUE(hz::ParseParamValue(popup, "square", 1, 1, &v, &error));
    EXPECT_EQ(v.u.pd.value, 3);
    ASSERT_TRUE(hz::ParseParamValue(popup, "2", 1, 1, &v, &error));
    EXPECT_EQ(v.u.pd.value, 2);
    EXPECT_FALSE(hz::ParseParamValue(popup, "4", 1, 1, &v, &error));
    ASSERT_TRUE(hz::ParseParamValue(colour, "#FF8001", 1, 1, &v, &error));
    EXPECT_EQ(v.u.cd.value, (PF_Pixel{0, 255, 128, 1}));
    // A space after a comma is allowed, and the alpha of a parsed colour is 0 in both notations.
    ASSERT_TRUE(hz::ParseParamValue(colour, "1, 2,3", 1, 1, &v, &error));
    EXPECT_EQ(v.u.cd.value, (PF_Pixel{0, 1, 2, 3}));
    EXPECT_FALSE(hz::ParseParamValue(colour, "1,2,300", 1, 1, &v, &error));
    // Each has the right length of seven characters, so only a check of every digit catches it.
    // The usual C number parsers accept a sign, a leading space or 0x before hexadecimal digits.
    for (const char* not_hex : {"#-00001", "#0x1234", "# 12345", "#+fffff"})
        EXPECT_FALSE(hz::ParseParamValue(colour, not_hex, 1, 1, &v, &error)) << not_hex;
    // Angles are degrees in 16.16 fixed point, and a negative one keeps its sign instead of being
    // wrapped to 270.
    ASSERT_TRUE(hz::ParseParamValue(angle, "-90", 1, 1, &v, &error));
    EXPECT_EQ(v.u.ad.value, -90 * 65536);
}

}  // namespace
