/*
 * Maps a device interface between its symbolic link and its registry keys, and opens the key that
 * holds its parameters. DeviceInterfaceSymbolicLink composes the link from an instance path, a
 * class GUID and an optional reference string, while DeviceInterfaceKeys takes such a link apart
 * and nests three key paths, each a prefix of the next. IoOpenDeviceInterfaceRegistryKey parses
 * the caller's link that way, opens the innermost of those keys and creates or opens "Device
 * Parameters" under it. Nothing is kept between calls.
 */
#include "interface_key.h"

#include <cstdio>

#include "bugcheck.h"
#include "km/io.h"
#include "km/irql.h"
#include "km/registry.h"
#include "ntstatus.h"
#include "registry_names.h"

namespace sim::nt {
namespace {

// 32 hex digits, 4 dashes and 2 braces, without a terminator.
constexpr size_t kGuidChars = 38;  // {8-4-4-4-12}

// The length is tested first, so front() and back() are not reached on an empty view.
bool IsGuidText(std::u16string_view text) {
    if (text.size() != kGuidChars || text.front() != u'{' || text.back() != u'}') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char16_t c = text[i];
        // Index 0 is the brace, so the first 8 digits fill 1 to 8 and a dash falls on 9; groups of
        // 4 put the others on 14, 19 and 24.
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex) return false;
    }
    return true;
}

std::u16string DeviceClassesPath() {
    return registry::MachinePath() + u"\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
}

// The result points into the string's own storage, so the string must outlive it unchanged.
// Lengths are in bytes: the 17 characters of "Device Parameters" give 34.
UNICODE_STRING Counted(std::u16string& text) {
    return UNICODE_STRING{USHORT(text.size() * sizeof(WCHAR)), USHORT(text.size() * sizeof(WCHAR)), text.data()};
}

}  // namespace

std::optional<DeviceInterfaceKeyPaths> DeviceInterfaceKeys(std::u16string_view symbolic_link) {
    std::u16string_view rest;
    if (symbolic_link.starts_with(u"\\??\\") || symbolic_link.starts_with(u"\\\\?\\"))
        rest = symbolic_link.substr(4);
    else
        return std::nullopt;
    auto slash = rest.find(u'\\');
    std::u16string_view name = rest.substr(0, slash);
    std::u16string_view reference = slash == std::u16string_view::npos ? std::u16string_view{} : rest.substr(slash + 1);
    // A trailing backslash with nothing after it is malformed, not a link without a reference.
    if (slash != std::u16string_view::npos && reference.empty()) return std::nullopt;
    // "<instance>#{guid}" with a non-empty instance path.
    if (name.size() < kGuidChars + 2 || name[name.size() - kGuidChars - 1] != u'#') return std::nullopt;
    // The length test above keeps this subtraction from wrapping.
    std::u16string_view guid = name.substr(name.size() - kGuidChars);
    if (!IsGuidText(guid)) return std::nullopt;
    DeviceInterfaceKeyPaths paths;
    paths.class_key = DeviceClassesPath() + u"\\" + std::u16string(guid);
    paths.interface_key = paths.class_key + u"\\##?#" + std::u16string(name);
    paths.reference_key = paths.interface_key + u"\\#" + std::u16string(reference);
    return paths;
}

std::u16string GuidText(const GUID& guid) {
    char text[kGuidChars + 1];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return registry::Utf8ToUtf16(text);
}

std::u16string DeviceInterfaceSymbolicLink(std::u16string_view device_instance_path, const GUID& interface_class,
                                           std::u16string_view reference) {
    std::u16string link = u"\\??\\";
    // ROOT\MEDIA\0000 becomes ROOT#MEDIA#0000. A backslash left in would end the name early, since
    // DeviceInterfaceKeys splits at the first one.
    for (char16_t c : device_instance_path) link += c == u'\\' ? u'#' : c;
    // Appended piece by piece: `literal + string&&` inserts at the front,
    // where GCC 12 under -O3 warns of a memcpy overlap (-Wrestrict) that
    // cannot happen (a false positive of that compiler).
    link += u'#';
    link += GuidText(interface_class);
    if (!reference.empty()) {
        link += u'\\';
        link += reference;
    }
    return link;
}

}  // namespace sim::nt

extern "C" NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                           PHANDLE DeviceInterfaceKey) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey");
    if (DeviceInterfaceKey == nullptr) return STATUS_INVALID_PARAMETER;
    auto link = sim::nt::registry::NameOf(SymbolicLinkName);
    auto paths = link ? sim::nt::DeviceInterfaceKeys(*link) : std::nullopt;
    if (!paths) return STATUS_INVALID_PARAMETER;

    // The reference key exists once the interface is registered.
    UNICODE_STRING reference_name = sim::nt::Counted(paths->reference_key);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &reference_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE reference_key = nullptr;
    // Opened, not created, so an interface without a reference key fails here and leaves no stray
    // key behind. KEY_CREATE_SUB_KEY is the right the create below needs on its parent.
    NTSTATUS status = ZwOpenKey(&reference_key, KEY_CREATE_SUB_KEY, &attributes);
    if (!NT_SUCCESS(status)) return status;

    std::u16string parameters = u"Device Parameters";
    UNICODE_STRING parameters_name = sim::nt::Counted(parameters);
    InitializeObjectAttributes(&attributes, &parameters_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, reference_key,
                               nullptr);
    // An existing key is opened and an absent one created; the caller's access mask applies to
    // this key alone.
    status = ZwCreateKey(DeviceInterfaceKey, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    // The parent handle served only as the root of the relative name, so it is closed whether or
    // not the create succeeded.
    ZwClose(reference_key);
    return status;
}
