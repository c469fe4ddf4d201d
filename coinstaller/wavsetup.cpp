/*
 * Thins out the legacy driver list and opens registry keys for setup steps, with failures raised
 * as ESetup. CleanDrivers32 reads and sorts the value names once, then hands that same list to
 * RemoveDuplicateDriverEntries for each prefix.
 */
#include "wavsetup.h"

#include <algorithm>
#include <set>

#include "text.h"

namespace coinst {

namespace {

DWORD SetupErrorCode(DWORD error) {
    if (error == 0) error = GetLastError();
    return error != 0 ? error : ERROR_NO_SYSTEM_RESOURCES;
}

}  // namespace

ESetup::ESetup(String message, DWORD error) : Exception(std::move(message)), Err(SetupErrorCode(error)) {}

RegKey OpenRegKey(HKEY root, std::u16string_view key, REGSAM access) {
    RegKey opened;
    if (opened.Open(root, key, access) != ERROR_SUCCESS)
        throw ESetup("Cannot access registry key \"" + Utf8Of(key) + "\"", ERROR_ACCESS_DENIED);
    return opened;
}

RegKey OpenRegKeyFullAccess(HKEY root, std::u16string_view key) { return OpenRegKey(root, key, KEY_ALL_ACCESS); }

void RemoveDuplicateDriverEntries(const RegKey& key, const std::vector<std::u16string>& names,
                                  std::u16string_view prefix) {
    // The list of names is never refreshed, so this set keeps deleted entries from being used
    // again.
    std::set<std::u16string> deleted;
    // A deleted value reads as empty.
    auto data_of = [&](const std::u16string& name) -> std::u16string {
        if (deleted.count(name)) return {};
        return Lower(Trimmed(key.ReadString(name).value_or(u"")));
    };
    for (const auto& name : names) {
        if (!StartsWithNoCase(name, prefix)) continue;
        const std::u16string driver = data_of(name);
        if (driver.empty()) continue;
        for (const auto& other : names) {
            if (other == name || deleted.count(other) || !StartsWithNoCase(other, prefix)) continue;
            const std::u16string other_driver = data_of(other);
            // With wave1 = "a.drv", wave2 = " A.DRV" and wave3 empty, wave1 stays and the other
            // two go. If all are empty, none gets this far and all stay.
            if (other_driver.empty() || other_driver == driver) {
                key.DeleteValue(other);
                deleted.insert(other);
            }
        }
    }
}

void CleanDrivers32(std::u16string_view key) {
    const RegKey drivers = OpenRegKeyFullAccess(HKEY_LOCAL_MACHINE, key);
    std::vector<std::u16string> names = drivers.ValueNames();
    // Sorted as the run-time library's sorted lists are: in any case.
    std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
        const auto la = Lower(a), lb = Lower(b);
        // Names that differ only in case fall back to the exact comparison, which keeps the order
        // definite; the order matters because the first of several equal entries survives.
        return la != lb ? la < lb : a < b;
    });
    for (const char16_t* prefix : {u"wave", u"midi", u"mixer", u"aux", u"wave"})
        RemoveDuplicateDriverEntries(drivers, names, prefix);
}

}  // namespace coinst
