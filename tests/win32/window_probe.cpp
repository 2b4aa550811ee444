// Drives a module's About box through the host library on a real Windows
// desktop (Wine on a virtual display): the first PF_Cmd_DO_DIALOG before
// any render opens nothing, PF_Cmd_ABOUT opens the box with the two About
// lines in controls 11 and 12 at the placement the frame promises, Escape
// and the close box leave it open, and OK closes it. Once the module has
// rendered a frame, its first PF_Cmd_DO_DIALOG opens the box.
//
//     about_probe MODULE.AEX "EXPECTED FIRST LINE" [SCREENSHOT.png]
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
    HWND window;
};

BOOL CALLBACK MatchAbout(HWND window, LPARAM data) {
    Found* found = reinterpret_cast<Found*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (process == found->process && strcmp(caption, "Vantorix Plugin") == 0 && IsWindowVisible(window)) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindAbout() {
    Found found = {GetCurrentProcessId(), nullptr};
    EnumWindows(MatchAbout, reinterpret_cast<LPARAM>(&found));
    return found.window;
}

HWND WaitForAbout(int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (HWND w = FindAbout()) return w;
        Sleep(20);
    }
    return nullptr;
}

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
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = PF_Pixel{255, p[4 * i + 2], p[4 * i + 1], p[4 * i]};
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: about_probe MODULE.AEX \"EXPECTED FIRST LINE\" [SCREENSHOT.png]\n");
        return 2;
    }
    std::string path = argv[1];
    std::string expected_first = std::string(argv[2]) + " \n";
    std::string screenshot = argc > 3 ? argv[3] : "";

    hz::Module module;
    std::string error = hz::LoadModule(path, &module);
    if (!error.empty()) {
        printf("FAILED: %s\n0 passed, 1 failed\n", error.c_str());
        return 1;
    }

    // The first DO_DIALOG before any render: nothing opens, 0 comes back.
    Watch swallowed;
    hz::CallReport first = SendWatched(module, PF_Cmd_DO_DIALOG, &swallowed, false, 1500);
    Check(!swallowed.appeared && first.err == PF_Err_NONE, "the first PF_Cmd_DO_DIALOG before any render opens nothing");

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
        int x = desktop.left + (desktop.right - desktop.left - w > 0 ? desktop.right - desktop.left - w : 0) / 2 - shift;
        int y = desktop.top + (desktop.bottom - desktop.top - h > 0 ? desktop.bottom - desktop.top - h : 0) / 3;
        char where[160];
        snprintf(where, sizeof where, "the box stands at (%ld, %ld), %d x %d, on a %ld x %ld desktop; expected (%d, %d)",
                 about.rect.left, about.rect.top, w, h, desktop.right, desktop.bottom, x, y);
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

    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
