// The notification area: icons of windows with their tips and callback
// messages, and the shell library's version query.
#include <algorithm>
#include <cstring>

#include "control/tray.h"
#include "desktop.h"
#include "shellapi.h"
#include "system_modules.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Keeps the notification area as a list of icons in the shared desktop, each found by its window
// and id. Shell_NotifyIconA changes the list under the desktop's lock; ClickTrayIcon turns a click
// into the icon's callback messages and posts them to the queue of the window's thread. The shell
// version and the refusal count stand apart, each under its own lock.
std::mutex g_version_lock;
DWORD g_major = 6, g_minor = 0;
bool g_version_present = true;

// Calls the shell refuses before it takes one (sim/control/tray.h).
std::mutex g_refusal_lock;
uint32_t g_refusals = 0;

// Uses up one refusal per call: after a count of 2, two calls are refused and the third goes
// through.
bool Refused() {
    std::lock_guard guard(g_refusal_lock);
    if (g_refusals == 0) return false;
    --g_refusals;
    return true;
}

HRESULT CALLBACK ShellDllGetVersion(DLLVERSIONINFO* info) {
    if (!info || info->cbSize != sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
    std::lock_guard guard(g_version_lock);
    // An absent version fails the call itself; the export is still found by name.
    if (!g_version_present) return E_INVALIDARG;
    info->dwMajorVersion = g_major;
    info->dwMinorVersion = g_minor;
    info->dwBuildNumber = 0;
    info->dwPlatformID = DLLVER_PLATFORM_NT;
    return S_OK;
}

const SystemExport kShellExports[] = {{"DllGetVersion", reinterpret_cast<FARPROC>(&ShellDllGetVersion)}};
// The module is registered as this constant is initialised. It holds a span of the table, not a
// copy, so the table must be static.
[[maybe_unused]] const bool kShellAdded = AddSystemModule("shell32.dll", kShellExports);

}  // namespace

void SetShellVersionLocked(DWORD major, DWORD minor, bool present) {
    std::lock_guard guard(g_version_lock);
    g_major = major;
    g_minor = minor;
    g_version_present = present;
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData) {
    CallingProcess("Shell_NotifyIconA");
    // A null record uses up no refusal, as the test stops before Refused; a record of a wrong size
    // does.
    if (!lpData || Refused()) return FALSE;
    const DWORD size = lpData->cbSize;
    if (size != NOTIFYICONDATAA_V1_SIZE && size != NOTIFYICONDATAA_V2_SIZE && size != NOTIFYICONDATAA_V3_SIZE &&
        size != sizeof(NOTIFYICONDATAA))
        return FALSE;
    // The oldest layout has a tip of 64 characters, later ones 128. At most 63 or 127 are read, so
    // a tip without its null is cut there.
    const size_t tip_room = size == NOTIFYICONDATAA_V1_SIZE ? 64 : 128;
    Desktop& desktop = TheDesktop();
    std::lock_guard guard(desktop.lock);
    auto window = WindowOf(desktop, lpData->hWnd);
    if (!window) return FALSE;
    auto it = std::find_if(desktop.tray.begin(), desktop.tray.end(),
                           [&](const TrayIcon& icon) { return icon.hwnd == lpData->hWnd && icon.id == lpData->uID; });
    // Takes only the fields flagged in uFlags, so a modify leaves the icon's other fields as they
    // were.
    auto apply = [&](TrayIcon& icon) {
        if (lpData->uFlags & NIF_MESSAGE) icon.callback_message = lpData->uCallbackMessage;
        if (lpData->uFlags & NIF_ICON) icon.icon = lpData->hIcon;
        if (lpData->uFlags & NIF_TIP) icon.tip.assign(lpData->szTip, strnlen(lpData->szTip, tip_room - 1));
    };
    switch (dwMessage) {
    case NIM_ADD: {
        if (it != desktop.tray.end()) return FALSE;
        TrayIcon icon;
        icon.hwnd = lpData->hWnd;
        icon.id = lpData->uID;
        icon.process_id = window->process_id;
        apply(icon);
        desktop.tray.push_back(icon);
        break;
    }
    case NIM_MODIFY:
        if (it == desktop.tray.end()) return FALSE;
        apply(*it);
        break;
    case NIM_DELETE:
        if (it == desktop.tray.end()) return FALSE;
        desktop.tray.erase(it);
        break;
    case NIM_SETVERSION:
        // The oldest layout ends before uVersion, so reading it would go past the caller's record.
        if (it == desktop.tray.end() || size == NOTIFYICONDATAA_V1_SIZE) return FALSE;
        if (lpData->uVersion > NOTIFYICON_VERSION_4) return FALSE;
        it->version = lpData->uVersion;
        break;
    default: return FALSE;  // TODO: NIM_SETFOCUS when a program uses it
    }
    Changed(desktop);
    return TRUE;
}

}  // extern "C"

namespace sim {

std::vector<TrayIconShown> TrayIcons() {
    auto& desktop = win32::TheDesktop();
    std::lock_guard guard(desktop.lock);
    std::vector<TrayIconShown> list;
    for (const auto& icon : desktop.tray)
        list.push_back(TrayIconShown{icon.hwnd, icon.id, icon.process_id, icon.callback_message, icon.icon, icon.tip,
                                     icon.version});
    return list;
}

bool ClickTrayIcon(HWND hwnd, uint32_t id, MouseButton button, bool double_click) {
    auto& desktop = win32::TheDesktop();
    std::shared_ptr<win32::ThreadQueue> queue;
    {
        std::lock_guard guard(desktop.lock);
        auto it = std::find_if(desktop.tray.begin(), desktop.tray.end(),
                               [&](const win32::TrayIcon& icon) { return icon.hwnd == hwnd && icon.id == id; });
        if (it == desktop.tray.end()) return false;
        auto window = win32::WindowOf(desktop, hwnd);
        if (window) queue = win32::QueueOfThread(desktop, window->thread_id);
        if (!queue) {  // the icon's window is gone: the shell drops the icon
            desktop.tray.erase(it);
            win32::Changed(desktop);
            return false;
        }
        if (!it->callback_message) return false;
        desktop.cursor = kTrayPoint;
        const UINT down = button == MouseButton::kLeft ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
        // Down, up and double-click are numbered in a row: a left double click posts 0x201, 0x202,
        // 0x203, 0x202.
        std::vector<UINT> messages{down, down + 1};
        if (double_click) messages.insert(messages.end(), {down + 2, down + 1});
        for (UINT message : messages) {
            // From version 4 the id moves to the high word of lParam, cut to 16 bits, and wParam
            // carries the point: id 5 with a left press gives lParam 0x00050201.
            if (it->version >= NOTIFYICON_VERSION_4)
                win32::PostLocked(desktop, *queue, hwnd, it->callback_message, MAKEWPARAM(kTrayPoint.x, kTrayPoint.y),
                                  MAKELPARAM(message, id));
            else
                win32::PostLocked(desktop, *queue, hwnd, it->callback_message, id, LPARAM(message));
        }
    }
    // Woken only after the desktop's lock is released, so the woken thread does not run straight
    // into it; the shared pointer keeps the queue alive until then.
    win32::WakeQueue(*queue);
    return true;
}

void SetShellVersion(uint32_t major, uint32_t minor, bool present) {
    win32::SetShellVersionLocked(major, minor, present);
}

// Replaces the count rather than adding to it; 0 lets calls through again.
void RefuseTrayCalls(uint32_t count) {
    std::lock_guard guard(win32::g_refusal_lock);
    win32::g_refusals = count;
}

uint32_t TrayRefusalsLeft() {
    std::lock_guard guard(win32::g_refusal_lock);
    return win32::g_refusals;
}

}  // namespace sim
