// Draws the brush pictures of one module and writes, for each, the stored
// form the brush loader reads (a device-independent bitmap without file
// header, rows in world order) plus one source file that embeds the module's
// pictures as ELF notes.
//
//     brush_gen OUTPUT_DIR QF_Rivad BRUSH1=linear_cone_128 BRUSH2=pistol_glow ...
//
// writes OUTPUT_DIR/QF_Rivad.BRUSH1.dib ... and OUTPUT_DIR/QF_Rivad_brushes.cpp.
// Which module carries which pictures is said in modules/deliverables.txt.
//
// Positions are (column, row) of the world, row 0 at the top; r is the
// distance from the picture's centre. Cones and screens follow their
// formulas; glows, rings and stars follow radial profiles through chosen
// values; rays are placed from a fixed seed, so every build draws the same.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Picture {
    int size = 128;
    bool direct_colour = false;  // 24-bit; otherwise 8-bit with the inverted grey table
    std::vector<uint8_t> v;      // row after row, row 0 at the top
};

Picture Blank(int size, bool direct_colour) {
    Picture p;
    p.size = size;
    p.direct_colour = direct_colour;
    p.v.assign(static_cast<size_t>(size) * size, 0);
    return p;
}

uint8_t ToByteRounded(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }
uint8_t ToByteCut(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v))); }

Picture Draw(int size, bool direct_colour, const std::function<uint8_t(int column, int row)>& value) {
    Picture p = Blank(size, direct_colour);
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column)
            p.v[static_cast<size_t>(row) * size + column] = value(column, row);
    return p;
}

// A smooth curve through (x, y) points that never overshoots between them:
// monotone piecewise cubic (Fritsch and Carlson). Beyond the last point it
// holds the last value.
class Profile {
  public:
    Profile(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
        size_t n = x_.size();
        std::vector<double> slope(n - 1);
        for (size_t i = 0; i + 1 < n; ++i) slope[i] = (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]);
        m_.assign(n, 0.0);
        m_[0] = slope[0];
        m_[n - 1] = slope[n - 2];
        for (size_t i = 1; i + 1 < n; ++i) m_[i] = slope[i - 1] * slope[i] <= 0 ? 0.0 : (slope[i - 1] + slope[i]) / 2;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (slope[i] == 0) {
                m_[i] = m_[i + 1] = 0;
                continue;
            }
            double a = m_[i] / slope[i], b = m_[i + 1] / slope[i];
            double s = a * a + b * b;
            if (s > 9) {
                double t = 3 / std::sqrt(s);
                m_[i] = t * a * slope[i];
                m_[i + 1] = t * b * slope[i];
            }
        }
    }
    double operator()(double x) const {
        if (x <= x_.front()) return y_.front();
        if (x >= x_.back()) return y_.back();
        size_t i = std::upper_bound(x_.begin(), x_.end(), x) - x_.begin() - 1;
        double h = x_[i + 1] - x_[i], t = (x - x_[i]) / h;
        double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * y_[i] + (t3 - 2 * t2 + t) * h * m_[i] + (-2 * t3 + 3 * t2) * y_[i + 1] +
               (t3 - t2) * h * m_[i + 1];
    }

  private:
    std::vector<double> x_, y_, m_;
};

double Distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

Picture RadialPicture(const Profile& profile, double cx, double cy) {
    return Draw(128, false, [&](int c, int r) { return ToByteRounded(profile(Distance(c - cx, r - cy))); });
}

// Linear cone: v = 255 x (1 - r / radius), cut toward zero, 0 from r = radius on.
Picture Cone(int size, bool direct_colour, double cx, double cy, double radius) {
    return Draw(size, direct_colour, [&](int c, int r) {
        double d = Distance(c - cx, r - cy);
        return d >= radius ? uint8_t{0} : ToByteCut(255 * (1 - d / radius));
    });
}

// A thin straight ray from the centre: brightness along it by `along(distance,
// ray)`, a narrow Gaussian across it.
struct Ray {
    double angle;       // radians, 0 pointing right, growing clockwise on screen
    double length;      // pixels
    double brightness;  // at the centre
    double width;       // Gaussian sigma across the ray, pixels
};

// Rays at evenly spread angles with a jitter, lengths and brightnesses drawn
// between the given bounds; the seed fixes them.
std::vector<Ray> SpreadRays(uint32_t seed, int count, double jitter, double min_length, double max_length,
                            double min_brightness, double max_brightness, double width) {
    std::mt19937 generator(seed);
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (generator() / 4294967296.0); };
    std::vector<Ray> rays;
    double start = uniform(0, 2 * M_PI);
    for (int i = 0; i < count; ++i) {
        Ray ray;
        ray.angle = start + 2 * M_PI * (i + uniform(-jitter, jitter)) / count;
        ray.length = uniform(min_length, max_length);
        ray.brightness = uniform(min_brightness, max_brightness);
        ray.width = width;
        rays.push_back(ray);
    }
    return rays;
}

// The rays' light at (dx, dy) from the centre, averaged over 4 x 4 points of
// the pixel so that thin rays stay smooth.
double RayLight(const std::vector<Ray>& rays, double dx, double dy,
                const std::function<double(double along, const Ray&)>& along_falloff) {
    double sum = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
            double px = dx + (sx - 1.5) / 4, py = dy + (sy - 1.5) / 4;
            for (const Ray& ray : rays) {
                double cos_a = std::cos(ray.angle), sin_a = std::sin(ray.angle);
                double along = px * cos_a + py * sin_a;
                if (along <= 0) continue;
                double across = -px * sin_a + py * cos_a;
                double falloff = along_falloff(along, ray);
                if (falloff <= 0) continue;
                sum += ray.brightness * falloff * std::exp(-across * across / (2 * ray.width * ray.width));
            }
        }
    return sum / 16;
}

double LinearToTip(double along, const Ray& ray) { return along >= ray.length ? 0.0 : 1 - along / ray.length; }

Picture GlowWithRays(const Profile& glow, const std::vector<Ray>& rays,
                     const std::function<double(double along, const Ray&)>& along_falloff) {
    return Draw(128, false, [&](int c, int r) {
        double dx = c - 64.0, dy = r - 64.0;
        return ToByteRounded(glow(Distance(dx, dy)) + RayLight(rays, dx, dy, along_falloff));
    });
}

// ---- The pictures ----

Picture LinearCone128() { return Cone(128, false, 64, 63, 60); }

Picture CoreAndHaloGlow() {
    return RadialPicture(
        Profile({0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 56, 60}, {254, 194, 103, 67, 45, 45, 45, 33, 19, 10, 4, 0}), 64,
        64);
}

Picture Star() {
    Profile glow({0, 3, 4, 6, 9, 13, 20, 25, 30}, {255, 255, 200, 110, 55, 30, 14, 5, 0});
    std::vector<Ray> rays = SpreadRays(20261, 14, 0.3, 35, 90, 60, 230, 0.6);
    return GlowWithRays(glow, rays, LinearToTip);
}

Picture Explosion() {
    Profile disc({0, 6, 8, 12, 20, 30, 40, 50, 60, 68}, {255, 255, 235, 190, 110, 68, 30, 5, 1, 0});
    std::vector<Ray> rays = SpreadRays(1958, 40, 0.3, 50, 68, 40, 110, 0.7);
    return GlowWithRays(disc, rays, LinearToTip);
}

Picture AltStar() {
    Profile glow({0, 5, 7, 10, 14, 20, 25, 30, 36}, {255, 255, 110, 65, 45, 33, 15, 5, 0});
    std::vector<Ray> rays = SpreadRays(7117, 12, 0.25, 1, 1, 80, 100, 0.6);
    // Long rays fading slowly: about 90 at r = 40, 55 to 70 at 50 to 60, still
    // lit at the picture's edges.
    auto slow_fade = [](double along, const Ray&) { return std::fmin(1.2, std::exp(-(along - 40) / 45)); };
    Picture p = GlowWithRays(glow, rays, slow_fade);
    return p;
}

Picture PistolGlow() {
    return RadialPicture(Profile({0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 58},
                                 {240, 190, 138, 105, 75, 61, 54, 46, 38, 28, 20, 12, 7, 4, 0}),
                         64, 64);
}

// Tiny dot: the 45 pixels closer than 4 to (64, 64) are lit, 255 at the centre.
Picture TinyDot() {
    return Draw(128, false, [](int c, int r) {
        double d = Distance(c - 64, r - 64);
        if (d >= 4) return uint8_t{0};
        double f = 1 - d / 4;
        return ToByteRounded(std::max(1.0, 255 * f * f));
    });
}

// Ring: a raised cosine of peak 246 at r = 24, half of it at 20 and 28, 0 from
// 32 on; inside, a faint floor from 17 at the centre down to 12.
Picture StunRing() {
    return Draw(128, false, [](int c, int r) {
        double d = Distance(c - 64, r - 64);
        double ring = std::fabs(d - 24) < 8 ? 246 * std::pow(std::cos(M_PI / 2 * (d - 24) / 8), 2) : 0.0;
        double floor = d < 17 ? 17 - 5 * d / 17 : 0.0;
        return ToByteRounded(std::max(ring, floor));
    });
}

// Checker of four cones: a pit of 0 at (31, 32) in the top left quadrant and
// at (96, 96) in the bottom right, a peak of 255 at (96, 31) in the top right
// and at (32, 95) in the bottom left; 2.8 a pixel away from each centre.
Picture DotScreen() {
    return Draw(128, true, [](int c, int r) {
        bool left = c < 64, top = r < 64;
        bool bright = left != top;
        double cx = left ? (top ? 31 : 32) : 96;
        double cy = top ? (left ? 32 : 31) : (left ? 95 : 96);
        double d = Distance(c - cx, r - cy);
        return bright ? ToByteCut(255 - 2.8 * d) : ToByteCut(2.8 * d);
    });
}

Picture LineScreen() {
    return Draw(128, true, [](int, int r) { return static_cast<uint8_t>(std::max(0, 4 * std::min(r, 127 - r) - 1)); });
}

Picture SquareScreen() {
    return Draw(128, true, [](int c, int r) {
        return static_cast<uint8_t>(std::min(255, 4 * std::max(std::abs(c - 64), std::abs(r - 63))));
    });
}

Picture LinearCone256() { return Cone(256, true, 128, 127, 128); }

Picture NormalGlowRing() {
    return RadialPicture(
        Profile({0, 32, 40, 44, 48, 52, 58, 62, 66, 80, 91}, {128, 128, 172, 189, 189, 165, 95, 40, 7, 7, 10}), 64, 64);
}

// Upright ellipse, semi-axes 30 across and 44 up and down.
Picture NarrowEllipticRing() {
    Profile ring({0, 0.4, 0.75, 1.0, 1.1, 1.2}, {13, 30, 95, 175, 60, 0});
    return Draw(128, false, [&](int c, int r) {
        double u = (c - 64) / 30.0, w = (r - 64) / 44.0;
        return ToByteRounded(ring(std::sqrt(u * u + w * w)));
    });
}

// Hexagon with corners left and right, flat top and bottom 48 pixels from the
// centre (corners 55.4 out): 20 at the centre rising steadily to 200 at the
// edge, cut to 0 within 2 pixels outside.
Picture HexagonalRing() {
    const double apothem = 48;
    return Draw(128, false, [&](int c, int r) {
        double ax = std::fabs(c - 64.0), ay = std::fabs(r - 64.0);
        double h = std::max(ay, ax * std::sqrt(3.0) / 2 + ay / 2);  // distance to centre in the hexagon's measure
        if (h <= apothem) return ToByteRounded(20 + 180 * h / apothem);
        if (h >= apothem + 2) return uint8_t{0};
        return ToByteRounded(200 * (apothem + 2 - h) / 2);
    });
}

Picture CircularRing() {
    return RadialPicture(Profile({0, 22, 36, 44, 52, 60, 68}, {11, 50, 120, 171, 110, 40, 0}), 64, 64);
}

Picture Flares() {
    // A halo with a faint ring at r = 35, and nine long thin rays.
    Profile halo({0, 6, 9, 13, 20, 30, 40, 50, 60}, {255, 255, 210, 160, 114, 54, 17, 5, 0});
    std::vector<Ray> rays = SpreadRays(4409, 9, 0.2, 1, 1, 60, 85, 0.6);
    auto slow_fade = [](double along, const Ray&) { return std::exp(-along / 60); };
    return Draw(128, false, [&](int c, int r) {
        double dx = c - 64.0, dy = r - 64.0, d = Distance(dx, dy);
        double ring = 14 * std::exp(-(d - 35) * (d - 35) / (2 * 1.5 * 1.5));
        return ToByteRounded(halo(d) + ring + RayLight(rays, dx, dy, slow_fade));
    });
}

// ---- Stored form ----

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

// A 40-byte header, the colour table (8-bit: 256 entries, entry i grey 255 - i),
// then the rows, stored row k being world row k.
std::vector<uint8_t> StoredForm(const Picture& p) {
    std::vector<uint8_t> out;
    int bytes_per_pixel = p.direct_colour ? 3 : 1;
    uint32_t stride = (static_cast<uint32_t>(p.size) * bytes_per_pixel + 3) / 4 * 4;
    PutU32(&out, 40);
    PutU32(&out, static_cast<uint32_t>(p.size));
    PutU32(&out, static_cast<uint32_t>(p.size));  // positive: bottom-up
    PutU16(&out, 1);
    PutU16(&out, static_cast<uint16_t>(8 * bytes_per_pixel));
    PutU32(&out, 0);  // uncompressed
    PutU32(&out, stride * p.size);
    PutU32(&out, 2835);  // 72 dpi
    PutU32(&out, 2835);
    PutU32(&out, p.direct_colour ? 0 : 256);
    PutU32(&out, 0);
    if (!p.direct_colour)
        for (int i = 0; i < 256; ++i) {
            uint8_t grey = static_cast<uint8_t>(255 - i);
            out.insert(out.end(), {grey, grey, grey, 0});
        }
    for (int row = 0; row < p.size; ++row) {
        size_t row_start = out.size();
        for (int column = 0; column < p.size; ++column) {
            uint8_t v = p.v[static_cast<size_t>(row) * p.size + column];
            if (p.direct_colour) out.insert(out.end(), {v, v, v});
            else out.push_back(static_cast<uint8_t>(255 - v));
        }
        out.resize(row_start + stride, 0);
    }
    return out;
}

// Every picture a module can carry, by the name modules/deliverables.txt gives it.
struct Drawing {
    const char* name;
    Picture (*draw)();
};
const Drawing kDrawings[] = {
    {"linear_cone_128", LinearCone128},
    {"linear_cone_256", LinearCone256},
    {"core_and_halo_glow", CoreAndHaloGlow},
    {"star", Star},
    {"explosion", Explosion},
    {"alt_star", AltStar},
    {"pistol_glow", PistolGlow},
    {"tiny_dot", TinyDot},
    {"stun_ring", StunRing},
    {"dot_screen", DotScreen},
    {"line_screen", LineScreen},
    {"square_screen", SquareScreen},
    {"normal_glow_ring", NormalGlowRing},
    {"narrow_elliptic_ring", NarrowEllipticRing},
    {"hexagonal_ring", HexagonalRing},
    {"circular_ring", CircularRing},
    {"flares", Flares},
};

const Drawing* FindDrawing(const std::string& name) {
    for (const Drawing& d : kDrawings)
        if (name == d.name) return &d;
    return nullptr;
}

// One picture of a module: its resource name and what to draw.
struct Resource {
    std::string name;
    const Drawing* drawing;
};

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Each picture is one note: owner "Hazmora", type 2, description = resource
// name in 16 zero-padded bytes + the stored picture.
std::string EmbeddingSource(const std::string& stem, const std::vector<Resource>& resources,
                            const std::vector<std::pair<std::string, size_t>>& files) {
    std::string s = "// Made by the build: the brush pictures of " + stem + ".AEX as ELF notes.\n";
    s += "__asm__(\n    \".pushsection .note.hazmora.brush,\\\"a\\\",%note\\n\"\n";
    for (size_t i = 0; i < files.size(); ++i) {
        std::string name = resources[i].name;
        std::string padded = name;
        for (size_t k = name.size(); k < 16; ++k) padded += "\\\\0";
        s += "    \".balign 4\\n\"\n";
        s += "    \".long 8, " + std::to_string(16 + files[i].second) + ", 2\\n\"\n";
        s += "    \".ascii \\\"Hazmora\\\\0\\\"\\n\"\n";
        s += "    \".ascii \\\"" + padded + "\\\"\\n\"\n";
        s += "    \".incbin \\\"" + files[i].first + "\\\"\\n\"\n";
        s += "    \".balign 4\\n\"\n";
    }
    s += "    \".popsection\\n\");\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: brush_gen OUTPUT_DIR MODULE_STEM RESOURCE=DRAWING...\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string stem = argv[2];
    // The path goes into an assembler string as it stands.
    if (dir.find_first_of("\"\\") != std::string::npos) {
        fprintf(stderr, "brush_gen: the output folder's path may hold no quote or backslash\n");
        return 2;
    }
    // Names become file names and assembler strings: letters, digits and '_' only.
    auto plain = [](const std::string& name, size_t longest) {
        if (name.empty() || name.size() > longest) return false;
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
        return true;
    };
    if (!plain(stem, 64)) {
        fprintf(stderr, "brush_gen: %s is not a module stem\n", stem.c_str());
        return 2;
    }
    std::vector<Resource> resources;
    for (int i = 3; i < argc; ++i) {
        std::string entry = argv[i];
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        const Drawing* drawing = eq == std::string::npos ? nullptr : FindDrawing(entry.substr(eq + 1));
        // A resource name fills at most the note's 16 bytes, with room for its end.
        if (!drawing || !plain(name, 15)) {
            fprintf(stderr, "brush_gen: %s is not RESOURCE=DRAWING with a known drawing\n", entry.c_str());
            return 2;
        }
        resources.push_back({name, drawing});
    }
    std::vector<std::pair<std::string, size_t>> files;
    for (const Resource& res : resources) {
        std::vector<uint8_t> stored = StoredForm(res.drawing->draw());
        std::string path = dir + "/" + stem + "." + res.name + ".dib";
        if (!WriteFile(path, stored.data(), stored.size())) return 1;
        files.emplace_back(path, stored.size());
    }
    std::string source = EmbeddingSource(stem, resources, files);
    return WriteFile(dir + "/" + stem + "_brushes.cpp", source.data(), source.size()) ? 0 : 1;
}
