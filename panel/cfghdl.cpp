/*
 * Stores settings, from single entries to whole objects, as sections and entries of an ini file or
 * a registry branch. WriteProperties and ReadProperties walk an object's stored properties through
 * its type information and hand the values to WriteValue or ReadValue, which keep simple kinds as
 * entries and turn objects, records and arrays into subsections by calling themselves. The current
 * section comes from PathStack: a method pushes the path, changes it, works and pops it, also when
 * an exception passes. Ini changes stay in memory until Close writes them out.
 */
#include "cfghdl.h"

#include "vcl/dialogs.h"
#include "vcl/format.h"
#include "vcl/ioutils.h"

ECfg_DeletePath_Privilege::ECfg_DeletePath_Privilege()
    : EConfig("TConfig.DeletePath: ERROR. Allowed for Owners only.") {}
ECfg_ChangePath_StackErr::ECfg_ChangePath_StackErr(int32_t iStack)
    : EConfig(Format("TConfig.ChangePath: ERROR. iPathStack == %d.", iStack)) {}
ECfg_ChangePath_Privilege::ECfg_ChangePath_Privilege()
    : EConfig("TConfig.ChangePath: ERROR. Allowed for Owners only.") {}
ECfg_PopPath_Privilege::ECfg_PopPath_Privilege() : EConfig("TConfig.PopPath: ERROR. Invalid Owner.") {}
ECfg_PopPath_StackUnderrun::ECfg_PopPath_StackUnderrun() : EConfig("TConfig.PopPath: ERROR. Stack Underrun.") {}
ECfg_ReadEnum_OutOfRange::ECfg_ReadEnum_OutOfRange(const String& Name)
    : EConfigRead(Format("TConfig.ReadTypedValue: ERROR. Enum \"%s\" out of range.", Name)) {}
ECfg_WriteEnum_OutOfRange::ECfg_WriteEnum_OutOfRange(const String& Name)
    : EConfigWrite(Format("TConfig.WriteTypedValue: ERROR. Enum \"%s\" out of range.", Name)) {}
ECfg_Read_UnsupportedType::ECfg_Read_UnsupportedType(TTypeKind Kind)
    : EConfigRead(Format("TConfig.ReadTypedValue: ERROR. Unsupported Type \"%s\".", TypeKindName(Kind))) {}
ECfg_Write_UnsupportedType::ECfg_Write_UnsupportedType(TTypeKind Kind)
    : EConfigWrite(Format("TConfig.WriteTypedValue: ERROR. Unsupported Type \"%s\".", TypeKindName(Kind))) {}
ECfg_WriteProp_ArrNotRect::ECfg_WriteProp_ArrNotRect(const String& Name)
    : EConfigWrite(Format("TConfig.WriteProperty: ERROR. DynArray \"%s\" not rectangular. Unsupported.", Name)) {}

namespace {

String WithBackslash(const String& path) { return path.empty() || path.back() == '\\' ? path : path + "\\"; }

// Simple kinds are stored as one entry, the rest need a section of their own; ReadValue uses this
// to choose which of the two to look for.
bool IsSimpleKind(TTypeKind kind) {
    switch (kind) {
    case tkInteger:
    case tkChar:
    case tkEnumeration:
    case tkFloat:
    case tkString:
    case tkSet:
    case tkWChar:
    case tkLString:
    case tkWString:
    case tkInt64:
    case tkUString: return true;
    default: return false;
    }
}

bool IsStringKind(TTypeKind kind) {
    return kind == tkString || kind == tkLString || kind == tkWString || kind == tkUString;
}

// The entry name of an indexed property's element: "2", "2:5", ...
String ElementName(const TValues& indexes) {
    String name;
    for (const auto& index : indexes) name += (name.empty() ? "" : ":") + IntToStr(index.AsOrdinal());
    return name;
}

// A dynamic array of these lengths, its leaves the element type's zero.
TValue MakeDynArray(const TTypeInfo* type, const std::vector<int32_t>& lengths, size_t dimension) {
    TValues elements;
    // A missing or negative length counts as 0. Lengths 2 and 3 give two inner arrays of three
    // zeros.
    const int32_t length = dimension < lengths.size() && lengths[dimension] > 0 ? lengths[dimension] : 0;
    for (int32_t i = 0; i < length; ++i)
        elements.push_back(type->ElementType && type->ElementType->Kind == tkDynArray
                               ? MakeDynArray(type->ElementType, lengths, dimension + 1)
                               : TValue::Default(type->ElementType));
    return TValue::FromElements(type, std::move(elements));
}

// Whether every array at depth d has lengths[d] elements.
bool IsRectangular(const TValue& array, const std::vector<int32_t>& lengths, size_t dimension) {
    if (dimension >= lengths.size()) return true;
    // The lengths come from the first element at every depth: {{1,2,3},{4}} gives 2 and 3, and the
    // second row with its one element fails here.
    if (int32_t(array.Elements().size()) != lengths[dimension]) return false;
    for (const auto& element : array.Elements())
        if (element.Kind() == tkDynArray && !IsRectangular(element, lengths, dimension + 1)) return false;
    return true;
}

}  // namespace

// --- construction -------------------------------------------------------------

TClass TConfig::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TConfig>("TConfig", TObject::ClassInfo()).Build();
    return &info;
}
TClass TIniFileConfig::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TIniFileConfig>("TIniFileConfig", TConfig::ClassInfo()).Build();
    return &info;
}
TClass TRegistryConfig::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TRegistryConfig>("TRegistryConfig", TConfig::ClassInfo()).Build();
    return &info;
}

TConfig::TConfig(std::unique_ptr<TCustomIniFile> Back, const String& Path, TObject* Owner, bool ReadOnly)
    : IniF(std::move(Back)), bReadOnly(ReadOnly) {
    const String root = WithBackslash(Path);
    // Two entries from the start: ChangePath builds on the entry below the current one, so the
    // lower one keeps the root while the upper one moves.
    PathStack = {{root, Owner}, {root, Owner}};
}

TConfig::~TConfig() = default;

void TConfig::Close() {
    if (bClosed) return;
    // Set before the writing, so a failed save is not tried again: the caller of Close sees the
    // exception, and a later call, such as the destructor's, returns at once.
    bClosed = true;
    if (!bReadOnly) WriteOut();
}

TIniFileConfig::TIniFileConfig(const String& IniFln, const String& Path, TObject* Owner)
    : TIniFileConfig(IniFln, Path, Owner, false) {}

TIniFileConfig::TIniFileConfig(const String& IniFln, const String& Path, TObject* Owner, bool ReadOnly)
    : TConfig(std::make_unique<TMemIniFile>(IniFln), Path, Owner, ReadOnly) {}

std::unique_ptr<TIniFileConfig> TIniFileConfig::CreateRO(const String& IniFln, const String& Path, TObject* Owner) {
    return std::unique_ptr<TIniFileConfig>(new TIniFileConfig(IniFln, Path, Owner, true));
}

std::unique_ptr<TIniFileConfig> TIniFileConfig::CreateNew(const String& IniFln, const String& Path, TObject* Owner) {
    std::unique_ptr<TIniFileConfig> store(new TIniFileConfig(IniFln, Path, Owner, false));
    // Empties the copy in memory; the old file stays on disk until WriteOut replaces it.
    static_cast<TMemIniFile&>(*store->IniF).Clear();
    return store;
}

TIniFileConfig::~TIniFileConfig() {
    try {
        // Must happen in this destructor: once ~TConfig runs, the derived part is gone and
        // WriteOut of this class can no longer be reached.
        Close();
    } catch (const std::exception&) {
        // A destructor cannot pass it on; the old file is as it was.
    }
}

bool TIniFileConfig::SectionPathExists(const String& Section) {
    TStringList sections;
    IniF->ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i) {
        const String name = sections.Strings(i);
        // Compares just the beginning, without regard to case, so A\B is found even if the file
        // has nothing but A\B\C.
        if (name.size() >= Section.size() && SameText(name.substr(0, Section.size()), Section)) return true;
    }
    return false;
}

void TIniFileConfig::WriteOut() {
    // The new content is written beside the file and then takes its place,
    // so the old file survives a write that fails half-way.
    auto& ini = static_cast<TMemIniFile&>(*IniF);
    const String target = ini.FileName();
    const String temporary = target + ".tmp";
    // UpdateFile writes to the current file name, hence the switch. With false the values in
    // memory are kept and not loaded again from the new name.
    ini.Rename(temporary, false);
    try {
        ini.UpdateFile();
    } catch (...) {
        // The name goes back first, so the store still belongs to the real file after the
        // exception.
        ini.Rename(target, false);
        DeleteFile(temporary);
        throw;
    }
    ini.Rename(target, false);
    try {
        // Replace needs an existing target, so the first save moves the file instead.
        if (FileExists(target))
            TFile::Replace(temporary, target);
        else
            TFile::Move(temporary, target);
    } catch (...) {
        DeleteFile(temporary);
        throw;
    }
}

TRegistryConfig::TRegistryConfig(HKEY Key, const String& Branch, const String& Path, TObject* Owner)
    : TConfig(std::make_unique<TRegistryIniFile>(Key, Branch), Path, Owner, false) {}

// Needs no Close: TRegistryIniFile writes values to the registry as they are set.
TRegistryConfig::~TRegistryConfig() = default;

bool TRegistryConfig::SectionPathExists(const String& Section) {
    return static_cast<TRegistryIniFile&>(*IniF).RegIniFile().KeyExists(Section);
}

// --- paths --------------------------------------------------------------------

String TConfig::Section(const String& Path) const {
    String path = PathStack[size_t(iPathStack)].Path + Path;
    if (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
}

String TConfig::CurrentPath() const { return Section(); }

void TConfig::PushPath(TObject* Owner) {
    // Copies the current path, so a push alone changes nothing about where entries go. It gives
    // the new owner a level to move without touching the caller's.
    PathStack.push_back({PathStack[size_t(iPathStack)].Path, Owner});
    ++iPathStack;
}

void TConfig::PopPath(TObject* Owner) {
    // The two entries made by the constructor stay; both checks come before the pop, so a refused
    // call leaves the stack whole.
    if (iPathStack < 2) throw ECfg_PopPath_StackUnderrun();
    if (PathStack[size_t(iPathStack)].Owner != Owner) throw ECfg_PopPath_Privilege();
    PathStack.pop_back();
    --iPathStack;
}

bool TConfig::ChangePath(const String& Path, TObject* Owner) {
    if (iPathStack < 1) throw ECfg_ChangePath_StackErr(iPathStack);
    if (PathStack[size_t(iPathStack)].Owner != Owner) throw ECfg_ChangePath_Privilege();
    if (Path.empty()) return PathExists("");
    // The new path replaces the last change instead of adding to it: above Root\, ChangePath with
    // A gives Root\A\, and then with B gives Root\B\. To go deeper, push first. The result tells
    // whether the section exists; the writers here ignore it, since writing creates the section.
    PathStack[size_t(iPathStack)].Path = PathStack[size_t(iPathStack) - 1].Path + Path + "\\";
    return PathExists("");
}

bool TConfig::PathExists(const String& Path) { return SectionPathExists(Section(Path)); }

void TConfig::DeletePath(const String& Path, TObject* Owner) {
    if (PathStack[size_t(iPathStack)].Owner != Owner) throw ECfg_DeletePath_Privilege();
    if (Path.empty()) return;
    IniF->EraseSection(Section(Path));
}

bool TConfig::EntryExists(const String& Path, const String& Entry) {
    return IniF->ValueExists(Section(Path), Trim(Entry));
}

void TConfig::DeleteEntry(const String& Path, const String& Entry) { IniF->DeleteKey(Section(Path), Trim(Entry)); }

void TConfig::ReadEntries(TStrings& Strings) { IniF->ReadSectionValues(Section(), Strings); }

// --- entries ------------------------------------------------------------------

String TConfig::ReadString(const String& Entry, const String& Default) {
    return IniF->ReadString(Section(), Trim(Entry), Default);
}
void TConfig::WriteString(const String& Entry, const String& Value) {
    IniF->WriteString(Section(), Trim(Entry), Value);
}
int32_t TConfig::ReadInteger(const String& Entry, int32_t Default) {
    return IniF->ReadInteger(Section(), Trim(Entry), Default);
}
void TConfig::WriteInteger(const String& Entry, int32_t Value) { IniF->WriteInteger(Section(), Trim(Entry), Value); }
int64_t TConfig::ReadInt64(const String& Entry, int64_t Default) {
    return IniF->ReadInt64(Section(), Trim(Entry), Default);
}
void TConfig::WriteInt64(const String& Entry, int64_t Value) { IniF->WriteInt64(Section(), Trim(Entry), Value); }
double TConfig::ReadFloat(const String& Entry, double Default) {
    return IniF->ReadFloat(Section(), Trim(Entry), Default);
}
void TConfig::WriteFloat(const String& Entry, double Value) { IniF->WriteFloat(Section(), Trim(Entry), Value); }
bool TConfig::ReadBool(const String& Entry, bool Default) { return IniF->ReadBool(Section(), Trim(Entry), Default); }
void TConfig::WriteBool(const String& Entry, bool Value) { IniF->WriteBool(Section(), Trim(Entry), Value); }

char16_t TConfig::ReadCharCode(const String& Entry, char16_t Default) {
    // Both #65 and 65 give code 65. A blank entry gives the default; other text that is no number
    // makes StrToInt throw.
    String text = Trim(ReadString(Entry, ""));
    if (text.empty()) return Default;
    const size_t hash = text.find('#');
    if (hash != String::npos) text = text.substr(hash + 1);
    return char16_t(StrToInt(text));
}

void TConfig::WriteCharCode(const String& Entry, char16_t Cc) { WriteString(Entry, Format("#%d", int32_t(Cc))); }

void TConfig::ReadEnum(const String& Name, const TTypeInfo* Type, int64_t& Value) {
    const String text = ReadString(Name, "");
    // A missing or empty entry counts as ordinal 0. GetEnumValue answers -1 for an unknown name,
    // which falls below the range of an ordinary enumeration, so the check below throws and Value
    // keeps what it had.
    const int64_t ordinal = text.empty() ? 0 : GetEnumValue(Type, text);
    if (!Type || ordinal < Type->MinValue || ordinal > Type->MaxValue) throw ECfg_ReadEnum_OutOfRange(Name);
    Value = ordinal;
}

void TConfig::WriteEnum(const String& Name, const TTypeInfo* Type, int64_t Value) {
    if (!Type || Value < Type->MinValue || Value > Type->MaxValue) throw ECfg_WriteEnum_OutOfRange(Name);
    WriteString(Name, GetEnumName(Type, Value));
}

TColor TConfig::ReadColor(const String& Entry, TColor Default) {
    // The default travels as text, so one StrToInt handles both it and a stored value such as
    // $0000FF, which gives 255.
    return StrToInt(IniF->ReadString(Section(), Entry, IntToStr(Default)));
}

void TConfig::WriteColor(const String& Entry, TColor Value) {
    IniF->WriteString(Section(), Entry, "$" + IntToHex(Value, 6));
}

TFont* TConfig::ReadFont(const String& Path, TFont* Font) {
    // The object pushes as its own owner, so the ChangePath below is allowed and the caller's path
    // and ownership are back after the pop. Entries not stored leave the font as it is, since its
    // present values serve as defaults.
    PushPath(this);
    try {
        ChangePath(Path, this);
        Font->SetName(ReadString("Name", Font->GetName()));
        Font->SetHeight(ReadInteger("Height", Font->GetHeight()));
        Font->SetColor(ReadColor("Color", Font->GetColor()));
        SetFontStyle(Font, fsBold, ReadBool("Bold", Font->GetStyle().Contains(fsBold)));
        SetFontStyle(Font, fsItalic, ReadBool("Italic", Font->GetStyle().Contains(fsItalic)));
        SetFontStyle(Font, fsUnderline, ReadBool("Underline", Font->GetStyle().Contains(fsUnderline)));
        // The charset is not stored, so it is set to the default on every read.
        Font->SetCharset(DEFAULT_CHARSET);
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
    return Font;
}

void TConfig::WriteFont(const String& Path, const TFont* Font) {
    PushPath(this);
    try {
        ChangePath(Path, this);
        WriteString("Name", Font->GetName());
        WriteInteger("Height", Font->GetHeight());
        WriteColor("Color", Font->GetColor());
        // Of the style, these three flags are stored; ReadFont leaves the others alone.
        WriteBool("Bold", Font->GetStyle().Contains(fsBold));
        WriteBool("Italic", Font->GetStyle().Contains(fsItalic));
        WriteBool("Underline", Font->GetStyle().Contains(fsUnderline));
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
}

void TConfig::SetFontStyle(TFont* Font, TFontStyle Style, bool Active) {
    TFontStyles styles = Font->GetStyle();
    if (Active)
        styles.Include(Style);
    else
        styles.Exclude(Style);
    Font->SetStyle(styles);
}

// --- values -------------------------------------------------------------------

bool TConfig::ReadValue(const String& Name, const TTypeInfo* Type, TValue& Value) {
    if (!Type) throw ECfg_Read_UnsupportedType(tkUnknown);
    const TTypeKind kind = Type->Kind;
    // Nothing stored means false with Value untouched, which lets callers keep what they have.
    if (IsSimpleKind(kind) ? !EntryExists(Name) : !PathExists(Name)) return false;
    switch (kind) {
    case tkInteger: Value = TValue::FromOrdinal(Type, ReadInteger(Name, 0)); return true;
    case tkInt64: Value = TValue::FromOrdinal(Type, ReadInt64(Name, 0)); return true;
    case tkFloat: Value = TValue::FromFloat(Type, ReadFloat(Name, 0)); return true;
    case tkChar:
    case tkWChar: Value = TValue::FromOrdinal(Type, ReadCharCode(Name, 0)); return true;
    case tkEnumeration: {
        int64_t ordinal = 0;
        ReadEnum(Name, Type, ordinal);
        Value = TValue::FromOrdinal(Type, ordinal);
        return true;
    }
    case tkSet: Value = TValue::FromSet(Type, StringToSet(Type, ReadString(Name, ""))); return true;
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString: Value = TValue::FromString(Type, ReadString(Name, "")); return true;
    default: break;
    }
    if (kind == tkClass) {
        // Objects are not created here: the caller passes the existing one in Value and its
        // properties are filled in place. Without an object there is nothing to fill, and the
        // answer is false.
        TObject* object = Value.IsEmpty() ? nullptr : Value.AsObject();
        if (!object) return false;
        PushPath(this);
        try {
            ChangePath(Name, this);
            ReadProperties(object);
        } catch (...) {
            PopPath(this);
            throw;
        }
        PopPath(this);
        return true;
    }
    if (kind != tkArray && kind != tkDynArray && kind != tkRecord) throw ECfg_Read_UnsupportedType(kind);
    PushPath(this);
    try {
        ChangePath(Name, this);
        if (kind == tkRecord) {
            // Each field that was read replaces its zero.
            TValue record = TValue::Default(Type);
            // A field without an entry returns false and keeps its zero; the result is not needed.
            for (size_t i = 0; i < Type->Fields.size(); ++i)
                ReadValue(Type->Fields[i].Name, Type->Fields[i].FieldType, record.Elements()[i]);
            Value = std::move(record);
        } else {
            // An inner array arrives here already shaped by the outer one and must be kept. Its
            // section has no %L entries, so building a dynamic one again would give length 0 and
            // lose its elements.
            if (Value.IsEmpty() || Value.TypeInfo() != Type) {
                if (kind == tkArray) {
                    Value = TValue::Default(Type);
                } else {
                    std::vector<int32_t> lengths;
                    // With %L0=2 and %L1=3 the lengths are 2 and 3, and the elements are then read
                    // from the subsections 0 and 1, entries 0 to 2.
                    for (int d = 0; d < Type->DimensionCount(); ++d)
                        lengths.push_back(ReadInteger("%L" + IntToStr(d), 0));
                    Value = MakeDynArray(Type, lengths, 0);
                }
            }
            // Elements are read in place: an inner array is filled where it is.
            for (size_t i = 0; i < Value.Elements().size(); ++i)
                ReadValue(IntToStr(int64_t(i)), Type->ElementType, Value.Elements()[i]);
        }
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
    return true;
}

// ParentKind tells where the value sits: tkUnknown for a property or an element of an indexed
// property, else the kind of the container. Objects are accepted in the first case alone, and
// inner arrays skip their lengths by it.
void TConfig::WriteValue(const String& Name, TTypeKind ParentKind, const TValue& Value) {
    const TTypeKind kind = Value.Kind();
    const TTypeInfo* type = Value.TypeInfo();
    switch (kind) {
    case tkInteger: WriteInteger(Name, Value.AsInteger()); return;
    case tkInt64: WriteInt64(Name, Value.AsInt64()); return;
    case tkFloat: WriteFloat(Name, double(Value.AsExtended())); return;
    case tkEnumeration: WriteEnum(Name, type, Value.AsOrdinal()); return;
    case tkChar:
    case tkWChar: WriteCharCode(Name, char16_t(Value.AsOrdinal())); return;
    case tkSet: WriteString(Name, SetToString(type, Value.AsSetBits(), true)); return;
    default:
        if (IsStringKind(kind)) {
            WriteString(Name, Value.AsString());
            return;
        }
        break;
    }
    if (kind == tkClass) {
        if (ParentKind != tkUnknown)
            throw Exception("TConfig.WriteValue: ERROR. Objects supported as property or indexed property only.");
        TObject* object = Value.AsObject();
        // A null object writes nothing; reading then finds no section for it unless an earlier
        // save left one.
        if (!object) return;
        PushPath(this);
        try {
            ChangePath(Name, this);
            WriteProperties(object);
        } catch (...) {
            PopPath(this);
            throw;
        }
        PopPath(this);
        return;
    }
    if (kind != tkArray && kind != tkDynArray && kind != tkRecord) throw ECfg_Write_UnsupportedType(kind);
    PushPath(this);
    try {
        ChangePath(Name, this);
        if (kind == tkRecord) {
            for (size_t i = 0; i < type->Fields.size() && i < Value.Elements().size(); ++i)
                WriteValue(type->Fields[i].Name, tkRecord, Value.Elements()[i]);
        } else {
            TQbRtti::AssertKnownArrElType(Name, type);
            // An inner array of the same kind is covered by the outer one's lengths. A 2 by 3
            // array gets %L0=2 and %L1=3 in its own section, and none in the subsections 0 and 1.
            if (ParentKind != kind) {
                // The shape: one length per dimension.
                std::vector<int32_t> lengths;
                if (kind == tkArray) {
                    // For a fixed array the lengths are written but not used by ReadValue, which
                    // takes the shape from the type.
                    lengths.assign(type->Dimensions.begin(), type->Dimensions.end());
                } else {
                    // Follows the first element down. Once a level is empty the rest of the
                    // lengths are 0, so an empty two-dimensional array gets 0 and 0.
                    const TValue* level = &Value;
                    for (int d = 0; d < type->DimensionCount(); ++d) {
                        const size_t length = level && level->Kind() == tkDynArray ? level->Elements().size() : 0;
                        lengths.push_back(int32_t(length));
                        level = length > 0 ? &level->Elements()[0] : nullptr;
                    }
                    // One length per dimension cannot describe uneven rows, so they are refused
                    // before any length is written.
                    if (!Value.IsEmpty() && !IsRectangular(Value, lengths, 0)) throw ECfg_WriteProp_ArrNotRect(Name);
                }
                for (size_t d = 0; d < lengths.size(); ++d) WriteInteger("%L" + IntToStr(int64_t(d)), lengths[d]);
            }
            for (size_t i = 0; i < Value.Elements().size(); ++i)
                WriteValue(IntToStr(int64_t(i)), kind, Value.Elements()[i]);
        }
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
}

// --- objects ------------------------------------------------------------------

void TConfig::HandlePropertyException(Exception& E) {
    if (OnException) {
        OnException(E);
        return;
    }
    // Ignore returns and the walk goes on with the next property; Abort throws EAbort, which ends
    // it. A handler in OnException that returns has the same effect as Ignore.
    if (MessageDlg(E.Message, mtError, {mbAbort, mbIgnore}, 0) == mrAbort) Abort();
}

void TConfig::WriteIndexed(const TRttiIndexedProperty& Prop) {
    // The reference stays good during nested objects: they push onto lstRTI, but the entries are
    // pointers, so the object behind this one does not move.
    TQbRtti& rtti = *lstRTI.back();
    PushPath(this);
    try {
        ChangePath(Prop.Name, this);
        rtti.ForEachPropertyElementDo(Prop, [&](const TRttiIndexedProperty& p, const TValues& indexes) {
            TValue value;
            try {
                value = rtti.GetValue(p, indexes);
            } catch (const std::exception&) {
                return false;  // not there
            }
            // An empty value is skipped, yet the element counts as present.
            if (!value.IsEmpty()) WriteValue(ElementName(indexes), tkUnknown, value);
            return true;
        });
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
}

void TConfig::ReadIndexed(const TRttiIndexedProperty& Prop) {
    TQbRtti& rtti = *lstRTI.back();
    PushPath(this);
    try {
        ChangePath(Prop.Name, this);
        rtti.ForEachPropertyElementDo(Prop, [&](const TRttiIndexedProperty& p, const TValues& indexes) {
            const String entry = ElementName(indexes);
            // Objects are fetched and filled in place, so no setter is called for them; other
            // values are read first and then assigned below.
            if (p.PropertyType && p.PropertyType->Kind == tkClass) {
                TValue element;
                try {
                    element = rtti.GetValue(p, indexes);
                } catch (const std::exception&) {
                    return false;
                }
                return !element.IsEmpty() && ReadValue(entry, p.PropertyType, element);
            }
            TValue value;
            if (!ReadValue(entry, p.PropertyType, value)) return false;
            try {
                rtti.SetValue(p, indexes, value);
            } catch (const std::exception&) {
                return false;  // an assignment that fails counts as not read
            }
            return true;
        });
    } catch (...) {
        PopPath(this);
        throw;
    }
    PopPath(this);
}

void TConfig::ForEachStoredProperty(TObject* Obj, const std::function<void(TQbRtti&, const TRttiMember&)>& handle) {
    // One entry per object being walked: a property that is an object brings a second call while
    // the first is still running. WriteIndexed and ReadIndexed take the last entry, so it must be
    // popped on every way out.
    lstRTI.push_back(std::make_unique<TQbRtti>(Obj));
    try {
        TQbRtti& rtti = *lstRTI.back();
        rtti.ForEachStorePropertyDo([&](const TRttiMember& member) {
            // Caught per property, so one that fails need not stop the others. EAbort descends
            // from Exception and has to be caught before it, or the user's Abort would be handled
            // as one more failure.
            try {
                handle(rtti, member);
            } catch (const EAbort&) {
                throw;  // the user's Abort ends the whole operation
            } catch (Exception& e) {
                HandlePropertyException(e);
            } catch (const std::exception& e) {
                Exception wrapped(e.what());
                HandlePropertyException(wrapped);
            }
        });
    } catch (...) {
        lstRTI.pop_back();
        throw;
    }
    lstRTI.pop_back();
}

void TConfig::WriteProperties(TObject* Obj) {
    ForEachStoredProperty(Obj, [&](TQbRtti& rtti, const TRttiMember& member) {
        if (const auto* indexed = dynamic_cast<const TRttiIndexedProperty*>(&member)) {
            if (indexed->IsReadable()) WriteIndexed(*indexed);
        } else if (const auto* plain = dynamic_cast<const TRttiProperty*>(&member)) {
            if (plain->IsReadable()) WriteValue(plain->Name, tkUnknown, rtti.GetValue(*plain));
        }
    });
}

void TConfig::ReadProperties(TObject* Obj) {
    ForEachStoredProperty(Obj, [&](TQbRtti& rtti, const TRttiMember& member) {
        const bool is_class = member.PropertyType && member.PropertyType->Kind == tkClass;
        if (const auto* indexed = dynamic_cast<const TRttiIndexedProperty*>(&member)) {
            // An indexed property of objects needs no setter, since its elements are filled in
            // place.
            if (indexed->IsWritable() || is_class) ReadIndexed(*indexed);
        } else if (const auto* plain = dynamic_cast<const TRttiProperty*>(&member)) {
            if (is_class) {
                if (plain->IsReadable()) {
                    TValue object = rtti.GetValue(*plain);
                    ReadValue(plain->Name, plain->PropertyType, object);
                }
            } else if (plain->IsWritable()) {
                TValue value;
                // The setter runs only if the entry was there, so a property missing from the
                // store keeps its present value.
                if (ReadValue(plain->Name, plain->PropertyType, value)) rtti.SetValue(*plain, value);
            }
        }
    });
}
