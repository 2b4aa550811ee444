// Every module in a host that shares none of our headers: the foreign test
// host (tests/foreign_host) knows the host records only as the SDK's byte
// offsets. It runs as a child process per module, so a module that reads the
// records wrongly and crashes fails its own case; its declarations and its
// renders of the defaults, at low and high quality, must equal our host's,
// through RENDER and through SmartFX at 8 bits, 16 bits and in float.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foreign_host/picture_file.h"
#include "support.h"

// Checks modules by running each one twice, in a separate foreign host process and in this process
// through our own host, and comparing the results. The input picture goes to the child as a file;
// its declarations come back as text on stdout and its renders as picture files. RunForeignHost
// starts and awaits the child, DeclaredParams parses its text, and the picture readers load its
// renders. The tests look at how the child ended before they trust its output, so a crash is
// reported as a crash and not as a missing picture. A last test holds the module list against the
// build directory.
extern char** environ;

namespace {

// The sides differ, so a render with width and height swapped fails the size comparison.
constexpr int kWidth = 40, kHeight = 30;

// The defaults also describe a child that could not be started or waited for: not exited, code -1,
// signal 0.
struct ChildResult {
    bool exited = false;
    int code = -1;   // exit status when exited
    int signal = 0;  // the signal that ended it otherwise
    std::string out, err;
};

// Runs the foreign host with `args`; stdout and stderr are kept. A child that
// hangs is killed after five minutes (a guard, not a measure of speed).
ChildResult RunForeignHost(const std::vector<std::string>& args) {
    ChildResult result;
    std::string out_path = ts::TempPath("foreign.out"), err_path = ts::TempPath("foreign.err");
    std::vector<std::string> all = {HAZMORA_FOREIGN_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must therefore be complete by now and
    // stay unchanged until the spawn.
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin is empty, so a child that reads it gets end of file at once. The output goes to files,
    // not pipes: the parent reads nothing until the child has ended, and a full pipe would block
    // the child.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, with 0 for success. The caller then sees exited
    // false, with this message in err.
    if (spawned != 0) {
        result.err = std::string("cannot start ") + argv[0];
        return result;
    }
    int status = 0;
    // Polls without blocking, so the limit can be enforced: 30000 pauses of 10 ms make 300000 ms.
    // Only the pauses are counted, so the real limit is slightly longer.
    for (int waited_ms = 0;; waited_ms += 10) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return result;
        if (waited_ms >= 300000) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped and fills status, so a hang is
            // normally reported as ended by SIGKILL.
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // The exit code and the signal can be read from status only when the matching test holds,
    // hence the fallbacks.
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = ts::FileBytes(out_path);
    result.err = ts::FileBytes(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

// "param INDEX TYPE KIND "NAME"" lines of the foreign host's parameter setup.
struct Declared {
    int index;
    int kind;
    std::string name;
};
// Keeps the order of the lines and skips those that do not begin with "param ". For example, param
// 2 7 word "Flake Size" gives index 2, kind 7 and the name Flake Size.
std::vector<Declared> DeclaredParams(const std::string& out) {
    std::vector<Declared> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("param ", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        Declared d;
        std::string kind_word;
        // The number TYPE is what lands in kind; the word after it is read and dropped.
        fields >> d.index >> d.kind >> kind_word;
        // The name runs from the first quote to the last, so spaces and inner quotes survive. With
        // fewer than two quotes it stays empty.
        size_t open = line.find('"'), close = line.rfind('"');
        if (open != std::string::npos && close > open) d.name = line.substr(open + 1, close - open - 1);
        found.push_back(d);
    }
    return found;
}

// Serves the failure message only; the verdict comes from DifferingPixels. Sizes are compared
// first because the loops index both pictures by the bounds of ours.
std::string FirstDifference(const hz::Image& ours, const hz::Image& theirs) {
    if (ours.width != theirs.width || ours.height != theirs.height)
        return "sizes differ: " + std::to_string(theirs.width) + " x " + std::to_string(theirs.height);
    for (int y = 0; y < ours.height; ++y)
        for (int x = 0; x < ours.width; ++x)
            if (!ts::SamePixel(ours.at(x, y), theirs.at(x, y))) {
                std::ostringstream s;
                s << "first at (" << x << ", " << y << "): ours " << ours.at(x, y) << ", foreign " << theirs.at(x, y);
                return s.str();
            }
    return "none";
}

class ForeignHost : public ::testing::TestWithParam<const char*> {};

TEST_P(ForeignHost, DeclaresAndRendersAsInOurHost) {
    const std::string file = GetParam();
    hz::Image input = ts::Pattern(kWidth, kHeight);
    std::string input_path = ts::TempPath("foreign-input.raw");
    std::string low_path = ts::TempPath("foreign-low.raw"), high_path = ts::TempPath("foreign-high.raw");
    ASSERT_TRUE(foreign::WritePicture(input_path, input));

    ChildResult child = RunForeignHost({ts::PluginPath(file), input_path, "--low", low_path, "--high", high_path});
    std::remove(input_path.c_str());
    hz::Image low, high;
    // Both pictures are read and their files removed before any assertion on the child, since a
    // failed ASSERT returns from the test at once. The outcomes are kept and checked after the
    // exit status.
    bool have_low = foreign::ReadPicture(low_path, &low), have_high = foreign::ReadPicture(high_path, &high);
    std::remove(low_path.c_str());
    std::remove(high_path.c_str());
    ASSERT_TRUE(child.exited) << file << " crashed the foreign host (signal " << child.signal << ")\n"
                              << child.out << child.err;
    ASSERT_EQ(child.code, 0) << child.out << child.err;
    ASSERT_TRUE(have_low && have_high) << child.out << child.err;

    // Reached only once the child has exited with 0, so a module that crashes the foreign host is
    // not loaded into this process by this test.
    ts::LoadedModule module(file);
    std::vector<Declared> declared = DeclaredParams(child.out);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(declared.size(), module->params.size()) << child.out;
    for (size_t i = 0; i < declared.size(); ++i) {
        EXPECT_EQ(declared[i].index, module->params[i].index);
        EXPECT_EQ(declared[i].kind, module->params[i].kind) << module->params[i].name;
        EXPECT_EQ(declared[i].name, module->params[i].name);
    }

    hz::RenderRequest request = ts::Request(*module);
    for (bool high_quality : {false, true}) {
        request.high_quality = high_quality;
        hz::Image ours;
        ASSERT_EQ(ts::Render(*module, input, request, &ours).err, PF_Err_NONE);
        const hz::Image& theirs = high_quality ? high : low;
        // Not fatal, so a difference at low quality still lets high quality be compared.
        EXPECT_EQ(ts::DifferingPixels(ours, theirs), 0)
            << (high_quality ? "high" : "low") << " quality; " << FirstDifference(ours, theirs);
    }
}

// Through SMART_PRE_RENDER and SMART_RENDER at each depth, with the foreign
// host's own records, suites and deep worlds: every byte as our host renders it.
TEST_P(ForeignHost, RendersThroughSmartFxAtEveryDepthAsInOurHost) {
    const std::string file = GetParam();
    hz::Image input = ts::Pattern(kWidth, kHeight);
    std::string input_path = ts::TempPath("foreign-smart-input.raw");
    ASSERT_TRUE(foreign::WritePicture(input_path, input));
    ts::LoadedModule module(file);
    // The name is the child's --smart argument and the depth is what its files must declare; a
    // wrong pairing would fail in ReadDeepPicture.
    const struct {
        const char* name;
        PixelDepth depth;
    } depths[] = {{"8", PixelDepth::kEight}, {"16", PixelDepth::kSixteen}, {"float", PixelDepth::kFloat}};
    for (const auto& d : depths) {
        std::string low_path = ts::TempPath("foreign-smart-low.raw"),
                    high_path = ts::TempPath("foreign-smart-high.raw");
        ChildResult child = RunForeignHost(
            {ts::PluginPath(file), input_path, "--low", low_path, "--high", high_path, "--smart", d.name});
        hz::DeepImage theirs[2];
        bool have_low = foreign::ReadDeepPicture(low_path, d.depth, &theirs[0]);
        bool have_high = foreign::ReadDeepPicture(high_path, d.depth, &theirs[1]);
        // Removed before the next depth runs, so a child that writes nothing cannot be credited
        // with an earlier picture.
        std::remove(low_path.c_str());
        std::remove(high_path.c_str());
        ASSERT_TRUE(child.exited) << file << " crashed the foreign host at " << d.name << " (signal " << child.signal
                                  << ")\n"
                                  << child.out << child.err;
        ASSERT_EQ(child.code, 0) << d.name << "\n" << child.out << child.err;
        ASSERT_TRUE(have_low && have_high) << child.out << child.err;
        hz::RenderRequest request = ts::Request(*module);
        for (bool high_quality : {false, true}) {
            request.high_quality = high_quality;
            hz::DeepImage ours;
            // The child got the 8-bit picture file at all three depths and converts it itself;
            // here ToDepth does that for our host, so the conversions are compared along with the
            // renders.
            hz::CallReport report = hz::RenderFrameSmart(*module, hz::ToDepth(input, d.depth), request, &ours);
            ASSERT_EQ(report.err, PF_Err_NONE);
            EXPECT_EQ(report.worlds_leaked, 0);
            // The bool picks the picture, 0 for low and 1 for high. Raw bytes are compared with no
            // tolerance: even 0.0 against -0.0 in float counts as a difference.
            EXPECT_TRUE(ours.bytes == theirs[high_quality].bytes)
                << d.name << ", " << (high_quality ? "high" : "low") << " quality differs from our host's";
        }
    }
    std::remove(input_path.c_str());
}

const std::vector<const char*> kModuleFiles = ts::EveryModuleFile();

// The catalogue holds every module the build makes.
TEST(ForeignHostModules, CoverEveryBuiltModule) {
    std::vector<std::string> built;
    // If the directory cannot be opened, the built list stays empty and the comparison fails
    // against any non-empty catalogue.
    if (DIR* dir = opendir(HAZMORA_PLUGIN_DIR)) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length test keeps the subtraction from wrapping on short entries such as "." and
            // also drops a bare ".AEX".
            if (name.size() > 4 && name.substr(name.size() - 4) == ".AEX") built.push_back(name);
        }
        closedir(dir);
    }
    std::vector<std::string> listed(kModuleFiles.begin(), kModuleFiles.end());
    // readdir promises no order, so both lists are sorted. A name missing from either list, or
    // listed twice in one, makes them unequal.
    std::sort(built.begin(), built.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(built, listed);
}

INSTANTIATE_TEST_SUITE_P(Modules, ForeignHost, ::testing::ValuesIn(kModuleFiles),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the extension is cut: QF_Redureda.AEX becomes
                             // QF_Redureda. Two files that differ only after the first dot would
                             // clash.
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
