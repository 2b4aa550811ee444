// Linux platform layer. There is no About dialog here: the two About lines go
// to the host in out_data's return_msg, first line then second, and the host
// shows them.
#include "platform.h"

#include "frame.h"

#include <dlfcn.h>

#include <cstring>

namespace {

void* g_module_handle = nullptr;

// Runs when the dynamic loader attaches the module; always succeeds.
__attribute__((constructor)) void AttachModule() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&AttachModule), &info) != 0) g_module_handle = info.dli_fbase;
}

}  // namespace

void* PlatformModuleHandle() { return g_module_handle; }

void PlatformShowAbout(PF_InData* in_data, PF_OutData* out_data, const char* first_line, const char* second_line) {
    if (!out_data) return;
    void* parent = nullptr;  // no main window on Linux; asked for all the same
    if (in_data && in_data->utils && in_data->utils->get_platform_data)
        in_data->utils->get_platform_data(in_data->effect_ref, PF_PlatData_MAIN_WND, &parent);
    size_t room = sizeof out_data->return_msg;
    size_t first = strnlen(first_line, room - 1);
    memcpy(out_data->return_msg, first_line, first);
    size_t second = strnlen(second_line, room - 1 - first);
    memcpy(out_data->return_msg + first, second_line, second);
    out_data->return_msg[first + second] = '\0';
}

void PlatformShowMessage(PF_InData* in_data, PF_OutData* out_data, const char* text) {
    CopyString(in_data, out_data->return_msg, sizeof out_data->return_msg, text);
}
