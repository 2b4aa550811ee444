// Worker processes on POSIX systems. The parent starts each worker as
// hazmora itself with the one argument --shot-worker, hands it the shot (a
// brief) and then runs of frames on its standard input, and reads what
// became of each frame on a pipe. A worker loads the module once; the parent
// never calls a module, so it can stop a worker at any moment (Ctrl-C,
// SIGTERM, --timeout) whatever the effect is doing, and a crashing effect
// takes only its worker down.
//
// Worker to parent, one line each:
//   start FRAME            the frame's render began
//   done FRAME SECONDS     its picture file is complete, rendered in SECONDS
//   percent FRAME P        how far the frame has come (single-frame bars)
//   pixels FRAME SECONDS W H   followed by W*H PF_Pixel records, for a video output
//   fail CODE MESSAGE      and the worker exits with CODE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "child_process.h"
#include "descriptors.h"
#include "exit_codes.h"
#include "host_platform.h"
#include "shot_internal.h"
#include "worker_brief.h"

namespace hz::render {

// The cores this process may run on (taskset, a Slurm or container cpuset),
// not every core of the machine.
int MachineCores() { return UsableCores(); }

bool ProcessAlive(int64_t pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ};
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// The worker's descriptor for its reports.
constexpr int kReportDescriptor = 3;

volatile sig_atomic_t g_stop_signal = 0;

void OnParentStop(int signal_number) { g_stop_signal = signal_number; }

void Handle(int signal_number, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

bool Send(int fd, const std::string& line) { return WriteAll(fd, line.data(), line.size()); }

std::string FrameText(int64_t frame) { return std::to_string(frame); }

std::string SignalName(int signal_number) {
    const char* name = strsignal(signal_number);
    return "signal " + std::to_string(signal_number) + (name ? " (" + std::string(name) + ")" : "");
}

// ---- The parent's side ----

struct Worker {
    Child child;  // its standard input takes the frames; its reports come back on from_child
    std::string buffer;
    std::deque<int64_t> handed;  // frames given to it and not yet finished
    // The frames it is rendering (several when it renders frames at once), and since when.
    std::map<int64_t, std::chrono::steady_clock::time_point> rendering;
    bool exited = false;
    // A video frame's pixels as they come, read into its own picture.
    struct Incoming {
        bool active = false;
        int64_t frame = 0;
        double seconds = 0;
        media::WorkFrame image;  // 8-bit, or the deep frame of a deep shot
        size_t filled = 0;       // bytes of it read so far
        uint8_t* bytes() {
            return image.is_deep() ? image.deep.bytes.data() : reinterpret_cast<uint8_t*>(image.eight.pixels.data());
        }
        size_t size() const { return image.is_deep() ? image.deep.bytes.size() : image.eight.pixels.size() * 4; }
    } incoming;
    // The frame a death is blamed on: the first being rendered, else the next handed.
    int64_t Current() const {
        return !rendering.empty() ? rendering.begin()->first : handed.empty() ? 0 : handed.front();
    }
};

// The parent's state of one shot's run.
struct Run {
    Run(const ShotOptions& o, const Plan& p, Progress* shown) : options(o), plan(p), progress(shown), writer(o, p) {}
    const ShotOptions& options;
    const Plan& plan;
    Progress* progress;
    OutputWriter writer;
    bool video = false;
    size_t count = 0;
    size_t run = 1;     // frames handed out at a time, at most
    size_t window = 4;  // frames a video may have waiting
    std::map<int64_t, size_t> position;
    Outcome outcome;
    bool stopping = false;                                           // workers were told to stop: their deaths are ours
    std::map<size_t, std::pair<int64_t, media::WorkFrame>> waiting;  // video frames by position
    std::map<int64_t, double> seconds_of;
    size_t next_run = 0, written = 0;
    size_t in_place = 0;  // frames complete under their final names
    std::vector<Worker> workers;
    std::chrono::steady_clock::time_point stop_sent;
    bool killed = false;
};

// The first failure is the shot's.
void Note(Run* r, int code, const std::string& message) {
    if (!r->outcome.code) r->outcome = Outcome{code, OneLine(message)};
}

// The worker process, told the shot before anything else.
bool Spawn(const Run& r, Worker* w) {
    ChildSpec spec;
    spec.program = "/proc/self/exe";
    spec.name = "hazmora";
    spec.arguments = {kShotWorkerArgument};
    spec.report_descriptor = kReportDescriptor;
    // SIGTERM lets a worker remove its temporaries when the parent dies.
    spec.parent_death_signal = SIGTERM;
    spec.default_signals.assign(std::begin(kStopSignals), std::end(kStopSignals));
    spec.default_signals.push_back(SIGPIPE);
    spec.cannot_start_status = kExitInternal;
    if (!StartChild(spec, &w->child)) return false;
    WorkerBrief brief;
    brief.options = r.options;
    brief.layer_start = r.plan.layer_start;
    // Each frame rendered at once gets its share of the cores for the host's own work.
    brief.threads = std::max(1, UsableCores() / std::max(r.plan.jobs * r.plan.frames_per_worker, 1));
    brief.frames_at_once = r.plan.frames_per_worker;
    brief.preset_text = r.plan.preset_text;
    brief.preset_error = r.plan.preset_error;
    Send(w->child.to_child, WriteBrief(brief));  // a worker that died early is reaped as any other
    return true;
}

void CloseCommands(Worker* w) {
    if (w->child.to_child >= 0) close(w->child.to_child);
    w->child.to_child = -1;
}

void StopAll(Run* r, int signal_number) {
    r->stopping = true;
    for (Worker& w : r->workers) {
        CloseCommands(&w);
        if (!w.exited && w.child.pid > 0) kill(w.child.pid, signal_number);
    }
}

void StartWorkers(Run* r) {
    r->workers.resize(static_cast<size_t>(r->plan.jobs));
    for (Worker& w : r->workers)
        if (!Spawn(*r, &w)) {
            Note(r, kExitInternal, std::string("cannot start a worker process: ") + strerror(errno));
            w.exited = true;
        } else if (r->video) {
            // A video's frames come through the pipe: larger reads, fewer
            // wake-ups (the system's limit may refuse it; it is only faster).
            fcntl(w.child.from_child, F_SETPIPE_SZ, 1 << 20);
        }
}

// Runs shrink as the shot nears its end (to a frame each), so that the
// workers finish together rather than waiting on one worker's last run.
size_t RunLength(const Run& r) {
    size_t left = r.count - r.next_run;
    return std::clamp<size_t>(left / (2 * static_cast<size_t>(r.plan.jobs)), 1, r.run);
}

// The next runs of frames to a worker with a frame free to render (one
// frame at a time: an idle worker); its commands close when there are none left.
void HandOut(Run* r, Worker* w) {
    size_t at_once = static_cast<size_t>(std::max(r->plan.frames_per_worker, 1));
    while (!w->exited && w->child.to_child >= 0 && w->handed.size() < at_once) {
        if (r->outcome.code || r->stopping || r->next_run >= r->count) {
            if (w->handed.empty()) CloseCommands(w);
            return;
        }
        if (r->video && r->next_run >= r->written + r->window) return;
        std::string line;
        size_t end = std::min(r->count, r->next_run + RunLength(*r));
        for (size_t i = r->next_run; i < end; ++i) {
            w->handed.push_back(r->plan.frames[i]);
            if (!line.empty()) line += ' ';
            line += FrameText(r->plan.frames[i]);
        }
        r->next_run = end;
        Send(w->child.to_child, line + "\n");
    }
}

void Finished(Run* r, Worker* w, int64_t frame, double seconds) {
    auto at = std::find(w->handed.begin(), w->handed.end(), frame);
    if (at != w->handed.end()) w->handed.erase(at);
    w->rendering.erase(frame);
    r->seconds_of[frame] = seconds;
}

// A video's frames go into it in order, as soon as the next one is here.
void FlushVideo(Run* r) {
    while (!r->waiting.empty() && r->waiting.begin()->first == r->written) {
        auto& [frame, image] = r->waiting.begin()->second;
        if (!r->outcome.code && !r->stopping) {
            Outcome wrote = r->writer.Write(frame, image);
            if (wrote.code) Note(r, wrote.code, wrote.message);
            else r->progress->Finished(frame, r->seconds_of[frame]);
        }
        r->waiting.erase(r->waiting.begin());
        ++r->written;
    }
}

// A video frame whose pixels have all come: it waits for its turn.
void PixelsIn(Run* r, Worker* w) {
    Worker::Incoming& in = w->incoming;
    in.active = false;
    Finished(r, w, in.frame, in.seconds);
    r->waiting[r->position[in.frame]] = {in.frame, std::move(in.image)};
    FlushVideo(r);
}

// A video frame's pixels after their line go straight into its picture,
// `pixel_bytes` a pixel (4: 8-bit codes, 8: 16-bit, 16: float): what came
// with the line is moved there, the rest is read there. False while they
// are incomplete.
bool TakePixels(Run* r, Worker* w, size_t end, int64_t frame, double seconds, int width, int height, int pixel_bytes) {
    Worker::Incoming& in = w->incoming;
    in.active = true;
    in.frame = frame;
    in.seconds = seconds;
    in.image = media::WorkFrame();
    if (pixel_bytes == static_cast<int>(sizeof(PF_Pixel))) {
        in.image.eight = MakeImage(width, height);
    } else {
        in.image.deep.width = width;
        in.image.deep.height = height;
        in.image.deep.depth =
            pixel_bytes == static_cast<int>(sizeof(PF_Pixel16)) ? PixelDepth::kSixteen : PixelDepth::kFloat;
        in.image.deep.bytes.resize(static_cast<size_t>(width) * height * static_cast<size_t>(pixel_bytes));
    }
    in.filled = std::min(w->buffer.size() - (end + 1), in.size());
    memcpy(in.bytes(), w->buffer.data() + end + 1, in.filled);
    w->buffer.erase(0, end + 1 + in.filled);
    if (in.filled < in.size()) return false;
    PixelsIn(r, w);
    return true;
}

// One complete message at the front of the worker's buffer; false while it is incomplete.
bool TakeMessage(Run* r, Worker* w) {
    size_t end = w->buffer.find('\n');
    if (end == std::string::npos) return false;
    std::string line = w->buffer.substr(0, end);
    int64_t frame = 0;
    int width = 0, height = 0, code = 0, used = 0;
    double seconds = 0;
    int pixel_bytes = 0;
    if (sscanf(line.c_str(), "pixels %" SCNd64 " %lf %d %d %d", &frame, &seconds, &width, &height, &pixel_bytes) == 5 &&
        (pixel_bytes == sizeof(PF_Pixel) || pixel_bytes == sizeof(PF_Pixel16) || pixel_bytes == sizeof(PF_PixelFloat)))
        return TakePixels(r, w, end, frame, seconds, width, height, pixel_bytes);
    w->buffer.erase(0, end + 1);
    if (sscanf(line.c_str(), "start %" SCNd64, &frame) == 1) {
        w->rendering[frame] = std::chrono::steady_clock::now();
    } else if (sscanf(line.c_str(), "done %" SCNd64 " %lf", &frame, &seconds) == 2) {
        Finished(r, w, frame, seconds);
        ++r->in_place;
        if (!r->outcome.code && !r->stopping) r->progress->Finished(frame, r->seconds_of[frame]);
    } else if (sscanf(line.c_str(), "percent %" SCNd64 " %d", &frame, &code) == 2) {
        r->progress->Partial(code);
    } else if (sscanf(line.c_str(), "fail %d %n", &code, &used) == 1) {
        Note(r, code, line.substr(static_cast<size_t>(used)));
    } else if (line.rfind("note ", 0) == 0) {
        media::Note(line.substr(5));
    }
    return true;
}

// The temporary file a worker writes a frame's picture to first: its own
// process's name for it.
std::string WorkersPartial(const std::string& path, pid_t worker) {
    std::string ours = PartialPath(path), own_ending = std::string(".").append(std::to_string(getpid())) + ".partial";
    std::string theirs = ours.substr(0, ours.size() - own_ending.size());
    return theirs.append(".").append(std::to_string(worker)).append(".partial");
}

// A worker killed in its write (kill -9, out of memory) cannot remove its
// temporary file: the parent, which knows its frame, does.
void RemoveWorkersPartial(const Run& r, const Worker& w, int status) {
    if (r.video || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    for (const auto& [frame, started] : w.rendering) {
        std::string path =
            r.plan.output_kind == Kind::kPattern ? media::FramePath(r.plan.output_pattern, frame) : r.options.output;
        unlink(WorkersPartial(path, w.child.pid).c_str());
    }
}

// A worker whose reports closed: how it ended, and what that means for the shot.
void Reap(Run* r, Worker* w) {
    int status = 0;
    while (waitpid(w->child.pid, &status, 0) < 0 && errno == EINTR) {}
    w->exited = true;
    CloseChildPipes(&w->child);
    RemoveWorkersPartial(*r, *w, status);
    int64_t frame = w->Current();
    if (r->stopping) return;
    // Told to stop with its work done (the terminal's Ctrl-C, a farm's
    // signal to every process of the shot): nothing is lost.
    bool all_in_place = !r->video && r->in_place == r->count;
    if (all_in_place && WIFEXITED(status) && WEXITSTATUS(status) == kExitCancelled) return;
    if (WIFSIGNALED(status)) {
        Note(r, kExitWorkerCrashed,
             "frame " + FrameText(frame) + ": the worker rendering it died of " + SignalName(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitCancelled) {
        Note(r, kExitCancelled, "cancelled");  // the terminal's Ctrl-C reached the workers first
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Note(r, WEXITSTATUS(status),
             "frame " + FrameText(frame) + ": the worker ended with status " + std::to_string(WEXITSTATUS(status)));
    } else if (!w->handed.empty()) {
        Note(r, kExitInternal, "frame " + FrameText(frame) + ": the worker ended before rendering it");
    }
}

// Waits a moment for reports and takes them; false once no worker is left.
bool ReadReports(Run* r) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : r->workers)
        if (!w.exited) {
            fds.push_back(pollfd{w.child.from_child, POLLIN, 0});
            owners.push_back(&w);
        }
    if (fds.empty()) return false;
    int ready = poll(fds.data(), fds.size(), 50);
    if (ready < 0 && errno != EINTR) {
        Note(r, kExitInternal, std::string("poll: ") + strerror(errno));
        StopAll(r, SIGKILL);
    }
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Worker& w = *owners[i];
        if (w.incoming.active) {
            size_t whole = w.incoming.size();
            ssize_t n = read(w.child.from_child, reinterpret_cast<char*>(w.incoming.bytes()) + w.incoming.filled,
                             whole - w.incoming.filled);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.incoming.filled += static_cast<size_t>(n);
                if (w.incoming.filled == whole) PixelsIn(r, &w);
                continue;
            }
            Reap(r, &w);
            continue;
        }
        char chunk[1 << 16];
        ssize_t n = read(w.child.from_child, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            w.buffer.append(chunk, static_cast<size_t>(n));
            while (TakeMessage(r, &w)) {}
            continue;
        }
        Reap(r, &w);
    }
    return true;
}

// A stop signal, a frame past --timeout, and workers that ignore being told to stop.
void WatchStops(Run* r) {
    // A signal after the last picture went into place finds nothing to cancel.
    bool all_in_place = !r->video && r->in_place == r->count;
    if (g_stop_signal && !r->stopping && !all_in_place) {
        Note(r, kExitCancelled,
             std::string("cancelled by ") + (g_stop_signal == SIGINT ? "Ctrl-C" : SignalName(g_stop_signal)));
        StopAll(r, SIGTERM);
        r->stop_sent = std::chrono::steady_clock::now();
    }
    double timeout = r->options.timeout;
    if (timeout > 0 && !r->stopping)
        for (Worker& w : r->workers)
            for (const auto& [frame, started] : w.rendering)
                if (!w.exited && !r->stopping && SecondsSince(started) > timeout) {
                    Note(r, kExitTimeout,
                         "frame " + FrameText(frame) + " ran past --timeout " + OneLine(std::to_string(timeout)) +
                             " seconds");
                    StopAll(r, SIGTERM);
                    r->stop_sent = std::chrono::steady_clock::now();
                    break;
                }
    // A worker that ignores SIGTERM (stopped, or stuck in the kernel) is killed.
    if (r->stopping && !r->killed && SecondsSince(r->stop_sent) > 5) {
        r->killed = true;
        for (Worker& w : r->workers)
            if (!w.exited) kill(w.child.pid, SIGKILL);
    }
}

// Contiguous runs, a few per worker so that the slow end of a simulation
// does not fall to one worker; one frame at a time for a video, whose
// frames wait in memory until their turn.
void PlanRuns(Run* r) {
    r->video = r->plan.output_kind == Kind::kVideo;
    r->count = r->plan.frames.size();
    size_t jobs = static_cast<size_t>(r->plan.jobs);
    r->run = r->video ? 1 : std::max<size_t>(1, r->count / (jobs * 3));
    r->window = std::max<size_t>(2 * jobs * static_cast<size_t>(r->plan.frames_per_worker), 4);
    if (r->video)
        for (size_t i = 0; i < r->count; ++i) r->position[r->plan.frames[i]] = i;
}

}  // namespace

void CatchStopSignals() {
    for (int s : kStopSignals) Handle(s, OnParentStop);
    // The parent writes a video's frames and its end: a write past the
    // file-size limit then fails as on a full disk and is reported so.
    signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return g_stop_signal != 0; }

Outcome RunFrames(const ShotOptions& o, const Plan& plan, Progress* progress) {
    Run r(o, plan, progress);
    PlanRuns(&r);
    CatchStopSignals();
    signal(SIGPIPE, SIG_IGN);
    StartWorkers(&r);
    for (Worker& w : r.workers) HandOut(&r, &w);
    while (ReadReports(&r)) {
        WatchStops(&r);
        for (Worker& w : r.workers) HandOut(&r, &w);
    }
    // Stop signals stay caught: once every frame is in place, a late one
    // changes nothing about the shot.
    signal(SIGPIPE, SIG_DFL);
    if (!r.outcome.code && r.written < r.count && r.video)
        Note(&r, kExitInternal, "frames went missing on the way to the video");
    if (r.outcome.code) r.writer.Abandon();
    else r.outcome = r.writer.Finish();
    return r.outcome;
}

// ---- The worker's side ----

namespace {

// A worker told to stop leaves no temporary file behind and ends at once:
// the module's state dies with the process.
void OnWorkerStop(int) {
    media::RemoveTemporaries();
    _exit(kExitCancelled);
}

// A write past the file-size limit raises SIGXFSZ: a failed write, which the
// worker reports on its own line (made ready before any frame) with the
// output's exit code, leaving no temporary.
char g_too_large_line[4200];
size_t g_too_large_size = 0;
int g_report_fd = -1;

void OnWorkerFileTooLarge(int) {
    media::RemoveTemporaries();
    if (g_report_fd >= 0 && g_too_large_size > 0) {
        ssize_t sent = write(g_report_fd, g_too_large_line, g_too_large_size);
        (void)sent;
    }
    _exit(kExitOutput);
}

void OnWorkerCrash(int signal_number) {
    media::RemoveTemporaries();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void HandleWorkerSignals(const ShotOptions& o, int report) {
    for (int s : kStopSignals) Handle(s, OnWorkerStop);
    for (int s : kCrashSignals) Handle(s, OnWorkerCrash);
    std::string too_large = "fail " + std::to_string(kExitOutput) + " cannot write " + OneLine(o.output) +
                            ": the file-size limit (ulimit -f) was reached";
    too_large = too_large.substr(0, sizeof g_too_large_line - 1) + "\n";
    memcpy(g_too_large_line, too_large.data(), too_large.size());
    g_too_large_size = too_large.size();
    g_report_fd = report;
    Handle(SIGXFSZ, OnWorkerFileTooLarge);
    signal(SIGPIPE, SIG_IGN);
}

// A line, or a frame's pixels, goes to the parent whole, whichever of the
// worker's threads sends it.
std::mutex g_report_lock;

// A note of the worker's, for the parent to say once for the shot.
void ForwardNote(const std::string& note) {
    std::lock_guard<std::mutex> hold(g_report_lock);
    Send(g_report_fd, "note " + OneLine(note) + "\n");
}

// What the parent writes on the worker's standard input: lines, and the brief's bytes.
struct CommandReader {
    int fd = STDIN_FILENO;
    std::string pending;
    // Set: reading ends when it becomes true (a failed lane), a look every tenth of a second.
    const std::atomic<bool>* give_up = nullptr;

    // Reads until `size` bytes are pending; false at the end of the input.
    bool Fill(size_t size) {
        char chunk[4096];
        while (pending.size() < size) {
            if (give_up && !Readable()) {
                if (*give_up) return false;
                continue;
            }
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    bool Readable() const {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 100) != 0;
    }
    bool Line(std::string* line) {
        size_t end;
        while ((end = pending.find('\n')) == std::string::npos)
            if (!Fill(pending.size() + 1)) return false;
        *line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return true;
    }
    bool Bytes(size_t size, std::string* bytes) {
        if (!Fill(size)) return false;
        *bytes = pending.substr(0, size);
        pending.erase(0, size);
        return true;
    }
};

// The frames handed to a worker, for its lanes to take in the order given.
struct FrameQueue {
    std::mutex lock;
    std::condition_variable wake;  // a frame came, the commands ended, or a lane failed
    std::deque<int64_t> frames;
    bool ended = false;             // the parent has no more frames
    std::atomic<bool> stop{false};  // a lane failed: the others end where they are
    Outcome failure;                // the first lane's failure
    uint64_t taken = 0;             // frames taken so far
};

// The worker's state: its lanes share the loaded effects and the report pipe.
struct WorkerRun {
    WorkerRun(const ShotOptions& o, const Plan& p, int fd) : options(o), plan(p), report(fd) {}
    const ShotOptions& options;
    const Plan& plan;
    int report;
    std::condition_variable turn;  // a video's frames go out in the order taken
    uint64_t sent = 0;
    FrameQueue queue;
};

// One frame at a time through the worker's one loaded module.
struct Lane {
    Lane(const ShotOptions& o, const Plan& plan) : writer(o, plan) {}
    FrameRenderer renderer;
    OutputWriter writer;
    int64_t current = 0;
    // One picture for every frame: a frame of the same size is rendered into
    // the memory of the one before, which needs no new pages.
    media::WorkFrame output;
};

void Report(WorkerRun* w, const std::string& line) {
    std::lock_guard<std::mutex> hold(g_report_lock);
    Send(w->report, line);
}

Outcome Failed(WorkerRun* w, const Outcome& outcome) {
    Report(w, "fail " + std::to_string(outcome.code) + " " + OneLine(outcome.message) + "\n");
    return Outcome{outcome.code, ""};
}

// The first failure stops every lane; later ones (the lanes it cancelled) are not reported.
void Stop(WorkerRun* w, const Outcome& outcome) {
    {
        std::lock_guard<std::mutex> hold(w->queue.lock);
        if (!w->queue.stop) w->queue.failure = outcome;
        w->queue.stop = true;
    }
    w->queue.wake.notify_all();
    std::lock_guard<std::mutex> hold(g_report_lock);
    w->turn.notify_all();
}

// A video frame's pixels, after every frame taken before it.
bool SendPixels(WorkerRun* w, const Lane& lane, int64_t frame, uint64_t order, double seconds) {
    std::unique_lock<std::mutex> hold(g_report_lock);
    w->turn.wait(hold, [&] { return w->sent == order || w->queue.stop; });
    if (w->queue.stop) return false;
    // A deep frame goes as it is, for a video that holds more than 8 bits.
    const media::WorkFrame& out = lane.output;
    const void* pixels = out.is_deep() ? static_cast<const void*>(out.deep.bytes.data()) : out.eight.pixels.data();
    size_t pixel_bytes = out.is_deep() ? PixelBytes(out.deep.depth) : sizeof(PF_Pixel);
    size_t bytes = static_cast<size_t>(out.width()) * static_cast<size_t>(out.height()) * pixel_bytes;
    std::string header = "pixels " + FrameText(frame) + " " + std::to_string(seconds) + " " +
                         std::to_string(out.width()) + " " + std::to_string(out.height()) + " " +
                         std::to_string(pixel_bytes) + "\n";
    bool sent = Send(w->report, header) && WriteAll(w->report, pixels, bytes);
    ++w->sent;
    w->turn.notify_all();
    return sent;
}

// One frame: rendered, then written, or its pixels sent for the parent's video.
Outcome RenderHanded(WorkerRun* w, Lane* lane, int64_t frame, uint64_t order) {
    lane->current = frame;
    Report(w, "start " + FrameText(frame) + "\n");
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    Outcome outcome = lane->renderer.Render(frame, &lane->output);
    if (outcome.code && w->queue.stop) return Outcome{outcome.code, ""};
    if (outcome.code) return Failed(w, outcome);
    if (w->plan.output_kind == Kind::kVideo) {
        if (!SendPixels(w, *lane, frame, order, SecondsSince(started))) return Outcome{kExitCancelled, ""};
        return Outcome{};
    }
    outcome = lane->writer.Write(frame, lane->output, lane->renderer.picture());
    if (outcome.code) return Failed(w, outcome);
    Report(w, "done " + FrameText(frame) + " " + std::to_string(SecondsSince(started)) + "\n");
    return Outcome{};
}

// The next frame for a lane, in the order handed; false when there is none
// left or the worker stops. Lanes that share a video's decoder read their
// frames here, in the same order, so that it only goes forward.
bool TakeFrame(WorkerRun* w, Lane* lane, bool read_here, int64_t* frame, uint64_t* order) {
    std::unique_lock<std::mutex> hold(w->queue.lock);
    w->queue.wake.wait(hold, [&] { return !w->queue.frames.empty() || w->queue.ended || w->queue.stop; });
    if (w->queue.stop || w->queue.frames.empty()) return false;
    *frame = w->queue.frames.front();
    w->queue.frames.pop_front();
    *order = w->queue.taken++;
    if (!read_here) return true;
    Outcome outcome = lane->renderer.Load(*frame);
    if (!outcome.code) return true;
    hold.unlock();
    Stop(w, Failed(w, outcome));
    return false;
}

void RunLane(WorkerRun* w, Lane* lane, bool read_here) {
    int64_t frame = 0;
    uint64_t order = 0;
    while (TakeFrame(w, lane, read_here, &frame, &order)) {
        Outcome outcome = RenderHanded(w, lane, frame, order);
        if (outcome.code) return Stop(w, outcome);
    }
}

// The frames on the worker's standard input, into its queue, until they end
// or a lane fails.
void FeedFrames(WorkerRun* w, CommandReader* commands) {
    commands->give_up = &w->queue.stop;
    std::string line;
    while (commands->Line(&line)) {
        std::vector<int64_t> frames;
        const char* p = line.c_str();
        char* after = nullptr;
        for (int64_t frame = strtoll(p, &after, 10); after != p; p = after, frame = strtoll(p, &after, 10))
            frames.push_back(frame);
        {
            std::lock_guard<std::mutex> hold(w->queue.lock);
            w->queue.frames.insert(w->queue.frames.end(), frames.begin(), frames.end());
        }
        w->queue.wake.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(w->queue.lock);
        w->queue.ended = true;
    }
    w->queue.wake.notify_all();
}

// The worker's lanes: the first loads the effects and opens the input, the
// others render beside it.
Outcome OpenLanes(WorkerRun* w, std::vector<std::unique_ptr<Lane>>* lanes) {
    int count = std::max(w->plan.frames_per_worker, 1);
    for (int i = 0; i < count; ++i) {
        lanes->push_back(std::make_unique<Lane>(w->options, w->plan));
        Lane* lane = lanes->back().get();
        lane->renderer.on_percent = [w, lane](int percent) {
            Report(w, "percent " + FrameText(lane->current) + " " + std::to_string(percent) + "\n");
        };
        lane->renderer.should_stop = [w] { return w->queue.stop.load(); };
        Outcome outcome = i == 0 ? lane->writer.Check() : Outcome{};
        if (!outcome.code)
            outcome =
                i == 0 ? lane->renderer.Open(w->options, w->plan) : lane->renderer.OpenBeside((*lanes)[0]->renderer);
        if (outcome.code) return Failed(w, outcome);
    }
    return Outcome{};
}

Outcome RunWorker(const ShotOptions& o, const Plan& plan, CommandReader* commands, int report) {
    HandleWorkerSignals(o, report);
    // Workers decode side by side: one codec thread each; a worker that
    // renders many frames at once has its decoder feed them all, with a few.
    media::SetVideoThreads(std::clamp(plan.frames_per_worker / 4, 1, 4));
    media::SetNoteSink(ForwardNote);
    WorkerRun w(o, plan, report);
    std::vector<std::unique_ptr<Lane>> lanes;
    Outcome outcome = OpenLanes(&w, &lanes);
    if (outcome.code) return outcome;
    // One lane reads its frames as it renders them; lanes beside each other
    // read a video's in turn.
    bool read_in_turn = lanes.size() > 1 && plan.input_kind == Kind::kVideo;
    std::vector<std::thread> threads;
    for (std::unique_ptr<Lane>& lane : lanes) threads.emplace_back(RunLane, &w, lane.get(), read_in_turn);
    FeedFrames(&w, commands);
    for (std::thread& thread : threads) thread.join();
    if (w.queue.stop) return Outcome{w.queue.failure.code, ""};
    for (std::unique_ptr<Lane>& lane : lanes) lane->writer.Finish();
    return Outcome{};
}

// The brief, and the worker's plan from it.
bool ReadShot(CommandReader* commands, WorkerBrief* brief) {
    std::string line, bytes;
    size_t size = 0;
    return commands->Line(&line) && ReadBriefSize(line, &size) && commands->Bytes(size, &bytes) &&
           ReadBrief(bytes, brief);
}

Outcome RunBriefedWorker() {
    CommandReader commands;
    WorkerBrief brief;
    if (!ReadShot(&commands, &brief))
        return Outcome{kExitUsage, std::string(kShotWorkerArgument) + " is started by hazmora render, not by hand"};
    LimitHostThreads(brief.threads);
    ShotOptions& o = brief.options;
    o.layer_start = brief.layer_start;
    Plan plan;
    Outcome outcome = MakePlan(o, false, &plan);
    if (outcome.code) return outcome;
    plan.preset_text = brief.preset_text;
    plan.frames_per_worker = brief.frames_at_once;
    plan.preset_error = brief.preset_error;
    return RunWorker(o, plan, &commands, kReportDescriptor);
}

}  // namespace

int RunShotWorker() {
    std::string message;
    int code = kExitInternal;
    try {
        Outcome outcome = RunBriefedWorker();
        code = outcome.code;
        message = outcome.message;
    } catch (const std::bad_alloc&) {
        message = "out of memory";
    } catch (const std::exception& e) {
        message = std::string("internal error: ") + e.what();
    } catch (...) {
        message = "internal error";
    }
    if (code != 0 && !message.empty()) fprintf(stderr, "hazmora: %s\n", message.c_str());
    return code;
}

}  // namespace hz::render
