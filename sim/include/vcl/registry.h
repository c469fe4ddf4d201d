#pragma once
// The registry (Delphi's Registry unit) over the registry API: TRegistry
// with a root key and a current key, and TRegistryIniFile, the registry
// seen as an INI file: the file name is a key below the root key (created
// when absent), a section is a subkey path below it, an entry a value.
#include <cstdint>
#include <memory>

#include "vcl/inifiles.h"
#include "windows.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

// A registry value that cannot be read or written as asked: "Invalid data
// type for '%s'", "Failed to get data for '%s'", "Failed to set data for
// '%s'".
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

class TRegistry : public TObject {
    VCL_CLASS(TRegistry, TObject)
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS);
    ~TRegistry() override;

    HKEY RootKey() const { return root_key_; }
    void SetRootKey(HKEY key);  // closes the current key
    HKEY CurrentKey() const { return current_key_; }
    const String& CurrentPath() const { return current_path_; }

    // A key path relative to the current key, or to the root key when it
    // begins with '\'. OpenKey may create it.
    bool OpenKey(const String& key, bool can_create);
    bool OpenKeyReadOnly(const String& key);
    void CloseKey();
    bool KeyExists(const String& key);
    bool CreateKey(const String& key);
    // The key and everything below it.
    bool DeleteKey(const String& key);
    void GetKeyNames(TStrings& strings);
    void GetValueNames(TStrings& strings);

    bool ValueExists(const String& name);
    TRegDataType GetDataType(const String& name);
    bool DeleteValue(const String& name);
    String ReadString(const String& name);  // "" when missing
    void WriteString(const String& name, const String& value);
    int32_t ReadInteger(const String& name);  // ERegistryException when missing
    void WriteInteger(const String& name, int32_t value);
    double ReadFloat(const String& name);  // 8 binary bytes
    void WriteFloat(const String& name, double value);

    REGSAM Access;

private:
    HKEY Base(const String& key, String& relative) const;
    void SetCurrentKey(HKEY key, const String& path);
    HKEY root_key_ = HKEY_CURRENT_USER;
    HKEY current_key_ = nullptr;
    String current_path_;
};

// Integers are number values, unless a text value of that name is there
// already: then they are written as text, and read from either kind.
// Floats likewise, as 8 binary bytes or text. Strings are text values.
class TRegistryIniFile : public TCustomIniFile {
    VCL_CLASS(TRegistryIniFile, TCustomIniFile)
    // The key `file_name` below HKEY_CURRENT_USER, or below `root_key`.
    explicit TRegistryIniFile(const String& file_name, REGSAM access = KEY_ALL_ACCESS);
    TRegistryIniFile(HKEY root_key, const String& file_name, REGSAM access = KEY_ALL_ACCESS);
    ~TRegistryIniFile() override;

    TRegistry& RegIniFile() { return *registry_; }

    String ReadString(const String& section, const String& ident, const String& fallback) override;
    void WriteString(const String& section, const String& ident, const String& value) override;
    int32_t ReadInteger(const String& section, const String& ident, int32_t fallback) override;
    void WriteInteger(const String& section, const String& ident, int32_t value) override;
    double ReadFloat(const String& section, const String& ident, double fallback) override;
    void WriteFloat(const String& section, const String& ident, double value) override;
    void ReadSection(const String& section, TStrings& strings) override;
    void ReadSections(TStrings& strings) override;
    void ReadSectionValues(const String& section, TStrings& strings) override;
    void EraseSection(const String& section) override;
    void DeleteKey(const String& section, const String& ident) override;
    bool ValueExists(const String& section, const String& ident) override;
    void UpdateFile() override {}

private:
    // Runs `body` with the section's key current (created when `create`);
    // false when the key is not there.
    template <class F>
    bool InSection(const String& section, bool create, F&& body);
    std::unique_ptr<TRegistry> registry_;
    String branch_;
};

#pragma GCC visibility pop
