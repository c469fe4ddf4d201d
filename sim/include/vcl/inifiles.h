#pragma once
// INI files (Delphi's IniFiles): the abstract INI interface that both the
// in-memory INI file and the registry's INI face (vcl/registry.h) serve.
//
// The typed entries are texts: integers in decimal (reading also takes
// "$" or "0x" hexadecimal), Booleans "1" and "0" (reading: an integer,
// non-zero is true), floats as FloatToStr writes them, 64-bit integers in
// decimal. A missing or unreadable entry reads as the default given.
#include <cstdint>
#include <memory>

#include "vcl/classes.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class TCustomIniFile : public TObject {
    VCL_CLASS(TCustomIniFile, TObject)
    explicit TCustomIniFile(String file_name) : file_name_(std::move(file_name)) {}

    const String& FileName() const { return file_name_; }

    virtual String ReadString(const String& section, const String& ident, const String& fallback) = 0;
    virtual void WriteString(const String& section, const String& ident, const String& value) = 0;
    virtual int32_t ReadInteger(const String& section, const String& ident, int32_t fallback);
    virtual void WriteInteger(const String& section, const String& ident, int32_t value);
    virtual int64_t ReadInt64(const String& section, const String& ident, int64_t fallback);
    virtual void WriteInt64(const String& section, const String& ident, int64_t value);
    virtual bool ReadBool(const String& section, const String& ident, bool fallback);
    virtual void WriteBool(const String& section, const String& ident, bool value);
    virtual double ReadFloat(const String& section, const String& ident, double fallback);
    virtual void WriteFloat(const String& section, const String& ident, double value);

    // The entry names of a section; the section names; a section's lines
    // as name=value.
    virtual void ReadSection(const String& section, TStrings& strings) = 0;
    virtual void ReadSections(TStrings& strings) = 0;
    virtual void ReadSectionValues(const String& section, TStrings& strings) = 0;
    virtual void EraseSection(const String& section) = 0;
    virtual void DeleteKey(const String& section, const String& ident) = 0;
    // A section exists when it has an entry.
    virtual bool SectionExists(const String& section);
    virtual bool ValueExists(const String& section, const String& ident);
    // Writes what is kept in memory to the file (nothing for the registry).
    virtual void UpdateFile() = 0;

protected:
    String file_name_;
};

// An INI file kept in memory: read whole when created (when the file
// exists), written whole by UpdateFile, as "[section]" lines each followed
// by its "name=value" lines and an empty line, joined with "\r\n". Section
// and entry names are compared without regard to case; names and values
// are trimmed when the file is read, and lines that are empty or begin
// with ';' are skipped.
class TMemIniFile : public TCustomIniFile {
    VCL_CLASS(TMemIniFile, TCustomIniFile)
    explicit TMemIniFile(const String& file_name);
    ~TMemIniFile() override;

    String ReadString(const String& section, const String& ident, const String& fallback) override;
    void WriteString(const String& section, const String& ident, const String& value) override;
    void ReadSection(const String& section, TStrings& strings) override;
    void ReadSections(TStrings& strings) override;
    void ReadSectionValues(const String& section, TStrings& strings) override;
    void EraseSection(const String& section) override;
    void DeleteKey(const String& section, const String& ident) override;
    // Raises EFCreateError when the file cannot be written.
    void UpdateFile() override;

    // The whole file as UpdateFile writes it; and replacing the content.
    void GetStrings(TStrings& list) const;
    void SetStrings(const TStrings& list);
    void Clear();
    // Another file name; with `reload`, the content is read from it.
    void Rename(const String& file_name, bool reload);

private:
    TStringList* SectionOf(const String& section) const;
    TStringList* AddSection(const String& section);
    TStringList sections_;  // section names, each with its TStringList of lines
};

#pragma GCC visibility pop
