// Windows platform layer: the module handle kept at DLL_PROCESS_ATTACH, the
// About box (a modeless dialog from template 102 that runs its own message
// loop on the calling thread until OK is pressed) and the message box.
#include <windows.h>

#include "platform.h"

namespace {

HINSTANCE g_module_handle = nullptr;

// Set just before the dialog is created, read by its initialisation.
const char* g_first_line = "";
const char* g_second_line = "";

constexpr int kAboutDialog = 102;
constexpr int kOkButton = 1;
constexpr int kFirstLine = 11;
constexpr int kSecondLine = 12;

// Only OK ends the box: Escape and the close box arrive as command 2 and are
// left unanswered, so the box stays.
INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextA(dialog, kFirstLine, g_first_line);
        SetDlgItemTextA(dialog, kSecondLine, g_second_line);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == kOkButton) {
            PostMessageA(dialog, WM_QUIT, 1, lparam);
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

// Centred across the reference window's client area and a third of the way
// down it, shifted left by a caption button's width, pulled back onto the
// screen where it would run off the right or bottom edge.
void PlaceAboutWindow(HWND dialog) {
    HWND reference = GetParent(dialog);
    if (!reference) reference = GetDesktopWindow();
    RECT client;
    GetClientRect(reference, &client);
    POINT top_left = {client.left, client.top};
    POINT bottom_right = {client.right, client.bottom};
    ClientToScreen(reference, &top_left);
    ClientToScreen(reference, &bottom_right);

    int c = GetSystemMetrics(SM_CXSIZE);
    LONG style = GetWindowLongA(dialog, GWL_STYLE);
    int shift = (style & WS_SYSMENU) ? c : c + c / -3;

    RECT window;
    GetWindowRect(dialog, &window);
    int w = window.right - window.left;
    int h = window.bottom - window.top;
    int client_width = bottom_right.x - top_left.x;
    int client_height = bottom_right.y - top_left.y;
    int x = top_left.x + (client_width - w > 0 ? client_width - w : 0) / 2 - shift;
    int y = top_left.y + (client_height - h > 0 ? client_height - h : 0) / 3;

    int screen_width = GetSystemMetrics(SM_CXSCREEN);
    int screen_height = GetSystemMetrics(SM_CYSCREEN);
    if (x + w > screen_width) x = screen_width - w > 0 ? screen_width - w : 0;
    if (y + h > screen_height) y = screen_height - h > 0 ? screen_height - h : 0;
    SetWindowPos(dialog, nullptr, x, y, w, h, SWP_NOZORDER);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) g_module_handle = instance;
    return TRUE;
}

void* PlatformModuleHandle() { return g_module_handle; }

void PlatformShowAbout(PF_InData* in_data, PF_OutData* /*out_data*/, const char* first_line, const char* second_line) {
    g_first_line = first_line;
    g_second_line = second_line;
    if (!g_module_handle) return;
    HWND parent = nullptr;  // stays unset when the host cannot say: the box then centres on the desktop
    if (in_data && in_data->utils && in_data->utils->get_platform_data)
        in_data->utils->get_platform_data(in_data->effect_ref, PF_PlatData_MAIN_WND, &parent);
    HWND dialog = CreateDialogParamA(g_module_handle, MAKEINTRESOURCEA(kAboutDialog), parent, AboutProc, 0);
    if (!dialog) return;
    PlaceAboutWindow(dialog);
    ShowWindow(dialog, SW_SHOWNORMAL);
    UpdateWindow(dialog);
    // Every message of this thread passes here, the host's too, so its other
    // windows keep working while the box is up. WM_QUIT (posted by OK) gives
    // 0; an error (-1) ends the loop as well rather than spinning on it.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    DestroyWindow(dialog);
}

void PlatformShowMessage(PF_InData* /*in_data*/, PF_OutData* /*out_data*/, const char* text) {
    MessageBoxA(nullptr, text, nullptr, MB_OK);
}
