#pragma once
// trayicon: the panel's one icon in the notification area, added and
// deleted through the shell's 8-bit record, whose size follows the shell
// library's version. The shell may not take a call at once (the
// notification area is not up yet at the start of a session): each call
// is tried up to 20 times, 100 ms apart.
#include <cstdint>

#include "vcl/sysutils.h"
#include "windows.h"

// The record size for a shell version (major × 100 + minor): 6.00 the
// version-6 record, below 5.00 the first one, anything else the version-5
// one (on this 64-bit platform 520, 104 and 504 bytes; 504, 88 and 488 on
// 32-bit Windows).
uint32_t NotifyIconDataSizeOf(uint32_t ShellVersion);
// The size for the running shell, determined once; the first record's
// when the version cannot be had.
uint32_t NotifyIconDataSize();

// Adds the icon of `Wnd` (identifier 0) with its callback message and tip
// (in the system's 8-bit code page, at most 127 characters). True when the
// icon is there, also when it was added before.
bool TrayIconAdd(HICON Icon, HWND Wnd, UINT CallbackMessage, const String& Tip);
// Deletes it again; true when it is no longer there.
bool TrayIconDelete();

// The module's initialisation: no icon added, no size determined.
void InitializeTrayIcon();
