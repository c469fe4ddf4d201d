#pragma once
// Inside the user-mode layer: a device context is a cairo context that
// draws into a picture of the screen, its origin at the client area's
// top-left corner and clipped to it. Only window rendering
// (window_render.cpp) makes them; a window draws itself into one when it
// gets WM_PRINTCLIENT.
#include "windows.h"

struct _cairo;

struct HDC__ {
    _cairo* cairo;
};

namespace sim::win32 {

inline _cairo* CairoOf(HDC dc) { return dc ? dc->cairo : nullptr; }

}  // namespace sim::win32
