#pragma once
// Run-time type information as the library publishes it (Delphi's TypInfo
// and Rtti): one TTypeInfo per type, a TValue that holds a value of any of
// them, and for classes the table of published properties and attributes.
//
// Nothing is found by reflection. A class declares its table once, in its
// source file, with TClassDecl:
//
//   TClass TFont::ClassInfo() {
//       static const TTypeInfo& info = TClassDecl<TFont>("TFont", TPersistent::ClassInfo())
//           .Property("Name", mvPublished, &TFont::GetName, &TFont::SetName)
//           .Field("Tag", mvPublic, &TFont::Tag, {Attr<NoStoreAttribute>()})
//           .Build();
//       return &info;
//   }
//
// Enumerations and records declare theirs by specialising TTypeOf (see
// EnumType and RecordType below); integers, floats, characters, texts,
// Boolean, object pointers, sets, std::vector (dynamic arrays) and
// std::array (static arrays) have theirs here.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vcl/sets.h"
#include "vcl/system.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

enum TTypeKind : uint8_t {
    tkUnknown,
    tkInteger,
    tkChar,
    tkEnumeration,
    tkFloat,
    tkString,
    tkSet,
    tkClass,
    tkMethod,
    tkWChar,
    tkLString,
    tkWString,
    tkVariant,
    tkArray,
    tkRecord,
    tkInterface,
    tkInt64,
    tkDynArray,
    tkUString,
    tkClassRef,
    tkPointer,
    tkProcedure
};
// "tkInteger", "tkMethod", ...
String TypeKindName(TTypeKind kind);

enum TMemberVisibility : uint8_t { mvPrivate, mvProtected, mvPublic, mvPublished };

class TValue;
using TValues = std::vector<TValue>;

// Anything that carries attributes: a type or a member.
class TRttiObject {
public:
    virtual ~TRttiObject() = default;
    TAttributes Attributes;
};

// A property of a class, plain or indexed.
class TRttiMember : public TRttiObject {
public:
    String Name;
    TMemberVisibility Visibility = mvPublic;
    const TTypeInfo* PropertyType = nullptr;
};

struct TRttiParameter {
    String Name;
    const TTypeInfo* ParamType;  // null: declared without a type (const or var)
};

// The read or write method of an indexed property, as far as its
// parameters go: the indexes, and for a write method the value last.
struct TRttiMethod {
    std::vector<TRttiParameter> Parameters;
};

class TRttiProperty : public TRttiMember {
public:
    std::function<TValue(const TObject&)> Getter;
    std::function<void(TObject&, const TValue&)> Setter;

    bool IsReadable() const { return bool(Getter); }
    bool IsWritable() const { return bool(Setter); }
    // Raise EInvalidOperation for a property that cannot be read or written.
    TValue GetValue(const TObject* instance) const;
    void SetValue(TObject* instance, const TValue& value) const;
};

class TRttiIndexedProperty : public TRttiMember {
public:
    std::optional<TRttiMethod> ReadMethod;
    std::optional<TRttiMethod> WriteMethod;
    std::function<TValue(const TObject&, const TValues& indexes)> Getter;
    std::function<void(TObject&, const TValues& indexes, const TValue&)> Setter;

    bool IsReadable() const { return ReadMethod.has_value(); }
    bool IsWritable() const { return WriteMethod.has_value(); }
    TValue GetValue(const TObject* instance, const TValues& indexes) const;
    void SetValue(TObject* instance, const TValues& indexes, const TValue& value) const;
};

struct TRttiField {
    String Name;
    const TTypeInfo* FieldType;
};

class TTypeInfo : public TRttiObject {
public:
    TTypeInfo(TTypeKind kind, String name) : Kind(kind), Name(std::move(name)) {}
    TTypeInfo(const TTypeInfo&) = delete;
    TTypeInfo& operator=(const TTypeInfo&) = delete;

    TTypeKind Kind;
    String Name;
    // Ordinal types: the range; enumerations: a name per ordinal from MinValue.
    int64_t MinValue = 0;
    int64_t MaxValue = 0;
    std::vector<String> EnumNames;
    // Sets, static and dynamic arrays: the element type (null: not recorded).
    const TTypeInfo* ElementType = nullptr;
    // Static arrays: the length of each dimension; the elements are kept
    // flat, the last dimension fastest.
    std::vector<int> Dimensions;
    // Records: the fields in declaration order, and the conversions between
    // the record and its field values.
    std::vector<TRttiField> Fields;
    std::function<TValues(const void*)> RecordToFields;
    std::function<void(void*, const TValues&)> FieldsToRecord;
    // Classes: the ancestor (null for TObject), the properties the class
    // itself declares (plain ones, then indexed ones, each in declaration
    // order).
    const TTypeInfo* Parent = nullptr;
    std::vector<TRttiProperty> Properties;
    std::vector<TRttiIndexedProperty> IndexedProperties;

    bool IsOrdinal() const;
    // Classes: this class or one derived from `ancestor`.
    bool InheritsFrom(const TTypeInfo* ancestor) const;
    // Classes: the property of that name (without regard to case), declared
    // here or by an ancestor; null when there is none.
    const TRttiProperty* GetProperty(const String& name) const;
    // Static arrays: their dimensions; dynamic arrays: 1 plus those of a
    // dynamic-array element.
    int DimensionCount() const;
    // Static arrays: the number of elements.
    size_t ElementCount() const;
};

// The type of that name (without regard to case) among every type built
// so far, the calling module's own first, or null.
const TTypeInfo* FindTypeInfo(const String& name);
// The run-time type context: types by type information and by name.
struct TRttiContext {
    // Null for null type information or a type built without any (tkUnknown).
    const TTypeInfo* GetType(const TTypeInfo* type_info) const;
    const TTypeInfo* FindType(const String& name) const { return FindTypeInfo(name); }
};
// Hands a built type to the library, which keeps it while the module that
// built it is loaded (the host's life for the library's own types).
const TTypeInfo& RegisterTypeInfo(std::unique_ptr<TTypeInfo> type);

// TypInfo's enumeration names: the name of an ordinal ("" outside the
// range), the ordinal of a name without regard to case (-1 when unknown).
String GetEnumName(const TTypeInfo* type, int64_t ordinal);
int64_t GetEnumValue(const TTypeInfo* type, const String& name);
// A set as its member names, "[a,b]" with brackets; and back, raising
// EConvertError "Invalid property element: %s" for an unknown name.
String SetToString(const TTypeInfo* set_type, uint64_t bits, bool brackets = true);
uint64_t StringToSet(const TTypeInfo* set_type, const String& text);

// A value of any type, or empty (no type).
class TValue {
public:
    TValue() = default;

    static TValue FromOrdinal(const TTypeInfo* type, int64_t ordinal);
    static TValue FromFloat(const TTypeInfo* type, long double value);
    static TValue FromString(const TTypeInfo* type, String value);
    static TValue FromObject(const TTypeInfo* type, TObject* object);
    static TValue FromSet(const TTypeInfo* type, uint64_t bits);
    // Arrays hold their elements, records their fields in declaration order.
    static TValue FromElements(const TTypeInfo* type, TValues elements);
    // The type's zero: 0, "", no object, an empty set, an empty dynamic
    // array, a static array or record of zeros.
    static TValue Default(const TTypeInfo* type);

    template <class T>
    static TValue From(const T& value);
    template <class T>
    T AsType() const;

    const TTypeInfo* TypeInfo() const { return type_; }
    TTypeKind Kind() const;
    // No type, no object, or a dynamic array without elements.
    bool IsEmpty() const;

    // Raise EInvalidCast when the value is not of such a kind.
    int64_t AsOrdinal() const;
    int32_t AsInteger() const { return int32_t(AsOrdinal()); }
    int64_t AsInt64() const { return AsOrdinal(); }
    bool AsBoolean() const { return AsOrdinal() != 0; }
    long double AsExtended() const;  // floats and ordinals
    const String& AsString() const;
    TObject* AsObject() const;
    uint64_t AsSetBits() const;
    size_t GetArrayLength() const;
    const TValue& GetArrayElement(size_t index) const;
    TValues& Elements();  // array elements or record fields
    const TValues& Elements() const;

private:
    const TTypeInfo* type_ = nullptr;
    int64_t ordinal_ = 0;
    long double float_ = 0;
    String string_;
    TObject* object_ = nullptr;
    TValues elements_;
};

// --- type information of C++ types -----------------------------------------

template <class T>
struct TTypeOf;  // specialised with: static const TTypeInfo* Get();

template <class T>
const TTypeInfo* TypeInfoOf() {
    return TTypeOf<std::remove_cv_t<T>>::Get();
}

// Types built here once each.
const TTypeInfo* OrdinalType(TTypeKind kind, const char* name, int64_t min, int64_t max);
const TTypeInfo* FloatType(const char* name);
const TTypeInfo* StringType();
const TTypeInfo* BooleanType();
// An enumeration of these names, ordinals from 0.
const TTypeInfo& EnumType(const String& name, std::initializer_list<const char*> names);
const TTypeInfo& SetType(const String& name, const TTypeInfo* element);
const TTypeInfo& DynArrayType(const String& name, const TTypeInfo* element);
const TTypeInfo& StaticArrayType(const String& name, const TTypeInfo* element, std::vector<int> dimensions);

#define VCL_INTEGER_TYPE(T, kind, name, min, max)                                   \
    template <>                                                                     \
    struct TTypeOf<T> {                                                             \
        static const TTypeInfo* Get() { return OrdinalType(kind, name, min, max); } \
    };
VCL_INTEGER_TYPE(int8_t, tkInteger, "ShortInt", -128, 127)
VCL_INTEGER_TYPE(uint8_t, tkInteger, "Byte", 0, 255)
VCL_INTEGER_TYPE(int16_t, tkInteger, "SmallInt", -32768, 32767)
VCL_INTEGER_TYPE(uint16_t, tkInteger, "Word", 0, 65535)
VCL_INTEGER_TYPE(int32_t, tkInteger, "Integer", INT32_MIN, INT32_MAX)
VCL_INTEGER_TYPE(uint32_t, tkInteger, "Cardinal", 0, UINT32_MAX)
VCL_INTEGER_TYPE(int64_t, tkInt64, "Int64", INT64_MIN, INT64_MAX)
VCL_INTEGER_TYPE(uint64_t, tkInt64, "UInt64", 0, INT64_MAX)
VCL_INTEGER_TYPE(char, tkChar, "AnsiChar", 0, 255)
VCL_INTEGER_TYPE(char16_t, tkWChar, "Char", 0, 65535)
#undef VCL_INTEGER_TYPE

template <>
struct TTypeOf<bool> {
    static const TTypeInfo* Get() { return BooleanType(); }
};
template <>
struct TTypeOf<float> {
    static const TTypeInfo* Get() { return FloatType("Single"); }
};
template <>
struct TTypeOf<double> {
    static const TTypeInfo* Get() { return FloatType("Double"); }
};
template <>
struct TTypeOf<long double> {
    static const TTypeInfo* Get() { return FloatType("Extended"); }
};
template <>
struct TTypeOf<String> {
    static const TTypeInfo* Get() { return StringType(); }
};

template <class C>
requires std::is_base_of_v<TObject, C>
struct TTypeOf<C*> {
    static const TTypeInfo* Get() { return C::ClassInfo(); }
};
template <class E>
struct TTypeOf<TSet<E>> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = SetType("set of " + TypeInfoOf<E>()->Name, TypeInfoOf<E>());
        return &type;
    }
};
template <class E>
struct TTypeOf<std::vector<E>> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = DynArrayType("TArray<" + TypeInfoOf<E>()->Name + ">", TypeInfoOf<E>());
        return &type;
    }
};
template <class E, size_t N>
struct TTypeOf<std::array<E, N>> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = StaticArrayType(
            "array[0.." + std::to_string(N - 1) + "] of " + TypeInfoOf<E>()->Name, TypeInfoOf<E>(), {int(N)});
        return &type;
    }
};

// A field of a record type: its name and where it is in the record.
template <class R>
struct TRecordFieldDecl {
    String Name;
    const TTypeInfo* Type;
    std::function<TValue(const R&)> Get;
    std::function<void(R&, const TValue&)> Set;
};
template <class R, class M>
TRecordFieldDecl<R> RecordField(String name, M R::*field) {
    return {std::move(name), TypeInfoOf<M>(), [field](const R& r) { return TValue::From<M>(r.*field); },
            [field](R& r, const TValue& v) { r.*field = v.AsType<M>(); }};
}
template <class R>
const TTypeInfo& RecordType(const String& name, std::vector<TRecordFieldDecl<R>> fields) {
    auto type = std::make_unique<TTypeInfo>(tkRecord, name);
    for (const auto& f : fields) type->Fields.push_back({f.Name, f.Type});
    type->RecordToFields = [fields](const void* record) {
        TValues values;
        for (const auto& f : fields) values.push_back(f.Get(*static_cast<const R*>(record)));
        return values;
    };
    type->FieldsToRecord = [fields](void* record, const TValues& values) {
        for (size_t i = 0; i < fields.size() && i < values.size(); ++i)
            fields[i].Set(*static_cast<R*>(record), values[i]);
    };
    return RegisterTypeInfo(std::move(type));
}

// --- TValue of C++ values ----------------------------------------------------

template <class T>
struct TIsVector : std::false_type {};
template <class E>
struct TIsVector<std::vector<E>> : std::true_type {};
template <class T>
struct TIsStdArray : std::false_type {};
template <class E, size_t N>
struct TIsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct TIsSet : std::false_type {};
template <class E>
struct TIsSet<TSet<E>> : std::true_type {};

template <class T>
TValue TValue::From(const T& value) {
    const TTypeInfo* type = TypeInfoOf<T>();
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_enum_v<T>) {
        return FromOrdinal(type, int64_t(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return FromFloat(type, value);
    } else if constexpr (std::is_same_v<T, String>) {
        return FromString(type, value);
    } else if constexpr (std::is_pointer_v<T>) {
        return FromObject(type, const_cast<TObject*>(static_cast<const TObject*>(value)));
    } else if constexpr (TIsSet<T>::value) {
        return FromSet(type, value.Bits());
    } else if constexpr (TIsVector<T>::value || TIsStdArray<T>::value) {
        TValues elements;
        for (const auto& e : value) elements.push_back(From(e));
        return FromElements(type, std::move(elements));
    } else {
        return FromElements(type, type->RecordToFields(&value));
    }
}

[[noreturn]] void RaiseInvalidCast();

template <class T>
T TValue::AsType() const {
    if constexpr (std::is_same_v<T, bool>) {
        return AsOrdinal() != 0;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return T(AsOrdinal());
    } else if constexpr (std::is_floating_point_v<T>) {
        return T(AsExtended());
    } else if constexpr (std::is_same_v<T, String>) {
        return AsString();
    } else if constexpr (std::is_pointer_v<T>) {
        TObject* object = AsObject();
        if (!object) return nullptr;
        auto* cast = dynamic_cast<T>(object);
        if (!cast) RaiseInvalidCast();
        return cast;
    } else if constexpr (TIsSet<T>::value) {
        return T::FromBits(AsSetBits());
    } else if constexpr (TIsVector<T>::value) {
        T result;
        for (const auto& e : Elements()) result.push_back(e.template AsType<typename T::value_type>());
        return result;
    } else if constexpr (TIsStdArray<T>::value) {
        T result{};
        for (size_t i = 0; i < result.size() && i < Elements().size(); ++i)
            result[i] = Elements()[i].template AsType<typename T::value_type>();
        return result;
    } else {
        if (!type_ || type_->Kind != tkRecord || type_ != TypeInfoOf<T>()) RaiseInvalidCast();
        T result{};
        type_->FieldsToRecord(&result, elements_);
        return result;
    }
}

// --- the table of a class ----------------------------------------------------

template <class C>
class TClassDecl {
public:
    TClassDecl(String name, TClass parent, TAttributes attributes = {})
        : type_(std::make_unique<TTypeInfo>(tkClass, std::move(name))) {
        type_->Parent = parent;
        type_->Attributes = std::move(attributes);
    }

    // A data member as a property that reads and writes it.
    template <class M>
    requires(!std::is_function_v<M>) TClassDecl& Field(String name, TMemberVisibility visibility, M C::*field,
                                                       TAttributes attributes = {}) {
        return Add(
            std::move(name), visibility, TypeInfoOf<M>(), std::move(attributes),
            [field](const TObject& o) { return TValue::From<M>(static_cast<const C&>(o).*field); },
            [field](TObject& o, const TValue& v) { static_cast<C&>(o).*field = v.AsType<M>(); });
    }
    // A property with a read method and a write method (or nullptr).
    template <class R, class A>
    TClassDecl& Property(String name, TMemberVisibility visibility, R (C::*get)() const, void (C::*set)(A),
                         TAttributes attributes = {}) {
        using V = std::remove_cvref_t<R>;
        std::function<void(TObject&, const TValue&)> setter;
        if (set) setter = [set](TObject& o, const TValue& v) { (static_cast<C&>(o).*set)(v.AsType<V>()); };
        return Add(
            std::move(name), visibility, TypeInfoOf<V>(), std::move(attributes),
            [get](const TObject& o) { return TValue::From<V>((static_cast<const C&>(o).*get)()); }, std::move(setter));
    }
    template <class R>
    TClassDecl& Property(String name, TMemberVisibility visibility, R (C::*get)() const, std::nullptr_t,
                         TAttributes attributes = {}) {
        using V = std::remove_cvref_t<R>;
        return Add(
            std::move(name), visibility, TypeInfoOf<V>(), std::move(attributes),
            [get](const TObject& o) { return TValue::From<V>((static_cast<const C&>(o).*get)()); }, nullptr);
    }
    // An indexed property: its index parameters, and a read and a write
    // function (either may be null) taking the index values.
    TClassDecl& Indexed(String name, TMemberVisibility visibility, const TTypeInfo* type,
                        std::vector<TRttiParameter> indexes, std::function<TValue(const C&, const TValues&)> get,
                        std::function<void(C&, const TValues&, const TValue&)> set, TAttributes attributes = {}) {
        TRttiIndexedProperty p;
        p.Name = std::move(name);
        p.Visibility = visibility;
        p.PropertyType = type;
        p.Attributes = std::move(attributes);
        if (get) {
            p.ReadMethod = TRttiMethod{indexes};
            p.Getter = [get](const TObject& o, const TValues& i) { return get(static_cast<const C&>(o), i); };
        }
        if (set) {
            p.WriteMethod = TRttiMethod{indexes};
            p.WriteMethod->Parameters.push_back({"Value", type});
            p.Setter = [set](TObject& o, const TValues& i, const TValue& v) { set(static_cast<C&>(o), i, v); };
        }
        type_->IndexedProperties.push_back(std::move(p));
        return *this;
    }

    const TTypeInfo& Build() { return RegisterTypeInfo(std::move(type_)); }

private:
    TClassDecl& Add(String name, TMemberVisibility visibility, const TTypeInfo* type, TAttributes attributes,
                    std::function<TValue(const TObject&)> get, std::function<void(TObject&, const TValue&)> set) {
        TRttiProperty p;
        p.Name = std::move(name);
        p.Visibility = visibility;
        p.PropertyType = type;
        p.Attributes = std::move(attributes);
        p.Getter = std::move(get);
        p.Setter = std::move(set);
        type_->Properties.push_back(std::move(p));
        return *this;
    }

    std::unique_ptr<TTypeInfo> type_;
};

#pragma GCC visibility pop
