// What the frame needs of the operating system: the module's own handle, a
// way to show the About box and a way to show a message. One implementation
// per platform.
#pragma once

#include "pf_host.h"

// The handle of this module, kept from when it was attached to the process;
// null until then.
void* PlatformModuleHandle();

// Shows the About box with its two lines and returns when it is closed.
// Fails silently, as the About box does.
void PlatformShowAbout(PF_InData* in_data, PF_OutData* out_data, const char* first_line, const char* second_line);

// Tells the user `text` and returns once it is seen: on Windows a modal
// message box (no owner window, no caption of its own, OK only); on Linux
// out_data's return_msg, which the host shows.
void PlatformShowMessage(PF_InData* in_data, PF_OutData* out_data, const char* text);
