// What the frame needs of the operating system: the module's own handle and
// a way to show the About box. One implementation per platform.
#pragma once

#include "pf_host.h"

// The handle of this module, kept from when it was attached to the process;
// null until then.
void* PlatformModuleHandle();

// Shows the About box with its two lines and returns when it is closed.
// Fails silently, as the About box does.
void PlatformShowAbout(PF_InData* in_data, PF_OutData* out_data, const char* first_line, const char* second_line);
