// The brush pictures and their loader: every picture held to its
// description, the stored form read as the loader reads it, and the loader's
// lookup through a real module (Rired's QF_Rivad.AEX).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "brush_loader_internal.h"
#include "render_conventions.h"
#include "support.h"

namespace {

using ts::HostCall;

// A missing file is recorded as a failure but does not stop the caller, which gets an empty vector
// back; the loader refuses that as it does any picture too short for its header.
std::vector<uint8_t> StoredPicture(const std::string& stem, const std::string& resource) {
    std::string path = std::string(HAZMORA_PLUGIN_DIR) + "/../brushes/" + stem + "." + resource + ".dib";
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Neither reader is told the length of the vector, so the caller must know that the bytes at `at`
// exist. The stored-form test asserts 40 bytes before its first read.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return brush_stored_form::ReadU32(b.data() + at); }
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return brush_stored_form::ReadU16(b.data() + at); }

// A brush world read back as grey values; checks that the three colour
// channels agree and alpha is 0 everywhere.
struct Grey {
    int width = 0, height = 0;
    // Packed row after row with no padding, in the order in which ReadWorld appends; at() relies
    // on that order and does not check its arguments.
    std::vector<int> v;
    int at(int column, int row) const { return v[static_cast<size_t>(row) * width + column]; }
};

Grey ReadWorld(const PF_EffectWorld& world) {
    Grey g;
    g.width = world.width;
    g.height = world.height;
    // Faults are counted and reported once for the whole picture instead of once per pixel.
    // Keeping only red loses nothing, because a pixel whose green or blue differs fails the test
    // here.
    int mixed = 0, lit_alpha = 0;
    for (int row = 0; row < world.height; ++row)
        for (int column = 0; column < world.width; ++column) {
            const PF_Pixel* p = WorldPixel(&world, column, row);
            if (p->red != p->green || p->red != p->blue) ++mixed;
            if (p->alpha != 0) ++lit_alpha;
            g.v.push_back(p->red);
        }
    EXPECT_EQ(mixed, 0) << "pixels that are not grey";
    EXPECT_EQ(lit_alpha, 0) << "pixels whose alpha is not 0";
    return g;
}

// Parses through the loader's own reading of the stored form.
bool Parse(const std::vector<uint8_t>& bytes, Grey* out, std::vector<PF_Pixel>* colours = nullptr) {
    HostCall host;
    // PF_DISPOSE_WORLD reaches the host through a variable of exactly this name, so the local has
    // to be called in_data, and the host has to outlive the brush.
    PF_InData* in_data = host.in_data;
    PF_EffectWorld* brush = BrushFromStoredPicture(in_data, bytes.data(), bytes.size());
    // On refusal the outputs stay as the caller left them, and there is no world to release.
    if (!brush) return false;
    if (out) *out = ReadWorld(*brush);
    // The pixels are appended, not assigned, so the caller passes an empty vector; world row 0
    // comes first.
    if (colours)
        for (int row = 0; row < brush->height; ++row)
            for (int column = 0; column < brush->width; ++column) colours->push_back(*WorldPixel(brush, column, row));
    // Releasing takes two steps in this order: the host frees the pixels, for which it needs the
    // struct, and then the struct itself is freed.
    PF_DISPOSE_WORLD(brush);
    free(brush);
    return true;
}

// ---- Measures of a picture ----

double Radius(int column, int row, double cx, double cy) { return std::hypot(column - cx, row - cy); }

std::vector<int> RingValues(const Grey& g, double cx, double cy, double r) {
    std::vector<int> values;
    for (int row = 0; row < g.height; ++row)
        for (int column = 0; column < g.width; ++column) {
            double d = Radius(column, row, cx, cy);
            // The ring is one pixel wide and half open, so rings at successive whole radii share
            // no pixel. Only pixels inside the picture are collected; a ring lying wholly outside
            // gives an empty vector, which Median and RingMax cannot take.
            if (d >= r - 0.5 && d < r + 0.5) values.push_back(g.at(column, row));
        }
    return values;
}
// Takes a copy, so sorting leaves the caller's order alone, which RaysAt needs for its circle.
// With an even count the upper of the two middle values is returned: 1, 2, 3, 4 gives 3.
int Median(std::vector<int> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
// Centred on (64, 64), so this and RingMax suit the 128-pixel pictures only.
int RingMedian(const Grey& g, double r) { return Median(RingValues(g, 64, 64, r)); }
int RingMax(const Grey& g, double r) {
    std::vector<int> values = RingValues(g, 64, 64, r);
    return *std::max_element(values.begin(), values.end());
}
double Mean(const Grey& g) { return std::accumulate(g.v.begin(), g.v.end(), 0.0) / g.v.size(); }
// The distance r itself counts as beyond. A result of 0 means that everything from there outwards
// is black, which is how the tests use it.
int MaxBeyond(const Grey& g, double cx, double cy, double r) {
    int m = 0;
    for (int row = 0; row < g.height; ++row)
        for (int column = 0; column < g.width; ++column)
            if (Radius(column, row, cx, cy) >= r) m = std::max(m, g.at(column, row));
    return m;
}
// A result of 255 means that every pixel up to and including distance r is full white, since one
// darker pixel would lower the minimum.
int MinWithin(const Grey& g, double cx, double cy, double r) {
    int m = 255;
    for (int row = 0; row < g.height; ++row)
        for (int column = 0; column < g.width; ++column)
            if (Radius(column, row, cx, cy) <= r) m = std::min(m, g.at(column, row));
    return m;
}

// Rays crossing the circle of radius r about (64, 64): runs of the circle
// brighter than its median by more than `above`.
int RaysAt(const Grey& g, double r, int above) {
    // 2048 steps oversample the circle: at r = 50 it is about 314 pixels round, some six samples
    // to a pixel, so that thin rays are not stepped over. Repeated samples do no harm, as runs are
    // counted and not samples.
    const int n = 2048;
    std::vector<int> circle(n);
    for (int i = 0; i < n; ++i) {
        double a = 2 * M_PI * i / n;
        int column = static_cast<int>(std::lround(64 + r * std::cos(a)));
        int row = static_cast<int>(std::lround(64 + r * std::sin(a)));
        circle[i] = g.at(std::clamp(column, 0, 127), std::clamp(row, 0, 127));
    }
    // The median stands for the level between the rays, which holds only while the rays cover less
    // than half of the circle.
    int threshold = Median(circle) + above;
    int runs = 0;
    // Each run is counted at its rising edge. The index wraps round, so a ray lying across angle 0
    // is counted once and not as two; a circle of one value gives 0.
    for (int i = 0; i < n; ++i)
        if (circle[i] > threshold && circle[(i + n - 1) % n] <= threshold) ++runs;
    return runs;
}

// Mirror symmetry about column cx and row cy (and the diagonal when `radial`),
// wherever the mirrored pixel lies inside the picture.
int AsymmetricPixels(const Grey& g, int cx, int cy, bool radial) {
    // A differing pair is met from both of its sides and a pixel can fail several tests, so the
    // result is a count of mismatches, not of pixels. Only 0 has a firm meaning.
    int bad = 0;
    for (int row = 0; row < g.height; ++row)
        for (int column = 0; column < g.width; ++column) {
            // About column 64 of 128, column 1 mirrors to 127, but column 0 mirrors to 128,
            // outside the picture, and is skipped.
            int mc = 2 * cx - column, mr = 2 * cy - row;
            int v = g.at(column, row);
            if (mc >= 0 && mc < g.width && g.at(mc, row) != v) ++bad;
            if (mr >= 0 && mr < g.height && g.at(column, mr) != v) ++bad;
            // Swaps the offsets from the centre, a reflection in the diagonal. It holds for round
            // pictures but not for the ellipse or the hexagon, which pass `radial` as false.
            int tc = cx + (row - cy), tr = cy + (column - cx);
            if (radial && tc >= 0 && tc < g.width && tr >= 0 && tr < g.height && g.at(tc, tr) != v) ++bad;
        }
    return bad;
}

// The values on the four axes at distance r from (64, 64) all lie within
// `tolerance` of `expected`.
void ExpectAxisValues(const Grey& g, int r, int expected, int tolerance, const char* what) {
    const int points[4][2] = {{64 + r, 64}, {64 - r, 64}, {64, 64 + r}, {64, 64 - r}};
    for (const auto& p : points) {
        // Points off the picture are passed over: r = 64 puts two points at 128, which are
        // skipped, and two at 0, which are still held to the value.
        if (p[0] < 0 || p[0] > 127 || p[1] < 0 || p[1] > 127) continue;
        EXPECT_NEAR(g.at(p[0], p[1]), expected, tolerance) << what << " at r = " << r;
    }
}

// ---- The stored form of every picture ----

struct PictureForm {
    const char* stem;
    const char* resource;
    // Width and height alike; every picture is square.
    int size;
    int bits;
};
const PictureForm kForms[] = {
    {"QF_Magnetra", "BRUSH1", 128, 8},   {"QF_Astrovel", "BRUSH1", 128, 8},   {"QF_Astrovel", "BRUSH2", 128, 8},
    {"QF_Astrovel", "BRUSH3", 128, 8},   {"QF_Astrovel", "BRUSH4", 128, 8},   {"QF_Astrovel", "BRUSH5", 128, 8},
    {"QF_Rivad", "BRUSH1", 128, 8},      {"QF_Rivad", "BRUSH2", 128, 8},      {"QF_Rivad", "BRUSH3", 128, 8},
    {"QF_Rivad", "BRUSH4", 128, 8},      {"QF_Rararidar", "BRUSH1", 128, 24}, {"QF_Rararidar", "BRUSH2", 128, 24},
    {"QF_Rararidar", "BRUSH3", 128, 24}, {"QF_Zaredo", "BRUSH", 256, 24},     {"QF_Glowrift", "BRUSH1", 128, 8},
    {"QF_Glowrift", "BRUSH2", 128, 8},   {"QF_Glowrift", "BRUSH3", 128, 8},   {"QF_Glowrift", "BRUSH4", 128, 8},
    {"QF_Glowrift", "BRUSH5", 128, 8},
};

TEST(Brushes, EveryPictureIsStoredBottomUpAtItsSizeAndDepth) {
    for (const PictureForm& form : kForms) {
        SCOPED_TRACE(std::string(form.stem) + " " + form.resource);
        std::vector<uint8_t> b = StoredPicture(form.stem, form.resource);
        // Stops the test before the header reads below, which would otherwise run past the end of
        // a missing or short file.
        ASSERT_GE(b.size(), 40u);
        EXPECT_EQ(U32(b, 0), 40u);
        EXPECT_EQ(static_cast<int32_t>(U32(b, 4)), form.size);
        EXPECT_EQ(static_cast<int32_t>(U32(b, 8)), form.size);  // positive: bottom-up
        EXPECT_EQ(U16(b, 14), form.bits);
        EXPECT_EQ(U32(b, 16), 0u);  // uncompressed
        size_t palette = form.bits == 8 ? 256 : 0;
        // For 128 pixels at 8 bits this is 40 + 1024 + 16384 = 17448 bytes, and at 24 bits 40 +
        // 49152 = 49192. No row padding enters the sum because rows of 128, 384 and 768 bytes are
        // already multiples of four.
        EXPECT_EQ(b.size(), 40 + 4 * palette + static_cast<size_t>(form.size) * form.size * form.bits / 8);
        for (size_t i = 0; i < palette; ++i) {
            // The palette runs backwards: index 0 is white and index 255 black. A reader that took
            // the index for the grey value would show the negative.
            uint8_t grey = static_cast<uint8_t>(255 - i);
            ASSERT_TRUE(b[40 + 4 * i] == grey && b[41 + 4 * i] == grey && b[42 + 4 * i] == grey) << "entry " << i;
        }
        Grey g;
        // Parsing also runs ReadWorld's checks, so each picture is shown to be grey with alpha 0
        // as well as readable.
        ASSERT_TRUE(Parse(b, &g));
        EXPECT_EQ(g.width, form.size);
        EXPECT_EQ(g.height, form.size);
    }
}

// One picture serves two modules under different resource names, so a change to either copy has to
// be made to both. It also lets the measurements made on one copy below stand for the other.
TEST(Brushes, RepeatedPicturesAreTheSameBytes) {
    EXPECT_EQ(StoredPicture("QF_Magnetra", "BRUSH1"), StoredPicture("QF_Astrovel", "BRUSH2"));
    EXPECT_EQ(StoredPicture("QF_Rivad", "BRUSH1"), StoredPicture("QF_Astrovel", "BRUSH1"));
}

Grey Picture(const char* stem, const char* resource) {
    Grey g;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(Parse(StoredPicture(stem, resource), &g)) << stem << " " << resource;
    return g;
}

// ---- Pictures by formula: exact ----

TEST(Brushes, ConesAndScreensFollowTheirFormulasExactly) {
    struct Case {
        const char* stem;
        const char* resource;
        std::function<int(int column, int row)> formula;
    };
    auto cone = [](double cx, double cy, double radius) {
        // The inner lambda captures by value, since the centre and radius are parameters of the
        // outer one and are gone when the formula is called.
        return [=](int c, int r) {
            double d = std::hypot(c - cx, r - cy);
            return d >= radius ? 0 : static_cast<int>(255 * (1 - d / radius));
        };
    };
    // The cones centre on row 63 of 128 and row 127 of 256, which are rows 64 and 128 counted from
    // the other end (127 - 63 and 255 - 127). The line screen would give -1 on its outer rows and
    // is raised to 0; the square would reach 4 x 64 = 256 at column 0 and is cut to 255.
    const Case cases[] = {
        {"QF_Astrovel", "BRUSH1", cone(64, 63, 60)},
        {"QF_Zaredo", "BRUSH", cone(128, 127, 128)},
        {"QF_Rararidar", "BRUSH2", [](int, int r) { return std::max(0, 4 * std::min(r, 127 - r) - 1); }},
        {"QF_Rararidar", "BRUSH3",
         [](int c, int r) { return std::min(255, 4 * std::max(std::abs(c - 64), std::abs(r - 63))); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.stem) + " " + k.resource);
        Grey g = Picture(k.stem, k.resource);
        int wrong = 0;
        for (int row = 0; row < g.height; ++row)
            for (int column = 0; column < g.width; ++column)
                if (g.at(column, row) != k.formula(column, row)) ++wrong;
        EXPECT_EQ(wrong, 0);
    }
    // A few values written out by hand, so that the formulas above are themselves checked and a
    // mistake made alike in picture and formula would show.
    Grey cone128 = Picture("QF_Astrovel", "BRUSH1");
    EXPECT_EQ(cone128.at(64, 63), 255);
    EXPECT_EQ(cone128.at(64 + 30, 63), 127);  // 255 x (1 - 30/60), cut
    Grey cone256 = Picture("QF_Zaredo", "BRUSH");
    EXPECT_EQ(cone256.at(0, 0), 0);
    EXPECT_EQ(cone256.at(255, 255), 0);
    Grey lines = Picture("QF_Rararidar", "BRUSH2");
    EXPECT_EQ(lines.at(5, 0), 0);
    EXPECT_EQ(lines.at(5, 127), 0);
    // Rows 63 and 64 are equally far from their nearest edges, so both give 4 x 63 - 1 = 251.
    EXPECT_EQ(lines.at(5, 63), 251);
    EXPECT_EQ(lines.at(5, 64), 251);
    Grey square = Picture("QF_Rararidar", "BRUSH3");
    EXPECT_EQ(square.at(64, 63), 0);
    EXPECT_EQ(square.at(0, 10), 255);
}

// The checker of four cones: peaks, pits, the slope of 2.8 a pixel, the
// values at the quadrant edges and where the four meet, the mean.
TEST(Brushes, DotScreenIsACheckerOfFourCones) {
    // Each quadrant holds one cone, two bright and two dark, all with the same slope. Where
    // quadrants meet the greys come close together: (63, 63) is 44.6 pixels from the pit at (31,
    // 32), so about 2.8 x 44.6 = 125, and (64, 63) is 45.3 from the peak at (96, 31), so about 255
    // - 127 = 128.
    Grey g = Picture("QF_Rararidar", "BRUSH1");
    EXPECT_EQ(g.at(96, 31), 255);
    EXPECT_EQ(g.at(32, 95), 255);
    EXPECT_EQ(g.at(31, 32), 0);
    EXPECT_EQ(g.at(96, 96), 0);
    EXPECT_EQ(g.at(31 + 10, 32), 28);  // 2.8 x 10
    EXPECT_EQ(g.at(96, 96 - 10), 28);
    EXPECT_EQ(g.at(96 - 10, 31), 227);  // 255 - 2.8 x 10
    // Dark cones at the middle of their quadrant's edges: 80 to 90.
    for (int v : {g.at(63, 32), g.at(0, 32), g.at(31, 63), g.at(31, 0), g.at(64, 96), g.at(96, 64)}) {
        // These points lie 31 or 32 pixels from their pit, so the slope gives 86.8 or 89.6.
        EXPECT_GE(v, 80);
        EXPECT_LE(v, 90);
    }
    // Bright cones there: 255 - 2.8 x 32 (see the note on this picture).
    EXPECT_EQ(g.at(64, 31), 165);  // 32 from the peak
    EXPECT_EQ(g.at(32, 64), 168);  // 31 from the peak
    // Where the four quadrants meet, and the picture's corners.
    for (int v : {g.at(63, 63), g.at(64, 64), g.at(63, 64), g.at(64, 63), g.at(0, 0), g.at(127, 127)})
        EXPECT_NEAR(v, 128, 6);
    // The bright cones are the dark ones subtracted from 255, so the two kinds balance around
    // 127.5.
    EXPECT_NEAR(Mean(g), 128, 1.5);
}

// ---- Radial pictures through their profile values: axis values within 2 ----

struct ProfilePoint {
    // r is the distance from (64, 64) along an axis and v the grey expected there.
    int r, v;
};

void ExpectProfile(const Grey& g, const std::vector<ProfilePoint>& points, const char* what) {
    for (const ProfilePoint& p : points) ExpectAxisValues(g, p.r, p.v, 2, what);
}

TEST(Brushes, CoreAndHaloGlows) {
    Grey glow = Picture("QF_Astrovel", "BRUSH2");
    ExpectProfile(
        glow,
        {{0, 254}, {4, 194}, {8, 103}, {12, 67}, {16, 45}, {20, 45}, {24, 45}, {32, 33}, {40, 19}, {48, 10}, {56, 4}},
        "Astrovel glow");
    // The profile is still at 4 at a distance of 56, so the glow has to reach exactly 0 within the
    // next four pixels.
    EXPECT_EQ(MaxBeyond(glow, 64, 64, 60), 0);
    // The profile looks at the axes alone. Mirror and diagonal symmetry together tie the rest of
    // the picture to a single eighth of it.
    EXPECT_EQ(AsymmetricPixels(glow, 64, 64, true), 0);

    Grey pistol = Picture("QF_Rivad", "BRUSH2");
    ExpectProfile(pistol,
                  {{0, 240},
                   {4, 190},
                   {8, 138},
                   {12, 105},
                   {16, 75},
                   {20, 61},
                   {24, 54},
                   {28, 46},
                   {32, 38},
                   {36, 28},
                   {40, 20},
                   {44, 12},
                   {48, 7},
                   {52, 4}},
                  "Pistol glow");
    EXPECT_EQ(MaxBeyond(pistol, 64, 64, 58), 0);
    EXPECT_EQ(AsymmetricPixels(pistol, 64, 64, true), 0);
    // A little brighter than the Astrovel glow on the whole.
    EXPECT_GT(Mean(pistol), Mean(glow));
}

TEST(Brushes, TinyDotAndStunRing) {
    Grey dot = Picture("QF_Rivad", "BRUSH3");
    EXPECT_EQ(dot.at(64, 64), 255);
    int lit = 0;
    for (int row = 0; row < 128; ++row)
        for (int column = 0; column < 128; ++column)
            if (dot.at(column, row) != 0) {
                ++lit;
                EXPECT_LE(Radius(column, row, 64, 64), 4);
                if (column != 64 || row != 64) {
                    EXPECT_LT(dot.at(column, row), 255);
                }
            }
    // 45 is the number of pixels nearer than 4 to the centre; the four at exactly 4 would make it
    // 49.
    EXPECT_EQ(lit, 45);

    Grey ring = Picture("QF_Rivad", "BRUSH4");
    // The peak is allowed a range, so the two half-height checks are derived from the value
    // measured here: a peak of 250 asks for 125, give or take 6, four pixels to either side of the
    // ring's middle.
    int peak = RingMax(ring, 24);
    EXPECT_GE(peak, 238);
    EXPECT_LE(peak, 254);
    ExpectAxisValues(ring, 20, peak / 2, 6, "inner half");
    ExpectAxisValues(ring, 28, peak / 2, 6, "outer half");
    // Only the rightward axis is read; the symmetry check at the end of the test carries the
    // result to the other three.
    for (int r = 0; r <= 16; ++r) {
        EXPECT_GE(ring.at(64 + r, 64), 12) << r;
        EXPECT_LE(ring.at(64 + r, 64), 17) << r;
    }
    EXPECT_EQ(MaxBeyond(ring, 64, 64, 32), 0);
    EXPECT_EQ(AsymmetricPixels(ring, 64, 64, true), 0);
}

TEST(Brushes, GlowriftRings) {
    Grey normal = Picture("QF_Glowrift", "BRUSH1");
    for (int r : {0, 10, 20, 30, 32}) ExpectAxisValues(normal, r, 128, 1, "flat disc");
    for (int r : {44, 46, 48}) ExpectAxisValues(normal, r, 189, 3, "bright ring");
    // Caps the whole ring, including the pixels between the axes, which the axis checks do not
    // see.
    EXPECT_LE(RingMax(normal, 46), 191);
    for (int r : {66, 70, 75, 80}) ExpectAxisValues(normal, r, 7, 1, "background");
    // The corners, about 90 pixels from the centre, are not black: this picture keeps a faint
    // background where the other rings fall to 0.
    for (int v : {normal.at(0, 0), normal.at(127, 0), normal.at(0, 127), normal.at(127, 127)}) {
        EXPECT_GE(v, 7);
        EXPECT_LE(v, 11);
    }
    EXPECT_EQ(AsymmetricPixels(normal, 64, 64, true), 0);

    Grey narrow = Picture("QF_Glowrift", "BRUSH2");
    EXPECT_EQ(narrow.at(64, 64), 13);
    EXPECT_NEAR(narrow.at(64 - 30, 64), 175, 3);
    EXPECT_NEAR(narrow.at(64 + 30, 64), 175, 3);
    EXPECT_NEAR(narrow.at(64, 64 - 44), 175, 3);
    EXPECT_NEAR(narrow.at(64, 64 + 44), 175, 3);
    int outside = 0;
    for (int row = 0; row < 128; ++row)
        for (int column = 0; column < 128; ++column) {
            // Dividing by the half-axes 30 and 44 puts the ellipse at distance 1. The limit of 1.2
            // is then 36 pixels out sideways and 52.8 up or down.
            double u = (column - 64) / 30.0, w = (row - 64) / 44.0;
            if (std::sqrt(u * u + w * w) >= 1.2 && narrow.at(column, row) != 0) ++outside;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(AsymmetricPixels(narrow, 64, 64, false), 0);

    // Hexagon: flat top and bottom 48 out, corners left and right.
    Grey hex = Picture("QF_Glowrift", "BRUSH3");
    EXPECT_EQ(hex.at(64, 64), 20);
    EXPECT_NEAR(hex.at(64, 64 - 47), 196, 3);
    EXPECT_NEAR(hex.at(64, 64 + 47), 196, 3);
    // A hexagon whose flat edges lie 48 out has its corners at 48 / cos 30° = 55.4.
    EXPECT_NEAR(hex.at(64 + 55, 64), 200, 5);  // the corner, 55.4 out
    EXPECT_EQ(hex.at(64, 64 - 51), 0);         // past the flat edge
    // The slanted edges face 30° from the horizontal, so this point lies 40 x cos 30° + 40 x sin
    // 30° = 54.6 out in that direction, past the edge at 48.
    EXPECT_EQ(hex.at(64 + 40, 64 - 40), 0);    // past a slanted edge
    for (int v : {hex.at(0, 0), hex.at(127, 0), hex.at(0, 127), hex.at(127, 127)}) EXPECT_EQ(v, 0);
    for (int r = 0; r < 44; r += 4) EXPECT_LT(hex.at(64, 64 - r), hex.at(64, 64 - r - 4)) << "rising at " << r;
    EXPECT_EQ(AsymmetricPixels(hex, 64, 64, false), 0);

    Grey circular = Picture("QF_Glowrift", "BRUSH4");
    ExpectAxisValues(circular, 0, 11, 0, "centre");
    ExpectAxisValues(circular, 44, 171, 2, "ring");
    // The axes end 64 pixels out, so a limit of 68 concerns only the areas towards the corners.
    EXPECT_EQ(MaxBeyond(circular, 64, 64, 68), 0);
    for (int r = 0; r < 44; ++r) EXPECT_LE(circular.at(64 + r, 64), circular.at(64 + r + 1, 64)) << r;
    EXPECT_EQ(AsymmetricPixels(circular, 64, 64, true), 0);
}

// ---- Stars and flares: core, rays, halo medians, means ----

TEST(Brushes, StarsAndFlares) {
    Grey star = Picture("QF_Astrovel", "BRUSH3");
    EXPECT_EQ(MinWithin(star, 64, 64, 3), 255);
    // The threshold is relative: the median at this radius is about 14, so a ray has to be
    // brighter than about 34 to count. Ray counts are held to ranges throughout this test, not to
    // exact numbers.
    int star_rays = RaysAt(star, 20, 20);
    EXPECT_GE(star_rays, 12);
    EXPECT_LE(star_rays, 17);
    EXPECT_NEAR(RingMax(star, 20), 140, 20);
    EXPECT_NEAR(RingMedian(star, 20), 14, 4);
    // A median of 0 means that at least half of the ring is black: the halo has ended, though rays
    // still cross it.
    EXPECT_EQ(RingMedian(star, 32), 0);
    int long_rays = RaysAt(star, 45, 35);
    EXPECT_GE(long_rays, 2);
    EXPECT_LE(RingMax(star, 45), 75);
    EXPECT_NEAR(Mean(star), 9, 1.5);

    Grey burst = Picture("QF_Astrovel", "BRUSH4");
    EXPECT_EQ(MinWithin(burst, 64, 64, 6), 255);
    int burst_rays = RaysAt(burst, 40, 10);
    EXPECT_GE(burst_rays, 32);
    EXPECT_LE(burst_rays, 48);
    EXPECT_NEAR(RingMedian(burst, 20), 138, 10);
    EXPECT_NEAR(RingMedian(burst, 30), 76, 8);
    EXPECT_NEAR(RingMedian(burst, 40), 36, 6);
    EXPECT_NEAR(RingMedian(burst, 50), 8, 4);
    EXPECT_EQ(MaxBeyond(burst, 64, 64, 68), 0);
    EXPECT_NEAR(Mean(burst), 40, 4);

    Grey alt = Picture("QF_Astrovel", "BRUSH5");
    EXPECT_EQ(MinWithin(alt, 64, 64, 5), 255);
    EXPECT_NEAR(RingMedian(alt, 20), 33, 4);
    EXPECT_NEAR(RingMedian(alt, 30), 5, 3);
    int alt_rays = RaysAt(alt, 50, 30);
    EXPECT_GE(alt_rays, 10);
    EXPECT_LE(alt_rays, 14);
    EXPECT_NEAR(RingMax(alt, 40), 90, 12);
    EXPECT_GE(RingMax(alt, 55), 55);
    EXPECT_LE(RingMax(alt, 55), 75);
    // The rays reach the picture's edges.
    int lit_edge = 0;
    // Walks all four edges at once, so each corner is visited twice; the comparison adds 1 for a
    // lit pixel and 0 otherwise.
    for (int i = 0; i < 128; ++i)
        for (int v : {alt.at(i, 0), alt.at(i, 127), alt.at(0, i), alt.at(127, i)}) lit_edge += v >= 20;
    EXPECT_GE(lit_edge, 8);
    EXPECT_NEAR(Mean(alt), 13, 2);

    Grey flares = Picture("QF_Glowrift", "BRUSH5");
    EXPECT_EQ(MinWithin(flares, 64, 64, 6), 255);
    EXPECT_NEAR(RingMedian(flares, 20), 114, 6);
    EXPECT_NEAR(RingMedian(flares, 30), 54, 6);
    EXPECT_NEAR(RingMedian(flares, 40), 17, 4);
    // The faint ring: brighter at 35 than a little inside and outside it.
    EXPECT_GT(RingMedian(flares, 35), RingMedian(flares, 32) - 6);
    // The halo falls from about 54 at 30 to 17 at 40, and a steady fall would lose about 11 in
    // three pixels. Losing less than 6 from 32 to 35 and more than 6 from 35 to 38 is what shows
    // the ring.
    EXPECT_GT(RingMedian(flares, 35), RingMedian(flares, 38) + 6);
    int flare_rays = RaysAt(flares, 50, 15);
    EXPECT_GE(flare_rays, 8);
    EXPECT_LE(flare_rays, 10);
}

// ---- Reading the stored form ----

// A stored picture of the given header values, colour table and rows.
std::vector<uint8_t> Stored(uint32_t header_size, int32_t width, int32_t height, uint16_t bits, uint32_t colours_used,
                            const std::vector<uint8_t>& table_and_rows) {
    // The buffer holds at least 40 bytes even when the claimed header size is smaller or enormous,
    // so the writes below always fit. The claimed size is still stored as given, which is how the
    // bad-header cases are made.
    std::vector<uint8_t> b(header_size >= 40 && header_size < 4096 ? header_size : 40, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // Lowest byte first, the byte order of the stored form.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, header_size);
    put32(4, static_cast<uint32_t>(width));
    put32(8, static_cast<uint32_t>(height));
    b[12] = 1;
    // Only the low byte is written, enough for every depth used here. The compression field at 16
    // is left at 0, meaning uncompressed.
    b[14] = static_cast<uint8_t>(bits);
    put32(32, colours_used);
    b.insert(b.end(), table_and_rows.begin(), table_and_rows.end());
    return b;
}

// 8 bits, three colours used: the table has three entries and the rows of
// three pixels are padded to four bytes; stored row k is world row k.
TEST(Brushes, PaletteRowsLandInStoredOrderWithAlphaZero) {
    std::vector<uint8_t> data = {
        10, 20, 30, 0,    40, 50, 60, 0, 70, 80, 90, 0,  // entries 0, 1, 2 (blue, green, red, reserved)
        0,  1,  2,  0xEE,                                // stored row 0, padded
        2,  1,  3,  0xEE,                                // stored row 1: index 3 lies beyond the table
    };
    std::vector<PF_Pixel> pixels;
    ASSERT_TRUE(Parse(Stored(40, 3, 2, 8, 3, data), nullptr, &pixels));
    // PF_Pixel lists alpha, red, green, blue, so the entry 10, 20, 30 appears reversed as 30, 20,
    // 10. The index beyond the table gives an all-zero pixel and does not make the loader refuse
    // the picture.
    const PF_Pixel expected[6] = {{0, 30, 20, 10}, {0, 60, 50, 40}, {0, 90, 80, 70},
                                  {0, 90, 80, 70}, {0, 60, 50, 40}, {0, 0, 0, 0}};
    ASSERT_EQ(pixels.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pixels[i], expected[i]) << i;
}

// 24 bits with two colours used: the table is skipped, the pixels are blue,
// green, red, rows of nine bytes padded to twelve.
TEST(Brushes, DirectColourRowsSkipTheTableAndThePadding) {
    std::vector<uint8_t> data = {
        0xAA, 0xAA, 0xAA, 0,  0xBB, 0xBB, 0xBB, 0,  // two table entries, not used
        1,    2,    3,    4,  5,    6,    7,    8,  9,  0xEE, 0xEE, 0xEE,
        11,   12,   13,   14, 15,   16,   17,   18, 19, 0xEE, 0xEE, 0xEE,
    };
    std::vector<PF_Pixel> pixels;
    ASSERT_TRUE(Parse(Stored(40, 3, 2, 24, 2, data), nullptr, &pixels));
    // Taking the table for pixels would make the first one 0xAA grey, and ignoring the padding
    // would start the second row on 0xEE bytes.
    const PF_Pixel expected[6] = {{0, 3, 2, 1},    {0, 6, 5, 4},    {0, 9, 8, 7},
                                  {0, 13, 12, 11}, {0, 16, 15, 14}, {0, 19, 18, 17}};
    ASSERT_EQ(pixels.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pixels[i], expected[i]) << i;
}

TEST(Brushes, RefusesOtherDepthsAndSizesThatDoNotFit) {
    std::vector<uint8_t> four_bit_table;  // a complete 16-entry table and 2 x 2 pixels
    for (int i = 0; i < 16; ++i) four_bit_table.insert(four_bit_table.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    four_bit_table.insert(four_bit_table.end(), {0x12, 0, 0, 0, 0x34, 0, 0, 0});
    std::vector<uint8_t> real = StoredPicture("QF_Rivad", "BRUSH2");
    // A single byte short, so the length check has to be exact.
    std::vector<uint8_t> cut(real.begin(), real.end() - 1);
    std::vector<uint8_t> header_only(real.begin(), real.begin() + 40);
    std::vector<uint8_t> short_header(real.begin(), real.begin() + 39);
    // A full table of 256 entries and two rows of two pixels padded to four bytes. These 1032
    // bytes are also more than the 16-bit and 32-bit cases need, so those are refused for their
    // depth and not for their length.
    std::vector<uint8_t> pixels_2x2(4 * 256 + 8, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The huge values are chosen to wrap in 32 bits: 0x40000000 table entries of four bytes come
    // to 2^32, which would be cut to 0 and seem to fit. The 300 rows need 1200 bytes after the
    // table, where only 8 exist.
    const Case cases[] = {
        {"4 bits, table complete", Stored(40, 2, 2, 4, 16, four_bit_table)},
        {"4 bits, colours used 0", Stored(40, 2, 2, 4, 0, four_bit_table)},
        {"1 bit", Stored(40, 2, 2, 1, 2, four_bit_table)},
        {"16 bits", Stored(40, 2, 2, 16, 0, pixels_2x2)},
        {"32 bits", Stored(40, 2, 2, 32, 0, pixels_2x2)},
        {"the last byte cut", cut},
        {"header only", header_only},
        {"header cut short", short_header},
        {"header size past the end", Stored(0xFFFFFFF0u, 2, 2, 8, 0, pixels_2x2)},
        {"header size below 40", Stored(12, 2, 2, 8, 0, pixels_2x2)},
        {"colour table past the end", Stored(40, 2, 2, 8, 0x40000000u, pixels_2x2)},
        {"rows past the end", Stored(40, 2, 300, 8, 0, pixels_2x2)},
        {"width 0", Stored(40, 0, 2, 8, 0, pixels_2x2)},
        {"negative height", Stored(40, 2, -2, 8, 0, pixels_2x2)},
        {"negative width", Stored(40, -2, 2, 8, 0, pixels_2x2)},
        {"nothing", {}},
    };
    for (const Case& k : cases) EXPECT_FALSE(Parse(k.bytes, nullptr)) << k.what;
    // The counterpart to the refusals: the same bytes under a valid 8-bit header are accepted, so
    // it is the altered header field that gets the others refused.
    Grey g;
    EXPECT_TRUE(Parse(Stored(40, 2, 2, 8, 0, pixels_2x2), &g)) << "the same 2 x 2 picture at 8 bits";
}

TEST(Brushes, RefusedWorldLeavesNothing) {
    hz::HostFaults faults;
    // The host refuses the first world asked for, so a picture that is itself valid has to fail at
    // allocation.
    faults.refusals = {{"new_world", 1}};
    HostCall host(faults);
    std::vector<uint8_t> real = StoredPicture("QF_Rivad", "BRUSH1");
    EXPECT_EQ(BrushFromStoredPicture(host.in_data, real.data(), real.size()), nullptr);
    hz::CallReport report = host.close();
    EXPECT_EQ(report.worlds_created, 0);
    EXPECT_EQ(report.worlds_leaked, 0);
}

// ---- Through a real module ----

// One Rired stamp of size 100 (128 x 128 pixels) in white at (80, 70) on a
// black layer at normal quality: the output's red is the brush itself,
// brush pixel (j, k) at (16 + j, 6 + k).
hz::CallReport StampOnce(const hz::Module& m, int beam_type, hz::Image* out) {
    // The stamp covers columns 16 to 143 and rows 6 to 133, so a layer of 150 x 140 holds all of
    // it and no brush pixel is cut off.
    hz::Image input = ts::Solid(150, 140, PF_Pixel{255, 0, 0, 0});
    hz::RenderRequest request = ts::Request(m);
    request.high_quality = false;
    ts::Set(&request, m, input, "Beam Type", std::to_string(beam_type));
    ts::Set(&request, m, input, "Start Point", "70,70");
    ts::Set(&request, m, input, "End Point", "80,70");
    ts::Set(&request, m, input, "Start Color", "255,255,255");
    ts::Set(&request, m, input, "End Color", "255,255,255");
    ts::Set(&request, m, input, "Start Size", "100");
    ts::Set(&request, m, input, "End Size", "100");
    ts::Set(&request, m, input, "Use Spacing", "on");
    ts::Set(&request, m, input, "Spacing", "10");
    return ts::Render(m, input, request, out);
}

// "Brush%d" finds BRUSH1 to BRUSH4, and the module carries exactly the drawn
// pictures, lying in the world as stored.
TEST(Brushes, ModuleCarriesItsPicturesFoundWithoutRegardToCase) {
    ts::LoadedModule m("QF_Rivad.AEX");
    for (int type = 1; type <= 4; ++type) {
        SCOPED_TRACE(type);
        hz::Image out;
        ASSERT_EQ(StampOnce(*m, type, &out).err, 0);
        Grey brush = Picture("QF_Rivad", ("BRUSH" + std::to_string(type)).c_str());
        // A brush laid upside down would be noticed even though the pictures are symmetric: their
        // centre is row 64, or 63 for BRUSH1, and turning 128 rows over moves it by one.
        int wrong = 0;
        for (int k = 0; k < 128; ++k)
            for (int j = 0; j < 128; ++j) wrong += out.at(16 + j, 6 + k).red != brush.at(j, k);
        EXPECT_EQ(wrong, 0);
    }
}

std::string ModuleCopyDir() { return ts::TempPath("modules"); }

void RemoveModuleCopy(const std::string& path) {
    // The file goes first, because rmdir removes only an empty directory. If another copy is still
    // there the call fails and the directory stays, which is why its result is not checked.
    std::remove(path.c_str());
    rmdir(ModuleCopyDir().c_str());
}

std::string CopyModule(const std::string& file_name) {
    std::string dir = ModuleCopyDir();
    // The result is ignored because the directory may already exist.
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + file_name;
    // The copy differs from the original only in its file name, so the name alone decides how the
    // two tests below come out.
    ts::CopyModuleFile("QF_Rivad.AEX", path);
    return path;
}

TEST(Brushes, ModuleFileNameComparesWithoutRegardToCase) {
    std::string path = CopyModule("qf_rivad.aex");
    hz::Module m;
    ASSERT_EQ(hz::LoadModule(path, &m), "");
    hz::Image out;
    EXPECT_EQ(StampOnce(m, 3, &out).err, 0);
    // Beam type 3 is the tiny dot, whose one full-white pixel, (64, 64), lands at (16 + 64, 6 +
    // 64).
    EXPECT_EQ(out.at(80, 70).red, 255);
    hz::UnloadModule(&m);
    RemoveModuleCopy(path);
}

TEST(Brushes, RenamedModuleFileFailsEveryLoad) {
    std::string path = CopyModule("QF_Renamed.AEX");
    hz::Module m;
    // Loading succeeds under the wrong name; the failure appears only when a render asks for its
    // brush.
    ASSERT_EQ(hz::LoadModule(path, &m), "");
    for (int type = 1; type <= 4; ++type) {
        hz::Image out;
        hz::CallReport report = StampOnce(m, type, &out);
        EXPECT_EQ(report.err, -1) << type;
        // The layer is black and all four brushes are lit at this pixel, so a red of 0 shows that
        // nothing was stamped before the error was returned.
        EXPECT_EQ(out.at(80, 70).red, 0) << "the output holds the plain copy";
    }
    hz::UnloadModule(&m);
    RemoveModuleCopy(path);
}

}  // namespace
