// Windows: no worker processes; the frames render one after another in this
// process, Ctrl-C and --timeout cancel at the module's next progress call.
#include <cstdio>
#include <thread>

#include "exit_codes.h"
#include "shot_internal.h"

namespace hz::render {

int MachineCores() { return 1; }

bool ProcessAlive(int64_t) { return true; }

void CatchStopSignals() {}
bool StopRequested() { return false; }

Outcome RunFrames(const ShotOptions& options, const Plan& plan, Progress* progress) {
    return RenderInProcess(options, plan, progress);
}

int RunShotWorker() {
    fprintf(stderr, "hazmora: worker processes are not built on this system\n");
    return kExitUsage;
}

}  // namespace hz::render
