#pragma once
// Test and machine control of the registry: direct reads and writes by path,
// persistence as a registry-export text file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Paths are kernel paths ("\Registry\Machine\SYSTEM\...") or begin with
// HKEY_LOCAL_MACHINE / HKLM / HKEY_CURRENT_USER / HKCU. UTF-8 here.
struct RegValue {
    uint32_t type;
    std::vector<uint8_t> data;
};

bool RegKeyExists(const std::string& path);
bool RegKeyIsVolatile(const std::string& path);
std::optional<RegValue> RegGet(const std::string& key, const std::string& value);
std::optional<uint32_t> RegGetDword(const std::string& key, const std::string& value);
std::optional<std::string> RegGetString(const std::string& key, const std::string& value);
// Value names of a key in the order they were first written.
std::vector<std::string> RegValueNames(const std::string& key);
std::vector<std::string> RegSubkeyNames(const std::string& key);
void RegSetDword(const std::string& key, const std::string& value, uint32_t data);  // creates the key
void RegSetString(const std::string& key, const std::string& value, const std::string& data);
void RegSet(const std::string& key, const std::string& value, const RegValue& data);
void RegCreateKey(const std::string& key, bool is_volatile = false);
void RegDeleteTree(const std::string& key);
// Empties the registry back to its roots (HKLM, HKU with the current user).
void RegReset();

// The security of a key as user mode sees it: an owner and an access list
// of allow and deny entries for security identifiers ("S-1-5-32-544").
// Flags are those of an access entry: 0x01 object inherit, 0x02 container
// inherit (subkeys get the entry), 0x08 inherit only. A key without
// security of its own takes the inheritable entries of its ancestors; a key
// whose chain holds no security at all is open to everyone. Kernel-mode
// callers are not checked. The owner of a key's own security may always
// read and change its access list; a key without one is owned by the
// system (S-1-5-18). User-mode callers hold the current user's
// identifier, the administrators' (S-1-5-32-544) and everyone's (S-1-1-0).
struct RegAce {
    bool allow = true;
    std::string sid;
    uint32_t mask = 0;  // key rights; generic rights are mapped when checked
    uint8_t flags = 0;
    bool operator==(const RegAce&) const = default;
};
struct RegKeySecurity {
    std::string owner;  // empty: none
    std::vector<RegAce> dacl;
    bool operator==(const RegKeySecurity&) const = default;
};
// Of the key itself; none when it has none of its own (or is missing).
std::optional<RegKeySecurity> RegGetSecurity(const std::string& key);
// Sets (or with none, drops) the key's own security; the key must exist.
void RegSetSecurity(const std::string& key, const std::optional<RegKeySecurity>& security);
// Well-known identifiers.
extern const char* const kAdministratorsSid;
extern const char* const kEveryoneSid;
extern const char* const kLocalSystemSid;

// Log of value writes, in order ("key\value"), for tests of write order.
void RegStartWriteLog();
std::vector<std::string> RegStopWriteLog();

// Persistence: the non-volatile keys as "Windows Registry Editor Version
// 5.00" text (UTF-8 on this platform), written to a temporary file, flushed
// and renamed over the target, so a crash mid-save leaves the old file.
bool RegSaveFile(const std::string& path);
// Merges into the registry what can be read; false when the file is missing
// or not an export (nothing changed) or when some line could not be read.
bool RegLoadFile(const std::string& path);
std::string RegExportText();

// Test hook for a crash during saving: called after each chunk written to
// the temporary file with the bytes written so far.
void RegSetSaveHook(void (*hook)(size_t bytes_written));

// The current user's security identifier: HKCU is \Registry\User\<sid>.
extern const char* const kCurrentUserSid;

}  // namespace sim
