/*
 * Keeps one notification-area icon by way of file-level state: a flag for whether the shell has
 * accepted it and the record that was sent. Adding fills the record, sized once for the shell's
 * version, and offers it until the shell takes it. Deleting sends that same record back, so its
 * window and identifier match. Once either has succeeded, repeating it sends nothing.
 */
#include "trayicon.h"

#include <cstring>
#include <string>

#include "DllVersion.h"
#include "shellapi.h"
#include "wide_text.h"

namespace {

// With the pause below, a shell that keeps refusing holds the calling thread for about 2 seconds.
constexpr int kShellTries = 20;
constexpr DWORD kShellRetryMs = 100;
constexpr size_t kTipCharacters = 127;  // szTip holds them and the terminating zero
static_assert(sizeof(NOTIFYICONDATAA::szTip) == kTipCharacters + 1);
constexpr UINT kIconFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
static_assert(kIconFlags == 7);

bool g_icon_added = false;
bool g_size_determined = false;
uint32_t g_size = 0;
NOTIFYICONDATAA g_data{};

// The tip in the system's code page: as many of its characters as give at
// most 127 bytes there (a character is never split).
std::string TipBytes(const String& tip) {
    std::u16string wide = WideOf(tip);
    auto bytes = [](const std::u16string& text) {
        if (text.empty()) return std::string();
        const int count = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
        std::string out(size_t(count > 0 ? count : 0), '\0');
        if (count > 0)
            WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), out.data(), count, nullptr, nullptr);
        return out;
    };
    auto cut = [&wide](size_t length) {
        // A surrogate pair stays whole.
        if (length > 0 && length < wide.size() && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
        wide.resize(length);
    };
    // Every character gives at least one byte.
    if (wide.size() > kTipCharacters) cut(kTipCharacters);
    std::string out = bytes(wide);
    // In a double-byte code page, 100 two-byte characters give 200 bytes, so characters are
    // dropped from the end until 63 remain, 126 bytes.
    while (out.size() > kTipCharacters) {
        cut(wide.size() - 1);
        out = bytes(wide);
    }
    return out;
}

}  // namespace

uint32_t NotifyIconDataSizeOf(uint32_t ShellVersion) {
    if (ShellVersion == 600) return NOTIFYICONDATAA_V3_SIZE;
    if (ShellVersion < 500) return NOTIFYICONDATAA_V1_SIZE;
    return NOTIFYICONDATAA_V2_SIZE;
}

uint32_t NotifyIconDataSize() {
    if (!g_size_determined) {
        uint32_t version;
        try {
            version = GetDllVersion("shell32.dll");
        } catch (const Exception&) {
            version = 400;  // a shell too old to say: the first record
        }
        g_size = NotifyIconDataSizeOf(version);
        g_size_determined = true;
    }
    return g_size;
}

bool TrayIconAdd(HICON Icon, HWND Wnd, UINT CallbackMessage, const String& Tip) {
    if (g_icon_added) return true;
    g_data = NOTIFYICONDATAA{};
    g_data.cbSize = NotifyIconDataSize();
    g_data.hWnd = Wnd;
    g_data.uID = 0;
    g_data.uFlags = kIconFlags;
    g_data.uCallbackMessage = CallbackMessage;
    g_data.hIcon = Icon;
    const std::string tip = TipBytes(Tip);
    // The record was zeroed above and the tip is at most 127 bytes, so the last byte of szTip
    // stays zero and terminates the text.
    std::memcpy(g_data.szTip, tip.data(), tip.size());
    for (int tries = 0; tries < kShellTries && !g_icon_added; ++tries) {
        g_icon_added = Shell_NotifyIconA(NIM_ADD, &g_data) != FALSE;
        if (!g_icon_added) Sleep(kShellRetryMs);
    }
    return g_icon_added;
}

bool TrayIconDelete() {
    for (int tries = 0; tries < kShellTries && g_icon_added; ++tries) {
        // The flag stays set while the shell refuses, so a later call can try again.
        g_icon_added = Shell_NotifyIconA(NIM_DELETE, &g_data) == FALSE;
        if (g_icon_added) Sleep(kShellRetryMs);
    }
    return !g_icon_added;
}

// Clears the state without calling the shell, so it belongs before the first add; after one,
// TrayIconDelete would find the flag clear and send nothing.
void InitializeTrayIcon() {
    g_icon_added = false;
    g_size_determined = false;
    g_size = 0;
    g_data = NOTIFYICONDATAA{};
}
