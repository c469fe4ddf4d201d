/*
 * Takes the package's registry entries and files off the system when a card is removed.
 * UninstallComponents first runs the registry steps of RegistryCleanup, then deletes the driver
 * files if no other card remains. Both parts report through one RemovalOutcome. An ERemoveError
 * ends the registry part at the step that threw it and becomes an error code, so the files are
 * still dealt with; a file that cannot be deleted is only recorded, and the next one follows.
 */
#include "uinst.h"

#include <cstdio>

#include "globdefs.h"
#include "key_access.h"
#include "text.h"
#include "windows.h"

namespace coinst {

String RemoveErrorMessage(int code, std::u16string_view name) {
    const std::string n = Utf8Of(name);
    std::string text;
    // The name appears only in the texts of codes 1, 2, 3, 7 and 8; codes 4 to 6 ignore it. A code
    // outside the list, such as 9, reads "Code: 9".
    switch (code) {
    case 1: text = "Could not open registry key " + n + ". Please logon as administrator."; break;
    case 2: text = "Could not remove registry key " + n + ". Please logon as administrator."; break;
    case 3: text = "Could not remove registry value " + n + ". Please logon as administrator."; break;
    case 4: text = "Could not remove all driver files."; break;
    case 5: text = "Could not update \"system.ini\"."; break;
    case 6: text = "Could not update \"control.ini\"."; break;
    case 7: text = "Could not delete file " + n + "."; break;
    case 8: text = "Could not set access value for registry key " + n + ". Please logon as administrator."; break;
    default: text = "Code: " + std::to_string(code); break;
    }
    return "Error while removing Nixora K4 components. " + text;
}

ERemoveError::ERemoveError(int code, std::u16string_view name)
    : Exception(RemoveErrorMessage(code, name)), Code(code) {}

namespace {

// One registry cleanup: the steps share the outcome and the version rule.
class RegistryCleanup {
public:
    RegistryCleanup(const RemovalTarget& target, RemovalOutcome& outcome) : target_(target), outcome_(outcome) {}

    // While another card remains, only EnumKeys and DeviceSubkeys run, both narrowed to the
    // removed card's instance; everything else is shared by the cards. An exception from one step
    // skips all the later ones, so the order decides what is already gone when the cleanup stops.
    void Run() {
        EnumKeys();
        if (!target_.other_cards_remain) DeleteKeyIfExists(HKEY_LOCAL_MACHINE, ServiceKey);
        for (const char16_t* key : DeviceClassKeys) DeviceSubkeys(key);
        if (target_.other_cards_remain) return;
        RunValues_();
        for (const char16_t* key : AsioComKeys) DeleteKeyIfExists(HKEY_LOCAL_MACHINE, key);
        for (const char16_t* key : ClassesRootKeys) DeleteKeyIfExists(HKEY_CLASSES_ROOT, key);
        for (const char16_t* key : CurrentUserKeys) DeleteKeyIfExists(HKEY_CURRENT_USER, key);
        LegacyDriverEntries();
        DriverDescriptions();
        MediaClass();
        MediaCategories();
    }

private:
    // Tells an absent key, which is normal and returns false, from one that exists but refuses
    // full access, which ends the cleanup with code 1. A key that cannot even be opened for
    // reading counts as absent.
    static bool OpenKeyIfExists(RegKey& key, HKEY root, std::u16string_view path) {
        if (!KeyExists(root, path)) return false;
        if (key.Open(root, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) throw ERemoveError(1, path);
        return true;
    }

    void DeleteKeyIfExists(HKEY root, std::u16string_view path) {
        if (!KeyExists(root, path)) return;
        if (DeleteKeyTree(root, path) == ERROR_SUCCESS) return;
        // Below version code 8 a failed deletion ends the cleanup; from 8 on it is counted and the
        // cleanup goes on. The count rises by one per tree, however many subkeys were deleted
        // before the failure.
        if (CiWinVersion < 8) throw ERemoveError(2, path);
        ++outcome_.keys_not_deleted;
    }

    static void DeleteValueOrFail(const RegKey& key, std::u16string_view name) {
        if (key.DeleteValue(name) != ERROR_SUCCESS) throw ERemoveError(3, name);
    }

    // The card's own device keys below Enum\PCI: the whole hardware-id
    // keys of both identities for the last card, the removed card's
    // instance key otherwise. Before Vista they are deleted, each under an
    // access grant of its own; from Vista on Windows keeps them.
    void EnumKeys() {
        std::vector<std::u16string> keys;
        if (target_.other_cards_remain) {
            // With an unknown instance the list stays empty, so no key of a remaining card is
            // touched.
            if (!target_.instance_id.empty())
                keys.push_back(u"SYSTEM\\CurrentControlSet\\Enum\\" + Upper(target_.instance_id));
        } else {
            // The revision of the installed cards is not known here, so all 256 keys are tried for
            // each identity; those that do not exist are skipped below.
            for (const auto& identity : DeviceIdentities())
                for (int revision = 0; revision < 256; ++revision) {
                    char digits[4];
                    std::snprintf(digits, sizeof digits, "%02X", revision);
                    // Takes just the two digits, without the terminator: revision 10 appends "0A".
                    // EnumKey must therefore end right where the revision digits belong.
                    keys.push_back(Upper(identity.EnumKey) + std::u16string(digits, digits + 2));
                }
        }
        for (const auto& key : keys) {
            if (!KeyExists(HKEY_LOCAL_MACHINE, key)) continue;
            if (CiWinVersion >= 8) {
                ++outcome_.enum_keys_kept;
                continue;
            }
            // The grant stays in scope until the end of this round, so it still covers the key
            // while it is deleted.
            const KeyAccessGrant grant(HKEY_LOCAL_MACHINE, key, EnumPciKey);
            if (!grant.Writable()) throw ERemoveError(8, key);
            DeleteKeyIfExists(HKEY_LOCAL_MACHINE, key);
        }
    }

    // The device-interface keys naming the card: every card of the
    // package's identities for the last card, the removed card's otherwise
    // (its instance path with '#' for '\').
    void DeviceSubkeys(std::u16string_view class_key) {
        RegKey key;
        if (!OpenKeyIfExists(key, HKEY_LOCAL_MACHINE, class_key)) return;
        std::vector<std::u16string> parts;
        if (target_.other_cards_remain) {
            // An unknown instance would give the part "##", which names no card, so nothing is
            // deleted.
            if (target_.instance_id.empty()) return;
            std::u16string part = target_.instance_id;
            for (auto& c : part)
                if (c == u'\\') c = u'#';
            // The outer '#' signs make the match cover the whole instance: "PCI\X\5" becomes
            // "#PCI#X#5#", which is not found in a name holding "#PCI#X#55#".
            parts.push_back(u"#" + part + u"#");
        } else {
            for (const auto& identity : DeviceIdentities()) parts.push_back(identity.VenAndDev);
        }
        for (const auto& name : key.SubkeyNames())
            for (const auto& part : parts)
                if (ContainsNoCase(name, part)) {
                    DeleteKeyIfExists(key.Handle(), name);
                    // The subkey is gone or already counted, so the remaining parts must not try
                    // it again.
                    break;
                }
    }

    static void RunValues_() {
        RegKey key;
        if (!OpenKeyIfExists(key, HKEY_LOCAL_MACHINE, RunKey)) return;
        // The result is ignored, unlike in DeleteValueOrFail: a value that is not there must not
        // end the cleanup.
        for (const char16_t* value : RunValues) key.DeleteValue(value);
    }

    static bool IsUserDriver(std::u16string_view text) {
        const std::u16string upper = Upper(text);
        // Only the text is folded, so the listed file names must be in upper case. The match is
        // exact; a driver given with its folder does not count.
        for (const char16_t* file : UserDriverFiles)
            if (upper == file) return true;
        return false;
    }

    static void LegacyDriverEntries() {
        RegKey key;
        if (!OpenKeyIfExists(key, HKEY_LOCAL_MACHINE, Drivers32Key)) return;
        for (const char16_t* prefix : Drivers32Items)
            for (const auto& name : key.ValueNames())
                if (StartsWithNoCase(name, prefix) && IsUserDriver(Trimmed(key.ReadString(name).value_or(u""))))
                    DeleteValueOrFail(key, name);
    }

    static void DriverDescriptions() {
        RegKey key;
        if (!OpenKeyIfExists(key, HKEY_LOCAL_MACHINE, DriversDescKey)) return;
        // Here the value's name is the driver file, so the data is not read.
        for (const auto& name : key.ValueNames())
            if (IsUserDriver(name)) DeleteValueOrFail(key, name);
    }

    static bool IsCardDeviceId(std::u16string_view text) {
        const std::u16string upper = Upper(text);
        for (const auto& identity : DeviceIdentities())
            if (upper == identity.DeviceId) return true;
        return false;
    }

    // Subkeys whose `value` names one of the card's device identifiers
    // exactly (a full hardware identifier does not count).
    void DeleteSubkeysNamingCard(std::u16string_view path, std::u16string_view value) {
        RegKey key;
        if (!OpenKeyIfExists(key, HKEY_LOCAL_MACHINE, path)) return;
        for (const auto& name : key.SubkeyNames()) {
            RegKey sub;
            // A subkey that cannot be read cannot be tied to the card and is left alone.
            if (sub.Open(key.Handle(), name, KEY_READ) != ERROR_SUCCESS) continue;
            const std::u16string data = sub.ReadString(value).value_or(u"");
            // Closed before the deletion, since a deleted key lingers until its last handle is
            // closed.
            sub.Close();
            if (!data.empty() && IsCardDeviceId(data)) DeleteKeyIfExists(key.Handle(), name);
        }
    }

    void MediaClass() { DeleteSubkeysNamingCard(MediaClassKey, u"MatchingDeviceId"); }
    void MediaCategories() { DeleteSubkeysNamingCard(MediaCategoriesKey, MediaCategoriesValue); }

    // Both are references, so the target and the outcome must outlive this object.
    const RemovalTarget& target_;
    RemovalOutcome& outcome_;
};

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Deletes a file of the package; one that cannot be deleted is recorded
// and the removal goes on.
void DeleteOrRecord(const std::u16string& path, RemovalOutcome& outcome) {
    try {
        DeleteDriverFile(path);
    } catch (const ERemoveError&) {
        outcome.files_not_deleted.push_back(path);
    }
}

// Deletes every file matching the pattern in the folder, collecting the
// names that could not be deleted.
void DeleteMatchingFiles(const std::u16string& folder, std::u16string_view pattern, RemovalOutcome& outcome) {
    std::vector<std::u16string> names;
    // Folder and pattern are joined as they are, so the folder must end in a backslash.
    const std::u16string search = folder + std::u16string(pattern);
    WIN32_FIND_DATAW found{};
    HANDLE walk = FindFirstFileW(search.c_str(), &found);
    if (walk == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileW(walk, &found));
    FindClose(walk);
    // Deleted after the walk, so that the search never sees its folder change.
    for (const auto& name : names) DeleteOrRecord(folder + name, outcome);
}

}  // namespace

void DeleteDriverFile(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        constexpr DWORD kept_off = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if (attributes & kept_off) {
            // DeleteFileW refuses read-only files. Attributes 0x21 (read-only and archive) become
            // 0x20; if nothing is left, FILE_ATTRIBUTE_NORMAL is set, because 0 does not stand for
            // "no attributes" in this call.
            const DWORD rest = attributes & ~kept_off & ~FILE_ATTRIBUTE_DIRECTORY;
            SetFileAttributesW(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL);
        }
    }
    // A missing file also ends here with code 7, which is why RemoveDriverFiles tests for
    // existence first.
    if (!DeleteFileW(path.c_str())) throw ERemoveError(7, path);
}

void CleanupRegistry(const RemovalTarget& target, RemovalOutcome& outcome) {
    try {
        RegistryCleanup(target, outcome).Run();
    } catch (const ERemoveError& error) {
        // Steps finished before the error stay done; without an error the code remains 0.
        outcome.error_code = error.Code;
    }
}

void RemoveDriverFiles(RemovalOutcome& outcome) {
    const std::u16string folders[] = {Sys32Path(), Sys64Path(), DrvPath(), WinPath()};
    for (const auto& folder : folders)
        for (const char16_t* file : CommonFiles) {
            const std::u16string path = folder + file;
            if (FileExists(path)) DeleteOrRecord(path, outcome);
        }
    for (const auto& folder : folders) DeleteMatchingFiles(folder, PrivateFilePattern, outcome);
}

RemovalOutcome UninstallComponents(const RemovalTarget& target) {
    RemovalOutcome outcome;
    CleanupRegistry(target, outcome);
    if (!target.other_cards_remain) RemoveDriverFiles(outcome);
    return outcome;
}

}  // namespace coinst
