#pragma once
// Closing the control panel's windows before the device changes: every
// top-level window whose title, trimmed and in lower case, begins with the
// product name is asked to close, and the co-installer waits up to ten
// rounds of one second for them to go.
#include <functional>
#include <string_view>

#include "windows.h"

namespace coinst {

// The title (up to 512 characters read) names the product.
bool IsProductWindowTitle(std::u16string_view title);

// Posts WM_CLOSE to every product window, then up to 10 rounds: looks for
// one still there and, when found, sleeps 1 s through `sleep`. True when a
// round found none.
bool CloseProductWindows(const std::function<void(DWORD)>& sleep = Sleep);

}  // namespace coinst
