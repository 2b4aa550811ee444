// Our own host's side of the foreign host's comparisons under Wine: the
// input picture, and renders of a module's declared defaults, in the foreign
// host's picture files (picture_file.h).
//
//     foreign_host_reference picture WIDTH HEIGHT OUTPUT
//     foreign_host_reference render MODULE INPUT [--low OUTPUT] [--high OUTPUT] [--smart 8|16|float]
//
// Renders as the foreign host does: frame 0 at 30 frames a second, every
// world's rows padded by 12 bytes; with --smart, through SMART_PRE_RENDER and
// SMART_RENDER at that depth, the input converted to it as the host converts
// 8-bit levels. Exit codes as the command line's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exit_codes.h"
#include "host.h"
#include "pattern.h"
#include "picture_file.h"

namespace {

constexpr int kRowPadding = 12;

int Usage() {
    std::fprintf(stderr,
                 "usage: foreign_host_reference picture WIDTH HEIGHT OUTPUT\n"
                 "       foreign_host_reference render MODULE INPUT [--low OUTPUT] [--high OUTPUT] "
                 "[--smart 8|16|float]\n");
    return hz::kExitUsage;
}

bool DepthNamed(const std::string& name, PixelDepth* depth) {
    if (name == "8") *depth = PixelDepth::kEight;
    else if (name == "16") *depth = PixelDepth::kSixteen;
    else if (name == "float") *depth = PixelDepth::kFloat;
    else return false;
    return true;
}

// One render, classic or through SmartFX at a depth, written as a picture
// file when it succeeded; false when that file could not be written.
bool RenderTo(const hz::Module& module, const hz::Image& input, const hz::RenderRequest& request, bool smart,
              PixelDepth depth, const std::string& path, hz::CallReport* report) {
    auto failed = [&] { return report->err != PF_Err_NONE || report->worlds_leaked != 0; };
    if (!smart) {
        hz::Image output;
        *report = hz::RenderFrame(module, input, request, &output);
        return failed() || foreign::WritePicture(path, output);
    }
    hz::DeepImage output;
    *report = hz::RenderFrameSmart(module, hz::ToDepth(input, depth), request, &output);
    return failed() || foreign::WriteDeepPicture(path, output);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "picture") {
        int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
        if (width < 1 || height < 1 || width > 4096 || height > 4096) return Usage();
        if (!foreign::WritePicture(argv[4], ts::Pattern(width, height))) {
            std::fprintf(stderr, "%s cannot be written\n", argv[4]);
            return hz::kExitOutput;
        }
        return hz::kExitDone;
    }
    if (argc < 4 || std::string(argv[1]) != "render") return Usage();
    std::string outputs[2];  // low, high
    bool smart = false;
    PixelDepth depth = PixelDepth::kEight;
    for (int i = 4; i < argc; i += 2) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return Usage();
        if (flag == "--smart") {
            smart = true;
            if (!DepthNamed(argv[i + 1], &depth)) return Usage();
        } else if (flag == "--low" || flag == "--high") {
            outputs[flag == "--high" ? 1 : 0] = argv[i + 1];
        } else {
            return Usage();
        }
    }
    hz::Image input;
    if (!foreign::ReadPicture(argv[3], &input)) {
        std::fprintf(stderr, "%s is not a picture file\n", argv[3]);
        return hz::kExitInput;
    }
    hz::Module module;
    std::string error = hz::LoadModule(argv[2], &module);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return hz::kExitModule;
    }
    int result = hz::kExitDone;
    for (int quality = 0; quality < 2 && result == hz::kExitDone; ++quality) {
        if (outputs[quality].empty()) continue;
        hz::RenderRequest request = hz::DefaultRequest(module);
        request.high_quality = quality == 1;
        request.faults.row_padding_bytes = kRowPadding;
        hz::CallReport report;
        bool written = RenderTo(module, input, request, smart, depth, outputs[quality], &report);
        if (report.err != PF_Err_NONE || report.worlds_leaked != 0) {
            std::fprintf(stderr, "%s: the render failed with error %d (%d worlds left)\n", argv[2], report.err,
                         report.worlds_leaked);
            result = hz::kExitModule;
        } else if (!written) {
            std::fprintf(stderr, "%s cannot be written\n", outputs[quality].c_str());
            result = hz::kExitOutput;
        }
    }
    hz::UnloadModule(&module);
    return result;
}
