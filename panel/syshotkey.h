#pragma once
// syshotkey: system-wide hot keys registered with Windows under a global
// atom, and the error they raise.
#include <cstdint>

#include "vcl/sysutils.h"
#include "windows.h"

class EHotKey : public Exception {
public:
    using Exception::Exception;
};

// Adds `Descriptor` to the global atom table and registers the hot key
// (`Modifiers`, `Key`) for `Wnd` with the atom as its identifier, which it
// answers. On failure the atom is deleted again and EHotKey raised:
// "Could not register system hotkey for \r\n<descriptor>\r\nAlready
// registerred by another application?". Runs on the thread of `Wnd`.
uintptr_t RegisterSystemHotKey(HWND Wnd, const String& Descriptor, uint32_t Modifiers, uint32_t Key);
// Unregisters the hot key `SysID` of `Wnd` and releases its atom.
void UnregisterSystemHotKey(HWND Wnd, uintptr_t SysID);
