#pragma once
// A window as a person sees it, as a picture: the window and its visible
// children, each drawn by its own window procedure (WM_PRINTCLIENT, sent to
// the window's thread), into one PNG file.
#include <string>

#include "windows.h"

namespace sim {

// Draws `hwnd` with its visible children (the bottom first) on a grey
// ground into a PNG file at `host_path`; a window that does not answer
// WM_PRINTCLIENT shows the ground. The caller is a thread of a process;
// the windows' threads must serve their messages. False when the window is
// not there or the file cannot be written.
bool RenderWindowToPng(HWND hwnd, const std::string& host_path);

}  // namespace sim
