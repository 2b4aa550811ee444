// The host keeps no copy of the frame beside the worlds it renders with. A
// warp at high quality holds the input, the output and its working world
// (twice the picture each way): its peak grows by 6 pictures' worth of memory
// for each picture's worth of input (6.1 allowed). At low quality the working
// world is the picture's size: 3 (3.1 allowed). The test takes the growth of
// the peak between two picture sizes.
//
// The render of `hazmora render` happens in a worker process, so the peak is
// the worker's own: the test runs the command line with one worker and takes
// the peak from wait4, whose figure is the largest of the process and of the
// children it waited for (the parent itself holds no picture). A child's
// peak counts the memory it shared with this process before its exec, so
// both sizes are chosen to peak above this process's own.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_codes.h"
#include "support.h"

namespace {

// The peak resident size of the worker rendering `arguments`, in bytes; -1
// when it fails.
double WorkerPeakBytes(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{HAZMORA_CLI, "--plugins", HAZMORA_PLUGIN_DIR};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.insert(words.end(), {"-j", "1"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int none = open("/dev/null", O_RDWR);
        dup2(none, 0);
        dup2(none, 1);
        dup2(none, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss * 1024.0;
}

TEST(Memory, AWarpHoldsTheInputTheOutputAndItsWorkingWorldOnly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the host's";
#endif
    struct Size {
        int width, height;
        std::string path;
        double low = 0, high = 0;
    } sizes[] = {{2800, 1750, ts::TempPath("mem-smaller.png")}, {4000, 2500, ts::TempPath("mem-larger.png")}};
    std::string out = ts::TempPath("mem-out.png"), error;
    for (Size& size : sizes)
        ASSERT_TRUE(hz::WriteImage(size.path, ts::Pattern(size.width, size.height), &error)) << error;
    // What a child copies from this process when it starts: its anonymous
    // resident memory now (file pages are not copied by fork).
    malloc_trim(0);
    double own = 0;
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        long kilobytes = 0;
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "RssAnon: %ld kB", &kilobytes) == 1) own = kilobytes * 1024.0;
        fclose(status);
    }
    ASSERT_GT(own, 0);
    for (Size& size : sizes) {
        size.low = WorkerPeakBytes({"render", "pinchex", size.path, out, "--quality", "low"});
        size.high = WorkerPeakBytes({"render", "pinchex", size.path, out, "--quality", "high"});
        ASSERT_GT(size.low, own) << size.width << " x " << size.height << " peaks below this process";
        ASSERT_GT(size.high, own);
    }
    double pictures = 4.0 * (double(sizes[1].width) * sizes[1].height - double(sizes[0].width) * sizes[0].height);
    double low = (sizes[1].low - sizes[0].low) / pictures, high = (sizes[1].high - sizes[0].high) / pictures;
    EXPECT_LE(low, 3.1) << "low quality";
    EXPECT_LE(high, 6.1) << "high quality";
    RecordProperty("low_pictures", std::to_string(low));
    RecordProperty("high_pictures", std::to_string(high));
    for (const Size& size : sizes) std::remove(size.path.c_str());
    std::remove(out.c_str());
}

// The heap's bytes in use, small blocks and mapped ones.
double HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// A star field at a late frame replays every step before it and reports each
// one: the host counts those reports, so the heap in use stays as it was
// between the thousandth report and the last of three million.
TEST(Memory, ARenderAtALateFrameKeepsItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps the heap's counts to itself";
#endif
    constexpr int kFrame = 3000000, kRunIn = 100;
    ts::LoadedModule m("QF_Astrovel.AEX");
    hz::Image layer = ts::Solid(16, 12, PF_Pixel{255, 0, 0, 0});
    hz::RenderRequest request = ts::Request(*m);
    ts::Set(&request, *m, layer, "Star Shape", "Single Dot");
    ts::Set(&request, *m, layer, "Number of Stars", "1");  // three stars
    request.high_quality = false;
    request.frame = kFrame;
    int64_t seen = 0;
    double early = -1, late = -1;
    request.on_progress = [&](int32_t, int32_t) {
        seen += 1;
        if (seen == 1000) early = HeapInUse();
        if (seen == kFrame + kRunIn) late = HeapInUse();
        return false;
    };
    hz::Image out;
    hz::CallReport r = ts::Render(*m, layer, request, &out);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.progress.calls, kFrame + kRunIn + 3) << "every step, then the three stars";
    EXPECT_EQ(r.progress.max_current, kFrame + kRunIn - 1);
    ASSERT_GT(early, 0);
    ASSERT_GT(late, 0);
    EXPECT_LT(late - early, 64 * 1024) << "the heap grew by " << late - early << " bytes";
}

// A picture rendered into again keeps its memory and is cleared first, so the
// frame equals one rendered into a new picture, even where the effect leaves
// pixels untouched: the test module copies only the output extent, here
// smaller than the world.
TEST(Memory, APictureRenderedIntoAgainIsClearedAsANewOne) {
    struct Case {
        std::string path;
        bool copies_extent_only;
    };
    const std::vector<Case> cases = {{std::string(HAZMORA_TEST_PLUGIN_DIR) + "/QF_Faultline.AEX", true},
                                     {ts::PluginPath("QF_Pinchex.AEX"), false},
                                     {ts::PluginPath("QF_Rimliner.AEX"), false}};
    for (const Case& c : cases) {
        hz::Module module;
        ASSERT_EQ(hz::LoadModule(c.path, &module), "") << c.path;
        hz::Image layer = ts::Pattern(9, 7);
        for (bool small_extent : {false, true}) {
            hz::RenderRequest request = hz::DefaultRequest(module);
            if (c.copies_extent_only) ts::Set(&request, module, layer, "Mode", "0");
            request.frame = 3;
            if (small_extent) {
                request.set_out_extent = true;
                request.out_extent = hz::MakeRect(2, 1, 6, 5);
            }
            hz::Image fresh;
            ASSERT_EQ(ts::Render(module, layer, request, &fresh).err, PF_Err_NONE) << c.path;
            hz::Image again = hz::MakeImage(layer.width, layer.height, PF_Pixel{0xA5, 0x5A, 0xA5, 0x5A});
            const PF_Pixel* memory = again.pixels.data();
            ASSERT_EQ(ts::Render(module, layer, request, &again).err, PF_Err_NONE) << c.path;
            EXPECT_EQ(again.pixels.data(), memory) << c.path;
            EXPECT_EQ(ts::DifferingPixels(fresh, again), 0) << c.path << (small_extent ? " small extent" : "");
            if (c.copies_extent_only && small_extent) {
                EXPECT_EQ(fresh.at(0, 0), ts::kClear);
            }
        }
        hz::UnloadModule(&module);
    }
}

// A write the file-size limit cuts short is a failed write: exit 5 with the
// reason on one line, and neither the output nor its temporary is left:
// pictures the workers write, and videos the parent writes (an MP4 only at
// its end).
TEST(Memory, AWriteCutShortLeavesNoFileAndSaysWhy) {
    ts::Folder folder("cut-write");
    std::string input = folder / "in.png", noise = folder / "noise.png", error;
    ASSERT_TRUE(hz::WriteImage(input, ts::Pattern(400, 300), &error)) << error;
    ASSERT_EQ(ts::RunCli("render staticor '" + input + "' '" + noise + "'"), 0);
    std::string png = folder / "out.png", mp4 = folder / "out.mp4", mkv = folder / "out.mkv";
    struct Case {
        std::string arguments, says;  // the line's start
    } cases[] = {
        {"render staticor '" + input + "' '" + png + "' --quality low", "hazmora: cannot write " + png},
        {"render staticor '" + input + "' '" + png + "' --quality high", "hazmora: cannot write " + png},
        {"render staticor '" + input + "' '" + mp4 + "' --frames 0-9", "hazmora: " + mp4 + ": cannot "},
        {"render staticor '" + input + "' '" + mkv + "' --frames 0-9 -j 1", "hazmora: " + mkv + ": cannot "},
        {"encode '" + noise + "' '" + mp4 + "' --frames 0-29", "hazmora: " + mp4 + ": cannot "},
    };
    for (const Case& c : cases) {
        // 64 blocks of 512 bytes hold the inputs, not the outputs of these renders.
        std::string said;
        EXPECT_EQ(ts::RunCliWithFileLimit(64, c.arguments, nullptr, &said), hz::kExitOutput) << c.arguments;
        EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.png", "noise.png"})) << c.arguments;
    }
}

}  // namespace
