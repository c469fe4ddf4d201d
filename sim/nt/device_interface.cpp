// Device interfaces of the PCI bus's physical device objects: registration
// (the keys under DeviceClasses and the link returned to the driver) and
// enabling (the link in the object namespace and the "Linked" value).
//
// In the object namespace an enabled interface is one symbolic link, named
// by the interface's link without its reference string, to the PDO's name.
// A name "\??\<instance>#{class}\<reference>" therefore resolves as that
// link followed by the file name "\<reference>", which is how a driver of
// several interfaces on one device tells them apart. Interfaces of one
// class and device share the link; it lives while any of them is enabled.
//
// Enabling and disabling an interface is reported to user mode's
// configuration manager (interface arrival and removal). TODO: the kernel's
// IoRegisterPlugPlayNotification is not offered; nothing in the kernel
// listens yet.
#include "device_interface.h"

#include <map>
#include <mutex>

#include "bugcheck.h"
#include "interface_key.h"
#include "io_names.h"
#include "km/pnp.h"
#include "pci_bus.h"
#include "registry_names.h"
#include "registry_tree.h"
#include "rtl_allocated_string.h"
#include "win32/config_manager.h"

namespace sim::nt {
namespace {

struct Interface {
    PDEVICE_OBJECT pdo = nullptr;
    GUID class_guid{};
    std::u16string link;       // "\??\..." as registered
    std::u16string base_link;  // the link less its reference string: the name in the namespace
    std::u16string reference_key;
    bool enabled = false;
};

struct Interfaces {
    std::mutex lock;
    std::map<std::u16string, Interface> by_link;  // by folded "\??\..." link
    std::map<std::u16string, int> base_links;     // enabled interfaces per folded base link
};

Interfaces& TheInterfaces() {
    static Interfaces* interfaces = new Interfaces;
    return *interfaces;
}

// "\\?\..." (the user-mode form) names the same interface as "\??\...".
std::u16string KernelForm(std::u16string link) {
    if (link.starts_with(u"\\\\?\\")) link[1] = u'?';
    return link;
}

// "\??\..." as user mode names it: "\\?\...".
std::u16string UserForm(std::u16string link) {
    if (link.starts_with(u"\\??\\")) link[1] = u'\\';
    return link;
}

std::u16string BaseLink(const std::u16string& link) {
    const size_t slash = link.find(u'\\', 4);
    return slash == std::u16string::npos ? link : link.substr(0, slash);
}

NTSTATUS SetString(const registry::KeyPtr& key, std::u16string_view name, std::u16string_view text) {
    const std::vector<uint8_t> data = registry::StringData(text);
    return registry::SetValue(key, name, REG_SZ, data.data(), data.size());
}

// The interface's keys: class, interface (its device instance) and
// reference key (its link, in the user-mode form SetupDi reads).
NTSTATUS CreateKeys(const DeviceInterfaceKeyPaths& paths, const std::u16string& instance, const std::u16string& link) {
    registry::KeyPtr key;
    NTSTATUS status = registry::CreateKey(nullptr, paths.interface_key, false, true, key);
    if (NT_SUCCESS(status)) status = SetString(key, u"DeviceInstance", instance);
    if (NT_SUCCESS(status)) status = registry::CreateKey(nullptr, paths.reference_key, false, false, key);
    if (NT_SUCCESS(status)) status = SetString(key, u"SymbolicLink", u"\\\\?\\" + link.substr(4));
    return status;
}

// The caller holds the table's lock.
void DropBaseLink(Interfaces& interfaces, const std::u16string& base_link) {
    const std::u16string folded = registry::FoldName(base_link);
    if (--interfaces.base_links[folded] > 0) return;
    interfaces.base_links.erase(folded);
    RemoveLinkName(base_link);
}

// The caller holds the table's lock.
void Disable(Interfaces& interfaces, Interface& entry) {
    DropBaseLink(interfaces, entry.base_link);
    registry::KeyPtr control;
    if (NT_SUCCESS(registry::OpenKey(nullptr, entry.reference_key + u"\\Control", control)))
        registry::DeleteTree(control);
    entry.enabled = false;
    win32::ReportInterfaceChange(entry.class_guid, UserForm(entry.link), false);
}

// The caller holds the table's lock.
NTSTATUS Enable(Interfaces& interfaces, Interface& entry) {
    PciFunctionPtr record = FindPciFunctionOfPdo(entry.pdo);
    if (!record) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::u16string folded = registry::FoldName(entry.base_link);
    if (interfaces.base_links[folded]++ == 0 && !InsertLinkName(entry.base_link, record->pdo_name)) {
        interfaces.base_links.erase(folded);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    registry::KeyPtr reference, control;
    NTSTATUS status = registry::OpenKey(nullptr, entry.reference_key, reference);
    if (NT_SUCCESS(status)) status = registry::CreateKey(reference, u"Control", true, false, control);
    const ULONG linked = 1;
    if (NT_SUCCESS(status)) status = registry::SetValue(control, u"Linked", REG_DWORD, &linked, sizeof linked);
    if (!NT_SUCCESS(status)) {
        DropBaseLink(interfaces, entry.base_link);
        return status;
    }
    entry.enabled = true;
    win32::ReportInterfaceChange(entry.class_guid, UserForm(entry.link), true);
    return STATUS_SUCCESS;
}

}  // namespace

std::vector<std::u16string> DeviceInterfaceLinks(const GUID& class_guid, bool enabled_only) {
    auto& interfaces = TheInterfaces();
    std::lock_guard guard(interfaces.lock);
    std::vector<std::u16string> links;
    for (const auto& [folded, entry] : interfaces.by_link)
        if (entry.class_guid == class_guid && (entry.enabled || !enabled_only)) links.push_back(UserForm(entry.link));
    return links;
}

void ForgetDeviceInterfaces(PDEVICE_OBJECT pdo) {
    auto& interfaces = TheInterfaces();
    std::lock_guard guard(interfaces.lock);
    for (auto it = interfaces.by_link.begin(); it != interfaces.by_link.end();) {
        if (it->second.pdo != pdo) {
            ++it;
            continue;
        }
        if (it->second.enabled) Disable(interfaces, it->second);
        it = interfaces.by_link.erase(it);
    }
}

}  // namespace sim::nt

extern "C" {

// A reference string may not hold a path separator
// (STATUS_INVALID_DEVICE_REQUEST, as on Windows); a device that is not a
// PDO of the PCI bus cannot have interfaces. On failure the caller's string
// is left as it was.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    sim::nt::RequireNonNull(InterfaceClassGuid, "IoRegisterDeviceInterface", "InterfaceClassGuid");
    sim::nt::RequireNonNull(SymbolicLinkName, "IoRegisterDeviceInterface", "SymbolicLinkName");
    sim::nt::PciFunctionPtr record = sim::nt::FindPciFunctionOfPdo(PhysicalDeviceObject);
    if (!record) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference;
    if (ReferenceString && ReferenceString->Length) {
        auto text = sim::nt::registry::NameOf(ReferenceString);
        if (!text) return STATUS_INVALID_PARAMETER;
        reference = *text;
    }
    if (reference.find_first_of(u"\\/") != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;

    const std::u16string link =
        sim::nt::DeviceInterfaceSymbolicLink(record->instance_path, *InterfaceClassGuid, reference);
    auto paths = sim::nt::DeviceInterfaceKeys(link);
    if (!paths) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = sim::nt::CreateKeys(*paths, record->instance_path, link);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING result;
    status = sim::nt::AllocateUnicodeString(link, &result);
    if (!NT_SUCCESS(status)) return status;

    auto& interfaces = sim::nt::TheInterfaces();
    std::lock_guard guard(interfaces.lock);
    sim::nt::Interface& entry = interfaces.by_link[sim::nt::registry::FoldName(link)];
    entry.pdo = PhysicalDeviceObject;
    entry.class_guid = *InterfaceClassGuid;
    entry.link = link;
    entry.base_link = sim::nt::BaseLink(link);
    entry.reference_key = paths->reference_key;
    *SymbolicLinkName = result;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    sim::nt::RequireNonNull(SymbolicLinkName, "IoSetDeviceInterfaceState", "SymbolicLinkName");
    auto text = sim::nt::registry::NameOf(SymbolicLinkName);
    if (!text) return STATUS_INVALID_PARAMETER;
    auto& interfaces = sim::nt::TheInterfaces();
    std::lock_guard guard(interfaces.lock);
    auto it = interfaces.by_link.find(sim::nt::registry::FoldName(sim::nt::KernelForm(*text)));
    if (it == interfaces.by_link.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    sim::nt::Interface& entry = it->second;
    if (Enable) return entry.enabled ? STATUS_OBJECT_NAME_EXISTS : sim::nt::Enable(interfaces, entry);
    if (!entry.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    sim::nt::Disable(interfaces, entry);
    return STATUS_SUCCESS;
}

}  // extern "C"
