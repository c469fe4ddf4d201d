// Counted strings: Length and MaximumLength are in bytes; Buffer need not be
// terminated, and a routine writes a terminator only where one fits.
#include <cstring>

#include "bugcheck.h"
#include "km/rtl.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

// The largest byte count a counted string can describe with a terminator.
constexpr size_t kMaxStringBytes = 0xFFFC;

size_t WideLength(PCWSTR text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

void TerminateIfRoom(UNICODE_STRING& s) {
    if (static_cast<size_t>(s.Length) + sizeof(WCHAR) <= s.MaximumLength) s.Buffer[s.Length / sizeof(WCHAR)] = 0;
}

// Appends `bytes` bytes of `source` when they fit; the destination is left
// untouched when they do not.
NTSTATUS AppendBytes(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
    if (bytes == 0) return STATUS_SUCCESS;
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(*destination);
    return STATUS_SUCCESS;
}

// Upper case as the kernel's table has it, for the letters drivers meet:
// ASCII, Latin-1, basic Greek and Cyrillic.
WCHAR Upcase(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 ? c : static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    return c;
}

}  // namespace
}  // namespace sim::nt

extern "C" {

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    sim::nt::RequireNonNull(DestinationString, "RtlInitUnicodeString", "DestinationString");
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = sim::nt::WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > sim::nt::kMaxStringBytes) bytes = sim::nt::kMaxStringBytes;  // a longer text is cut, as on Windows
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    sim::nt::RequireNonNull(DestinationString, "RtlCopyUnicodeString", "DestinationString");
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    bytes &= static_cast<USHORT>(~1u);  // whole characters only
    if (bytes) std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    sim::nt::TerminateIfRoom(*DestinationString);
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    sim::nt::RequireNonNull(Destination, "RtlAppendUnicodeToString", "Destination");
    if (!Source) return STATUS_SUCCESS;
    return sim::nt::AppendBytes(Destination, Source, sim::nt::WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    sim::nt::RequireNonNull(Destination, "RtlAppendUnicodeStringToString", "Destination");
    sim::nt::RequireNonNull(Source, "RtlAppendUnicodeStringToString", "Source");
    return sim::nt::AppendBytes(Destination, Source->Buffer, Source->Length);
}

// The digits must fit below MaximumLength, as on Windows: a buffer one byte
// short of the terminator still takes them, and the terminator is written
// only where it fits. On STATUS_BUFFER_OVERFLOW the string is left unchanged.
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    sim::nt::RequireNonNull(String, "RtlIntegerToUnicodeString", "String");
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    WCHAR digits[32];
    size_t count = 0;
    do {
        const ULONG digit = Value % Base;
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        Value /= Base;
    } while (Value);
    const size_t bytes = count * sizeof(WCHAR);
    if (bytes >= String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < count; ++i) String->Buffer[i] = digits[count - 1 - i];
    String->Length = static_cast<USHORT>(bytes);
    sim::nt::TerminateIfRoom(*String);
    return STATUS_SUCCESS;
}

// The difference of the first characters that differ, else of the lengths.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    sim::nt::RequireNonNull(String1, "RtlCompareUnicodeString", "String1");
    sim::nt::RequireNonNull(String2, "RtlCompareUnicodeString", "String2");
    const size_t length1 = String1->Length / sizeof(WCHAR);
    const size_t length2 = String2->Length / sizeof(WCHAR);
    const size_t common = length1 < length2 ? length1 : length2;
    for (size_t i = 0; i < common; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = sim::nt::Upcase(a);
            b = sim::nt::Upcase(b);
        }
        if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(length1) - static_cast<LONG>(length2);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    sim::nt::RequireNonNull(String1, "RtlEqualUnicodeString", "String1");
    sim::nt::RequireNonNull(String2, "RtlEqualUnicodeString", "String2");
    if (String1->Length / sizeof(WCHAR) != String2->Length / sizeof(WCHAR)) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    return same;
}

}  // extern "C"
