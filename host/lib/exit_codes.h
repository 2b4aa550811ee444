// The command line's exit codes: one for each kind of failure a farm manager
// or a script tells apart. They are part of the tool's interface (README,
// --help) and never change meaning.
#pragma once

namespace hz {

enum ExitCode : int {
    kExitDone = 0,           // every frame asked for was written
    kExitInternal = 1,       // an unexpected failure of the tool itself
    kExitUsage = 2,          // a bad command line: option, value, parameter, preset
    kExitInput = 3,          // an input that cannot be read: missing, undecodable, a gap in a sequence
    kExitModule = 4,         // an effect module that cannot be found or loaded, or a render that failed
    kExitOutput = 5,         // an output that cannot be written, or would overwrite its input
    kExitTimeout = 6,        // a frame ran past --timeout
    kExitWorkerCrashed = 7,  // a worker process died (a signal) while rendering a frame
    kExitCancelled = 130,    // Ctrl-C or SIGTERM: the run stopped, nothing half-written was left
};

}  // namespace hz
