/*
 * Wraps one Windows registry handle in an object that owns it and closes it when the object ends.
 * Open and Create drop the handle already held and store a new one only on success. The value and
 * subkey methods work on that handle and, while it is null, answer with an empty result or
 * ERROR_INVALID_HANDLE. KeyExists and DeleteKeyTree work through short-lived RegKey objects.
 */
#include "reg_key.h"

#include <cstring>
#include <utility>

namespace coinst {

RegKey::~RegKey() { Close(); }

RegKey::RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
    // Without this test, moving an object onto itself would close its key and leave it empty.
    if (this != &other) {
        Close();
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

std::u16string RelativePath(std::u16string_view path) {
    while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
    return std::u16string(path);
}

LSTATUS RegKey::Open(HKEY root, std::u16string_view path, REGSAM access) {
    // The old key goes even when the new one cannot be opened, so a failure leaves the object
    // empty. For the same reason root must not be this object's own Handle(); HasSubkey opens
    // through a second object.
    Close();
    // The copy also supplies the terminating null that the Windows call needs and a string_view
    // does not promise.
    const std::u16string relative = RelativePath(path);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root, relative.c_str(), 0, access, &key);
    if (status == ERROR_SUCCESS) key_ = key;
    return status;
}

LSTATUS RegKey::Create(HKEY root, std::u16string_view path, REGSAM access, bool is_volatile) {
    Close();
    const std::u16string relative = RelativePath(path);
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(root, relative.c_str(), 0, nullptr, is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                        access, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) key_ = key;
    return status;
}

void RegKey::Close() {
    // Nulling key_ in the same step makes a repeated Close, or the destructor after it, do
    // nothing.
    if (key_) RegCloseKey(std::exchange(key_, nullptr));
}

std::vector<std::u16string> RegKey::ValueNames() const {
    std::vector<std::u16string> names;
    if (!key_) return names;
    for (DWORD index = 0;; ++index) {
        // Value names have at most 16383 characters, so one place is left for the terminator.
        WCHAR name[16384];
        // Reset in each round, because the call replaces the buffer size with the length of the
        // name it read.
        DWORD chars = DWORD(std::size(name));
        // The end of the list and a real failure both stop the loop; the names read so far are
        // returned.
        if (RegEnumValueW(key_, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

std::vector<std::u16string> RegKey::SubkeyNames() const {
    std::vector<std::u16string> names;
    if (!key_) return names;
    for (DWORD index = 0;; ++index) {
        // Key names are limited to 255 characters, plus the terminator.
        WCHAR name[256];
        DWORD chars = DWORD(std::size(name));
        if (RegEnumKeyExW(key_, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

bool RegKey::HasSubkey(std::u16string_view name) const {
    if (!key_) return false;
    RegKey sub;
    return sub.Open(key_, name, KEY_READ) == ERROR_SUCCESS;
}

std::optional<std::u16string> RegKey::ReadString(std::u16string_view name) const {
    if (!key_) return std::nullopt;
    const std::u16string value_name(name);
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key_, value_name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // Six bytes (two letters and a terminator) give 3 + 1 = 4 characters here; the second query
    // reports 6 bytes again, the text shrinks to 3 characters and then to the 2 before the null.
    std::u16string data(bytes / sizeof(char16_t) + 1, u'\0');
    bytes = DWORD(data.size() * sizeof(char16_t));
    if (RegQueryValueExW(key_, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    data.resize(bytes / sizeof(char16_t));
    // The stored terminator (and anything after it) is not part of the text.
    const size_t end = data.find(u'\0');
    if (end != std::u16string::npos) data.resize(end);
    return data;
}

std::optional<uint32_t> RegKey::ReadInteger(std::u16string_view name) const {
    if (!key_) return std::nullopt;
    const std::u16string value_name(name);
    DWORD type = 0;
    uint32_t value = 0;
    DWORD bytes = sizeof value;
    if (RegQueryValueExW(key_, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value)
        return std::nullopt;
    return value;
}

LSTATUS RegKey::WriteInteger(std::u16string_view name, uint32_t value) const {
    if (!key_) return ERROR_INVALID_HANDLE;
    const std::u16string value_name(name);
    return RegSetValueExW(key_, value_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS RegKey::DeleteValue(std::u16string_view name) const {
    if (!key_) return ERROR_INVALID_HANDLE;
    const std::u16string value_name(name);
    return RegDeleteValueW(key_, value_name.c_str());
}

bool KeyExists(HKEY root, std::u16string_view path) {
    RegKey key;
    return key.Open(root, path, KEY_READ) == ERROR_SUCCESS;
}

LSTATUS DeleteKeyTree(HKEY root, std::u16string_view path) {
    const std::u16string relative = RelativePath(path);
    {
        RegKey key;
        const LSTATUS status = key.Open(root, relative, KEY_READ);
        if (status != ERROR_SUCCESS) return status;
        // The names are collected before the first deletion, as deleting while enumerating would
        // shift the indexes.
        for (const auto& name : key.SubkeyNames()) {
            const LSTATUS sub = DeleteKeyTree(key.Handle(), name);
            if (sub != ERROR_SUCCESS) return sub;
        }
    }
    // RegDeleteKeyW refuses a key that still has subkeys, so the children went first; the block
    // above has also closed the handle to this key by now.
    return RegDeleteKeyW(root, relative.c_str());
}

}  // namespace coinst
