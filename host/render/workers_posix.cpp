// Worker processes on POSIX systems. The parent starts each worker as
// hazmora itself (the same command line, HAZMORA_WORKER_FD and
// HAZMORA_WORKER_LAYER_START in its environment), hands it runs of
// frames on its standard input and reads what became of each frame on a
// pipe. A worker loads the module once; the parent never calls a module, so
// it can stop a worker at any moment (Ctrl-C, SIGTERM, --timeout) whatever
// the effect is doing, and a crashing effect takes only its worker down.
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
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>

#include "descriptors.h"
#include "exit_codes.h"
#include "host_platform.h"
#include "shot_internal.h"

namespace hz::render {

// The cores this process may run on (taskset, a Slurm or container cpuset),
// not every core of the machine.
int MachineCores() { return UsableCores(); }

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ};
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

volatile sig_atomic_t g_stop_signal = 0;

void OnParentStop(int signal_number) { g_stop_signal = signal_number; }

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

struct Worker {
    pid_t pid = -1;
    int commands = -1;  // its standard input
    int results = -1;
    std::string buffer;
    std::deque<int64_t> handed;  // frames given to it and not yet finished
    bool rendering = false;
    int64_t current = 0;
    std::chrono::steady_clock::time_point started;
    bool exited = false;
};

bool Spawn(const ShotOptions& o, const Plan& plan, Worker* w) {
    int commands[2], results[2];
    if (pipe(commands) != 0) return false;
    if (pipe(results) != 0) {
        close(commands[0]);
        close(commands[1]);
        return false;
    }
    fcntl(commands[1], F_SETFD, FD_CLOEXEC);
    fcntl(results[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> arguments{"hazmora"};
    arguments.insert(arguments.end(), o.command_line.begin(), o.command_line.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int threads = std::max(1, UsableCores() / std::max(plan.jobs, 1));
    std::vector<std::string> variables{std::string(kWorkerFdVariable) + "=3",
                                       std::string(kWorkerLayerStartVariable) + "=" + FrameText(plan.layer_start),
                                       std::string(kWorkerThreadsVariable) + "=" + std::to_string(threads)};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "HAZMORA_WORKER_", 15) != 0) variables.push_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The worker dies with its
        // parent, even one killed with SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(kExitCancelled);
        dup2(commands[0], 0);
        dup2(results[1], 3);
        dup2(2, 1);  // whatever a module prints is not the parent's stdout
        for (int s : kStopSignals) signal(s, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve("/proc/self/exe", argv.data(), envp.data());
        _exit(kExitInternal);
    }
    close(commands[0]);
    close(results[1]);
    if (pid < 0) {
        close(commands[1]);
        close(results[0]);
        return false;
    }
    w->pid = pid;
    w->commands = commands[1];
    w->results = results[0];
    return true;
}

void CloseCommands(Worker* w) {
    if (w->commands >= 0) close(w->commands);
    w->commands = -1;
}

}  // namespace

void CatchStopSignals() {
    for (int s : kStopSignals) Handle(s, OnParentStop);
}

bool StopRequested() { return g_stop_signal != 0; }

Outcome RunFrames(const ShotOptions& o, const Plan& plan, Progress* progress) {
    const bool video = plan.output_kind == Kind::kVideo;
    const size_t count = plan.frames.size();
    const size_t jobs = static_cast<size_t>(plan.jobs);
    // Contiguous runs, a few per worker so that the slow end of a
    // simulation does not fall to one worker; one frame at a time for a
    // video, whose frames wait in memory until their turn.
    size_t run = video ? 1 : std::max<size_t>(1, count / (jobs * 3));
    size_t window = std::max<size_t>(2 * jobs, 4);  // frames a video may have waiting
    std::map<int64_t, size_t> position;
    for (size_t i = 0; i < count; ++i) position[plan.frames[i]] = i;

    CatchStopSignals();
    signal(SIGPIPE, SIG_IGN);

    Outcome outcome;
    bool stopping = false;  // workers were told to stop: their deaths are ours
    auto fail = [&](int code, const std::string& message) {
        if (!outcome.code) outcome = Outcome{code, OneLine(message)};
    };
    OutputWriter writer(o, plan);
    std::map<size_t, std::pair<int64_t, Image>> waiting;  // video frames by position
    std::map<int64_t, double> seconds_of;
    size_t next_run = 0, written = 0;

    std::vector<Worker> workers(jobs);
    for (Worker& w : workers)
        if (!Spawn(o, plan, &w)) {
            fail(kExitInternal, std::string("cannot start a worker process: ") + strerror(errno));
            w.exited = true;
        }

    auto stop_all = [&](int signal_number) {
        stopping = true;
        for (Worker& w : workers) {
            CloseCommands(&w);
            if (!w.exited && w.pid > 0) kill(w.pid, signal_number);
        }
    };
    auto hand_out = [&](Worker& w) {
        if (w.exited || w.commands < 0 || !w.handed.empty()) return;
        if (outcome.code || stopping || next_run >= count) {
            CloseCommands(&w);
            return;
        }
        if (video && next_run >= written + window) return;
        std::string line;
        for (size_t i = next_run; i < std::min(count, next_run + run); ++i) {
            w.handed.push_back(plan.frames[i]);
            line += (line.empty() ? "" : " ") + FrameText(plan.frames[i]);
        }
        next_run = std::min(count, next_run + run);
        Send(w.commands, line + "\n");
    };
    auto finished = [&](Worker& w, int64_t frame, double seconds) {
        if (!w.handed.empty() && w.handed.front() == frame) w.handed.pop_front();
        w.rendering = false;
        seconds_of[frame] = seconds;
    };
    auto flush_video = [&]() {
        while (!waiting.empty() && waiting.begin()->first == written) {
            auto& [frame, image] = waiting.begin()->second;
            if (!outcome.code && !stopping) {
                Outcome wrote = writer.Write(frame, image);
                if (wrote.code) fail(wrote.code, wrote.message);
                else progress->Finished(frame, seconds_of[frame]);
            }
            waiting.erase(waiting.begin());
            ++written;
        }
    };
    // One complete message at the front of w's buffer; false while it is incomplete.
    auto take_message = [&](Worker& w) {
        size_t end = w.buffer.find('\n');
        if (end == std::string::npos) return false;
        std::string line = w.buffer.substr(0, end);
        int64_t frame = 0;
        int width = 0, height = 0, code = 0, used = 0;
        double seconds = 0;
        if (sscanf(line.c_str(), "pixels %" SCNd64 " %lf %d %d", &frame, &seconds, &width, &height) == 4) {
            size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
            if (w.buffer.size() < end + 1 + bytes) return false;
            Image image = MakeImage(width, height);
            memcpy(image.pixels.data(), w.buffer.data() + end + 1, bytes);
            w.buffer.erase(0, end + 1 + bytes);
            finished(w, frame, seconds);
            waiting[position[frame]] = {frame, std::move(image)};
            flush_video();
            return true;
        }
        w.buffer.erase(0, end + 1);
        if (sscanf(line.c_str(), "start %" SCNd64, &frame) == 1) {
            w.rendering = true;
            w.current = frame;
            w.started = std::chrono::steady_clock::now();
        } else if (sscanf(line.c_str(), "done %" SCNd64 " %lf", &frame, &seconds) == 2) {
            finished(w, frame, seconds);
            if (!outcome.code && !stopping) progress->Finished(frame, seconds_of[frame]);
        } else if (sscanf(line.c_str(), "percent %" SCNd64 " %d", &frame, &code) == 2) {
            progress->Partial(code);
        } else if (sscanf(line.c_str(), "fail %d %n", &code, &used) == 1) {
            fail(code, line.substr(static_cast<size_t>(used)));
        } else if (line.rfind("note ", 0) == 0) {
            media::Note(line.substr(5));
        }
        return true;
    };
    auto reap = [&](Worker& w) {
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {}
        w.exited = true;
        close(w.results);
        w.results = -1;
        CloseCommands(&w);
        int64_t frame = w.rendering ? w.current : (w.handed.empty() ? 0 : w.handed.front());
        if (stopping) return;
        if (WIFSIGNALED(status)) {
            fail(kExitWorkerCrashed,
                 "frame " + FrameText(frame) + ": the worker rendering it died of " + SignalName(WTERMSIG(status)));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitCancelled) {
            fail(kExitCancelled, "cancelled");  // the terminal's Ctrl-C reached the workers first
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            fail(WEXITSTATUS(status),
                 "frame " + FrameText(frame) + ": the worker ended with status " + std::to_string(WEXITSTATUS(status)));
        } else if (!w.handed.empty()) {
            fail(kExitInternal, "frame " + FrameText(frame) + ": the worker ended before rendering it");
        }
    };

    for (Worker& w : workers) hand_out(w);
    std::chrono::steady_clock::time_point stop_sent;
    bool killed = false;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        for (Worker& w : workers)
            if (!w.exited) {
                fds.push_back(pollfd{w.results, POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) break;
        int ready = poll(fds.data(), fds.size(), 50);
        if (ready < 0 && errno != EINTR) {
            fail(kExitInternal, std::string("poll: ") + strerror(errno));
            stop_all(SIGKILL);
        }
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = *owners[i];
            char chunk[1 << 16];
            ssize_t n = read(w.results, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.buffer.append(chunk, static_cast<size_t>(n));
                while (take_message(w)) {}
                continue;
            }
            reap(w);
        }
        if (g_stop_signal && !stopping) {
            fail(kExitCancelled,
                 std::string("cancelled by ") + (g_stop_signal == SIGINT ? "Ctrl-C" : SignalName(g_stop_signal)));
            stop_all(SIGTERM);
            stop_sent = std::chrono::steady_clock::now();
        }
        if (o.timeout > 0 && !stopping)
            for (Worker& w : workers)
                if (!w.exited && w.rendering && SecondsSince(w.started) > o.timeout) {
                    fail(kExitTimeout, "frame " + FrameText(w.current) + " ran past --timeout " +
                                           OneLine(std::to_string(o.timeout)) + " seconds");
                    stop_all(SIGTERM);
                    stop_sent = std::chrono::steady_clock::now();
                    break;
                }
        // A worker that ignores SIGTERM (stopped, or stuck in the kernel) is killed.
        if (stopping && !killed && SecondsSince(stop_sent) > 5) {
            killed = true;
            for (Worker& w : workers)
                if (!w.exited) kill(w.pid, SIGKILL);
        }
        for (Worker& w : workers) hand_out(w);
    }
    for (int s : kStopSignals) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (!outcome.code && written < count && video) fail(kExitInternal, "frames went missing on the way to the video");
    if (outcome.code) writer.Abandon();
    else outcome = writer.Finish();
    return outcome;
}

// A note of the worker's, for the parent to say once for the shot.
static void ForwardNote(const std::string& note) { Send(g_report_fd, "note " + OneLine(note) + "\n"); }

Outcome RunWorker(const ShotOptions& o, const Plan& plan, int report) {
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
    auto failed = [&](const Outcome& outcome) {
        Send(report, "fail " + std::to_string(outcome.code) + " " + OneLine(outcome.message) + "\n");
        return Outcome{outcome.code, ""};
    };
    // Workers decode side by side: one codec thread each.
    media::SetVideoThreads(1);
    media::SetNoteSink(ForwardNote);
    FrameRenderer renderer;
    int64_t current = 0;
    renderer.on_percent = [&](int percent) {
        Send(report, "percent " + FrameText(current) + " " + std::to_string(percent) + "\n");
    };
    OutputWriter writer(o, plan);
    Outcome outcome = writer.Check();
    if (!outcome.code) outcome = renderer.Open(o, plan);
    if (outcome.code) return failed(outcome);
    const bool video = plan.output_kind == Kind::kVideo;
    std::string pending;
    char chunk[4096];
    // One picture for every frame: a frame of the same size is rendered into
    // the memory of the one before, which needs no new pages.
    Image output;
    for (;;) {
        size_t end = pending.find('\n');
        if (end == std::string::npos) {
            ssize_t n = read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const char* p = line.c_str();
        char* after = nullptr;
        for (int64_t frame = strtoll(p, &after, 10); after != p; p = after, frame = strtoll(p, &after, 10)) {
            current = frame;
            Send(report, "start " + FrameText(frame) + "\n");
            std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
            outcome = renderer.Render(frame, &output);
            if (outcome.code) return failed(outcome);
            if (video) {
                std::string header = "pixels " + FrameText(frame) + " " + std::to_string(SecondsSince(started)) + " " +
                                     std::to_string(output.width) + " " + std::to_string(output.height) + "\n";
                if (!Send(report, header) || !WriteAll(report, output.pixels.data(), output.pixels.size() * 4))
                    return Outcome{kExitCancelled, ""};
                continue;
            }
            outcome = writer.Write(frame, output, renderer.picture());
            if (outcome.code) return failed(outcome);
            Send(report, "done " + FrameText(frame) + " " + std::to_string(SecondsSince(started)) + "\n");
        }
    }
    writer.Finish();
    return Outcome{};
}

}  // namespace hz::render
