// Windows: no worker processes; the frames render one after another in this
// process, Ctrl-C and --timeout cancel at the module's next progress call.
#include <thread>

#include "exit_codes.h"
#include "shot_internal.h"

namespace hz::render {

int MachineCores() { return 1; }

void CatchStopSignals() {}
bool StopRequested() { return false; }

Outcome RunFrames(const ShotOptions& options, const Plan& plan, Progress* progress) {
    return RenderInProcess(options, plan, progress);
}

Outcome RunWorker(const ShotOptions&, const Plan&, int) {
    return Outcome{kExitUsage, "worker processes are not built on this system"};
}

}  // namespace hz::render
