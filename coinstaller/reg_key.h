#pragma once
// A registry key the co-installer opens, reads and tidies: opened without
// creating it unless asked, closed with the object. Paths may begin with a
// backslash (relative to the root all the same).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace coinst {

class RegKey {
public:
    RegKey() = default;
    ~RegKey();
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens an existing key; the Windows error (ERROR_SUCCESS when open).
    LSTATUS Open(HKEY root, std::u16string_view path, REGSAM access);
    // Opens or creates the key (volatile: gone at the next boot).
    LSTATUS Create(HKEY root, std::u16string_view path, REGSAM access, bool is_volatile);
    void Close();
    HKEY Handle() const { return key_; }

    std::vector<std::u16string> ValueNames() const;
    std::vector<std::u16string> SubkeyNames() const;
    bool HasSubkey(std::u16string_view name) const;
    // String data (REG_SZ, REG_EXPAND_SZ); none when missing or of another type.
    std::optional<std::u16string> ReadString(std::u16string_view name) const;
    // REG_DWORD data; none when missing or of another type.
    std::optional<uint32_t> ReadInteger(std::u16string_view name) const;
    LSTATUS WriteInteger(std::u16string_view name, uint32_t value) const;
    LSTATUS DeleteValue(std::u16string_view name) const;

private:
    HKEY key_ = nullptr;
};

// The path without its leading backslashes.
std::u16string RelativePath(std::u16string_view path);
bool KeyExists(HKEY root, std::u16string_view path);
// Deletes the key with all its subkeys; the first failure is the answer
// (ERROR_FILE_NOT_FOUND when the key does not exist).
LSTATUS DeleteKeyTree(HKEY root, std::u16string_view path);

}  // namespace coinst
