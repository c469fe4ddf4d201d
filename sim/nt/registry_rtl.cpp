// The Rtl registry helpers: paths relative to the well-known keys, and the
// query table of RtlQueryRegistryValues (direct stores, callbacks, defaults,
// required entries, type checks, subkeys). All run at PASSIVE_LEVEL.
#include <algorithm>
#include <cstring>

#include "bugcheck.h"
#include "control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/registry.h"
#include "ntstatus.h"
#include "registry_handle.h"
#include "registry_names.h"

namespace sim::nt::registry {
namespace {

// Strings that RtlQueryRegistryValues allocates for a direct entry whose
// UNICODE_STRING has no buffer; the caller frees them (ExFreePool).
constexpr ULONG kQueryStringTag = sim::Tag("RtlQ");
constexpr ULONG kTypeCheckMask = (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;

// The path RelativeTo and Path name, as an absolute kernel path.
NTSTATUS RtlAbsolutePath(ULONG relative_to, PCWSTR path, std::u16string& full) {
    std::u16string_view rest = path ? std::u16string_view(path) : std::u16string_view{};
    switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE: full = rest; return STATUS_SUCCESS;
    case RTL_REGISTRY_SERVICES: full = MachinePath() + u"\\SYSTEM\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: full = MachinePath() + u"\\SYSTEM\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: full = MachinePath() + u"\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: full = MachinePath() + u"\\HARDWARE\\DEVICEMAP"; break;
    case RTL_REGISTRY_USER: full = CurrentUserPath(); break;
    default: return STATUS_INVALID_PARAMETER;
    }
    if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
    if (!rest.empty()) full += u"\\" + std::u16string(rest);
    return STATUS_SUCCESS;
}

// The key that RelativeTo and Path name; with RTL_REGISTRY_HANDLE, Path is
// an open key handle that must carry `needed`.
NTSTATUS OpenRtlKey(ULONG relative_to, PCWSTR path, ACCESS_MASK needed, KeyPtr& out) {
    if (relative_to & RTL_REGISTRY_HANDLE)
        return ReferenceKey(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), needed, out);
    std::u16string full;
    NTSTATUS status = RtlAbsolutePath(relative_to, path, full);
    return NT_SUCCESS(status) ? OpenKey(nullptr, full, out) : status;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Bytes of a default string whose length the table leaves to the routine:
// through the terminator (the double terminator of a multi-string).
ULONG DefaultStringBytes(ULONG type, const void* data) {
    auto text = static_cast<const WCHAR*>(data);
    if (text == nullptr) return 0;
    size_t n = 0;
    if (type == REG_MULTI_SZ) {
        while (text[n] != 0 || text[n + 1] != 0) ++n;
        n += 2;
    } else {
        while (text[n] != 0) ++n;
        n += 1;
    }
    return ULONG(n * sizeof(WCHAR));
}

// REG_EXPAND_SZ is handed out expanded unless the entry says NOEXPAND.
// Expanding needs the environment block, which is not modelled; text with
// nothing to expand comes out unchanged, as it would on Windows.
void RequireNothingToExpand(const std::vector<uint8_t>& data) {
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        if (data[i] == '%' && data[i + 1] == 0)
            NotModelled("RtlQueryRegistryValues (expanding environment variables in REG_EXPAND_SZ)");
}

NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const std::vector<uint8_t>& data) {
    const auto size = ULONG(data.size());
    if (IsStringType(type)) {
        if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND))
            NotModelled("RtlQueryRegistryValues (direct REG_MULTI_SZ without NOEXPAND)");
        auto* text = static_cast<PUNICODE_STRING>(entry.EntryContext);
        if (size > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
        ULONG room = std::max<ULONG>(size, sizeof(WCHAR));
        if (text->Buffer == nullptr) {
            text->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, room, kQueryStringTag));
            if (text->Buffer == nullptr) return STATUS_NO_MEMORY;
            text->MaximumLength = USHORT(room);
        } else if (size > text->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (size != 0) std::memcpy(text->Buffer, data.data(), size);
        bool terminated = size >= 2 && data[size - 1] == 0 && data[size - 2] == 0;
        if (size == 0 && text->MaximumLength >= sizeof(WCHAR)) text->Buffer[0] = 0;
        text->Length = USHORT(terminated ? size - sizeof(WCHAR) : size);
        return STATUS_SUCCESS;
    }
    // Up to a ULONG goes straight into EntryContext. Longer data: the first
    // LONG there is the buffer size; negative means data only, positive means
    // length and type first, then the data.
    auto* context = static_cast<uint8_t*>(entry.EntryContext);
    if (size <= sizeof(ULONG)) {
        if (size != 0) std::memcpy(context, data.data(), size);
        return STATUS_SUCCESS;
    }
    LONG capacity;
    std::memcpy(&capacity, context, sizeof capacity);
    if (capacity < 0) {
        if (ULONG(-int64_t(capacity)) < size) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(context, data.data(), size);
        return STATUS_SUCCESS;
    }
    if (ULONG(capacity) < size + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(context, &size, sizeof size);
    std::memcpy(context + sizeof(ULONG), &type, sizeof type);
    std::memcpy(context + 2 * sizeof(ULONG), data.data(), size);
    return STATUS_SUCCESS;
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string name, ULONG type, std::vector<uint8_t> data,
                     PVOID context) {
    PWSTR name_text = name.data();
    return entry.QueryRoutine(name_text, type, data.empty() ? nullptr : data.data(), ULONG(data.size()), context,
                              entry.EntryContext);
}

// Hands one value (or a default) to the entry: a direct store, or the
// routine once, or once per string of a multi-string.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const Value& value, PVOID context) {
    bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
    if (value.type == REG_EXPAND_SZ && expand) RequireNothingToExpand(value.data);
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, value.type, value.data);
    if (value.type == REG_MULTI_SZ && expand) {
        size_t count = value.data.size() / sizeof(WCHAR);
        std::u16string all(count, u'\0');
        if (count) std::memcpy(all.data(), value.data.data(), count * sizeof(WCHAR));
        size_t start = 0;
        while (start < all.size() && all[start] != 0) {
            size_t end = all.find(u'\0', start);
            if (end == std::u16string::npos) end = all.size();
            std::vector<uint8_t> one((end - start + 1) * sizeof(WCHAR), 0);
            std::memcpy(one.data(), all.data() + start, (end - start) * sizeof(WCHAR));
            NTSTATUS status = CallRoutine(entry, value.name, REG_SZ, std::move(one), context);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    ULONG type = value.type == REG_EXPAND_SZ && expand ? REG_SZ : value.type;
    return CallRoutine(entry, value.name, type, value.data, context);
}

// One named entry: the value, or the default, or nothing.
NTSTATUS QueryNamedEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    std::u16string name(entry.Name);
    Value value;
    NTSTATUS status = key ? QueryValue(key, name, value) : STATUS_OBJECT_NAME_NOT_FOUND;
    if (status == STATUS_KEY_DELETED) return status;
    const bool typecheck = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    if (NT_SUCCESS(status)) {
        if (typecheck && value.type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
            return STATUS_OBJECT_TYPE_MISMATCH;
        status = Deliver(entry, value, context);
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) DeleteValue(key, name);
        return status;
    }
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG default_type = typecheck ? entry.DefaultType & kTypeCheckMask : entry.DefaultType;
    if (default_type == REG_NONE) return STATUS_SUCCESS;
    ULONG length = entry.DefaultLength;
    if (length == 0 && IsStringType(default_type)) length = DefaultStringBytes(default_type, entry.DefaultData);
    auto bytes = static_cast<const uint8_t*>(entry.DefaultData);
    Value fallback{name, default_type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{}};
    return Deliver(entry, fallback, context);
}

// An entry without a name: the routine for every value of the key, or once
// with no value at all (NOVALUE).
NTSTATUS QueryAllValues(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
        return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry.EntryContext);
    std::vector<Value> values;
    if (key) {
        NTSTATUS status = AllValues(key, values);
        if (!NT_SUCCESS(status)) return status;
    }
    if (values.empty() && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (const auto& value : values) {
        NTSTATUS status = Deliver(entry, value, context);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace sim::nt::registry

using namespace sim::nt::registry;
using sim::nt::RequireIrqlAtMost;

extern "C" {

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    UNREFERENCED_PARAMETER(Environment);  // only used for expansion, which is refused above
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    KeyPtr top;
    NTSTATUS status = OpenRtlKey(RelativeTo, Path, KEY_QUERY_VALUE, top);
    // An optional key that is missing reads as an empty key: defaults apply
    // and required entries fail.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL)) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    KeyPtr current = top;
    for (auto* entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            current = top;
            if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
                if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
                KeyPtr subkey;
                status = top ? OpenKey(top, entry->Name, subkey) : STATUS_OBJECT_NAME_NOT_FOUND;
                if (!NT_SUCCESS(status) &&
                    (status != STATUS_OBJECT_NAME_NOT_FOUND || (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)))
                    return status;
                current = subkey;  // a missing subkey reads as empty
            }
            if (entry->QueryRoutine == nullptr) continue;
            status = QueryAllValues(*entry, current, Context);
        } else if (entry->Name == nullptr) {
            status = QueryAllValues(*entry, current, Context);
        } else {
            if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && entry->QueryRoutine == nullptr)
                return STATUS_INVALID_PARAMETER;
            status = QueryNamedEntry(*entry, current, Context);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                     ULONG ValueLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    NTSTATUS status = OpenRtlKey(RelativeTo, Path, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    return SetValue(key, ValueName ? std::u16string_view(ValueName) : std::u16string_view{}, ValueType, ValueData,
                    ValueLength);
}

NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    KeyPtr key;
    NTSTATUS status = OpenRtlKey(RelativeTo, Path, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status)) return status;
    return DeleteValue(key, ValueName ? std::u16string_view(ValueName) : std::u16string_view{});
}

NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCreateRegistryKey");
    KeyPtr key;
    if (RelativeTo & RTL_REGISTRY_HANDLE) return OpenRtlKey(RelativeTo, Path, 0, key);
    std::u16string full;
    NTSTATUS status = RtlAbsolutePath(RelativeTo, Path, full);
    if (!NT_SUCCESS(status)) return status;
    return CreateKey(nullptr, full, false, true, key);
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    KeyPtr key;
    return OpenRtlKey(RelativeTo, Path, 0, key);
}

}  // extern "C"
