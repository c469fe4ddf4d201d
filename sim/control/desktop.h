#pragma once
// The desktop as a person sees it: the top-level windows with their class,
// caption, process, visibility, place, band and the foreground, and waits
// for something to appear on it. What the person does is in input.h
// (keys and the mouse), tray.h, popup_menus.h, message_boxes.h and
// file_dialogs.h. Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

struct WindowShown {
    HWND hwnd;
    std::string class_name;
    std::string caption;
    uint32_t process_id;
    uint32_t thread_id;
    HWND owner;
    bool visible;
    bool enabled;
    RECT rect;  // on the screen
    bool topmost;
    bool foreground;
};

// Top-level windows of every process, in z-order (the top first; the
// topmost band first). Message-only windows are not on the desktop.
std::vector<WindowShown> DesktopWindows();
// The first of DesktopWindows() with this caption (and class, when given).
bool FindDesktopWindow(const std::string& caption, WindowShown* found, const std::string& class_name = "");
// The child windows of a window, the top first.
std::vector<WindowShown> ChildWindows(HWND parent);

// Waits until `condition` holds. It is tested at once and again after
// every change of the desktop (windows, texts, places, focus, menus, boxes,
// dialogs, tray icons, hot keys, a thread beginning to wait for messages),
// without the desktop's lock: it may call anything of sim/control.
void WaitForDesktop(const std::function<bool()>& condition);
// The thread waits for messages with none to retrieve (none posted or
// sent to it, no timer due): what was given to it has been handled.
bool ThreadIsIdle(uint32_t thread_id);
void WaitUntilIdle(uint32_t thread_id);

}  // namespace sim
