#pragma once
// Inside the stand-in: registry names and paths. Key and value names are
// UTF-16 (WCHAR), compare case-insensitively and keep the case they were
// created with. The control surface speaks UTF-8 and the HKEY_* aliases.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"

namespace sim::nt::registry {

// UTF-8 <-> UTF-16. Unpaired surrogates travel as their 3-byte forms (the
// WTF-8 convention), so any WCHAR string survives a round trip through text.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The comparison key of a name: ASCII and Latin-1 letters upper-cased, as
// the configuration manager compares names (its full upcase table is wider,
// the package uses no names beyond it).
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

// Splits "A\B\C" at backslashes; an empty component (leading, doubled or
// trailing backslash) makes the path invalid (nullopt).
std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path);

// Longest key name the configuration manager accepts, in characters.
constexpr size_t kMaxKeyNameChars = 255;

// The roots of the tree, as kernel paths.
const std::u16string& MachinePath();      // \REGISTRY\MACHINE
const std::u16string& UsersPath();        // \REGISTRY\USER
const std::u16string& CurrentUserPath();  // \REGISTRY\USER\<sid>

// A control path (kernel path, or HKEY_LOCAL_MACHINE/HKLM, HKEY_CURRENT_USER/
// HKCU, HKEY_USERS/HKU, HKEY_CLASSES_ROOT/HKCR prefixed) as a kernel path;
// nullopt when it names no root.
std::optional<std::u16string> KernelPathOf(std::string_view control_path);
// A kernel path in the form a registry export shows it (HKEY_LOCAL_MACHINE\...,
// HKEY_CURRENT_USER\... for the current user's hive, HKEY_USERS\...); empty
// for \REGISTRY itself.
std::string DisplayPathOf(std::u16string_view kernel_path);

// REG_SZ data: the text as UTF-16LE with its terminator, and back (the
// whole data, terminators included, as WCHARs; an odd last byte is dropped).
std::vector<uint8_t> StringData(std::u16string_view text);
std::u16string WcharsOf(const std::vector<uint8_t>& data);

// A counted string as a name; nullopt when its length is odd or it has no
// buffer but a length.
std::optional<std::u16string> NameOf(const UNICODE_STRING* text);

}  // namespace sim::nt::registry
