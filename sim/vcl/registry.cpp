// The registry and its INI face over the registry API (vcl/registry.h).
#include "vcl/registry.h"

#include <cstring>

#include "vcl/format.h"
#include "win32/user_mode.h"

using sim::win32::Utf16ToUtf8;
using sim::win32::Utf8ToUtf16;

namespace {

// Value data up to this size is read in one go; larger data is asked for
// again with the size the registry gives.
constexpr DWORD kFirstRead = 512;

// Reads the type and raw bytes of a value. False stands for every failure: no key, no such value
// or no access. For a value of 2000 bytes the first call reports ERROR_MORE_DATA and sets size to
// 2000, and the second call reads it all.
bool QueryValue(HKEY key, const String& name, DWORD* type, std::vector<uint8_t>* data) {
    if (!key) return false;
    const std::u16string wide = Utf8ToUtf16(name);
    DWORD size = kFirstRead;
    data->assign(size, 0);
    LSTATUS status = RegQueryValueExW(key, wide.c_str(), nullptr, type, data->data(), &size);
    if (status == ERROR_MORE_DATA) {
        data->assign(size, 0);
        status = RegQueryValueExW(key, wide.c_str(), nullptr, type, data->data(), &size);
    }
    if (status != ERROR_SUCCESS) return false;
    // size now holds the bytes really read, so the zero filling of the first buffer is cut off.
    // The length checks of ReadInteger and ReadFloat depend on this.
    data->resize(size);
    return true;
}

TRegDataType DataTypeOf(DWORD type) {
    switch (type) {
    case REG_SZ: return rdString;
    case REG_EXPAND_SZ: return rdExpandString;
    case REG_DWORD: return rdInteger;
    case REG_BINARY: return rdBinary;
    // Types such as REG_MULTI_SZ or REG_QWORD have no counterpart here.
    default: return rdUnknown;
    }
}

// Turns string data into UTF-8. Half of the byte count gives the UTF-16 units, and an odd last
// byte is dropped: 5 bytes make 2 units. Registry strings may be stored with or without a
// terminating zero, so zeros at the end are removed.
String TextOf(const std::vector<uint8_t>& data) {
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    return Utf16ToUtf8(wide);
}

}  // namespace

TClass TRegistry::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TRegistry>("TRegistry", TObject::ClassInfo()).Build();
    return &info;
}

TRegistry::TRegistry(REGSAM access) : Access(access) {}

TRegistry::~TRegistry() { CloseKey(); }

// The current key is closed because its path was relative to the old root. The root handle itself
// is never closed by this class: it stays with the caller.
void TRegistry::SetRootKey(HKEY key) {
    CloseKey();
    root_key_ = key;
}

// Handle and path are reset together, so a second call, or the destructor after it, finds nothing
// to close.
void TRegistry::CloseKey() {
    if (current_key_) RegCloseKey(current_key_);
    current_key_ = nullptr;
    current_path_.clear();
}

// Takes over the handle: it is closed by the next SetCurrentKey or CloseKey.
void TRegistry::SetCurrentKey(HKEY key, const String& path) {
    if (current_key_) RegCloseKey(current_key_);
    current_key_ = key;
    current_path_ = path;
}

// The key a path is relative to: the root key for "\..." or without a
// current key, else the current key.
HKEY TRegistry::Base(const String& key, String& relative) const {
    // The leading backslash is cut off because the registry API expects a path below the given
    // handle: "\Software\App" becomes "Software\App" under the root key.
    if (!key.empty() && key[0] == '\\') {
        relative = key.substr(1);
        return root_key_;
    }
    relative = key;
    return current_key_ ? current_key_ : root_key_;
}

// Makes the key the current one. On failure the old current key and its path stay as they were.
bool TRegistry::OpenKey(const String& key, bool can_create) {
    String relative;
    HKEY base = Base(key, relative);
    // Tells whether the path starts anew at the root. The second half covers a current key that
    // has the same handle value as the root: then the path still continues from the current one.
    const bool from_root = base == root_key_ && !(current_key_ && base == current_key_);
    HKEY opened = nullptr;
    const std::u16string wide = Utf8ToUtf16(relative);
    const LSTATUS status = can_create ? RegCreateKeyExW(base, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, Access,
                                                        nullptr, &opened, nullptr)
                                      : RegOpenKeyExW(base, wide.c_str(), 0, Access, &opened);
    if (status != ERROR_SUCCESS) return false;
    // With the current path "Software", "App" gives "Software\App", while "\Other" starts at the
    // root and gives "Other".
    String path = from_root || current_path_.empty() ? relative : current_path_ + "\\" + relative;
    // The old key is closed only now, since it may have been the base of the call that opened the
    // new one.
    SetCurrentKey(opened, path);
    return true;
}

// OpenKey takes its rights from Access, so Access is switched for this one call and then put back.
// A missing key is not created.
bool TRegistry::OpenKeyReadOnly(const String& key) {
    const REGSAM saved = Access;
    Access = KEY_READ;
    const bool opened = OpenKey(key, false);
    Access = saved;
    return opened;
}

// Opens the key for reading and closes it again, leaving the current key alone. A key that exists
// but can't be read also gives false.
bool TRegistry::KeyExists(const String& key) {
    String relative;
    HKEY base = Base(key, relative);
    HKEY opened = nullptr;
    if (RegOpenKeyExW(base, Utf8ToUtf16(relative).c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// True as well when the key exists already, since RegCreateKeyExW then opens it. The current key
// does not change.
bool TRegistry::CreateKey(const String& key) {
    String relative;
    HKEY base = Base(key, relative);
    HKEY created = nullptr;
    if (RegCreateKeyExW(base, Utf8ToUtf16(relative).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, Access, nullptr,
                        &created, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(created);
    return true;
}

// Deletes the key with everything below it. This is not one atomic step: if a subkey can't be
// deleted, those removed before it stay removed and the result is false.
bool TRegistry::DeleteKey(const String& key) {
    String relative;
    HKEY base = Base(key, relative);
    HKEY opened = nullptr;
    const std::u16string wide = Utf8ToUtf16(relative);
    if (RegOpenKeyExW(base, wide.c_str(), 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS) return false;
    // Windows deletes a key without subkeys only: the subkeys go first.
    for (;;) {
        WCHAR name[256];
        // Holds the longest key name, 255 characters, and its terminating zero.
        DWORD chars = DWORD(std::size(name));
        // Index 0 each time, because the key just deleted has left the list and the next one has
        // moved up.
        if (RegEnumKeyExW(opened, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        TRegistry child(KEY_ALL_ACCESS);
        // The child works relative to the opened key but does not own it: its destructor closes
        // only a current key, and it has none.
        child.root_key_ = opened;
        // Without this break a subkey that can't be deleted would be found at index 0 forever.
        // RegDeleteKeyW below then fails because of it.
        if (!child.DeleteKey(Utf16ToUtf8(std::u16string(name, chars)))) break;
    }
    RegCloseKey(opened);
    return RegDeleteKeyW(base, wide.c_str()) == ERROR_SUCCESS;
}

void TRegistry::GetKeyNames(TStrings& strings) {
    strings.Clear();
    if (!current_key_) return;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Set again in each round, because the call overwrites it with the length of the name it
        // found.
        DWORD chars = DWORD(std::size(name));
        // The end of the list and a real error both end the loop, so the names read so far are
        // kept.
        if (RegEnumKeyExW(current_key_, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        strings.Add(Utf16ToUtf8(std::u16string(name, chars)));
    }
}

void TRegistry::GetValueNames(TStrings& strings) {
    strings.Clear();
    if (!current_key_) return;
    for (DWORD index = 0;; ++index) {
        // Value names may be far longer than key names: up to 16383 characters, plus the
        // terminating zero.
        WCHAR name[16384];
        DWORD chars = DWORD(std::size(name));
        if (RegEnumValueW(current_key_, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        strings.Add(Utf16ToUtf8(std::u16string(name, chars)));
    }
}

bool TRegistry::ValueExists(const String& name) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    return QueryValue(current_key_, name, &type, &data);
}

// A missing value and a value of an unsupported type both give rdUnknown; ValueExists tells them
// apart.
TRegDataType TRegistry::GetDataType(const String& name) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    return QueryValue(current_key_, name, &type, &data) ? DataTypeOf(type) : rdUnknown;
}

bool TRegistry::DeleteValue(const String& name) {
    return current_key_ && RegDeleteValueW(current_key_, Utf8ToUtf16(name).c_str()) == ERROR_SUCCESS;
}

String TRegistry::ReadString(const String& name) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    // A missing value reads as empty text, unlike in ReadInteger and ReadFloat, which throw.
    // Callers that need the difference ask ValueExists first.
    if (!QueryValue(current_key_, name, &type, &data)) return "";
    // Expandable strings are accepted, and their text is returned with variables such as %PATH%
    // left as they are.
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw ERegistryException(Format("Invalid data type for '%s'", name));
    return TextOf(data);
}

void TRegistry::WriteString(const String& name, const String& value) {
    // The size passed below counts the terminating zero in bytes: "abc" is stored as (3 + 1) * 2 =
    // 8 bytes.
    const std::u16string wide = Utf8ToUtf16(value);
    if (!current_key_ ||
        RegSetValueExW(current_key_, Utf8ToUtf16(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       DWORD((wide.size() + 1) * 2)) != ERROR_SUCCESS)
        throw ERegistryException(Format("Failed to set data for '%s'", name));
}

int32_t TRegistry::ReadInteger(const String& name) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(current_key_, name, &type, &data))
        throw ERegistryException(Format("Failed to get data for '%s'", name));
    // The length is checked as well as the type, because the registry stores whatever size a
    // writer gave it, and four bytes are copied below.
    if (type != REG_DWORD || data.size() != 4) throw ERegistryException(Format("Invalid data type for '%s'", name));
    int32_t value = 0;
    std::memcpy(&value, data.data(), 4);
    return value;
}

void TRegistry::WriteInteger(const String& name, int32_t value) {
    if (!current_key_ || RegSetValueExW(current_key_, Utf8ToUtf16(name).c_str(), 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), 4) != ERROR_SUCCESS)
        throw ERegistryException(Format("Failed to set data for '%s'", name));
}

// Floating point numbers have no registry type of their own, so they are kept as the eight raw
// bytes of a double in a binary value, as WriteFloat stores them.
double TRegistry::ReadFloat(const String& name) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(current_key_, name, &type, &data))
        throw ERegistryException(Format("Failed to get data for '%s'", name));
    if (type != REG_BINARY || data.size() != sizeof(double))
        throw ERegistryException(Format("Invalid data type for '%s'", name));
    double value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

void TRegistry::WriteFloat(const String& name, double value) {
    if (!current_key_ || RegSetValueExW(current_key_, Utf8ToUtf16(name).c_str(), 0, REG_BINARY,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value) != ERROR_SUCCESS)
        throw ERegistryException(Format("Failed to set data for '%s'", name));
}

// --- the registry as an INI file ----------------------------------------------

TClass TRegistryIniFile::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TRegistryIniFile>("TRegistryIniFile", TCustomIniFile::ClassInfo()).Build();
    return &info;
}

TRegistryIniFile::TRegistryIniFile(const String& file_name, REGSAM access)
    : TRegistryIniFile(HKEY_CURRENT_USER, file_name, access) {}

TRegistryIniFile::TRegistryIniFile(HKEY root_key, const String& file_name, REGSAM access)
    : TCustomIniFile(file_name), registry_(std::make_unique<TRegistry>(access)), branch_(file_name) {
    registry_->SetRootKey(root_key);
    // Only an access of exactly KEY_READ opens the branch without creating it. With other rights a
    // missing branch is created. The opened key stays current in registry_ as the base of all
    // sections.
    const bool opened =
        access == KEY_READ ? registry_->OpenKeyReadOnly(file_name) : registry_->OpenKey(file_name, true);
    if (!opened) throw ERegistryException(Format("Failed to get data for '%s'", file_name));
}

TRegistryIniFile::~TRegistryIniFile() = default;

template <class F>
bool TRegistryIniFile::InSection(const String& section, bool create, F&& body) {
    // A second registry object on the section's key, relative to the branch.
    TRegistry key(registry_->Access);
    // The branch's handle serves as the root here and is not owned, so leaving this function
    // closes the section's key and keeps the branch open.
    key.SetRootKey(registry_->CurrentKey());
    // The empty section is the branch itself. Opening an empty path gives a second handle to the
    // same key, which can be closed on its own.
    const bool opened = section.empty() ? key.OpenKey("", false) : key.OpenKey(section, create);
    // For readers a missing section is normal: body does not run and their result keeps the
    // fallback. For writers it is an error.
    if (!opened) {
        if (create) throw ERegistryException(Format("Failed to set data for '%s'", section));
        return false;
    }
    body(key);
    return true;
}

String TRegistryIniFile::ReadString(const String& section, const String& ident, const String& fallback) {
    String result = fallback;
    InSection(section, false, [&](TRegistry& key) {
        // The check is needed because ReadString of the key gives empty text for a missing value,
        // which would hide the fallback.
        if (key.ValueExists(ident)) result = key.ReadString(ident);
    });
    return result;
}

void TRegistryIniFile::WriteString(const String& section, const String& ident, const String& value) {
    InSection(section, true, [&](TRegistry& key) { key.WriteString(ident, value); });
}

int32_t TRegistryIniFile::ReadInteger(const String& section, const String& ident, int32_t fallback) {
    int32_t result = fallback;
    InSection(section, false, [&](TRegistry& key) {
        if (!key.ValueExists(ident)) return;
        // Numbers may be stored as text, as WriteString leaves them. Such text is converted, with
        // the fallback for text that is no number; other types go to ReadInteger, which throws
        // unless it finds a REG_DWORD.
        if (key.GetDataType(ident) == rdString)
            result = StrToIntDef(key.ReadString(ident), fallback);
        else
            result = key.ReadInteger(ident);
    });
    return result;
}

void TRegistryIniFile::WriteInteger(const String& section, const String& ident, int32_t value) {
    InSection(section, true, [&](TRegistry& key) {
        // A value that is text already stays text, so its type does not change for other readers.
        // New values are stored as REG_DWORD.
        if (key.ValueExists(ident) && key.GetDataType(ident) == rdString)
            key.WriteString(ident, IntToStr(value));
        else
            key.WriteInteger(ident, value);
    });
}

double TRegistryIniFile::ReadFloat(const String& section, const String& ident, double fallback) {
    double result = fallback;
    InSection(section, false, [&](TRegistry& key) {
        if (!key.ValueExists(ident)) return;
        if (key.GetDataType(ident) == rdString) {
            // The conversion writes straight into result, so the fallback is put back after a
            // failure.
            if (!TryStrToFloat(key.ReadString(ident), result)) result = fallback;
        } else {
            result = key.ReadFloat(ident);
        }
    });
    return result;
}

void TRegistryIniFile::WriteFloat(const String& section, const String& ident, double value) {
    InSection(section, true, [&](TRegistry& key) {
        // Keeps text as text, as WriteInteger does; otherwise the binary form is written.
        if (key.ValueExists(ident) && key.GetDataType(ident) == rdString)
            key.WriteString(ident, FloatToStr(value));
        else
            key.WriteFloat(ident, value);
    });
}

void TRegistryIniFile::ReadSection(const String& section, TStrings& strings) {
    strings.Clear();
    InSection(section, false, [&](TRegistry& key) { key.GetValueNames(strings); });
}

// Sections are the subkeys directly below the branch. Values in the branch itself belong to the
// empty section and are not listed here.
void TRegistryIniFile::ReadSections(TStrings& strings) { registry_->GetKeyNames(strings); }

void TRegistryIniFile::ReadSectionValues(const String& section, TStrings& strings) {
    strings.Clear();
    InSection(section, false, [&](TRegistry& key) {
        TStringList names;
        key.GetValueNames(names);
        for (int i = 0; i < names.Count(); ++i) {
            const String name = names.Strings(i);
            String value;
            // Each value is turned into text by its type, since ReadString and ReadInteger throw
            // on a type they don't handle. Binary and unknown types still appear, as "name=".
            switch (key.GetDataType(name)) {
            case rdString:
            case rdExpandString: value = key.ReadString(name); break;
            case rdInteger: value = IntToStr(key.ReadInteger(name)); break;
            default: break;  // binary data has no text
            }
            strings.Add(name + "=" + value);
        }
    });
}

void TRegistryIniFile::EraseSection(const String& section) {
    // An empty name would mean the branch key itself, and DeleteKey would remove it with all its
    // sections.
    if (!section.empty()) registry_->DeleteKey(section);
}

void TRegistryIniFile::DeleteKey(const String& section, const String& ident) {
    InSection(section, false, [&](TRegistry& key) { key.DeleteValue(ident); });
}

bool TRegistryIniFile::ValueExists(const String& section, const String& ident) {
    bool exists = false;
    InSection(section, false, [&](TRegistry& key) { exists = key.ValueExists(ident); });
    return exists;
}
