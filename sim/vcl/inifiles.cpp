// The abstract INI file's typed entries and the in-memory INI file
// (vcl/inifiles.h).
#include "vcl/inifiles.h"

#include "disk.h"
#include "vcl/format.h"

// Gives INI entries typed access on top of plain text, and keeps a whole INI file in memory. The
// typed readers and writers of the base class turn numbers and flags into text and pass them
// through ReadString and WriteString, so a storage class supplies the text access and the section
// listing. The in-memory class holds one list of "name=value" lines per section, attached as the
// object of the section's name. Loading parses a file into these lists, edits change the lists
// alone, and UpdateFile must be called for the edits to reach the disk.
TClass TCustomIniFile::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TCustomIniFile>("TCustomIniFile", TObject::ClassInfo()).Build();
    return &info;
}

int32_t TCustomIniFile::ReadInteger(const String& section, const String& ident, int32_t fallback) {
    String text = ReadString(section, ident, "");
    // StrToIntDef takes hexadecimal in the Pascal form, so "0x1F" becomes "$1F" and reads as 31. A
    // bare "0x" has no digits and is left as it is.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = "$" + text.substr(2);
    return StrToIntDef(text, fallback);
}

void TCustomIniFile::WriteInteger(const String& section, const String& ident, int32_t value) {
    WriteString(section, ident, IntToStr(value));
}

int64_t TCustomIniFile::ReadInt64(const String& section, const String& ident, int64_t fallback) {
    return StrToInt64Def(ReadString(section, ident, ""), fallback);
}

void TCustomIniFile::WriteInt64(const String& section, const String& ident, int64_t value) {
    WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const String& section, const String& ident, bool fallback) {
    // The fallback travels through ReadInteger as 1 or 0. A stored 2 reads as true, while text
    // that is no number gives the fallback.
    return ReadInteger(section, ident, fallback ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& section, const String& ident, bool value) {
    WriteString(section, ident, value ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const String& section, const String& ident, double fallback) {
    double value = fallback;
    const String text = ReadString(section, ident, "");
    // The fallback is returned by name below, so whatever a failed conversion leaves in value does
    // not matter.
    if (!text.empty() && TryStrToFloat(text, value)) return value;
    return fallback;
}

void TCustomIniFile::WriteFloat(const String& section, const String& ident, double value) {
    WriteString(section, ident, FloatToStr(value));
}

// Judged by the names ReadSection lists: a section with a header but no named entry counts as
// absent.
bool TCustomIniFile::SectionExists(const String& section) {
    TStringList names;
    ReadSection(section, names);
    return names.Count() > 0;
}

bool TCustomIniFile::ValueExists(const String& section, const String& ident) {
    TStringList names;
    ReadSection(section, names);
    return names.IndexOf(ident) >= 0;
}

// --- the in-memory INI file ---------------------------------------------------

TClass TMemIniFile::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TMemIniFile>("TMemIniFile", TCustomIniFile::ClassInfo()).Build();
    return &info;
}

TMemIniFile::TMemIniFile(const String& file_name) : TCustomIniFile(file_name) {
    // The section lists are freed by sections_ itself, so Delete and Clear on it need no separate
    // cleanup. This must be set before Rename loads the first sections.
    sections_.OwnsObjects = true;
    Rename(file_name, true);
}

TMemIniFile::~TMemIniFile() = default;

// The returned list still belongs to sections_: it is gone after EraseSection, Clear or a reload.
// A null result means there is no such section.
TStringList* TMemIniFile::SectionOf(const String& section) const {
    const int index = sections_.IndexOf(section);
    return index < 0 ? nullptr : static_cast<TStringList*>(sections_.Objects(index));
}

// Does not look for an existing section of that name; callers try SectionOf first, so that a name
// is not entered twice.
TStringList* TMemIniFile::AddSection(const String& section) {
    auto* lines = new TStringList;
    sections_.AddObject(section, lines);
    return lines;
}

String TMemIniFile::ReadString(const String& section, const String& ident, const String& fallback) {
    const TStringList* lines = SectionOf(section);
    if (!lines) return fallback;
    const int index = lines->IndexOfName(ident);
    // The fallback is for a missing name. An entry stored as "name=" exists and gives its empty
    // value.
    return index < 0 ? fallback : lines->ValueFromIndex(index);
}

void TMemIniFile::WriteString(const String& section, const String& ident, const String& value) {
    TStringList* lines = SectionOf(section);
    if (!lines) lines = AddSection(section);
    // An existing entry is replaced in its place, which keeps the order of the lines for the next
    // UpdateFile.
    const int index = lines->IndexOfName(ident);
    if (index >= 0)
        lines->SetStrings(index, ident + "=" + value);
    else
        lines->Add(ident + "=" + value);
}

void TMemIniFile::ReadSection(const String& section, TStrings& strings) {
    strings.Clear();
    if (const TStringList* lines = SectionOf(section))
        for (int i = 0; i < lines->Count(); ++i) {
            const String name = lines->Names(i);
            // A line without "=" has an empty name, so it is kept in the section but not listed
            // here.
            if (!name.empty()) strings.Add(name);
        }
}

void TMemIniFile::ReadSections(TStrings& strings) {
    strings.Clear();
    for (int i = 0; i < sections_.Count(); ++i) strings.Add(sections_.Strings(i));
}

void TMemIniFile::ReadSectionValues(const String& section, TStrings& strings) {
    strings.Clear();
    if (const TStringList* lines = SectionOf(section)) strings.AddStrings(*lines);
}

void TMemIniFile::EraseSection(const String& section) {
    const int index = sections_.IndexOf(section);
    if (index >= 0) sections_.Delete(index);
}

void TMemIniFile::DeleteKey(const String& section, const String& ident) {
    if (TStringList* lines = SectionOf(section)) {
        const int index = lines->IndexOfName(ident);
        if (index >= 0) lines->Delete(index);
    }
}

// Produces the text form that SetStrings parses: header, lines, then an empty line after each
// section.
void TMemIniFile::GetStrings(TStrings& list) const {
    list.Clear();
    for (int i = 0; i < sections_.Count(); ++i) {
        list.Add("[" + sections_.Strings(i) + "]");
        list.AddStrings(*static_cast<TStringList*>(sections_.Objects(i)));
        list.Add("");
    }
}

void TMemIniFile::SetStrings(const TStrings& list) {
    // The old sections go first, so the result replaces the earlier content and is not merged with
    // it.
    Clear();
    TStringList* lines = nullptr;
    for (int i = 0; i < list.Count(); ++i) {
        const String line = Trim(list.Strings(i));
        // Comment lines are not stored, so a later UpdateFile writes the file without them.
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            const String name = Trim(line.substr(1, line.size() - 2));
            // A header that comes twice continues the section it opened first: the lines of both
            // parts end in one list.
            lines = SectionOf(name);
            if (!lines) lines = AddSection(name);
            continue;
        }
        if (!lines) continue;  // an entry before any section belongs to none
        // The first "=" splits the line, so " a = b=c " is stored as "a=b=c" and its value is
        // "b=c".
        const size_t at = line.find('=');
        if (at == String::npos)
            lines->Add(line);
        else
            lines->Add(Trim(line.substr(0, at)) + "=" + Trim(line.substr(at + 1)));
    }
}

void TMemIniFile::Clear() { sections_.Clear(); }

void TMemIniFile::Rename(const String& file_name, bool reload) {
    file_name_ = file_name;
    // Without a reload only the target of the next UpdateFile changes; the sections in memory
    // stay.
    if (!reload) return;
    TStringList list;
    // A missing file is no error: the list stays empty and SetStrings leaves no sections.
    if (FileExists(file_name)) list.LoadFromFile(file_name);
    SetStrings(list);
}

void TMemIniFile::UpdateFile() {
    TStringList list;
    GetStrings(list);
    list.SaveToFile(file_name_);
}
