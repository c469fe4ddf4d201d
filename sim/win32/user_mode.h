#pragma once
// Inside the user-mode layer: what every Win32 routine needs.
#include "km/memory.h"
#include "windows.h"

namespace sim::win32 {

// The user process the calling thread belongs to (sim::ProcessScope). A
// Win32 call from a thread of no user process, or above PASSIVE_LEVEL,
// fails loudly.
PEPROCESS CallingProcess(const char* routine);

// Sets the calling thread's last error and answers FALSE, for
// `return Fail(...)`.
BOOL Fail(DWORD error);
BOOL FailStatus(NTSTATUS status);

// Error statuses have severity 3; warnings are failures that still carry data.
constexpr bool IsErrorStatus(NTSTATUS status) { return (ULONG(status) >> 30) == 3; }

}  // namespace sim::win32

#include <string>
#include <string_view>

namespace sim::win32 {

// The text conversions of the A routines (their code page is UTF-8 here).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace sim::win32
