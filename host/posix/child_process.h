// Starting a worker process: this program again (or another), with a pipe on
// its standard input for what the parent hands it and a pipe on a descriptor
// of its choosing for what it reports. A worker never outlives the process
// that started it, even one killed with SIGKILL.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hz {

struct ChildSpec {
    std::string program;                 // a path; "/proc/self/exe" is this program
    std::vector<std::string> arguments;  // after the program's name
    std::string name;                    // the child's argv[0]
    // Where the child writes its reports; when that is not standard output,
    // standard output goes to standard error, so that whatever a module
    // prints never mixes with the reports.
    int report_descriptor = 1;
    int parent_death_signal = SIGKILL;  // sent to the child when its parent dies
    std::vector<int> default_signals;   // set back to their default action in the child
    int cannot_start_status = 127;      // the child's exit status when the program cannot run
};

struct Child {
    pid_t pid = -1;
    int to_child = -1;    // the child's standard input
    int from_child = -1;  // its reports
};

// Starts the child; false with errno set when a pipe or the fork fails.
// The parent's ends of the pipes are closed on exec, so that one worker
// never holds another's pipes open.
bool StartChild(const ChildSpec& spec, Child* child);

// Closes the parent's ends of the pipes (the pid is left for the caller to wait for).
void CloseChildPipes(Child* child);

}  // namespace hz
