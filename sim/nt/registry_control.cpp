// Test and machine control of the registry: reads and writes by path,
// straight on the key tree (no handles, no IRQL rule).
#include <cstdio>
#include <stdexcept>

#include "control/registry.h"
#include "km/registry.h"
#include "ntstatus.h"
#include "registry_names.h"
#include "registry_tree.h"

namespace sim {
namespace {
using nt::registry::KeyPtr;

// An unknown root is an error here, unlike in Find: the exception message carries the name of the
// public routine and the path as the caller wrote it.
std::u16string KernelPathOrThrow(const std::string& path, const char* routine) {
    auto kernel_path = nt::registry::KernelPathOf(path);
    if (!kernel_path) throw std::invalid_argument(std::string(routine) + ": no registry root in \"" + path + "\"");
    return *kernel_path;
}

// A path without a known root and a key that cannot be opened both give null, so the read
// functions below report something absent instead of throwing.
KeyPtr Find(const std::string& path) {
    auto kernel_path = nt::registry::KernelPathOf(path);
    KeyPtr key;
    if (!kernel_path || !NT_SUCCESS(nt::registry::OpenKey(nullptr, *kernel_path, key))) return nullptr;
    return key;
}

// The path is resolved first, so a bad root throws invalid_argument before the tree is touched. A
// failure of the creation itself throws runtime_error, with the status as eight hex digits.
KeyPtr CreateOrThrow(const std::string& path, bool is_volatile, const char* routine) {
    KeyPtr key;
    NTSTATUS status = nt::registry::CreateKey(nullptr, KernelPathOrThrow(path, routine), is_volatile, true, key);
    if (!NT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", unsigned(status));
        throw std::runtime_error(std::string(routine) + "(\"" + path + "\") failed with status " + code);
    }
    return key;
}

}  // namespace

bool RegKeyExists(const std::string& path) { return Find(path) != nullptr; }

// False covers a missing key and a failed query as well as a key that is not volatile;
// RegKeyExists tells the first case apart.
bool RegKeyIsVolatile(const std::string& path) {
    bool is_volatile = false;
    auto key = Find(path);
    return key && NT_SUCCESS(nt::registry::IsVolatile(key, is_volatile)) && is_volatile;
}

std::optional<RegValue> RegGet(const std::string& key, const std::string& value) {
    auto found = Find(key);
    nt::registry::Value data;
    if (!found || !NT_SUCCESS(nt::registry::QueryValue(found, nt::registry::Utf8ToUtf16(value), data)))
        return std::nullopt;
    return RegValue{data.type, std::move(data.data)};
}

// Type and size must both match: a REG_DWORD value holding three bytes gives nullopt, which also
// keeps the four indexes below in range.
std::optional<uint32_t> RegGetDword(const std::string& key, const std::string& value) {
    auto data = RegGet(key, value);
    if (!data || data->type != REG_DWORD || data->data.size() != 4) return std::nullopt;
    // Low byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened to unsigned before
    // its shift because it would otherwise be shifted into the sign bit of an int.
    return uint32_t(data->data[0] | data->data[1] << 8 | data->data[2] << 16 | uint32_t(data->data[3]) << 24);
}

std::optional<std::string> RegGetString(const std::string& key, const std::string& value) {
    auto data = RegGet(key, value);
    if (!data || (data->type != REG_SZ && data->type != REG_EXPAND_SZ)) return std::nullopt;
    auto text = nt::registry::WcharsOf(data->data);
    // The text ends at the first NUL, so the stored terminator and whatever follows it are
    // dropped. With no NUL, find returns npos and substr keeps the whole text.
    return nt::registry::Utf16ToUtf8(text.substr(0, text.find(u'\0')));
}

// A missing key gives an empty list, the same as a key without values.
std::vector<std::string> RegValueNames(const std::string& key) {
    std::vector<std::string> names;
    std::vector<nt::registry::Value> values;
    auto found = Find(key);
    if (found && NT_SUCCESS(nt::registry::AllValues(found, values)))
        for (const auto& value : values) names.push_back(nt::registry::Utf16ToUtf8(value.name));
    return names;
}

std::vector<std::string> RegSubkeyNames(const std::string& key) {
    std::vector<std::string> names;
    std::vector<std::u16string> subkeys;
    auto found = Find(key);
    if (found && NT_SUCCESS(nt::registry::SubkeyNames(found, subkeys)))
        for (const auto& name : subkeys) names.push_back(nt::registry::Utf16ToUtf8(name));
    return names;
}

// Setting a value creates the key when needed, asking for a non-volatile one. A path without a
// known root throws from CreateOrThrow, before the value is written.
void RegSet(const std::string& key, const std::string& value, const RegValue& data) {
    auto found = CreateOrThrow(key, false, "RegSet");
    if (!NT_SUCCESS(nt::registry::SetValue(found, nt::registry::Utf8ToUtf16(value), data.type, data.data.data(),
                                           data.data.size())))
        throw std::runtime_error("RegSet(\"" + key + "\"): the key was deleted meanwhile");
}

void RegSetDword(const std::string& key, const std::string& value, uint32_t data) {
    // Stores the low byte first, the order RegGetDword reads: 0x12345678 becomes 78 56 34 12.
    RegSet(key, value,
           RegValue{REG_DWORD, {uint8_t(data), uint8_t(data >> 8), uint8_t(data >> 16), uint8_t(data >> 24)}});
}

void RegSetString(const std::string& key, const std::string& value, const std::string& data) {
    // StringData adds the terminator, so an empty string is stored as two zero bytes and not as
    // empty data.
    RegSet(key, value, RegValue{REG_SZ, nt::registry::StringData(nt::registry::Utf8ToUtf16(data))});
}

const char* const kAdministratorsSid = "S-1-5-32-544";
const char* const kEveryoneSid = "S-1-1-0";
const char* const kLocalSystemSid = "S-1-5-18";

std::optional<RegKeySecurity> RegGetSecurity(const std::string& key) {
    auto found = Find(key);
    std::shared_ptr<const RegKeySecurity> security;
    // A null descriptor after a successful call means that the key has none, and is reported like
    // a missing key.
    if (!found || !NT_SUCCESS(nt::registry::GetSecurity(found, security)) || !security) return std::nullopt;
    return *security;
}

// The key must exist already, since security is not a reason to create one. The descriptor is
// copied into a shared constant object, so later changes to the caller's copy do not reach the
// key; nullopt passes a null pointer instead.
void RegSetSecurity(const std::string& key, const std::optional<RegKeySecurity>& security) {
    auto found = Find(key);
    if (!found) throw std::invalid_argument("RegSetSecurity: no key \"" + key + "\"");
    nt::registry::SetSecurity(found, security ? std::make_shared<const RegKeySecurity>(*security) : nullptr);
}

void RegCreateKey(const std::string& key, bool is_volatile) { CreateOrThrow(key, is_volatile, "RegCreateKey"); }

// Deleting a missing key does nothing, so cleanup code may call this without checking first. Only
// the refusal to delete a root is turned into an exception.
void RegDeleteTree(const std::string& key) {
    auto found = Find(key);
    if (found && nt::registry::DeleteTree(found) == STATUS_CANNOT_DELETE)
        throw std::invalid_argument("RegDeleteTree: \"" + key + "\" is a root of the registry (use RegReset)");
}

// A fresh registry: the bare roots, and no write log running.
void RegReset() {
    // The log is stopped before the tree is reset, so no log is running during the reset. The
    // entries it returns are dropped.
    nt::registry::StopWriteLog();
    nt::registry::ResetTree();
}

void RegStartWriteLog() { nt::registry::StartWriteLog(); }

std::vector<std::string> RegStopWriteLog() { return nt::registry::StopWriteLog(); }

}  // namespace sim
