/*
 * Keeps one process-wide table that maps names to devices or to other names, and resolves a name
 * by following links until a device turns up. Names are made canonical both on insertion and on
 * lookup, so spellings that differ only in case or DOS prefix meet at one entry. A single lock
 * guards the table.
 */
#include "io_names.h"

#include <map>
#include <mutex>

#include "bugcheck.h"
#include "io_manager.h"

namespace sim::nt {
namespace {

// A null device marks the entry as a link, whose target is then followed.
struct Entry {
    PDEVICE_OBJECT device = nullptr;  // a device name
    std::u16string target;            // a symbolic link
};

struct Namespace {
    std::mutex lock;
    std::map<std::u16string, Entry> entries;  // by canonical name
};

Namespace& TheNamespace() {
    static Namespace* names = new Namespace;  // devices may be deleted during static teardown
    return *names;
}

std::u16string Canonical(const std::u16string& name) {
    std::u16string text;
    for (char16_t c : name) text += (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
    const std::u16string dos = u"\\DOSDEVICES\\";
    if (text.compare(0, dos.size(), dos) == 0) text = u"\\??\\" + text.substr(dos.size());
    return text;
}

}  // namespace

std::u16string ToName(PCUNICODE_STRING name) {
    if (!name || !name->Buffer) return {};
    // Length is in bytes and the buffer need not be terminated: 10 bytes give 5 characters.
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

bool InsertDeviceName(const std::u16string& name, PDEVICE_OBJECT device) {
    auto& names = TheNamespace();
    std::lock_guard guard(names.lock);
    return names.entries.emplace(Canonical(name), Entry{device, {}}).second;
}

// The device must not be null, which would match every link. Links to the removed name stay and no
// longer resolve.
void RemoveDeviceName(PDEVICE_OBJECT device) {
    auto& names = TheNamespace();
    std::lock_guard guard(names.lock);
    std::erase_if(names.entries, [device](const auto& entry) { return entry.second.device == device; });
}

bool InsertLinkName(const std::u16string& link, const std::u16string& target) {
    auto& names = TheNamespace();
    std::lock_guard guard(names.lock);
    return names.entries.emplace(Canonical(link), Entry{nullptr, target}).second;
}

bool RemoveLinkName(const std::u16string& link) {
    auto& names = TheNamespace();
    std::lock_guard guard(names.lock);
    auto it = names.entries.find(Canonical(link));
    if (it == names.entries.end() || it->second.device) return false;
    names.entries.erase(it);
    return true;
}

PDEVICE_OBJECT LookupDeviceByName(const std::u16string& name) {
    auto& names = TheNamespace();
    std::lock_guard guard(names.lock);
    std::u16string current = Canonical(name);
    // Each lookup uses one hop, so a device behind 31 links is found and one behind 32 gives null.
    for (int hops = 0; hops < 32; ++hops) {  // bounded: links may form a loop
        auto it = names.entries.find(current);
        if (it == names.entries.end()) return nullptr;
        if (it->second.device) return it->second.device;
        // Targets are stored as given, so each hop has to make its own canonical.
        current = Canonical(it->second.target);
    }
    return nullptr;
}

}  // namespace sim::nt

extern "C" {

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    sim::nt::RequireNonNull(SymbolicLinkName, "IoCreateSymbolicLink", "SymbolicLinkName");
    sim::nt::RequireNonNull(DeviceName, "IoCreateSymbolicLink", "DeviceName");
    auto link = sim::nt::ToName(SymbolicLinkName);
    if (link.empty() || link[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    // The target is not looked up, so a link may be made before its device exists.
    return sim::nt::InsertLinkName(link, sim::nt::ToName(DeviceName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    sim::nt::RequireNonNull(SymbolicLinkName, "IoDeleteSymbolicLink", "SymbolicLinkName");
    return sim::nt::RemoveLinkName(sim::nt::ToName(SymbolicLinkName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"
