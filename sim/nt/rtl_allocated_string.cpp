// Strings the system allocates for its callers, and RtlFreeUnicodeString.
#include "rtl_allocated_string.h"

#include <cstring>

#include "bugcheck.h"
#include "km/irql.h"
#include "km/pnp.h"
#include "km/pool.h"

namespace sim::nt {

NTSTATUS AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string) {
    RequireNonNull(string, "AllocateUnicodeString", "string");
    *string = UNICODE_STRING{};
    const size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (bytes) std::memcpy(buffer, text.data(), bytes);
    buffer[text.size()] = 0;
    string->Buffer = buffer;
    string->Length = USHORT(bytes);
    string->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace sim::nt

// Frees a string the system allocated. The tag is checked, so a caller's
// own buffer (or a string of RtlInitUnicodeString) bug-checks instead of
// being freed as if it were one of ours. The string is left empty.
extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlFreeUnicodeString");
    sim::nt::RequireNonNull(UnicodeString, "RtlFreeUnicodeString", "UnicodeString");
    if (UnicodeString->Buffer) ExFreePoolWithTag(UnicodeString->Buffer, sim::nt::kRtlStringTag);
    *UnicodeString = UNICODE_STRING{};
}
