#pragma once
// Inside the user-mode layer: the one keyboard layout (US English).
#include "desktop.h"

namespace sim::win32 {

// The scan code of a virtual key (0: none) and whether it is an extended key.
UINT ScanCodeOf(UINT vk, bool* extended);
// The character a key down makes with the key state (0: none), as
// TranslateMessage gives it.
WCHAR CharacterOf(UINT vk, const KeyState& keys);

}  // namespace sim::win32
