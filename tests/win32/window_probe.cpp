// Drives a module's windows through the host library on a real Windows
// desktop (Wine on a virtual display).
//
//     window_probe about MODULE.AEX "EXPECTED FIRST LINE" [SCREENSHOT.png]
//         the first PF_Cmd_DO_DIALOG before any render opens nothing;
//         PF_Cmd_ABOUT opens the box with the two About lines in controls 11
//         and 12 at the placement the frame promises; Escape and the close
//         box leave it open, OK closes it; the second PF_Cmd_DO_DIALOG opens
//         it; and once the module has rendered a frame, its first
//         PF_Cmd_DO_DIALOG opens the box.
//     window_probe message MODULE.AEX "EXPECTED TEXT"
//         a render of a module whose brush cannot be loaded (stored under
//         another file name) shows a message box without owner with that
//         text, waits for its OK and fails with -1.
//
// Prints one line per check and "N passed, N failed"; exits non-zero on any
// failure.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "host.h"
#include "picture_io.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const std::string& what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    fflush(stdout);
    (ok ? g_passed : g_failed) += 1;
}

std::string Shown(std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
}

struct Found {
    DWORD process;
    const char* caption;
    HWND window;
};

BOOL CALLBACK MatchAbout(HWND window, LPARAM data) {
    Found* found = reinterpret_cast<Found*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (process == found->process && strcmp(caption, found->caption) == 0 && IsWindowVisible(window)) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindWindowOfCaption(const char* caption) {
    Found found = {GetCurrentProcessId(), caption, nullptr};
    EnumWindows(MatchAbout, reinterpret_cast<LPARAM>(&found));
    return found.window;
}

HWND FindAbout() { return FindWindowOfCaption("Vantorix Plugin"); }

HWND WaitForWindow(const char* caption, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (HWND w = FindWindowOfCaption(caption)) return w;
        Sleep(20);
    }
    return nullptr;
}

HWND WaitForAbout(int milliseconds) { return WaitForWindow("Vantorix Plugin", milliseconds); }

std::string ControlText(HWND dialog, int id) {
    char text[512] = "";
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

// The window as it is on the screen, for a person to look at.
void Screenshot(HWND window, const std::string& path) {
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    hz::Image image = hz::MakeImage(w, h);
    const uint8_t* p = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = PF_Pixel{255, p[4 * i + 2], p[4 * i + 1], p[4 * i]};
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    std::string error;
    if (!hz::WriteImage(path, image, &error)) printf("screenshot: %s\n", error.c_str());
}

// What the watcher thread saw while the main thread was inside the module.
struct Watch {
    bool appeared = false;
    bool open_after_escape = false;
    bool open_after_close_box = false;
    std::string first, second;
    RECT rect{};
    LONG style = 0;
};

// Waits for the box, inspects it, tries Escape and the close box, then
// presses OK. With `inspect` false it only presses OK when a box appears.
void WatchAbout(Watch* watch, bool inspect, int wait_ms, const std::string& screenshot) {
    HWND dialog = WaitForAbout(wait_ms);
    if (!dialog) return;
    watch->appeared = true;
    if (inspect) {
        Sleep(300);  // let it paint
        watch->first = ControlText(dialog, 11);
        watch->second = ControlText(dialog, 12);
        GetWindowRect(dialog, &watch->rect);
        watch->style = GetWindowLongA(dialog, GWL_STYLE);
        if (!screenshot.empty()) Screenshot(dialog, screenshot);
        PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageA(dialog, WM_KEYUP, VK_ESCAPE, 0);
        Sleep(500);
        watch->open_after_escape = IsWindow(dialog) && IsWindowVisible(dialog);
        PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        Sleep(500);
        watch->open_after_close_box = IsWindow(dialog) && IsWindowVisible(dialog);
    }
    PostMessageA(GetDlgItem(dialog, 1), BM_CLICK, 0, 0);
}

// Sends `cmd` on this thread while a watcher looks for the box.
hz::CallReport SendWatched(const hz::Module& module, PF_Cmd cmd, Watch* watch, bool inspect, int wait_ms,
                           const std::string& screenshot = "") {
    std::thread watcher(WatchAbout, watch, inspect, wait_ms, screenshot);
    hz::CallReport report = hz::SendCommand(module, cmd);
    watcher.join();
    return report;
}

void AboutChecks(const std::string& path, const char* first_line, const std::string& screenshot) {
    std::string expected_first = std::string(first_line) + " \n";

    hz::Module module;
    std::string error = hz::LoadModule(path, &module);
    if (!error.empty()) {
        Check(false, error);
        return;
    }

    // The first DO_DIALOG before any render: nothing opens, 0 comes back.
    Watch swallowed;
    hz::CallReport first = SendWatched(module, PF_Cmd_DO_DIALOG, &swallowed, false, 1500);
    Check(!swallowed.appeared && first.err == PF_Err_NONE,
          "the first PF_Cmd_DO_DIALOG before any render opens nothing");

    Watch about;
    hz::CallReport shown = SendWatched(module, PF_Cmd_ABOUT, &about, true, 10000, screenshot);
    Check(about.appeared, "PF_Cmd_ABOUT opens the About box");
    Check(about.first == expected_first, "control 11 reads " + Shown(about.first));
    std::regex stamp("Built: [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}  \n");
    Check(std::regex_match(about.second, stamp), "control 12 reads " + Shown(about.second));
    Check(about.open_after_escape, "Escape leaves the box open");
    Check(about.open_after_close_box, "the close box leaves the box open");
    Check(shown.err == PF_Err_NONE && !FindAbout(), "OK closes the box and PF_Cmd_ABOUT returns 0");

    // Centred across the desktop's client area (the host gives no main
    // window), a third of the way down, a caption button's width to the left.
    if (about.appeared) {
        int w = about.rect.right - about.rect.left, h = about.rect.bottom - about.rect.top;
        RECT desktop;
        GetClientRect(GetDesktopWindow(), &desktop);
        int c = GetSystemMetrics(SM_CXSIZE);
        int shift = (about.style & WS_SYSMENU) ? c : c - c / 3;
        int x =
            desktop.left + (desktop.right - desktop.left - w > 0 ? desktop.right - desktop.left - w : 0) / 2 - shift;
        int y = desktop.top + (desktop.bottom - desktop.top - h > 0 ? desktop.bottom - desktop.top - h : 0) / 3;
        char where[160];
        snprintf(where, sizeof where,
                 "the box stands at (%ld, %ld), %d x %d, on a %ld x %ld desktop; expected (%d, %d)", about.rect.left,
                 about.rect.top, w, h, desktop.right, desktop.bottom, x, y);
        Check(about.rect.left == x && about.rect.top == y, where);
    }

    Watch second;
    SendWatched(module, PF_Cmd_DO_DIALOG, &second, false, 10000);
    Check(second.appeared && !FindAbout(), "the second PF_Cmd_DO_DIALOG opens the box, and OK closes it");

    // Loaded afresh, rendered once: the first DO_DIALOG opens the box.
    hz::UnloadModule(&module);
    error = hz::LoadModule(path, &module);
    if (error.empty()) {
        hz::Image input = hz::MakeImage(8, 6, PF_Pixel{255, 200, 100, 50}), output;
        hz::RenderFrame(module, input, hz::DefaultRequest(module), &output);
        Watch after_render;
        SendWatched(module, PF_Cmd_DO_DIALOG, &after_render, false, 10000);
        Check(after_render.appeared, "after one render the first PF_Cmd_DO_DIALOG opens the box");
    } else {
        Check(false, error);
    }
    hz::UnloadModule(&module);
}

// A message box has the caption "Error" when it is given none; its text is
// the static control 0xFFFF.
void MessageChecks(const std::string& path, const char* expected_text) {
    hz::Module module;
    std::string error = hz::LoadModule(path, &module);
    if (!error.empty()) {
        Check(false, error);
        return;
    }
    std::string text;
    bool appeared = false, owned = true;
    std::thread watcher([&] {
        HWND box = WaitForWindow("Error", 10000);
        if (!box) return;
        appeared = true;
        Sleep(300);
        text = ControlText(box, 0xFFFF);
        owned = GetWindow(box, GW_OWNER) != nullptr;
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    });
    hz::Image input = hz::MakeImage(8, 6, PF_Pixel{255, 200, 100, 50}), output;
    hz::CallReport report = hz::RenderFrame(module, input, hz::DefaultRequest(module), &output);
    watcher.join();
    Check(appeared && !owned, "the render shows a message box without owner");
    Check(text == expected_text, "the message box reads " + Shown(text));
    Check(report.err == -1 && report.worlds_leaked == 0,
          "after OK the render fails with " + std::to_string(report.err) + ", every world released");
    hz::UnloadModule(&module);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "about" && (argc == 4 || argc == 5)) {
        AboutChecks(argv[2], argv[3], argc == 5 ? argv[4] : "");
    } else if (mode == "message" && argc == 4) {
        MessageChecks(argv[2], argv[3]);
    } else {
        fprintf(stderr,
                "usage: window_probe about MODULE.AEX \"FIRST LINE\" [SCREENSHOT.png]\n"
                "       window_probe message MODULE.AEX \"TEXT\"\n");
        return 2;
    }
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
