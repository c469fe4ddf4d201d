// The registry API of user mode over the machine's one registry tree. A
// key handle is a handle of the process's table; the predefined keys name
// the roots. The A routines convert names and string data from UTF-8.
#include <cstring>
#include <memory>

#include "nt/process_handles.h"
#include "nt/registry_names.h"
#include "nt/registry_tree.h"
#include "ntstatus.h"
#include "security_descriptors.h"
#include "user_mode.h"
#include "winternl.h"

namespace sim::win32 {
namespace {

namespace reg = nt::registry;

// What a key handle stands for in a process's handle table: the opened key plus the rights fixed
// when it was opened. KeyOf tests later calls against those stored rights, so a change to the
// key's access list affects new opens and leaves existing handles as they were. Two handles to one
// key can carry different rights.
struct RegistryKey : nt::ProcessObject {
    RegistryKey(reg::KeyPtr opened, REGSAM granted) : key(std::move(opened)), access(granted) {}
    const char* TypeName() const override { return "Key"; }
    reg::KeyPtr key;
    REGSAM access;
};

// Granted gives these rights for both GENERIC_ALL and MAXIMUM_ALLOWED; CheckedRights also uses
// them to bound what the access list may add.
constexpr REGSAM kAllAccess = KEY_ALL_ACCESS;

// The key rights a request grants: generic rights mapped, MAXIMUM_ALLOWED all.
REGSAM Granted(REGSAM asked) {
    // The low 24 bits hold specific and standard rights and pass through; the generic bits above
    // them are dropped here and mapped below. Asking 0x80000002 (GENERIC_READ with KEY_SET_VALUE)
    // leaves 2, then gains KEY_READ (0x20019), giving 0x2001B. The result must hold no generic
    // bits, because KeyOf compares it with plain key rights.
    REGSAM granted = asked & 0x00FFFFFF & ~REGSAM(0x02000000);
    if (asked & 0x02000000) granted |= kAllAccess;  // MAXIMUM_ALLOWED
    if (asked & 0x10000000) granted |= kAllAccess;  // GENERIC_ALL
    if (asked & 0x80000000) granted |= KEY_READ;    // GENERIC_READ
    if (asked & 0x40000000) granted |= KEY_WRITE;   // GENERIC_WRITE
    return granted;
}

// The rights a user-mode open of `key` is given for `asked`: refused
// (ERROR_ACCESS_DENIED) when the key's access list does not grant them all;
// MAXIMUM_ALLOWED takes what the list grants.
LSTATUS CheckedRights(const reg::KeyPtr& key, REGSAM asked, REGSAM* rights) {
    *rights = Granted(asked);
    // The chain holds the security that bears on the key: pairs of a distance and an access list,
    // where distance 0 is the key's own and greater ones come from ancestors.
    SecurityChain chain;
    if (!NT_SUCCESS(reg::SecurityChain(key, chain))) return ERROR_KEY_DELETED;
    const std::optional<DWORD> allowed = GrantedKeyRights(chain);
    // No value means that the chain sets no limit, so the mapped request stands whole. That
    // differs from a value of 0, which grants nothing.
    if (!allowed) return ERROR_SUCCESS;
    // Rights named beside MAXIMUM_ALLOWED stay mandatory. If the list allows 0x20019 and the
    // request is MAXIMUM_ALLOWED with KEY_SET_VALUE (2), this gives 0x2001B, and the test below
    // refuses it for bit 2. With MAXIMUM_ALLOWED alone the result is 0x20019 and passes.
    if (asked & 0x02000000) *rights = (Granted(asked & ~REGSAM(0x02000000)) | *allowed) & (kAllAccess | WRITE_DAC);
    return (*rights & ~*allowed) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A missing last key and a missing parent on the path both read as ERROR_FILE_NOT_FOUND, so
// callers need only one test for "not there". Other statuses take the system's usual mapping.
LSTATUS ErrorOf(NTSTATUS status) {
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    return LSTATUS(RtlNtStatusToDosError(status));
}

// The key behind a handle with the access asked, or an error.
LSTATUS KeyOf(const char* routine, HKEY handle, REGSAM needed, reg::KeyPtr* key) {
    // Handles mean something only within one process's table, so the caller's process has to be
    // known before the lookup.
    PEPROCESS process = CallingProcess(routine);
    std::u16string root;
    if (handle == HKEY_LOCAL_MACHINE)
        root = reg::MachinePath();
    else if (handle == HKEY_CURRENT_USER)
        root = reg::CurrentUserPath();
    else if (handle == HKEY_CLASSES_ROOT)
        root = reg::MachinePath() + u"\\SOFTWARE\\Classes";
    // A non-empty root marks a predefined key. It has no object in the handle table and so no
    // stored rights: `needed` is not tested on this path, and callers that must restrict the roots
    // do so themselves.
    if (!root.empty()) {
        // HKCR's key is made on first use, as an installed system always has it.
        const NTSTATUS status = handle == HKEY_CLASSES_ROOT ? reg::CreateKey(nullptr, root, false, true, *key)
                                                            : reg::OpenKey(nullptr, root, *key);
        return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
    }
    // A value that is not in the table, or names an object other than a registry key, ends as
    // ERROR_INVALID_HANDLE.
    auto object = nt::LookupProcessHandleAs<RegistryKey>(process, reinterpret_cast<HANDLE>(handle));
    if (!object) return ERROR_INVALID_HANDLE;
    // Every needed bit must be present. Callers that pass 0 want only the key and make their own
    // check on the key they finally reach.
    if ((object->access & needed) != needed) return ERROR_ACCESS_DENIED;
    // A handle can outlive its key, so deletion is tested on each use. The access test comes
    // first: a handle lacking the right reports ERROR_ACCESS_DENIED even when its key is gone.
    if (object->key->deleted) return ERROR_KEY_DELETED;
    *key = object->key;
    return ERROR_SUCCESS;
}

// The last step of opening and creating: wraps the key with its checked rights and enters it in
// the caller's table. `result` is written only on success; the callers have set it to null
// beforehand.
LSTATUS Publish(const char* routine, reg::KeyPtr key, REGSAM access, PHKEY result) {
    HANDLE handle =
        nt::InsertProcessHandle(CallingProcess(routine), std::make_shared<RegistryKey>(std::move(key), access));
    if (!handle) return ERROR_ACCESS_DENIED;
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

// A null name becomes the empty one, matching what the W routines do with u"", so both forms reach
// the shared helpers alike.
std::u16string Wide(LPCSTR text) { return text ? Utf8ToUtf16(text) : std::u16string(); }

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// String data as the A routines see it: UTF-8 with the terminators the
// wide data had.
std::vector<uint8_t> NarrowData(const reg::Value& value) {
    // Only string types change size: "ab" stored as REG_SZ takes 6 bytes with its terminator and
    // comes out as 3. Binary data and numbers must pass byte for byte.
    if (!IsStringType(value.type)) return value.data;
    const std::string text = Utf16ToUtf8(reg::WcharsOf(value.data));
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Copies data out: ERROR_MORE_DATA with the size needed when it does not
// fit; a null buffer asks only for the size.
LSTATUS CopyData(const std::vector<uint8_t>& data, DWORD type, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size pointer has no known bound, so nothing may be written to it.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    if (lpType) *lpType = type;
    // With neither buffer nor size the call is a query for the type alone, or a test that the
    // value exists.
    if (!lpcbData) return ERROR_SUCCESS;
    // The room is saved first because the same variable is about to receive the size needed.
    const DWORD room = *lpcbData;
    *lpcbData = DWORD(data.size());
    if (!lpData) return ERROR_SUCCESS;
    // For 6 bytes of data and room for 4, the caller gets ERROR_MORE_DATA with *lpcbData at 6 and
    // an untouched buffer, and can retry with that size.
    if (data.size() > room) return ERROR_MORE_DATA;
    // Empty data may have a null data pointer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Copies a name out: *chars holds the room (terminator included) and gets
// the length without it.
template <class Char>
LSTATUS CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD chars) {
    if (!buffer || !chars) return ERROR_INVALID_PARAMETER;
    // "Path" needs room for 5 characters. With 4 the call fails and leaves *chars as it was, so
    // unlike CopyData it does not tell the caller the size to retry with.
    if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
    // c_str() guarantees the terminator that the extra character copies; the count is scaled
    // because Char may be one or two bytes wide.
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(Char));
    *chars = DWORD(name.size());
    return ERROR_SUCCESS;
}

// Shared by both RegOpenKeyEx forms. The result is cleared before anything can fail, so a failed
// open leaves a null handle.
LSTATUS OpenKeyW(const char* routine, HKEY hKey, const std::u16string& sub_key, REGSAM sam, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    reg::KeyPtr base;
    // No right is needed on the base handle: the access list of the key being opened decides.
    if (LSTATUS error = KeyOf(routine, hKey, 0, &base)) return error;
    reg::KeyPtr key = base;
    // An empty name opens the base key again as a new handle. Its rights are checked afresh
    // against the access list, so they may be more or fewer than those of the handle passed in.
    if (!sub_key.empty()) {
        const NTSTATUS status = reg::OpenKey(base, sub_key, key);
        if (!NT_SUCCESS(status)) return ErrorOf(status);
    }
    REGSAM rights = 0;
    if (LSTATUS error = CheckedRights(key, sam, &rights)) return error;
    return Publish(routine, key, rights, result);
}

// Opens the key if it exists and otherwise makes it, together with missing parents. Two separate
// tests guard the making: the base handle must carry KEY_CREATE_SUB_KEY, and the access list where
// the key goes must grant it.
LSTATUS CreateKeyW(const char* routine, HKEY hKey, const std::u16string& sub_key, DWORD options, REGSAM sam,
                   PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    reg::KeyPtr base;
    // With a name given, the base handle needs this right even if the key turns out to exist,
    // since that is not known yet. An empty name makes nothing and needs none.
    if (LSTATUS error = KeyOf(routine, hKey, sub_key.empty() ? 0 : KEY_CREATE_SUB_KEY, &base)) return error;
    reg::KeyPtr key = base;
    bool created = false;
    if (!sub_key.empty()) {
        // An existing key is opened as RegOpenKeyExW opens it; a new one
        // needs the right to make subkeys where it is made.
        NTSTATUS status = reg::OpenKey(base, sub_key, key);
        if (!NT_SUCCESS(status)) {
            reg::KeyPtr parent = base;
            // For "A\B\C" the last backslash is at 3, so the parent looked for is "A\B". A name
            // without a backslash goes directly under the base.
            const size_t slash = sub_key.find_last_of(u'\\');
            if (slash != std::u16string::npos && !NT_SUCCESS(reg::OpenKey(base, sub_key.substr(0, slash), parent)))
                parent = nullptr;  // parents made on the way inherit the base's access list
            // Only the verdict counts here; the rights for the new handle are worked out from the
            // caller's request further down.
            REGSAM ignored = 0;
            if (LSTATUS error = CheckedRights(parent ? parent : base, KEY_CREATE_SUB_KEY, &ignored)) return error;
            // `created` is filled in by the tree and decides the disposition, which stays "opened
            // existing" when this branch is not taken.
            status = reg::CreateKey(base, sub_key, (options & REG_OPTION_VOLATILE) != 0, true, key, &created);
            if (!NT_SUCCESS(status)) return ErrorOf(status);
        }
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    REGSAM rights = 0;
    if (LSTATUS error = CheckedRights(key, sam, &rights)) return error;
    return Publish(routine, key, rights, result);
}

// Reads the value into a local copy and converts it before CopyData runs, so that the size
// reported and the room test are in the caller's own encoding.
LSTATUS QueryValue(const char* routine, HKEY hKey, const std::u16string& name, bool narrow, LPDWORD lpType,
                   LPBYTE lpData, LPDWORD lpcbData) {
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf(routine, hKey, KEY_QUERY_VALUE, &key)) return error;
    reg::Value value;
    const NTSTATUS status = reg::QueryValue(key, name, value);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    return CopyData(narrow ? NarrowData(value) : value.data, value.type, lpType, lpData, lpcbData);
}

LSTATUS SetValue(const char* routine, HKEY hKey, const std::u16string& name, DWORD type, const BYTE* data, DWORD size,
                 bool narrow) {
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf(routine, hKey, KEY_SET_VALUE, &key)) return error;
    // Null data is accepted with size 0 and stores an empty value.
    if (!data && size) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> stored(data, data + size);
    // The stored form is UTF-16 whichever routine wrote it. The 3 bytes of "ab" with its
    // terminator become 3 char16_t units, 6 bytes; embedded terminators of a REG_MULTI_SZ survive
    // because the view has an explicit length.
    if (narrow && IsStringType(type)) {
        // The A form's byte count covers the UTF-8 text with its terminators.
        const std::u16string wide = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
        stored.resize(wide.size() * sizeof(char16_t));
        std::memcpy(stored.data(), wide.data(), stored.size());
    }
    // The caller's size is the right one to test, as REG_DWORD data is never converted.
    if (type == REG_DWORD && size != 4) return ERROR_INVALID_PARAMETER;
    const NTSTATUS status = reg::SetValue(key, name, type, stored.data(), stored.size());
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

// Fetches the value at a position with its name and data together; the exported routines then copy
// out both.
LSTATUS EnumValue(const char* routine, HKEY hKey, DWORD index, reg::Value* value) {
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf(routine, hKey, KEY_QUERY_VALUE, &key)) return error;
    const NTSTATUS status = reg::ValueAt(key, index, *value);
    // Running past the last value must come back as an error, since that is how an enumerating
    // caller knows to stop.
    return NT_SUCCESS(status) && status != STATUS_NO_MORE_ENTRIES ? ERROR_SUCCESS : ErrorOf(status);
}

LSTATUS EnumKey(const char* routine, HKEY hKey, DWORD index, std::u16string* name) {
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf(routine, hKey, KEY_ENUMERATE_SUB_KEYS, &key)) return error;
    // SubkeyAt also reports a time, which the callers here do not pass on.
    LONGLONG written = 0;
    const NTSTATUS status = reg::SubkeyAt(key, index, *name, written);
    return NT_SUCCESS(status) && status != STATUS_NO_MORE_ENTRIES ? ERROR_SUCCESS : ErrorOf(status);
}

// Removing a value takes the same right as writing one.
LSTATUS DeleteValue(const char* routine, HKEY hKey, const std::u16string& name) {
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf(routine, hKey, KEY_SET_VALUE, &key)) return error;
    const NTSTATUS status = reg::DeleteValue(key, name);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

LSTATUS DeleteKey(const char* routine, HKEY hKey, const std::u16string& sub_key) {
    reg::KeyPtr base;
    // The base handle's rights do not matter: DELETE is checked below against the access list of
    // the key to be removed.
    if (LSTATUS error = KeyOf(routine, hKey, 0, &base)) return error;
    if (sub_key.empty()) return ERROR_INVALID_PARAMETER;  // a key is not deleted through itself here
    reg::KeyPtr key;
    NTSTATUS status = reg::OpenKey(base, sub_key, key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    REGSAM rights = 0;
    if (LSTATUS error = CheckedRights(key, DELETE, &rights)) return error;
    status = reg::DeleteKey(key);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    // A null subkey is taken as empty, which opens hKey's own key again.
    return OpenKeyW("RegOpenKeyExW", hKey, lpSubKey ? lpSubKey : u"", samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    return OpenKeyW("RegOpenKeyExA", hKey, Wide(lpSubKey), samDesired, phkResult);
}

// The class and security attributes are ignored, so a descriptor passed here has no effect;
// RegSetKeySecurity is the way to give the key one.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    (void)Reserved, (void)lpClass, (void)lpSecurityAttributes;
    return CreateKeyW("RegCreateKeyExW", hKey, lpSubKey ? lpSubKey : u"", dwOptions, samDesired, phkResult,
                      lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    (void)Reserved, (void)lpClass, (void)lpSecurityAttributes;
    return CreateKeyW("RegCreateKeyExA", hKey, Wide(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    return QueryValue("RegQueryValueExW", hKey, lpValueName ? lpValueName : u"", false, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    return QueryValue("RegQueryValueExA", hKey, Wide(lpValueName), true, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
    (void)Reserved;
    return SetValue("RegSetValueExW", hKey, lpValueName ? lpValueName : u"", dwType, lpData, cbData, false);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
    (void)Reserved;
    return SetValue("RegSetValueExA", hKey, Wide(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    sim::nt::registry::Value value;
    if (LSTATUS error = EnumValue("RegEnumValueW", hKey, dwIndex, &value)) return error;
    // The name goes first, and failure here leaves the type and data outputs untouched. On success
    // the count changes from room to length, so a caller must reset it before the next index, and
    // also before a retry when the data below did not fit.
    if (LSTATUS error = CopyName(value.name, lpValueName, lpcchValueName)) return error;
    return CopyData(value.data, value.type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    sim::nt::registry::Value value;
    if (LSTATUS error = EnumValue("RegEnumValueA", hKey, dwIndex, &value)) return error;
    // The room is counted in UTF-8 bytes here, so the conversion must come before the length test.
    if (LSTATUS error = CopyName(Utf16ToUtf8(value.name), lpValueName, lpcchValueName)) return error;
    return CopyData(NarrowData(value), value.type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime) {
    (void)lpftLastWriteTime;
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (LSTATUS error = EnumKey("RegEnumKeyExW", hKey, dwIndex, &name)) return error;
    // The empty class is written only if there is room for its terminator.
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;  // keys carry no class here
    if (lpcchClass) *lpcchClass = 0;
    return CopyName(name, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime) {
    (void)lpftLastWriteTime;
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (LSTATUS error = EnumKey("RegEnumKeyExA", hKey, dwIndex, &name)) return error;
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
    if (lpcchClass) *lpcchClass = 0;
    return CopyName(Utf16ToUtf8(name), lpName, lpcchName);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return DeleteValue("RegDeleteValueW", hKey, lpValueName ? lpValueName : u"");
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return DeleteValue("RegDeleteValueA", hKey, Wide(lpValueName));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKey("RegDeleteKeyW", hKey, lpSubKey ? lpSubKey : u"");
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return DeleteKey("RegDeleteKeyA", hKey, Wide(lpSubKey)); }

LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    reg::KeyPtr key;
    // READ_CONTROL is the right to read security, separate from the right to read values.
    if (LSTATUS error = KeyOf("RegGetKeySecurity", hKey, READ_CONTROL, &key)) return error;
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    SecurityChain chain;
    if (!NT_SUCCESS(reg::SecurityChain(key, chain))) return ERROR_KEY_DELETED;
    // A key without security of its own shows what it inherits: the nearest
    // owner and the inheritable entries; with none at all, everyone's full access.
    sim::RegKeySecurity security;
    // Distance 0 at the front means that the key has security of its own, which is shown as it
    // stands without the ancestors' entries.
    if (!chain.empty() && chain.front().first == 0) {
        security = *chain.front().second;
    } else if (!chain.empty()) {
        security.owner = KeyOwner(chain);  // made by the system
        // Gathers the entries that reach this key from each ancestor in chain order. The
        // inherit-only flag is removed because an entry that did not apply to the ancestor itself
        // does apply here.
        for (const auto& [distance, inherited] : chain)
            for (const sim::RegAce& entry : inherited->dacl)
                if (InheritedAt(entry, distance))
                    security.dacl.push_back(
                        {entry.allow, entry.sid, entry.mask, uint8_t(entry.flags & ~INHERIT_ONLY_ACE)});
    } else {
        security.owner = KeyOwner(chain);
        security.dacl.push_back({true, sim::kEveryoneSid, KEY_ALL_ACCESS, CONTAINER_INHERIT_ACE});
    }
    // The descriptor is built before the buffer is looked at, because its size is known only then.
    const std::vector<uint8_t> bytes = SelfRelativeDescriptor(security, SecurityInformation);
    const DWORD room = *lpcbSecurityDescriptor;
    *lpcbSecurityDescriptor = DWORD(bytes.size());
    // Asking for the size with a null buffer returns ERROR_INSUFFICIENT_BUFFER, not success as
    // CopyData does; the size has been written in either case.
    if (!pSecurityDescriptor || room < bytes.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(pSecurityDescriptor, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    // Each part to be changed needs its own right, so changing both owner and access list takes
    // WRITE_OWNER and WRITE_DAC. Other bits add no right, and nothing below acts on them.
    const REGSAM needed = ((SecurityInformation & DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) |
                          ((SecurityInformation & OWNER_SECURITY_INFORMATION) ? WRITE_OWNER : 0);
    // This has to come before KeyOf, which resolves a predefined key without testing `needed`.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
        return ERROR_ACCESS_DENIED;  // the roots' security stays
    reg::KeyPtr key;
    if (LSTATUS error = KeyOf("RegSetKeySecurity", hKey, needed, &key)) return error;
    ParsedDescriptor parsed;
    if (!ParseDescriptor(pSecurityDescriptor, &parsed)) return ERROR_INVALID_SECURITY_DESCR;
    SecurityChain chain;
    if (!NT_SUCCESS(reg::SecurityChain(key, chain))) return ERROR_KEY_DELETED;
    sim::RegKeySecurity security;
    // Starting from the key's present security keeps the part that the caller did not ask to
    // change.
    if (!chain.empty() && chain.front().first == 0) {
        security = *chain.front().second;
    } else {
        security.owner = KeyOwner(chain);
        // Until now the key took its ancestors' entries; it keeps taking them.
    }
    if (SecurityInformation & OWNER_SECURITY_INFORMATION) {
        // Asking to set the owner with a descriptor that has none is an error, and nothing has
        // been stored by then.
        if (!parsed.owner) return ERROR_INVALID_SECURITY_DESCR;
        security.owner = *parsed.owner;
    }
    if (SecurityInformation & DACL_SECURITY_INFORMATION) security.dacl = parsed.dacl;
    // The change is stored as a new object; the one the key had is not altered in place.
    const NTSTATUS status = reg::SetSecurity(key, std::make_shared<const sim::RegKeySecurity>(std::move(security)));
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

// Closing a predefined key is allowed and does nothing.
LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    PEPROCESS process = CallingProcess("RegCloseKey");
    // The typed lookup comes first so that a handle of another kind passed here is refused and
    // stays in the table.
    if (!sim::nt::LookupProcessHandleAs<RegistryKey>(process, reinterpret_cast<HANDLE>(hKey)))
        return ERROR_INVALID_HANDLE;
    // The handle leaves the table before Closed() runs, while `object` keeps the object alive for
    // that call. Only the handle goes; the key stays in the tree.
    auto object = sim::nt::RemoveProcessHandle(process, reinterpret_cast<HANDLE>(hKey));
    if (object) object->Closed();
    return ERROR_SUCCESS;
}

}  // extern "C"
