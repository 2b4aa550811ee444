// Shots: frame lists and patterns, sequences through worker processes, and
// the contract a render farm relies on (exit codes, files on disk, signals,
// progress lines).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exit_codes.h"
#include "frame_ranges.h"
#include "sequence.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

using ts::FileBytes;
using ts::Folder;

// Twelve different pictures, plate.1001.png to plate.1012.png.
void WritePlate(const Folder& folder, int first = 1001, int count = 12) {
    // Green is shifted by 17 for each picture and wraps at 256. The largest shift of the twelve is
    // 187, so no two pictures are alike and a frame read from the wrong file would show.
    for (int i = 0; i < count; ++i) {
        hz::Image picture = ts::Pattern(40, 24);
        for (PF_Pixel& p : picture.pixels) p.green = static_cast<uint8_t>(p.green + 17 * i);
        ts::WritePicture(folder / ("plate." + std::to_string(first + i) + ".png"), picture);
    }
}

// hazmora started in the background, its stderr kept.
struct Background {
    // Set by fork in the constructor. Wait, Children and WorkerLoaded all go by it.
    pid_t pid = -1;
    std::string err_path;
    // The raw status from waitpid, filled in by Wait. Code and the WIF macros mean something only
    // after Wait has returned.
    int status = -1;

    Background(const std::vector<std::string>& arguments, const std::string& err) : err_path(err) {
        std::vector<std::string> all{HAZMORA_CLI, "--plugins", HAZMORA_PLUGIN_DIR};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            int log = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(null, 1);
            dup2(log, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Waits for the end (at most a minute: a render that does not stop fails the test).
    bool Wait(int seconds = 60) {
        for (int i = 0; i < seconds * 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    int Code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string Err() const { return FileBytes(err_path); }
    // True once a worker maps the module file.
    bool WorkerLoaded(const std::string& module_file) const {
        for (pid_t worker : Children())
            if (FileBytes("/proc/" + std::to_string(worker) + "/maps").find(module_file) != std::string::npos)
                return true;
        return false;
    }
    // True once it has its own handler for the signal (not the default action).
    bool Catches(int signal_number) const {
        std::string status = FileBytes("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:");
        if (at == std::string::npos) return false;
        unsigned long long caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
        return (caught >> (signal_number - 1)) & 1;
    }
    // The most threads any of its workers runs.
    size_t WorkerThreads() const {
        size_t most = 0;
        for (pid_t worker : Children()) {
            std::error_code failure;
            fs::directory_iterator it("/proc/" + std::to_string(worker) + "/task", failure), end;
            most = std::max<size_t>(most, failure ? 0 : std::distance(it, end));
        }
        return most;
    }
    // The worker processes it started.
    std::vector<pid_t> Children() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        std::vector<pid_t> pids;
        for (pid_t p; in >> p;) pids.push_back(p);
        return pids;
    }
};

// Rired stamping a long strip point by point, with stamps just below the
// size it batches, takes seconds and makes no progress call: the render a
// farm must still be able to stop.
std::vector<std::string> LongRender(const Folder& folder, const std::string& output) {
    std::string input = folder / "strip.png";
    if (!fs::exists(input)) ts::WritePicture(input, ts::Solid(16000, 200, PF_Pixel{255, 40, 80, 120}));
    return {"render", "rired",
            input,    output,
            "--set",  "Start Size=97",
            "--set",  "End Size=97",
            "--set",  "Start Point=0,100",
            "--set",  "End Point=16000,100"};
}

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

TEST(Shot, FrameListsAndPatternsParse) {
    struct Case {
        std::string text;
        std::vector<int64_t> frames;  // empty: refused
    } lists[] = {
        {"7", {7}},
        {"1001-1004", {1001, 1002, 1003, 1004}},
        {"1-20x5", {1, 6, 11, 16}},
        {"10,20,30-32", {10, 20, 30, 31, 32}},
        {"5,1-3,2", {1, 2, 3, 5}},
        {"-2-1", {-2, -1, 0, 1}},
        {"-5--4", {-5, -4}},
        {"", {}},
        {"1-", {}},
        {"3-1", {}},
        {"1-10x0", {}},
        {"1,,2", {}},
        {"a-b", {}},
        {"1-10x2x", {}},
        {"0-99999999", {}},
        {"9999999999999999", {}},
    };
    for (const Case& c : lists) {
        std::vector<int64_t> frames;
        std::string error;
        bool ok = hz::render::ParseFrameList(c.text, &frames, &error);
        EXPECT_EQ(ok, !c.frames.empty()) << c.text;
        if (ok) EXPECT_EQ(frames, c.frames) << c.text;
        else EXPECT_FALSE(error.empty());
    }
    // Frames written back as a frame list, its items read back to them.
    struct Items {
        std::vector<int64_t> frames;
        std::vector<std::string> items;
    } written[] = {
        {{}, {}},
        {{7}, {"7"}},
        {{5, 6}, {"5-6"}},
        {{10, 20}, {"10", "20"}},
        {{1, 6, 11, 16}, {"1-16x5"}},
        {{-5, -4, -3, 0, 3}, {"-5--3", "0", "3"}},
        {{10, 20, 30, 31, 32}, {"10-30x10", "31-32"}},
        {{1, 2, 4, 7, 8}, {"1-2", "4", "7-8"}},
    };
    for (const Items& w : written) {
        std::vector<std::string> items = hz::render::FrameListItems(w.frames);
        EXPECT_EQ(items, w.items);
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
        std::vector<int64_t> frames;
        std::string error;
        if (!w.frames.empty()) {
            EXPECT_TRUE(hz::render::ParseFrameList(text, &frames, &error)) << text;
        }
        EXPECT_EQ(frames, w.frames) << text;
    }
    struct Pattern {
        std::string path;
        bool ok, is_pattern;
        std::string frame_7;  // the path of frame 7
    } patterns[] = {
        {"plate.####.exr", true, true, "plate.0007.exr"},
        {"plate.%04d.exr", true, true, "plate.0007.exr"},
        {"plate.%d.exr", true, true, "plate.7.exr"},
        {"plate.@.exr", true, true, "plate.7.exr"},
        {"plate.@@@.exr", true, true, "plate.007.exr"},
        {"shots/#1/plate.##.png", true, true, "shots/#1/plate.07.png"},
        {"plate.exr", true, false, ""},
        {"100%%.png", true, false, ""},
        {"plate.%4x.exr", false, false, ""},
        {"a.##.b.##.exr", false, false, ""},
        {"a.%04d.@.exr", false, false, ""},
    };
    for (const Pattern& p : patterns) {
        hz::media::FramePattern pattern;
        bool is_pattern = false;
        std::string error;
        EXPECT_EQ(hz::media::ParsePattern(p.path, &pattern, &is_pattern, &error), p.ok) << p.path;
        EXPECT_EQ(is_pattern, p.is_pattern) << p.path;
        if (is_pattern) {
            EXPECT_EQ(hz::media::FramePath(pattern, 7), p.frame_7);
        }
    }
}

// Frames are pure: the same bytes alone, in a range, in chunks taken
// backwards, and spread over four workers.
TEST(Shot, ASequenceGivesTheSameBytesHoweverItIsCut) {
    Folder folder("shot-pure");
    WritePlate(folder);
    std::string plate = folder / "plate.####.png";
    for (int f = 1001; f <= 1012; ++f)
        ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "one.####.png --frame " + std::to_string(f)),
                  0);
    ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "whole.####.png -j 1"), 0);
    for (const char* chunk : {"1010-1012", "1007-1009", "1004-1006", "1001-1003"})
        ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "chunk.####.png -j 2 --frames " + chunk), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "four.####.png -j 4"), 0);
    std::string previous;
    for (int f = 1001; f <= 1012; ++f) {
        std::string name = std::to_string(f) + ".png";
        std::string one = FileBytes(folder / ("one." + name));
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(FileBytes(folder / ("whole." + name)), one) << f;
        EXPECT_EQ(FileBytes(folder / ("chunk." + name)), one) << f;
        EXPECT_EQ(FileBytes(folder / ("four." + name)), one) << f;
        EXPECT_NE(one, previous) << "the snow falls from frame to frame";
        previous = one;
    }
    EXPECT_EQ(folder.Names().size(), 12u * 5);  // no temporaries left
}

// Several frames at once in each worker, through its one loaded module: the
// same bytes as one frame at a time, for effects that move from frame to
// frame and for one that holds still, from a sequence, from a video (whose
// one decoder the worker's frames share) and into a video.
TEST(Shot, FramesAtOnceInAWorkerGiveTheBytesOfOneAtATime) {
    Folder folder("shot-at-once");
    WritePlate(folder);
    std::string plate = folder / "plate.####.png", clip = folder / "clip.mkv";
    ASSERT_EQ(ts::RunCli("encode " + plate + " " + clip + " --fps 24 --progress none"), 0);
    struct Case {
        std::string effect, settings, input, output;
    } cases[] = {
        {"redureda", "", plate, "####.png"},
        {"astrovel", " --set Speed=30", plate, "####.png"},
        {"pinchex", " --set Strength=40", plate, "####.png"},
        {"redureda", "", clip, "####.png"},
        {"astrovel", "", clip, "mkv"},
    };
    for (const Case& c : cases) {
        std::string one = folder / ("one." + c.output), many = folder / ("many." + c.output), err;
        std::string shot = "render " + c.effect + " " + c.input + " ";
        ASSERT_EQ(ts::RunCli(shot + one + " -j 1 --progress none" + c.settings), 0) << c.effect;
        ASSERT_EQ(ts::RunCli(shot + many + " -j 2 --frames-per-worker 3 --progress none" + c.settings, nullptr, &err),
                  0)
            << c.effect << ": " << err;
        if (c.output == "mkv") {
            std::string error;
            auto first = hz::media::OpenVideo(one, &error), second = hz::media::OpenVideo(many, &error);
            ASSERT_TRUE(first && second) << error;
            ASSERT_EQ(second->info().frame_count, 12);
            for (int k = 0; k < 12; ++k) {
                hz::Image a, b;
                ASSERT_TRUE(first->read(k, &a, &error) && second->read(k, &b, &error)) << error;
                EXPECT_EQ(a.pixels, b.pixels) << c.effect << " frame " << k;
            }
            continue;
        }
        int first = c.input == plate ? 1001 : 0;
        for (int f = first; f < first + 12; ++f) {
            std::string name = std::to_string(f) + ".png";
            if (f < 1000) name = std::string(4 - std::to_string(f).size(), '0') + name;
            ASSERT_NE(FileBytes(folder / ("one." + name)), "") << c.effect << " " << name;
            EXPECT_EQ(FileBytes(folder / ("many." + name)), FileBytes(folder / ("one." + name)))
                << c.effect << " " << name;
        }
        for (const std::string& name : folder.Names())
            if (name.rfind("one.", 0) == 0 || name.rfind("many.", 0) == 0) fs::remove(folder / name);
    }
}

// The first file of a sequence is the layer's frame 0; --layer-start moves it.
// A still input over a pattern output is a held layer.
TEST(Shot, LayerTimeStartsAtTheSequencesFirstFrame) {
    Folder folder("shot-layer");
    WritePlate(folder, 1001, 3);
    std::string plate = folder / "plate.####.png", still = folder / "plate.1002.png";
    ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "seq.####.png"), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "late.####.png --frame 1002 --layer-start 990"),
              0);
    ASSERT_EQ(ts::RunCli("render redureda " + still + " " + folder / "still-1.png --frame 1"), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + still + " " + folder / "still-12.png --frame 12"), 0);
    ASSERT_EQ(ts::RunCli("render redureda " + still + " " + folder / "held.####.png --frames 0-2"), 0);
    EXPECT_EQ(FileBytes(folder / "seq.1002.png"), FileBytes(folder / "still-1.png"));
    EXPECT_EQ(FileBytes(folder / "late.1002.png"), FileBytes(folder / "still-12.png"));
    EXPECT_EQ(FileBytes(folder / "held.0001.png"), FileBytes(folder / "still-1.png"));
    EXPECT_TRUE(fs::exists(folder / "held.0000.png") && fs::exists(folder / "held.0002.png"));

    // encode: the frames as they are, under the output's numbering.
    ASSERT_EQ(ts::RunCli("encode " + plate + " " + folder / "copy.%02d.png --frames 1002-1003 --layer-start 1000"), 0);
    hz::Image original, copy;
    std::string error;
    ASSERT_TRUE(hz::ReadImage(folder / "copy.1003.png", &copy, &error)) << error;
    ASSERT_TRUE(hz::ReadImage(folder / "plate.1003.png", &original, &error)) << error;
    EXPECT_EQ(ts::DifferingPixels(copy, original), 0);
    EXPECT_FALSE(fs::exists(folder / "copy.1001.png"));
}

// A process id no process has now.
pid_t GoneProcess() {
    pid_t pid = 4000000;
    while (kill(pid, 0) == 0 || errno != ESRCH) --pid;
    return pid;
}

TEST(Shot, SkipExistingLeavesFinishedFramesAndIgnoresStaleTemporaries) {
    Folder folder("shot-skip");
    WritePlate(folder, 1, 4);
    std::ofstream(folder / "out.0002.png") << "a frame rendered before";
    // A killed run's half frames: this shot's go, others' and live ones' stay.
    std::string gone = std::to_string(GoneProcess()), alive = std::to_string(getpid());
    std::string stale = ".out.0003.png." + gone + ".partial", live = ".out.0004.png." + alive + ".partial",
                other = ".other.0003.png." + gone + ".partial", done = ".out.0002.png." + gone + ".partial";
    for (const std::string& name : {stale, live, other, done}) std::ofstream(folder / name) << "a half frame";
    std::string err;
    ASSERT_EQ(ts::RunCli("render redureda " + folder / "plate.@.png " +
                             folder / "out.####.png --skip-existing "
                                      "--progress json",
                         nullptr, &err),
              0)
        << err;
    EXPECT_EQ(FileBytes(folder / "out.0002.png"), "a frame rendered before");
    hz::Image frame;
    std::string error;
    for (const char* name : {"out.0001.png", "out.0003.png", "out.0004.png"})
        EXPECT_TRUE(hz::ReadImage(folder / name, &frame, &error)) << name << error;
    // Exactly the three frames rendered, one JSON line each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    for (const char* frame_number : {"1", "3", "4"})
        EXPECT_NE(err.find(std::string("{\"frame\": ") + frame_number + ", \"done\": "), std::string::npos) << err;
    EXPECT_NE(err.find("\"total\": 3, \"seconds\": "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(folder / stale));
    for (const std::string& name : {live, other, done}) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

// A stop signal once every frame is in place (a farm's signal to every
// process of a finished task) changes nothing: the shot is done.
TEST(Shot, ASignalAfterTheLastFrameIsInPlaceEndsTheShotDone) {
    Folder folder("shot-late-signal");
    WritePlate(folder, 1, 6);
    std::string err_path = folder.path + ".err";
    Background run(
        {"render", "redureda", folder / "plate.@.png", folder / "out.@.png", "-j", "2", "--progress", "json"},
        err_path);
    for (int i = 0; i < 60000 && run.Err().find("\"done\": 6,") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::vector<pid_t> targets = run.Children();
    targets.push_back(run.pid);
    for (pid_t pid : targets) kill(pid, SIGTERM);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.Code(), 0) << run.Err();
    EXPECT_EQ(run.Err().find("cancelled"), std::string::npos) << run.Err();
    for (int frame = 1; frame <= 6; ++frame)
        EXPECT_TRUE(fs::exists(folder / ("out." + std::to_string(frame) + ".png")));
    fs::remove(err_path);
}

// The checks before a long shot's first frame heed Ctrl-C and SIGTERM: ten
// million frames stop at once, not after every output was looked for.
TEST(Shot, ALongShotsChecksStopAtASignal) {
    Folder folder("shot-long-checks");
    WritePlate(folder, 1, 1);
    std::string err_path = folder.path + ".err";
    Background run({"render", "redureda", folder / "plate.1.png", folder / "out.#######.png", "--frames", "1-10000000",
                    "--skip-existing"},
                   err_path);
    for (int i = 0; i < 3000 && !run.Catches(SIGTERM); ++i) Pause(10);
    kill(run.pid, SIGTERM);
    ASSERT_TRUE(run.Wait(20)) << "still checking";
    EXPECT_EQ(run.Code(), hz::kExitCancelled) << run.Err();
    EXPECT_EQ(run.Err(), "hazmora: cancelled\n");
    fs::remove(err_path);
}

// A missing output folder is named with the way out; --mkdir makes it.
TEST(Shot, MkdirMakesTheOutputsFolder) {
    Folder folder("shot-mkdir");
    WritePlate(folder, 1, 2);
    std::string plate = folder / "plate.@.png", out = folder / "new/deeper/out.@.png", err;
    EXPECT_EQ(ts::RunCli("render redureda " + plate + " " + out, nullptr, &err), hz::kExitOutput);
    EXPECT_EQ(
        err, "hazmora: cannot write " + out + ": no folder " + folder / "new/deeper/" + " (make it, or add --mkdir)\n");
    EXPECT_EQ(ts::RunCli("render redureda " + plate + " " + out + " --mkdir", nullptr, &err), 0) << err;
    for (const char* name : {"new/deeper/out.1.png", "new/deeper/out.2.png"}) EXPECT_TRUE(fs::exists(folder / name));
}

// Workers render what their parent was asked, whatever bytes the paths hold:
// the same frames through workers as in one, under a folder whose name is not UTF-8.
TEST(Shot, WorkersTakeTheShotAsTheParentReadIt) {
    Folder folder("shot-brief");
    std::string odd = folder / "pla\xe9te \"x\"";
    fs::create_directories(odd);
    for (int i = 0; i < 4; ++i) {
        hz::Image picture = ts::Pattern(40, 24);
        for (PF_Pixel& p : picture.pixels) p.red = static_cast<uint8_t>(p.red + 31 * i);
        ts::WritePicture(odd + "/in." + std::to_string(i + 1) + ".png", picture);
    }
    std::string options =
        " --set Gravity=7 --key 'Wind Amount@1=-9' --key 'Wind Amount@3=12:ease' --pad 3 "
        "--png-compression 1 --then pinchex --set Strength=3";
    for (const char* jobs : {"1", "3"}) {
        std::string err;
        ASSERT_EQ(ts::RunCli(
                      "render redureda '" + odd + "/in.#.png' '" + odd + "/out" + jobs + ".#.png' -j " + jobs + options,
                      nullptr, &err),
                  0)
            << err;
    }
    for (int i = 1; i <= 4; ++i) {
        std::string frame = std::to_string(i) + ".png";
        EXPECT_NE(FileBytes(odd + "/out1." + frame), "");
        EXPECT_EQ(FileBytes(odd + "/out1." + frame), FileBytes(odd + "/out3." + frame)) << frame;
    }
}

// Stopping a render: the final name never holds a partial file, temporaries
// go, and the exit code tells why.
TEST(Shot, StoppedRendersLeaveNothingAndSayWhy) {
    Folder folder("shot-stop");
    struct Case {
        const char* what;
        int signal_number;  // sent to hazmora; 0 none
        bool to_worker;     // sent to its worker rather than to it
        std::vector<std::string> extra;
        int code;  // -1: killed
        std::string says;
        std::string output = "long.png";
    } cases[] = {
        {"Ctrl-C", SIGINT, false, {}, hz::kExitCancelled, "cancelled by Ctrl-C"},
        {"SIGTERM", SIGTERM, false, {}, hz::kExitCancelled, "cancelled by signal 15"},
        {"kill -9", SIGKILL, false, {}, -1, ""},
        {"a crashing worker",
         SIGSEGV,
         true,
         {},
         hz::kExitWorkerCrashed,
         "frame 0: the worker rendering it died of signal 11"},
        {"--timeout", 0, false, {"--timeout", "0.5"}, hz::kExitTimeout, "frame 0 ran past --timeout"},
        {"a worker killed in its write",
         SIGKILL,
         true,
         {},
         hz::kExitWorkerCrashed,
         "frame 0: the worker rendering it died of signal 9"},
        // Four frames at once in one worker: each of them leaves nothing.
        {"Ctrl-C, frames at once",
         SIGINT,
         false,
         {"--frames", "0-3", "-j", "1", "--frames-per-worker", "4"},
         hz::kExitCancelled,
         "cancelled by Ctrl-C",
         "long.#.png"},
        {"--timeout, frames at once",
         0,
         false,
         {"--frames", "0-3", "-j", "1", "--frames-per-worker", "4", "--timeout", "0.5"},
         hz::kExitTimeout,
         "frame 0 ran past --timeout",
         "long.#.png"},
        {"a crashing worker, frames at once",
         SIGSEGV,
         true,
         {"--frames", "0-3", "-j", "1", "--frames-per-worker", "4"},
         hz::kExitWorkerCrashed,
         "frame 0: the worker rendering it died of signal 11",
         "long.#.png"},
    };
    for (const Case& c : cases) {
        std::string output = folder / c.output;
        std::vector<std::string> arguments = LongRender(folder, output);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Background run(arguments, folder.path + ".err");
        // Once its worker has loaded the module, both processes are past
        // their start; the worker is in the effect a moment later, for seconds.
        for (int i = 0; i < 3000 && !run.WorkerLoaded("QF_Rivad.AEX"); ++i) Pause(10);
        // Frames at once: its four threads have their frames.
        for (int i = 0; i < 3000 && c.output != "long.png" && run.WorkerThreads() < 5; ++i) Pause(10);
        Pause(300);
        if (c.signal_number) {
            std::vector<pid_t> targets{run.pid};
            if (c.to_worker) targets = run.Children();
            ASSERT_EQ(targets.size(), 1u) << c.what;
            // A worker that dies in its write leaves its temporary as it was.
            if (c.to_worker && c.output == "long.png")
                std::ofstream(folder / (".long.png." + std::to_string(targets[0]) + ".partial"));
            kill(targets[0], c.signal_number);
        }
        ASSERT_TRUE(run.Wait()) << c.what << ": still running";
        if (c.code < 0) {
            EXPECT_TRUE(WIFSIGNALED(run.status)) << c.what;
        } else {
            EXPECT_EQ(run.Code(), c.code) << c.what << ": " << run.Err();
            std::string err = run.Err();
            EXPECT_EQ(err.rfind("hazmora: " + c.says, 0), 0u) << c.what << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // The worker of a killed parent follows it and takes its temporary along.
        for (int i = 0; i < 200 && folder.Names().size() > 1; ++i) Pause(10);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"strip.png"}) << c.what;
        fs::remove(folder.path + ".err");
    }
}

// Each failure: its own exit code, one line on stderr, no file written.
// What a farm checks before it submits: the shot's frames as render would
// take them, or its failure with render's own code and line; nothing written.
TEST(Shot, ADryRunPrintsTheFramesAndRendersNothing) {
    Folder folder("shot-dry-run");
    WritePlate(folder, 1001, 12);
    std::string shot = "render redureda " + folder / "plate.####.png" + " " + folder / "out.####.png --dry-run ";
    struct Case {
        std::string options;
        int code;
        std::string out;   // stdout when it succeeds
        std::string says;  // stderr when it fails
    } cases[] = {
        {"", 0, "1001-1012\n", ""},
        {"--frames 1001-1012x5,1004", 0, "1001\n1004\n1006\n1011\n", ""},
        {"--frames 1003 -j 4 --progress json", 0, "1003\n", ""},
        {"--frames 1001-99999999999999999999", hz::kExitUsage, "", "--frames takes"},
        {"--frames 1001-1012 -j 4 -j 2", hz::kExitUsage, "", "--jobs"},
        {"--frames 1001-1013", hz::kExitInput, "", "outside the input's frames"},
        {"--set Nope=1", hz::kExitUsage, "", "Nope"},
        {"--set Gravity=51", hz::kExitUsage, "", "must lie from 0 to 50"},
        {"--then nosuch", hz::kExitModule, "", "no effect \"nosuch\""},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(ts::RunCli(shot + c.options, &out, &err), c.code) << c.options << "\n" << err;
        if (c.code == 0) {
            EXPECT_EQ(out, c.out) << c.options;
            EXPECT_EQ(err, "") << c.options;
        } else {
            EXPECT_EQ(out, "") << c.options;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.options << "\n" << err;
        }
    }
    // Frames on disk still count: the plan is of the whole shot unless --skip-existing.
    fs::copy_file(folder / "plate.1001.png", folder / "out.1001.png");
    std::string out;
    EXPECT_EQ(ts::RunCli(shot + "--frames 1001-1003", &out), 0);
    EXPECT_EQ(out, "1001-1003\n");
    EXPECT_EQ(ts::RunCli(shot + "--frames 1001-1003 --skip-existing", &out), 0);
    EXPECT_EQ(out, "1002-1003\n");
    EXPECT_EQ(folder.Names().size(), 13u);
}

TEST(Shot, FailuresHaveTheirExitCodes) {
    Folder folder("shot-errors");
    WritePlate(folder, 1, 3);
    std::string plate = folder / "plate.@.png", one = folder / "plate.1.png", out = folder / "out.####.png";
    fs::create_directories(folder / "locked");
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    bool root = geteuid() == 0;  // root writes into any folder
    struct Case {
        std::string arguments;
        int code;
        std::string says;
    } cases[] = {
        {"render redureda " + one, hz::kExitUsage, "OUTPUT is required"},
        {"render redureda " + one + " " + out + " --bogus", hz::kExitUsage, "--bogus"},
        {"render redureda " + one + " " + out + " --fps x", hz::kExitUsage, "--fps"},
        {"render redureda " + one + " " + out + " -j 0", hz::kExitUsage, "--jobs"},
        {"frobnicate", hz::kExitUsage, "subcommand"},
        {"render redureda " + plate + " " + out + " --frames 1-3x", hz::kExitUsage, "--frames takes"},
        {"render redureda " + plate + " " + out + " --frames 1 --frame 1", hz::kExitUsage, "not both"},
        {"render redureda " + plate + " " + folder / "one.png", hz::kExitUsage, "is one picture for 3 frames"},
        {"render redureda " + one + " " + out, hz::kExitUsage, "needs --frames"},
        {"render redureda " + one + " " + out + " --frames 0 --set Gravity=51", hz::kExitUsage,
         "must lie from 0 to 50"},
        {"render redureda " + folder / "none.####.png " + out, hz::kExitInput, "no files match"},
        {"render redureda " + plate + " " + out + " --frames 2-5", hz::kExitInput,
         "frame 4 is outside the input's frames 1-3"},
        {"render redureda " + folder / "missing.png " + folder / "x.png", hz::kExitInput, "cannot read"},
        {"render nosuch " + plate + " " + out, hz::kExitModule, "no effect \"nosuch\""},
        {"render redureda " + plate + " /nonexistent-dir/out.####.png", hz::kExitOutput, "no folder"},
        {"render redureda " + plate + " " + plate + " --frames 2", hz::kExitOutput, "plate.2.png is the input"},
        {"render redureda " + one + " " + one, hz::kExitOutput, "is the input"},
    };
    for (const Case& c : cases) {
        std::string out_text, err;
        EXPECT_EQ(ts::RunCli(c.arguments, &out_text, &err), c.code) << c.arguments << "\n" << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.arguments << "\n" << err;
        EXPECT_EQ(err.rfind("hazmora: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(out_text, "");
    }
    if (!root) {
        std::string err;
        EXPECT_EQ(ts::RunCli("render redureda " + plate + " " + folder / "locked/out.####.png", nullptr, &err),
                  hz::kExitOutput);
        EXPECT_NE(err.find("is not writable"), std::string::npos) << err;
    }
    std::vector<std::string> names = folder.Names();
    EXPECT_EQ(names, (std::vector<std::string>{"locked", "plate.1.png", "plate.2.png", "plate.3.png"}));

    // A gap names the missing file; an input replaced on purpose is allowed.
    fs::remove(folder / "plate.2.png");
    std::string err;
    EXPECT_EQ(ts::RunCli("render redureda " + plate + " " + out, nullptr, &err), hz::kExitInput);
    EXPECT_NE(err.find("plate.2.png is missing"), std::string::npos) << err;
    EXPECT_EQ(ts::RunCli("render redureda " + one + " " + one + " --overwrite-input"), 0);
    EXPECT_NE(FileBytes(one), "");

    // A shot worker's entry started by hand says what it is.
    std::string worker_err = folder / "worker.err";
    int status = std::system(
        ("'" + std::string(HAZMORA_CLI) + "' --shot-worker </dev/null >/dev/null 2>'" + worker_err + "'").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, hz::kExitUsage);
    EXPECT_EQ(FileBytes(worker_err), "hazmora: --shot-worker is started by hazmora render, not by hand\n");
}

}  // namespace
