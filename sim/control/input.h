#pragma once
// The person's keyboard and mouse. Input is posted to the thread of the
// window it goes to, as the system's input queue would, with the key state
// the window's thread reads back (GetKeyState) as it retrieves each input
// message. Nothing here waits for the program (see desktop.h's waits).
#include <cstdint>

#include "km/memory.h"
#include "windows.h"

namespace sim {

// Presses and releases `vk` with the modifiers held (MOD_ALT, MOD_CONTROL,
// MOD_SHIFT, MOD_WIN). A registered hot key of that combination gets
// WM_HOTKEY and nothing else; otherwise the focused window of the
// foreground window's thread (else the foreground window) gets the key
// downs and ups of the modifiers and the key (WM_SYSKEYDOWN/UP while Alt
// is held). Answers the window the keys went to (null for a hot key, or
// when no window has the keyboard: then they are lost).
HWND PressKey(uint32_t vk, uint32_t modifiers = 0, bool* hot_key = nullptr);

enum class MouseButton { kLeft, kRight };

// The deepest visible, enabled window under a point of the screen (a
// disabled window passes the mouse to its nearest enabled parent), or null.
HWND WindowAtPoint(POINT screen);
// A move to the point, a button down and up (two for a double click, the
// second down as WM_xBUTTONDBLCLK when the window's class has CS_DBLCLKS)
// at the window under it, in its client coordinates. Null when nothing is
// under the point.
HWND ClickAt(POINT screen, MouseButton button = MouseButton::kLeft, bool double_click = false);
// A drag with the left button: down at `from`, `steps` moves to `to`, up at
// `to`. Every message goes to the window under `from` (the drag holds the
// mouse), in its client coordinates.
HWND DragMouse(POINT from, POINT to, int steps = 4);
// The parts of a drag, for a test that waits between them.
HWND MouseDown(POINT screen, MouseButton button = MouseButton::kLeft);
void MoveMouse(POINT screen);
void MouseUp(POINT screen, MouseButton button = MouseButton::kLeft);

// Posts a message to a window as a thread of `process` would (another
// program of the machine); false when the window is not there.
bool PostFromProcess(PEPROCESS process, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace sim
