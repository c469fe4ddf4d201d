#pragma once
// Inside the stand-in: counted strings that the system allocates for a
// caller (device-interface links, and any Rtl routine that allocates its
// destination), all from paged pool with one tag, so RtlFreeUnicodeString
// can tell them from every other block.
#include <string_view>

#include "ntdef.h"
#include "ntstatus.h"

namespace sim::nt {

constexpr ULONG kRtlStringTag = 'U' | 's' << 8 | 't' << 16 | 'r' << 24;  // "Ustr"

// `text` with a terminator in a new buffer (MaximumLength = Length + 2);
// STATUS_INSUFFICIENT_RESOURCES leaves `string` empty.
NTSTATUS AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string);

}  // namespace sim::nt
