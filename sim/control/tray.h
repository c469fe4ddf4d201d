#pragma once
// The notification area as the person sees and clicks it, and the version
// the shell library answers.
#include <cstdint>
#include <string>
#include <vector>

#include "control/input.h"
#include "windows.h"

namespace sim {

struct TrayIconShown {
    HWND hwnd;
    uint32_t id;
    uint32_t process_id;
    uint32_t callback_message;
    HICON icon;
    std::string tip;  // as the program gave it (its 8-bit text)
    uint32_t version;
};

std::vector<TrayIconShown> TrayIcons();
// A click on the icon: the cursor moves onto it and its callback message
// gets the button's down and up (and, for a double click, the
// WM_xBUTTONDBLCLK and a second up). False when the icon is not there or
// has no callback message; an icon whose window is gone is removed then,
// as the shell does.
bool ClickTrayIcon(HWND hwnd, uint32_t id, MouseButton button = MouseButton::kLeft, bool double_click = false);
// Where the tray's icons are: the cursor's place after a click on one.
constexpr POINT kTrayPoint{1860, 1060};

// The shell library's version for DllGetVersion (6.0 by default); absent:
// DllGetVersion fails.
void SetShellVersion(uint32_t major, uint32_t minor, bool present = true);

// The shell refuses the next `count` Shell_NotifyIconA calls (they answer
// FALSE and change nothing), as it does while the notification area is not
// up yet at the start of a session. TrayRefusalsLeft: those still to come.
void RefuseTrayCalls(uint32_t count);
uint32_t TrayRefusalsLeft();

}  // namespace sim
