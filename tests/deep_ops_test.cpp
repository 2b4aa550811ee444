// The host's 16-bit and float copies, fills and samples, reached as a module
// reaches them (the basic suite), against the plain arithmetic they stand
// for, computed here one channel at a time: every bit the same, on odd
// sizes, rectangles at odd places or past either world, padded rows, wide
// rows (the vector loops' tails), copies within one world, and float values
// beyond 0 .. 1.
#include <cmath>
#include <cstring>
#include <random>

#include "support.h"

namespace {

using ts::HostCall;

// Runs the host's operations on worlds filled with repeatable random channels and compares the
// results byte by byte with references worked out in scalar code, or with the same work on one
// thread. DeepHost holds the host call and the suite tables; a check builds one, makes its worlds
// through the world suite, snapshots the pixels before the call under test and disposes of the
// worlds afterwards. The pixel type given to a template selects the format, the channel type and
// the rounding. The 24 bytes of row padding keep rowbytes apart from width times pixel size, so
// code that steps rows by width alone gives wrong pixels.
hz::HostFaults PaddedRows() {
    hz::HostFaults faults;
    faults.row_padding_bytes = 24;
    return faults;
}

// The suites of a current host, acquired by name as a module does.
struct DeepHost {
    HostCall host{PaddedRows()};
    const PF_WorldSuite2* worlds = nullptr;
    const PF_WorldTransformSuite1* transforms = nullptr;
    const PF_FillMatteSuite2* fills = nullptr;
    const PF_Sampling16Suite1* sampling16 = nullptr;
    const PF_SamplingFloatSuite1* sampling_float = nullptr;
    DeepHost() {
        const SPBasicSuite* basic = static_cast<const SPBasicSuite*>(host.in_data->pica_basicP);
        // Generic over the suite type: decltype(suite) is a pointer to the caller's pointer, and
        // taking one level off gives the type the untyped result is cast to. The tables are
        // borrowed from the host, so they must not be used once this DeepHost is gone.
        auto acquire = [&](const char* name, int32_t version, auto** suite) {
            const void* found = nullptr;
            EXPECT_EQ(basic->AcquireSuite(name, version, &found), kSPNoError) << name;
            *suite = static_cast<std::remove_pointer_t<decltype(suite)>>(found);
        };
        acquire(kPFWorldSuite, kPFWorldSuiteVersion2, &worlds);
        acquire(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &transforms);
        acquire(kPFFillMatteSuite, kPFFillMatteSuiteVersion2, &fills);
        acquire(kPFSampling16Suite, kPFSamplingSuiteVersion1, &sampling16);
        acquire(kPFSamplingFloatSuite, kPFSamplingSuiteVersion1, &sampling_float);
    }
    // The first argument of the suite calls made in these checks.
    PF_ProgPtr ref() const { return host.in_data->effect_ref; }
};

// A two-way choice: any type other than PF_Pixel16 gets the 128-bit float format, so a further
// pixel type would need its own case here.
template <typename Pixel>
constexpr PF_PixelFormat kFormat = std::is_same_v<Pixel, PF_Pixel16> ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;

template <typename Pixel>
using Channel = typename DepthTraits<Pixel>::Channel;

// Views a pixel as four channels in memory order, alpha first, so that loops over 0 .. 3 can treat
// them alike.
template <typename Pixel>
Channel<Pixel>* ChannelsAt(const PF_EffectWorld& w, int x, int y) {
    return reinterpret_cast<Channel<Pixel>*>(PixelAt<Pixel>(&w, x, y));
}

// Random channels, the same ones on every run: any 16-bit value, or floats
// from -2 to 3 with every bit of their fractions in play.
template <typename Pixel>
void FillRandomly(const PF_EffectWorld& w, uint32_t seed) {
    std::mt19937 random(seed);
    for (int y = 0; y < w.height; ++y)
        for (int x = 0; x < w.width; ++x)
            for (int c = 0; c < 4; ++c) {
                // The cast keeps the low 16 bits of the draw, so values above 32768, the level of
                // 8-bit 255, occur as well. For floats a draw of 2^31 gives 0.5 x 5 - 2 = 0.5.
                if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
                    ChannelsAt<Pixel>(w, x, y)[c] = static_cast<uint16_t>(random());
                else ChannelsAt<Pixel>(w, x, y)[c] = static_cast<float>(random() / 4294967296.0 * 5.0 - 2.0);
            }
}

// A world's pixels, row after row, without its padding.
template <typename Pixel>
std::vector<Pixel> PixelsOf(const PF_EffectWorld& w) {
    std::vector<Pixel> pixels;
    // The end pointer is the place just past the row's last pixel, where the padding starts.
    for (int y = 0; y < w.height; ++y)
        pixels.insert(pixels.end(), PixelAt<Pixel>(&w, 0, y), PixelAt<Pixel>(&w, w.width, y));
    return pixels;
}

// The scaled copy's pixel, plainly: the double sums of weight x channel, rows
// then columns, over the weights' sum; rounded to the nearest 16-bit step,
// or once to single precision.
template <typename Pixel>
Pixel ReferenceScaledPixel(const std::vector<Pixel>& src, int src_width, int src_height, const PF_Rect& s,
                           const PF_Rect& d, int x, int y) {
    // x and y count from the destination rectangle's corner, not the world's. The indices that
    // come back are world coordinates and go straight into src, which is packed without padding.
    auto xs = ts::ReferenceTaps(s.right - s.left, d.right - d.left, x, s.left, src_width);
    auto ys = ts::ReferenceTaps(s.bottom - s.top, d.bottom - d.top, y, s.top, src_height);
    double sum[4] = {0, 0, 0, 0}, total = 0;
    for (auto [iy, wy] : ys)
        for (auto [ix, wx] : xs) {
            const Channel<Pixel>* p = reinterpret_cast<const Channel<Pixel>*>(&src[iy * src_width + ix]);
            double w = wx * wy;
            for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
            total += w;
        }
    // Stays all zero when no tap carries weight; the test on total in the loop below also keeps
    // the division from being by zero.
    Pixel out{};
    Channel<Pixel>* o = reinterpret_cast<Channel<Pixel>*>(&out);
    for (int c = 0; c < 4 && total > 0; ++c) {
        // Dividing by the weights' sum makes this a mean whatever they add up to. Halves go up:
        // equal weights on 10 and 11 give 10.5, and floor(11.0) stores 11.
        if constexpr (std::is_same_v<Pixel, PF_Pixel16>) o[c] = static_cast<uint16_t>(std::floor(sum[c] / total + 0.5));
        else o[c] = static_cast<float>(sum[c] / total);
    }
    return out;
}

// s and d are the source and destination rectangles, right and bottom exclusive, and may reach
// past their worlds. With one_world set the copy reads and writes the same world, so the
// destination size must repeat the source size.
struct CopyCase {
    int src_width, src_height;
    PF_Rect s, d;
    int dst_width, dst_height;
    bool one_world;
};

// The ratio follows from the rectangles, not the worlds: in the second case 58 - 3 = 55 columns go
// to 111 - 1 = 110. In the one-world cases the rectangles overlap, so a copy that wrote pixels
// before it had read them would differ from the reference.
const CopyCase kCopyCases[] = {
    {37, 9, hz::MakeRect(0, 0, 37, 9), hz::MakeRect(0, 0, 74, 18), 74, 18, false},      // twice
    {61, 7, hz::MakeRect(3, 1, 58, 7), hz::MakeRect(1, 0, 111, 12), 113, 13, false},    // twice, odd places
    {45, 11, hz::MakeRect(-5, -3, 40, 9), hz::MakeRect(-7, 2, 83, 26), 80, 25, false},  // twice, past both
    {1, 1, hz::MakeRect(0, 0, 1, 1), hz::MakeRect(0, 0, 2, 2), 2, 2, false},            // twice, one pixel
    {75, 19, hz::MakeRect(0, 0, 74, 18), hz::MakeRect(0, 0, 37, 9), 37, 9, false},      // half
    {83, 13, hz::MakeRect(1, 1, 83, 13), hz::MakeRect(0, 0, 41, 6), 41, 6, false},      // half, odd column
    {70, 15, hz::MakeRect(-3, -1, 71, 17), hz::MakeRect(-4, 1, 33, 10), 30, 9, false},  // half, past both
    {23, 17, hz::MakeRect(0, 0, 23, 17), hz::MakeRect(0, 0, 7, 5), 7, 5, false},        // shrunk, other ratios
    {7, 5, hz::MakeRect(0, 0, 7, 5), hz::MakeRect(0, 0, 23, 17), 23, 17, false},        // enlarged, other ratios
    {40, 12, hz::MakeRect(0, 0, 40, 12), hz::MakeRect(0, 0, 10, 3), 10, 3, false},      // a quarter: many taps
    {29, 11, hz::MakeRect(2, 1, 21, 9), hz::MakeRect(5, 3, 24, 11), 31, 14, false},     // same size, moved
    {64, 20, hz::MakeRect(0, 0, 31, 9), hz::MakeRect(1, 1, 63, 19), 64, 20, true},      // twice, one world
    {64, 20, hz::MakeRect(2, 2, 64, 20), hz::MakeRect(0, 0, 31, 9), 64, 20, true},      // half, one world
    {33, 9, hz::MakeRect(0, 0, 30, 8), hz::MakeRect(3, 1, 33, 9), 33, 9, true},         // same size, one world
};

template <typename Pixel>
void CheckCopies() {
    uint32_t seed = 7;
    for (const CopyCase& c : kCopyCases) {
        DeepHost deep;
        // For one world dst points at src itself, and other is neither created nor disposed of.
        PF_EffectWorld src, other, *dst = c.one_world ? &src : &other;
        ASSERT_EQ(deep.worlds->PF_NewWorld(deep.ref(), c.src_width, c.src_height, 1, kFormat<Pixel>, &src), 0);
        if (!c.one_world)
            ASSERT_EQ(deep.worlds->PF_NewWorld(deep.ref(), c.dst_width, c.dst_height, 1, kFormat<Pixel>, &other), 0);
        FillRandomly<Pixel>(src, seed++);
        // Both snapshots must come before the copy: in the one-world cases the call overwrites its
        // own source. Starting expected from the destination's present pixels also checks that
        // those outside the rectangle are left alone.
        const std::vector<Pixel> source = PixelsOf<Pixel>(src);
        std::vector<Pixel> expected = PixelsOf<Pixel>(*dst);
        const bool same_size =
            c.s.right - c.s.left == c.d.right - c.d.left && c.s.bottom - c.s.top == c.d.bottom - c.d.top;
        for (int y = 0; y < c.d.bottom - c.d.top; ++y)
            for (int x = 0; x < c.d.right - c.d.left; ++x) {
                int dx = c.d.left + x, dy = c.d.top + y, sx = c.s.left + x, sy = c.s.top + y;
                // Destination pixels outside the world are skipped: in the third case x = 0 lands
                // on column -7, and x = 7 is the first one compared.
                if (dx < 0 || dy < 0 || dx >= c.dst_width || dy >= c.dst_height) continue;
                // The two kinds of copy differ at the source's edge. A scaled copy writes every
                // destination pixel inside the world, zero where no tap has weight; a same-size
                // copy leaves the old pixel where its source lies outside.
                if (!same_size)
                    expected[dy * c.dst_width + dx] =
                        ReferenceScaledPixel(source, c.src_width, c.src_height, c.s, c.d, x, y);
                else if (sx >= 0 && sy >= 0 && sx < c.src_width && sy < c.src_height)
                    expected[dy * c.dst_width + dx] = source[sy * c.src_width + sx];
            }
        ASSERT_EQ(deep.transforms->copy(deep.ref(), &src, dst, &c.s, &c.d), 0);
        const std::vector<Pixel> got = PixelsOf<Pixel>(*dst);
        int wrong = 0;
        // Compares bits rather than values, so that 0 and -0 count as different floats.
        for (size_t i = 0; i < got.size(); ++i) wrong += memcmp(&got[i], &expected[i], sizeof(Pixel)) != 0;
        EXPECT_EQ(wrong, 0) << c.src_width << " x " << c.src_height << " to " << c.dst_width << " x " << c.dst_height;
        deep.worlds->PF_DisposeWorld(deep.ref(), &src);
        if (!c.one_world) deep.worlds->PF_DisposeWorld(deep.ref(), &other);
    }
}

TEST(HostCopyDeep, SixteenBitCopiesEqualTheMeanRoundedToTheNearestStep) { CheckCopies<PF_Pixel16>(); }
TEST(HostCopyDeep, FloatCopiesEqualTheDoubleMeanRoundedOnce) { CheckCopies<PF_PixelFloat>(); }

// The bilinear sample, plainly: zero outside, and per channel the 16.16
// weights' sum over 2^32, in integers rounded at 2^31 or in double.
template <typename Pixel>
Pixel ReferenceSample(const std::vector<Pixel>& src, int width, int height, PF_Fixed x, PF_Fixed y) {
    // The shift rounds down for negative places too, and the mask gives the matching fraction:
    // -0.5 is -32768, which splits into pixel -1 and fraction 32768.
    const int x0 = x >> 16, y0 = y >> 16;
    const uint32_t fx = static_cast<uint32_t>(x) & 0xFFFF, fy = static_cast<uint32_t>(y) & 0xFFFF;
    Pixel corners[4];
    // Bit 0 of n picks the column and bit 1 the row, giving upper left, upper right, lower left,
    // lower right. Each corner is tested by itself, so a sample across the edge fades towards
    // zero.
    for (int n = 0; n < 4; ++n) {
        int px = x0 + (n & 1), py = y0 + (n >> 1);
        corners[n] = px >= 0 && py >= 0 && px < width && py < height ? src[py * width + px] : Pixel{};
    }
    Pixel out;
    for (int k = 0; k < 4; ++k) {
        double c[4];
        for (int n = 0; n < 4; ++n) c[n] = reinterpret_cast<const Channel<Pixel>*>(&corners[n])[k];
        Channel<Pixel>& o = reinterpret_cast<Channel<Pixel>*>(&out)[k];
        // Each row sum is scaled by 2^16 and the whole by 2^32, which needs 64 bits. With 10 on
        // the left, 11 on the right, fx = 32768 and fy = 0, top is 688128 and sum is 10.5 x 2^32;
        // adding 2^31 makes it 11 x 2^32, so 11 is stored.
        if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
            int64_t top = (int64_t(c[0]) << 16) + int64_t(fx) * (int64_t(c[1]) - int64_t(c[0]));
            int64_t bottom = (int64_t(c[2]) << 16) + int64_t(fx) * (int64_t(c[3]) - int64_t(c[2]));
            int64_t sum = (65536 - int64_t(fy)) * top + int64_t(fy) * bottom;
            o = static_cast<uint16_t>((sum + (int64_t(1) << 31)) >> 32);
        } else {
            // The order of operations matters: double arithmetic can round at each step, and the
            // result is compared bit for bit.
            double top = c[0] * 65536.0 + fx * (c[1] - c[0]), bottom = c[2] * 65536.0 + fx * (c[3] - c[2]);
            o = static_cast<float>(((65536.0 - fy) * top + fy * bottom) / 4294967296.0);
        }
    }
    return out;
}

template <typename Pixel>
void CheckSamples(PF_Err (*sample)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, Pixel*)) {
    DeepHost deep;
    PF_EffectWorld src;
    const int width = 13, height = 7;
    ASSERT_EQ(deep.worlds->PF_NewWorld(deep.ref(), width, height, 1, kFormat<Pixel>, &src), 0);
    FillRandomly<Pixel>(src, 99);
    const std::vector<Pixel> source = PixelsOf<Pixel>(src);
    PF_SampPB pb;
    memset(&pb, 0, sizeof pb);
    pb.src = &src;
    // Every place from two pixels before the world to two past it, at odd fractions.
    std::mt19937 random(5);
    int wrong = 0, samples = 0;
    // Steps are 9000 to 12999 down and 7000 to 10999 across, between about a tenth and a fifth of
    // a pixel, so every pixel cell is hit at several fractions.
    for (PF_Fixed y = -2 * 65536; y < (height + 2) * 65536; y += 9000 + random() % 4000)
        for (PF_Fixed x = -2 * 65536; x < (width + 2) * 65536; x += 7000 + random() % 4000) {
            Pixel got;
            ASSERT_EQ(sample(deep.ref(), x, y, &pb, &got), 0);
            const Pixel expected = ReferenceSample(source, width, height, x, y);
            wrong += memcmp(&got, &expected, sizeof got) != 0;
            samples += 1;
        }
    // Guards against loops that hardly run: even the longest steps give 56 rows of 102 samples,
    // 5712 in all.
    EXPECT_GT(samples, 1000);
    EXPECT_EQ(wrong, 0);
    deep.worlds->PF_DisposeWorld(deep.ref(), &src);
}

TEST(HostSampleDeep, SixteenBitSamplesEqualTheIntegerSums) {
    // This host only supplies the function pointer; CheckSamples builds its own for the world and
    // the effect reference.
    DeepHost deep;
    CheckSamples<PF_Pixel16>(deep.sampling16->subpixel_sample16);
}
TEST(HostSampleDeep, FloatSamplesEqualTheDoubleSums) {
    DeepHost deep;
    CheckSamples<PF_PixelFloat>(deep.sampling_float->subpixel_sample_float);
}

// Fills cover the rectangle clipped to the world and leave the rest, padding included.
template <typename Pixel>
void CheckFill(PF_Err (*fill)(PF_ProgPtr, const Pixel*, const PF_Rect*, PF_EffectWorld*), Pixel colour) {
    DeepHost deep;
    PF_EffectWorld world;
    const int width = 41, height = 9;
    ASSERT_EQ(deep.worlds->PF_NewWorld(deep.ref(), width, height, 1, kFormat<Pixel>, &world), 0);
    FillRandomly<Pixel>(world, 3);
    // Copies whole rows, padding included, so offsets into it use rowbytes and not width.
    const std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(world.data),
                                      reinterpret_cast<const uint8_t*>(world.data) + world.rowbytes * height);
    // Reaches past the left and bottom edges; clipped to the 41 x 9 world it covers columns 0 to
    // 28 and rows 2 to 8. That is why the test for inside below needs just two comparisons.
    const PF_Rect rect = hz::MakeRect(-3, 2, 29, 40);
    ASSERT_EQ(fill(deep.ref(), &colour, &rect, &world), 0);
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool inside = x < 29 && y >= 2;
            const void* wanted = inside ? static_cast<const void*>(&colour)
                                        : &before[static_cast<size_t>(y) * world.rowbytes + x * sizeof(Pixel)];
            wrong += memcmp(PixelAt<Pixel>(&world, x, y), wanted, sizeof(Pixel)) != 0;
        }
    EXPECT_EQ(wrong, 0);
    // x = width addresses the first padding byte of a row, and the length compared runs from there
    // to the row's end.
    for (int y = 0; y < height; ++y)
        EXPECT_EQ(memcmp(PixelAt<Pixel>(&world, width, y),
                         &before[static_cast<size_t>(y) * world.rowbytes + width * sizeof(Pixel)],
                         world.rowbytes - width * sizeof(Pixel)),
                  0);
    deep.worlds->PF_DisposeWorld(deep.ref(), &world);
}

TEST(HostFillDeep, FillsCoverTheRectangleClippedToTheWorld) {
    DeepHost deep;
    // 65535 lies above 32768, and -0.5 and 7.25 lie outside 0 .. 1, so a fill that clamped its
    // colour would fail.
    CheckFill<PF_Pixel16>(deep.fills->fill16, PF_Pixel16{32768, 1, 12345, 65535});
    CheckFill<PF_PixelFloat>(deep.fills->fill_float, PF_PixelFloat{1.0f, -0.5f, 7.25f, 0.1f});
}

// Copies and fills large enough to go over the cores give the bits of the
// same work on one thread.
template <typename Pixel>
void CheckBanded(Pixel colour) {
    auto render = [&](int threads) {
        // Set before any work starts and put back to 0 at the end, so the limit does not carry
        // into later tests. The calls between are checked with EXPECT, which goes on after a
        // failure and so still reaches the reset.
        hz::LimitHostThreads(threads);
        DeepHost deep;
        PF_EffectWorld small, large, back, moved;
        EXPECT_EQ(deep.worlds->PF_NewWorld(deep.ref(), 601, 601, 1, kFormat<Pixel>, &small), 0);
        EXPECT_EQ(deep.worlds->PF_NewWorld(deep.ref(), 1202, 1202, 1, kFormat<Pixel>, &large), 0);
        EXPECT_EQ(deep.worlds->PF_NewWorld(deep.ref(), 601, 601, 1, kFormat<Pixel>, &back), 0);
        EXPECT_EQ(deep.worlds->PF_NewWorld(deep.ref(), 1202, 1202, 1, kFormat<Pixel>, &moved), 0);
        FillRandomly<Pixel>(small, 11);
        // band is the full width of rows 100 to 1099. shifted has the large world's own size,
        // moved by (3, 5), so that copy is unscaled and runs past the right and bottom edges.
        const PF_Rect band = hz::MakeRect(0, 100, 1202, 1100), shifted = hz::MakeRect(3, 5, 1205, 1207);
        // Null rectangles stand for the whole world, so this doubles 601 to 1202 and the next call
        // halves it again.
        EXPECT_EQ(deep.transforms->copy(deep.ref(), &small, &large, nullptr, nullptr), 0);
        EXPECT_EQ(deep.transforms->copy(deep.ref(), &large, &back, nullptr, nullptr), 0);
        if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
            EXPECT_EQ(deep.fills->fill16(deep.ref(), &colour, &band, &large), 0);
        else EXPECT_EQ(deep.fills->fill_float(deep.ref(), &colour, &band, &large), 0);
        EXPECT_EQ(deep.transforms->copy(deep.ref(), &large, &moved, nullptr, &shifted), 0);
        // Stretches the band's 1000 rows over all 1202 of the same world. It must come last, since
        // back and moved are taken from large before it is overwritten.
        EXPECT_EQ(deep.transforms->copy(deep.ref(), &large, &large, &band, nullptr), 0);
        // Joins the three results, large, back and moved, into one run of pixels, so a single
        // comparison covers all the steps.
        std::vector<Pixel> pixels = PixelsOf<Pixel>(large);
        for (PF_EffectWorld* w : {&back, &moved}) {
            const std::vector<Pixel> more = PixelsOf<Pixel>(*w);
            pixels.insert(pixels.end(), more.begin(), more.end());
        }
        for (PF_EffectWorld* w : {&small, &large, &back, &moved}) deep.worlds->PF_DisposeWorld(deep.ref(), w);
        hz::LimitHostThreads(0);
        return pixels;
    };
    const std::vector<Pixel> alone = render(1), banded = render(8);
    // Equal sizes are required first, as memcmp reads the length of alone from both.
    ASSERT_EQ(alone.size(), banded.size());
    EXPECT_EQ(memcmp(alone.data(), banded.data(), alone.size() * sizeof(Pixel)), 0);
}

TEST(HostCopyDeep, LargeCopiesAndFillsOverTheCoresGiveTheSameBits) {
    CheckBanded<PF_Pixel16>(PF_Pixel16{32768, 100, 200, 300});
    CheckBanded<PF_PixelFloat>(PF_PixelFloat{1.0f, 2.5f, -0.25f, 0.5f});
}

}  // namespace
