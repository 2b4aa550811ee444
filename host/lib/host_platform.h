// What the host library needs of the operating system: reading a module
// file's PiPL without running it, loading the module and finding its own
// entry point, and unloading it. One implementation per platform
// (host_posix.cpp, host_win32.cpp); everything else in the library is
// portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pf_host.h"

namespace hz {

// Loads the module file at `path` and finds the entry point `main` that the
// module itself exports. Empty on success; otherwise what failed, naming the
// file. Nothing stays loaded after a failure.
std::string OpenModuleLibrary(const std::string& path, void** handle, PF_EntryPoint* entry);
void CloseModuleLibrary(void* handle);

// The cores this process may run on (taskset, a Slurm or container cpuset),
// not every core of the machine; at least 1.
int UsableCores();

}  // namespace hz
