#pragma once
// Tools: the operating-system services of the control panel: the user's
// rights, the system folder, numbers typed with either decimal separator,
// the Windows version, privileges and shutdown, handle and code helpers,
// and the trace sink.
#include <cstdint>
#include <string>

#include "rtl_exceptions.h"
#include "windows.h"

// The package version: "4.3.3.3" (shown behind "Version " in the about box)
// and the same digits without points (kept, not shown).
extern std::string PackageVersion;
extern std::string PackageVersionDigits;
// The running Windows version's code (GetWinVersion), computed when the
// module starts; 0 when the query failed. 8 and above is Vista or later.
extern uint8_t WinVersion;

// True when the user may write HKEY_LOCAL_MACHINE\SYSTEM.
bool IsUserAdmin();

// The system folder without a trailing backslash; raises Exception
// "Could not retrieve Windows System Folder" when Windows cannot give it.
std::u16string GetWindowsSystemFolder();

// A number typed with '.' or ',' as the decimal separator. Raises
// EConvertError naming the 1-based position where the text stops being a
// number.
double StringToValue(const std::string& text);

// Sets `code` from the running Windows version and answers true; false,
// with `code` unchanged, when the version cannot be queried. Versions the
// table does not know leave `code` as it was or set 0.
bool GetWinVersion(uint8_t& code);
// The table behind GetWinVersion for one version record.
uint8_t WinVersionCodeOf(const OSVERSIONINFOEXW& version, uint8_t code);

// Enables or disables one privilege of the process's token; true only when
// the token holds it and the change was made.
bool SetPrivilege(const std::u16string& privilege_name, bool enable);
// ExitWindowsEx(flags) with the shutdown privilege enabled first; false
// when the privilege cannot be enabled.
bool ExitWindowsWithPrivilege(UINT flags);
bool RebootWindows();

bool IsValidHandle(HANDLE h);

// Four 8-bit characters, v's most significant byte first.
std::string IntToCode4(uint32_t v);

// The trace sink; it does nothing.
void TraceOut(const std::string& text);
