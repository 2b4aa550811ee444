// The fork and exec of a worker process, shared by the shot's workers and
// the preview's.
#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hz {

namespace {

// Descriptors at or above this number are free of the ones the child's
// pipes are moved onto.
constexpr int kFirstFreeDescriptor = 10;

void ClosePair(int pair[2]) {
    close(pair[0]);
    close(pair[1]);
}

// In the child between fork and exec, so only async-signal-safe calls: the
// pipes onto their descriptors, the signals as a fresh program expects them.
[[noreturn]] void BecomeChild(const ChildSpec& spec, pid_t parent, int input, int report, char** argv) {
    prctl(PR_SET_PDEATHSIG, spec.parent_death_signal);
    if (getppid() != parent) _exit(spec.cannot_start_status);
    // Moved clear of 0 to 2 first, so that one dup2 never overwrites the other's source.
    input = fcntl(input, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    report = fcntl(report, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    if (input < 0 || report < 0) _exit(spec.cannot_start_status);
    dup2(input, STDIN_FILENO);
    if (spec.report_descriptor != STDOUT_FILENO) dup2(STDERR_FILENO, STDOUT_FILENO);
    dup2(report, spec.report_descriptor);
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int s : spec.default_signals) sigaction(s, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(spec.program.c_str(), argv);
    _exit(spec.cannot_start_status);
}

}  // namespace

bool StartChild(const ChildSpec& spec, Child* child) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) {
        int saved = errno;
        ClosePair(down);
        errno = saved;
        return false;
    }
    // Made before the fork: the child may not allocate.
    std::vector<std::string> words{spec.name};
    words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) BecomeChild(spec, parent, down[0], up[1], argv.data());
    int saved = errno;
    close(down[0]);
    close(up[1]);
    if (pid < 0) {
        close(down[1]);
        close(up[0]);
        errno = saved;
        return false;
    }
    child->pid = pid;
    child->to_child = down[1];
    child->from_child = up[0];
    return true;
}

void CloseChildPipes(Child* child) {
    if (child->to_child >= 0) close(child->to_child);
    if (child->from_child >= 0) close(child->from_child);
    child->to_child = child->from_child = -1;
}

}  // namespace hz
