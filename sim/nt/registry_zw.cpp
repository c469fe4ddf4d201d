// The Zw registry routines over the key tree. Every routine runs at
// PASSIVE_LEVEL, checks the handle's access, and returns what the
// configuration manager returns for the same call.
#include <algorithm>
#include <cstring>

#include "bugcheck.h"
#include "km/irql.h"
#include "km/registry.h"
#include "ntstatus.h"
#include "registry_handle.h"
#include "registry_names.h"

namespace sim::nt::registry {
namespace {

// ZwCreateKey reports these bits through NotModelled instead of treating them as unknown options.
constexpr ULONG kCreateOptionsNotModelled = 0x2 | 0x4 | 0x8;  // create link, backup/restore, open link

// Writes a ULONG field of a caller's record whatever its alignment.
void PutUlong(void* record, size_t offset, ULONG value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

// Copies what fits of `bytes` at `offset`; false when it was cut.
bool PutBytes(void* record, ULONG length, size_t offset, const void* bytes, size_t size) {
    // An offset at or past the length gives no room instead of wrapping around. With length 30,
    // offset 28 and 4 bytes to write, room is 2, two bytes are copied and the answer is false.
    size_t room = offset < length ? length - offset : 0;
    size_t n = std::min(room, size);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes. Writing nothing still counts as whole.
    if (n != 0) std::memcpy(static_cast<uint8_t*>(record) + offset, bytes, n);
    return n == size;
}

// Rounds up to a multiple of 4: 26 becomes 28, and 28 stays 28.
ULONG AlignUlong(ULONG offset) { return (offset + 3) & ~ULONG(3); }

// The three value-information records. The needed size goes to ResultLength
// in every case; a buffer below the fixed part gets nothing
// (STATUS_BUFFER_TOO_SMALL), one below the whole record gets the fixed part
// and what fits of the rest (STATUS_BUFFER_OVERFLOW).
NTSTATUS FillValueInformation(const Value& value, KEY_VALUE_INFORMATION_CLASS information_class, PVOID buffer,
                              ULONG length, PULONG result_length, const char* routine) {
    // A null buffer is accepted with length 0, which lets a caller ask for the needed size first.
    // The result pointer is required even when the buffer is large enough.
    if (result_length == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    const auto name_bytes = ULONG(value.name.size() * sizeof(WCHAR));
    const auto data_bytes = ULONG(value.data.size());
    ULONG header = 0;
    ULONG needed = 0;
    ULONG data_offset = 0;
    switch (information_class) {
    case KeyValueBasicInformation:
        header = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = header + name_bytes;
        break;
    case KeyValueFullInformation:
        header = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data follows the name at a 4-byte boundary. A three-character name takes 6 bytes
        // after the 20-byte fixed part, ending at 26, so the data starts at 28, and 4 bytes of
        // data make the needed size 32.
        data_offset = AlignUlong(header + name_bytes);
        needed = data_offset + data_bytes;
        break;
    case KeyValuePartialInformation:
        header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = header + data_bytes;
        break;
    default:
        // The two Align64 classes exist on Windows; nothing here uses them.
        if (information_class == 3 || information_class == 4) NotModelled(routine);
        // Leaves before the result length is written, so a refused class does not touch it.
        return STATUS_INVALID_PARAMETER;
    }
    *result_length = needed;
    // The needed size is already stored by now, so a caller whose buffer is too small can allocate
    // that much and call again. Past this test the fixed fields can be written without further
    // checks.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    bool whole = true;
    switch (information_class) {
    case KeyValueBasicInformation:
        PutUlong(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        PutUlong(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
        // The length fields give the full sizes even if the name or data is cut below, so they can
        // exceed what the buffer really holds.
        PutUlong(buffer, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), name_bytes);
        whole = PutBytes(buffer, length, header, value.name.data(), name_bytes);
        break;
    case KeyValueFullInformation:
        PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
        PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), data_offset);
        PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_bytes);
        PutUlong(buffer, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_bytes);
        whole = PutBytes(buffer, length, header, value.name.data(), name_bytes);
        // PutBytes comes first in the expression so that it runs whatever happened to the name,
        // and the old result is then kept: with empty data this call reports true even though the
        // name was cut.
        whole = PutBytes(buffer, length, data_offset, value.data.data(), data_bytes) && whole;
        break;
    default:
        PutUlong(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        PutUlong(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
        PutUlong(buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_bytes);
        whole = PutBytes(buffer, length, header, value.data.data(), data_bytes);
        break;
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The key named by object attributes: its root directory (a key handle, any
// access) and its name below it, or an absolute name.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES attributes, KeyPtr& base, std::u16string& name) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    // The base is set only when there is a root directory, so callers must pass in an empty
    // pointer. If it stays empty, OpenKey and CreateKey take the name as an absolute path.
    if (attributes->RootDirectory != nullptr) {
        NTSTATUS status = ReferenceKey(attributes->RootDirectory, 0, base);
        if (!NT_SUCCESS(status)) return status;
    }
    // Without a name the attributes mean the root directory itself; with neither there is nothing
    // to open.
    if (attributes->ObjectName == nullptr) {
        name.clear();
        return base ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
    }
    auto text = NameOf(attributes->ObjectName);
    if (!text) return STATUS_OBJECT_NAME_INVALID;
    name = std::move(*text);
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace sim::nt::registry

using namespace sim::nt::registry;
using sim::nt::RequireIrqlAtMost;

extern "C" {

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);  // key classes are kept nowhere: no routine here reads them back
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    if (CreateOptions & kCreateOptionsNotModelled) sim::nt::NotModelled("ZwCreateKey (link or backup options)");
    // The bits of the line above are masked out here, so this refuses options that neither mask
    // knows, such as 0x10.
    if (CreateOptions & ~(REG_OPTION_VOLATILE | kCreateOptionsNotModelled)) return STATUS_INVALID_PARAMETER;
    KeyPtr base;
    std::u16string name;
    NTSTATUS status = ResolveAttributes(ObjectAttributes, base, name);
    if (!NT_SUCCESS(status)) return status;
    KeyPtr key;
    bool created = false;
    // Passing false for create_parents means that a path with two or more missing components fails
    // with STATUS_OBJECT_NAME_NOT_FOUND. For a key that already exists, the volatile option has no
    // effect.
    status = CreateKey(base, name, (CreateOptions & REG_OPTION_VOLATILE) != 0, false, key, &created);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = InsertKeyHandle(std::move(key), DesiredAccess);
    // Reached only on success, so a failed call writes neither the handle nor the disposition.
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Follows the same path as ZwCreateKey but ends in OpenKey, so a missing component is an error and
// nothing is added. The handle is written only on success.
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    KeyPtr base;
    std::u16string name;
    NTSTATUS status = ResolveAttributes(ObjectAttributes, base, name);
    if (!NT_SUCCESS(status)) return status;
    KeyPtr key;
    status = OpenKey(base, name, key);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = InsertKeyHandle(std::move(key), DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
    KeyPtr key;
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, key);
    // The handle is not closed here. The key object stays alive while something refers to it, and
    // tree routines given it afterwards answer STATUS_KEY_DELETED.
    return NT_SUCCESS(status) ? DeleteKey(key) : status;
}

NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    // The tree is written out by the machine (RegSaveFile); a flush only
    // needs the key to be there.
    KeyPtr key;
    // An access mask of 0 asks for no particular right.
    NTSTATUS status = ReferenceKey(KeyHandle, 0, key);
    return NT_SUCCESS(status) ? Touch(key) : status;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    UNREFERENCED_PARAMETER(TitleIndex);
    KeyPtr key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    auto name = NameOf(ValueName);
    // Null data with size 0 is valid and stores a value with no bytes. The handle has been checked
    // by now, so a bad handle is reported ahead of a bad name or buffer.
    if (!name || (Data == nullptr && DataSize != 0)) return STATUS_INVALID_PARAMETER;
    return SetValue(key, *name, Type, Data, DataSize);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    KeyPtr key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    auto name = NameOf(ValueName);
    if (!name) return STATUS_INVALID_PARAMETER;
    Value value;
    // The value is copied out under the tree's lock and the caller's buffer is filled after its
    // release, so a concurrent write cannot mix two states in one record. A missing value is
    // reported before the buffer arguments are looked at.
    status = QueryValue(key, *name, value);
    if (!NT_SUCCESS(status)) return status;
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength,
                                "ZwQueryValueKey (Align64 information classes)");
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    KeyPtr key;
    // Deleting a value needs the same right as setting one, not the DELETE right that ZwDeleteKey
    // asks for.
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    auto name = NameOf(ValueName);
    if (!name) return STATUS_INVALID_PARAMETER;
    return DeleteValue(key, *name);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
    KeyPtr key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, key);
    if (!NT_SUCCESS(status)) return status;
    // KeyNodeInformation (1) and KeyFullInformation (2) exist on Windows.
    if (KeyInformationClass == 1 || KeyInformationClass == 2)
        sim::nt::NotModelled("ZwEnumerateKey (node and full information)");
    if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    if (ResultLength == nullptr || (KeyInformation == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    LONGLONG last_write_time = 0;
    // Looked up before the length is judged, so a loop over rising indexes ends with
    // STATUS_NO_MORE_ENTRIES even if it passes an empty buffer.
    status = SubkeyAt(key, Index, name, last_write_time);
    if (!NT_SUCCESS(status)) return status;
    const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name);
    // The name is counted in bytes and without a terminator. For "Run" that is 6 bytes after the
    // 16-byte fixed part, 22 in all; a buffer of 20 receives "Ru" and STATUS_BUFFER_OVERFLOW,
    // while NameLength still says 6.
    const auto name_bytes = ULONG(name.size() * sizeof(WCHAR));
    *ResultLength = header + name_bytes;
    if (Length < header) return STATUS_BUFFER_TOO_SMALL;
    // Copied bytewise because the caller's record need not be aligned for a 64-bit store.
    std::memcpy(static_cast<uint8_t*>(KeyInformation) + offsetof(KEY_BASIC_INFORMATION, LastWriteTime),
                &last_write_time, sizeof last_write_time);
    PutUlong(KeyInformation, offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
    PutUlong(KeyInformation, offsetof(KEY_BASIC_INFORMATION, NameLength), name_bytes);
    return PutBytes(KeyInformation, Length, header, name.data(), name_bytes) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    KeyPtr key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    Value value;
    // Indexes follow the order of first writing. A value added during an enumeration lands at the
    // end, while deleting one moves the later values down, so deleting while counting up skips
    // entries.
    status = ValueAt(key, Index, value);
    if (!NT_SUCCESS(status)) return status;
    // Shares the record layout and the short-buffer rules with ZwQueryValueKey; the text names
    // this routine in case an Align64 class is asked for.
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength,
                                "ZwEnumerateValueKey (Align64 information classes)");
}

}  // extern "C"
