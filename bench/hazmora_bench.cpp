// hazmora_bench: how long each effect's render takes in process, through the
// host library, on a 1080p picture: the median of several renders, at low and
// high quality. With --save DIR every output is written as raw ARGB bytes, so
// two builds can be compared byte for byte; --save-picture FILE writes the
// enlarged input itself (a PNG), which the whole-process benchmarks render.
//
//     hazmora_bench --plugins build/plugins --input samples/sample.png [--runs 5] [--save DIR]
//                   [--save-picture FILE] [--effects pinchex,glowrift] [--width 1920 --height 1080]
//                   [--clock wall|cpu] [--copies on] [--depth 8|16|float]
//
// --depth 16 or float renders the picture, converted to that depth as the host
// converts it (outside the timing), through SMART_PRE_RENDER / SMART_RENDER at
// that depth; --save then writes the deep output's own bytes. 8 (the default)
// renders through the classic RENDER path.
// --clock cpu times the process's CPU time (every thread's) instead of the wall clock.
// --copies on times the host's own copies at twice and at half the picture's size
// on one thread (rows "copy twice" and "copy half"), at the --depth, and renders
// no effect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host.h"
#include "picture_io.h"

namespace {

// The input scaled to width x height by bilinear interpolation, so every
// effect sees a real picture's structure at the benchmark's size.
hz::Image Enlarged(const hz::Image& small, int width, int height) {
    hz::Image big = hz::MakeImage(width, height);
    for (int y = 0; y < height; ++y) {
        double sy = (y + 0.5) * small.height / height - 0.5;
        int y0 = std::clamp(static_cast<int>(sy), 0, small.height - 1), y1 = std::min(y0 + 1, small.height - 1);
        double fy = std::clamp(sy - y0, 0.0, 1.0);
        for (int x = 0; x < width; ++x) {
            double sx = (x + 0.5) * small.width / width - 0.5;
            int x0 = std::clamp(static_cast<int>(sx), 0, small.width - 1), x1 = std::min(x0 + 1, small.width - 1);
            double fx = std::clamp(sx - x0, 0.0, 1.0);
            const uint8_t* p[4] = {&small.at(x0, y0).alpha, &small.at(x1, y0).alpha, &small.at(x0, y1).alpha,
                                   &small.at(x1, y1).alpha};
            uint8_t* out = &big.at(x, y).alpha;
            for (int c = 0; c < 4; ++c) {
                double top = p[0][c] + fx * (p[1][c] - p[0][c]);
                double bottom = p[2][c] + fx * (p[3][c] - p[2][c]);
                out[c] = static_cast<uint8_t>(top + fy * (bottom - top) + 0.5);
            }
        }
    }
    return big;
}

bool cpu_clock = false;
PixelDepth depth = PixelDepth::kEight;

bool DepthNamed(const std::string& name, PixelDepth* named) {
    if (name == "8") *named = PixelDepth::kEight;
    else if (name == "16") *named = PixelDepth::kSixteen;
    else if (name == "float") *named = PixelDepth::kFloat;
    else return false;
    return true;
}

const char* DepthSuffix() {
    switch (depth) {
    case PixelDepth::kSixteen: return "-16";
    case PixelDepth::kFloat: return "-float";
    default: return "";
    }
}

// Seconds now, on the wall clock or the process's CPU clock.
double Now() {
    if (cpu_clock) {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Bare(const std::string& effect_name) {
    std::string s = effect_name.rfind("QF ", 0) == 0 ? effect_name.substr(3) : effect_name;
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Copies a picture's rows (`bytes` of them a row) into a world of its size.
void FillWorld(const uint8_t* pixels, size_t bytes, PF_EffectWorld* world) {
    for (int y = 0; y < world->height; ++y)
        memcpy(reinterpret_cast<char*>(world->data) + static_cast<ptrdiff_t>(y) * world->rowbytes, pixels + bytes * y,
               bytes);
}

// The world's pixels as raw bytes in DIR/NAME.argb.
void SaveWorld(const PF_EffectWorld& world, size_t pixel_bytes, const std::string& dir, const std::string& name) {
    if (dir.empty()) return;
    if (FILE* f = fopen((dir + "/" + name + ".argb").c_str(), "wb")) {
        for (int y = 0; y < world.height; ++y)
            fwrite(reinterpret_cast<const char*>(world.data) + static_cast<ptrdiff_t>(y) * world.rowbytes, pixel_bytes,
                   world.width, f);
        fclose(f);
    }
}

// The host's worlds and copy at the benchmark's depth: the utility table's
// at 8 bits, the world and transform suites' deeper.
struct CopyOps {
    PF_InData* in_data;
    const PF_WorldSuite2* worlds = nullptr;
    const PF_WorldTransformSuite1* transforms = nullptr;

    bool Acquire() {
        if (depth == PixelDepth::kEight) return true;
        const SPBasicSuite* basic = static_cast<const SPBasicSuite*>(in_data->pica_basicP);
        const void *world_suite = nullptr, *transform_suite = nullptr;
        if (basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &world_suite) != kSPNoError ||
            basic->AcquireSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &transform_suite) != kSPNoError)
            return false;
        worlds = static_cast<const PF_WorldSuite2*>(world_suite);
        transforms = static_cast<const PF_WorldTransformSuite1*>(transform_suite);
        return true;
    }
    PF_Err New(int width, int height, PF_EffectWorld* world) const {
        if (!worlds) return PF_NEW_WORLD(width, height, 0, world);
        const PF_PixelFormat format = depth == PixelDepth::kSixteen ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
        return worlds->PF_NewWorld(in_data->effect_ref, width, height, false, format, world);
    }
    void Dispose(PF_EffectWorld* world) const {
        if (worlds) worlds->PF_DisposeWorld(in_data->effect_ref, world);
        else PF_DISPOSE_WORLD(world);
    }
    void Copy(PF_EffectWorld* from, PF_EffectWorld* to) const {
        if (transforms) transforms->copy(in_data->effect_ref, from, to, nullptr, nullptr);
        else PF_COPY(from, to, nullptr, nullptr);
    }
};

// The host's copy of the picture to twice its size and of that back to half,
// on one thread, as a high-quality render makes them: the median of `runs`.
int TimeCopies(const hz::Image& picture, int runs, const std::string& save_dir) {
    hz::LimitHostThreads(1);
    hz::Session* session = hz::OpenSession(hz::HostFaults());
    PF_InData data = hz::SessionInData(session);
    CopyOps ops{&data};
    const hz::DeepImage deep = hz::ToDepth(picture, depth);
    const size_t pixel_bytes = hz::PixelBytes(depth);
    PF_EffectWorld small{}, large{}, back{};
    if (!ops.Acquire() || ops.New(picture.width, picture.height, &small) ||
        ops.New(picture.width, picture.height, &back) || ops.New(2 * picture.width, 2 * picture.height, &large)) {
        fprintf(stderr, "hazmora_bench: no memory for the copies\n");
        return 4;
    }
    FillWorld(deep.bytes.data(), pixel_bytes * picture.width, &small);
    struct Copy {
        const char* name;
        PF_EffectWorld *from, *to;
    } copies[] = {{"twice", &small, &large}, {"half", &large, &back}};
    for (const Copy& copy : copies) {
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            double start = Now();
            ops.Copy(copy.from, copy.to);
            times.push_back((Now() - start) * 1000);
        }
        std::sort(times.begin(), times.end());
        printf("%-14s %-5s %10.1f %10.1f %10.1f\n", "copy", copy.name, times[times.size() / 2], times.front(),
               times.back());
        SaveWorld(*copy.to, pixel_bytes, save_dir, std::string("copy-") + copy.name + DepthSuffix());
    }
    for (PF_EffectWorld* world : {&small, &large, &back}) ops.Dispose(world);
    hz::CloseSession(session);
    hz::LimitHostThreads(0);
    return 0;
}

// One render of the picture at the benchmark's depth, timed alone, into the
// output of the runs before it as a caller rendering frame after frame does.
struct Outputs {
    hz::Image eight;
    hz::DeepImage deep;
    // The last output's bytes.
    std::vector<uint8_t> Bytes() const {
        if (depth != PixelDepth::kEight) return deep.bytes;
        const uint8_t* first = reinterpret_cast<const uint8_t*>(eight.pixels.data());
        return std::vector<uint8_t>(first, first + eight.pixels.size() * sizeof(PF_Pixel));
    }
};

hz::CallReport RenderOnce(const hz::Module& module, const hz::Image& picture, const hz::DeepImage& deep_picture,
                          const hz::RenderRequest& request, double* seconds, Outputs* outputs) {
    double start = Now();
    hz::CallReport report = depth == PixelDepth::kEight
                                ? hz::RenderFrame(module, picture, request, &outputs->eight)
                                : hz::RenderFrameSmart(module, deep_picture, request, &outputs->deep);
    *seconds = Now() - start;
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugins = "build/plugins", input_path = "samples/sample.png", save_dir, picture_path, only;
    int runs = 5, width = 1920, height = 1080, frame = 0;
    bool copies = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--plugins") plugins = value;
        else if (option == "--input") input_path = value;
        else if (option == "--save") save_dir = value;
        else if (option == "--save-picture") picture_path = value;
        else if (option == "--effects") only = "," + value + ",";
        else if (option == "--runs") runs = std::max(1, atoi(value.c_str()));
        else if (option == "--width") width = atoi(value.c_str());
        else if (option == "--height") height = atoi(value.c_str());
        else if (option == "--frame") frame = atoi(value.c_str());
        else if (option == "--clock") cpu_clock = value == "cpu";
        else if (option == "--copies") copies = value == "on";
        else if (option == "--depth") {
            if (!DepthNamed(value, &depth)) {
                fprintf(stderr, "hazmora_bench: --depth is 8, 16 or float\n");
                return 2;
            }
        } else {
            fprintf(stderr, "hazmora_bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    hz::Image small;
    std::string error;
    if (!hz::ReadImage(input_path, &small, &error)) {
        fprintf(stderr, "hazmora_bench: %s\n", error.c_str());
        return 3;
    }
    hz::Image picture = Enlarged(small, width, height);
    const hz::DeepImage deep_picture = hz::ToDepth(picture, depth);
    // The picture every render here gets, for the benchmarks that time whole processes on it.
    if (!picture_path.empty() && !hz::WriteImage(picture_path, picture, &error)) {
        fprintf(stderr, "hazmora_bench: %s\n", error.c_str());
        return 5;
    }
    printf("%-14s %-5s %10s %10s %10s\n", "effect", "qual", "median_ms", "min_ms", "max_ms");
    if (copies) return TimeCopies(picture, runs, save_dir);
    for (const hz::ModuleListing& listing : hz::ListModules(plugins)) {
        if (!listing.error.empty()) continue;
        std::string name = Bare(listing.effect_name);
        if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
        hz::Module module;
        if (!(error = hz::LoadModule(listing.path, &module)).empty()) {
            fprintf(stderr, "hazmora_bench: %s\n", error.c_str());
            return 4;
        }
        for (bool high : {false, true}) {
            hz::RenderRequest request = hz::DefaultRequest(module);
            request.high_quality = high;
            request.frame = frame;
            std::vector<double> times;
            Outputs outputs;
            for (int run = 0; run < runs; ++run) {
                double elapsed = 0;
                hz::CallReport report = RenderOnce(module, picture, deep_picture, request, &elapsed, &outputs);
                times.push_back(elapsed * 1000);
                if (report.err != PF_Err_NONE) {
                    fprintf(stderr, "hazmora_bench: %s failed with %d\n", name.c_str(), report.err);
                    return 4;
                }
            }
            std::sort(times.begin(), times.end());
            printf("%-14s %-5s %10.1f %10.1f %10.1f\n", name.c_str(), high ? "high" : "low", times[times.size() / 2],
                   times.front(), times.back());
            fflush(stdout);
            if (!save_dir.empty()) {
                std::string path = save_dir + "/" + name + "-" + (high ? "high" : "low") + DepthSuffix() + ".argb";
                if (FILE* f = fopen(path.c_str(), "wb")) {
                    const std::vector<uint8_t> bytes = outputs.Bytes();
                    fwrite(bytes.data(), 1, bytes.size(), f);
                    fclose(f);
                }
            }
        }
        hz::UnloadModule(&module);
    }
    return 0;
}
