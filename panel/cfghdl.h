#pragma once
// cfghdl: the panel's hierarchical settings store over an INI file or a
// registry branch. A store has a current path, kept on a stack whose levels
// belong to owners: a routine that borrows a store pushes its own level,
// changes it as often as it likes (each change replaces the level: siblings,
// not nested paths) and pops it, so the caller's path is as it was. Entries
// are read and written in the section of the current path. Beyond plain
// entries the store keeps character codes, enumerations by name, colours,
// fonts, and whole objects, records and arrays through the type walker.
//
// A store lives for one operation. Close writes an INI store's file (unless
// it is read-only); the destructor closes a store that was not closed, and
// drops a failure there, so a caller that reports failures closes first.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QbRtti.h"
#include "vcl/graphics.h"
#include "vcl/inifiles.h"
#include "vcl/registry.h"

class EConfig : public Exception {
public:
    using Exception::Exception;
};
class EConfigRead : public EConfig {
public:
    using EConfig::EConfig;
};
class EConfigWrite : public EConfig {
public:
    using EConfig::EConfig;
};
class ECfg_DeletePath_Privilege : public EConfig {
public:
    ECfg_DeletePath_Privilege();
};
class ECfg_ChangePath_StackErr : public EConfig {
public:
    explicit ECfg_ChangePath_StackErr(int32_t iStack);
};
class ECfg_ChangePath_Privilege : public EConfig {
public:
    ECfg_ChangePath_Privilege();
};
class ECfg_PopPath_Privilege : public EConfig {
public:
    ECfg_PopPath_Privilege();
};
class ECfg_PopPath_StackUnderrun : public EConfig {
public:
    ECfg_PopPath_StackUnderrun();
};
class ECfg_ReadEnum_OutOfRange : public EConfigRead {
public:
    explicit ECfg_ReadEnum_OutOfRange(const String& Name);
};
class ECfg_WriteEnum_OutOfRange : public EConfigWrite {
public:
    explicit ECfg_WriteEnum_OutOfRange(const String& Name);
};
class ECfg_Read_UnsupportedType : public EConfigRead {
public:
    explicit ECfg_Read_UnsupportedType(TTypeKind Kind);
};
class ECfg_Write_UnsupportedType : public EConfigWrite {
public:
    explicit ECfg_Write_UnsupportedType(TTypeKind Kind);
};
class ECfg_WriteProp_ArrNotRect : public EConfigWrite {
public:
    explicit ECfg_WriteProp_ArrNotRect(const String& Name);
};

using TConfigExceptionHandler = std::function<void(Exception& E)>;

class TConfig : public TObject {
    VCL_CLASS(TConfig, TObject)
    ~TConfig() override;
    // Writes the back end out unless read-only (once; later calls do nothing).
    void Close();

    // --- paths (Owner is the caller's object)
    void PushPath(TObject* Owner);
    void PopPath(TObject* Owner);
    bool ChangePath(const String& Path, TObject* Owner);
    bool PathExists(const String& Path);
    void DeletePath(const String& Path, TObject* Owner);
    bool EntryExists(const String& Path, const String& Entry);
    bool EntryExists(const String& Entry) { return EntryExists("", Entry); }
    void DeleteEntry(const String& Path, const String& Entry);
    void DeleteEntry(const String& Entry) { DeleteEntry("", Entry); }
    void ReadEntries(TStrings& Strings);
    // The current path without its trailing backslash.
    String CurrentPath() const;

    // --- entries of the current section (names trimmed, except colours)
    String ReadString(const String& Entry, const String& Default);
    void WriteString(const String& Entry, const String& Value);
    int32_t ReadInteger(const String& Entry, int32_t Default);
    void WriteInteger(const String& Entry, int32_t Value);
    int64_t ReadInt64(const String& Entry, int64_t Default);
    void WriteInt64(const String& Entry, int64_t Value);
    double ReadFloat(const String& Entry, double Default);
    void WriteFloat(const String& Entry, double Value);
    bool ReadBool(const String& Entry, bool Default);
    void WriteBool(const String& Entry, bool Value);
    // "#%d" with the 16-bit code.
    char16_t ReadCharCode(const String& Entry, char16_t Default);
    void WriteCharCode(const String& Entry, char16_t Cc);
    // The member's name; an empty or missing text is ordinal 0.
    void ReadEnum(const String& Name, const TTypeInfo* Type, int64_t& Value);
    void WriteEnum(const String& Name, const TTypeInfo* Type, int64_t Value);
    // "$" and six hexadecimal digits; reading takes decimal too.
    TColor ReadColor(const String& Entry, TColor Default);
    void WriteColor(const String& Entry, TColor Value);
    // In the subsection Path: Name, Height, Color, Bold, Italic, Underline.
    TFont* ReadFont(const String& Path, TFont* Font);
    void WriteFont(const String& Path, const TFont* Font);
    static void SetFontStyle(TFont* Font, TFontStyle Style, bool Active);

    // --- objects, records and arrays
    void ReadProperties(TObject* Obj);
    void WriteProperties(TObject* Obj);
    // Whether something was read; Value is left as it was when not.
    bool ReadValue(const String& Name, const TTypeInfo* Type, TValue& Value);
    // ParentKind: the kind of the record or array holding the value, or
    // tkUnknown for a property.
    void WriteValue(const String& Name, TTypeKind ParentKind, const TValue& Value);

    TConfigExceptionHandler OnException;
    bool ReadOnly() const { return bReadOnly; }

protected:
    TConfig(std::unique_ptr<TCustomIniFile> Back, const String& Path, TObject* Owner, bool ReadOnly);
    virtual bool SectionPathExists(const String& Section) = 0;
    // Unless read-only: make the back end's content last.
    virtual void WriteOut() = 0;

    std::unique_ptr<TCustomIniFile> IniF;

private:
    struct TPathLevel {
        String Path;  // ends with '\' unless it is the empty root
        TObject* Owner;
    };
    String Section(const String& Path = "") const;
    // Calls `handle` for every stored property of Obj with Obj's walker on
    // the walker stack; one property's failure goes to
    // HandlePropertyException, the user's Abort ends the whole walk.
    void ForEachStoredProperty(TObject* Obj, const std::function<void(TQbRtti&, const TRttiMember&)>& handle);
    void HandlePropertyException(Exception& E);
    void ReadIndexed(const TRttiIndexedProperty& Prop);
    void WriteIndexed(const TRttiIndexedProperty& Prop);

    std::vector<TPathLevel> PathStack;
    int32_t iPathStack = 1;
    bool bReadOnly;
    bool bClosed = false;
    std::vector<std::unique_ptr<TQbRtti>> lstRTI;
};

// An INI file read when the store is made and written whole when it is
// closed: the new content goes to a file beside it, which then replaces
// the old one in one step, so a failed write leaves the old file as it was.
class TIniFileConfig : public TConfig {
    VCL_CLASS(TIniFileConfig, TConfig)
    TIniFileConfig(const String& IniFln, const String& Path, TObject* Owner);
    // The same, read-only: the file is never written.
    static std::unique_ptr<TIniFileConfig> CreateRO(const String& IniFln, const String& Path, TObject* Owner);
    // A store that begins empty whether or not the file exists: closing it
    // replaces the file whole (a setup saved over an older one keeps none of
    // its sections), and until then the old file is untouched.
    static std::unique_ptr<TIniFileConfig> CreateNew(const String& IniFln, const String& Path, TObject* Owner);
    ~TIniFileConfig() override;

protected:
    TIniFileConfig(const String& IniFln, const String& Path, TObject* Owner, bool ReadOnly);
    bool SectionPathExists(const String& Section) override;
    void WriteOut() override;
};

// A registry branch below a root key (created when absent); each value is
// written at once.
class TRegistryConfig : public TConfig {
    VCL_CLASS(TRegistryConfig, TConfig)
    TRegistryConfig(HKEY Key, const String& Branch, const String& Path, TObject* Owner);
    ~TRegistryConfig() override;

protected:
    bool SectionPathExists(const String& Section) override;
    void WriteOut() override {}
};
