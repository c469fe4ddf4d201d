// Run-time type information: the types built so far, enumeration and set
// names, and TValue (vcl/rtti.h).
#include "vcl/rtti.h"

#include <mutex>

#include "vcl/format.h"
#include "win32/modules.h"

// Keeps descriptions of types at run time and uses them to name, convert and carry values.
// Builders make a type description and hand it to a table shared by all modules, which owns it
// until the module that registered it unloads. Callers keep plain pointers to these descriptions
// and compare them by address. A TValue pairs such a pointer with its data, and the type's kind
// decides which data member counts and which accessor is allowed. Enumeration and set helpers
// translate between ordinals and names, and properties go through getter and setter functions.
TObject::~TObject() = default;

TClass TObject::ClassInfo() {
    // Built on the first call and kept in the static, so each later call gives the same address,
    // which InheritsFrom compares. Descendants call their ancestor's ClassInfo while building, so
    // the ancestor is there first.
    static const TTypeInfo& info = TClassDecl<TObject>("TObject", nullptr).Build();
    return &info;
}

String TObject::ClassName() const { return ClassType()->Name; }

bool TObject::InheritsFrom(TClass ancestor) const { return ClassType()->InheritsFrom(ancestor); }

TClass TCustomAttribute::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TCustomAttribute>("TCustomAttribute", TObject::ClassInfo()).Build();
    return &info;
}

String TypeKindName(TTypeKind kind) {
    // Indexed by the value of the kind, so the order must follow the enumerators of TTypeKind.
    static const char* const names[] = {
        "tkUnknown", "tkInteger",  "tkChar",    "tkEnumeration", "tkFloat",   "tkString",   "tkSet",    "tkClass",
        "tkMethod",  "tkWChar",    "tkLString", "tkWString",     "tkVariant", "tkArray",    "tkRecord", "tkInterface",
        "tkInt64",   "tkDynArray", "tkUString", "tkClassRef",    "tkPointer", "tkProcedure"};
    // The cast makes a negative kind a huge index, so one comparison catches both ends.
    return size_t(kind) < std::size(names) ? names[kind] : "tkUnknown";
}

namespace {

// Each type belongs to the module whose code built it (a class's table
// holds that module's functions), and goes when that module unloads: each
// process's copy of a program builds types of its own.
struct OwnedType {
    HMODULE owner;
    // Held by pointer so that the description keeps its address when the vector grows or entries
    // are erased; callers hold on to that address.
    std::unique_ptr<TTypeInfo> type;
};

struct TypeTable {
    // Guards types. It is not recursive, so code holding it must not call RegisterTypeInfo or
    // FindTypeInfo.
    std::mutex lock;
    std::vector<OwnedType> types;
};

// A static inside a function exists from the first call on, so types can be registered while other
// files' globals are still being initialized.
TypeTable& Types() {
    static auto* table = new TypeTable;  // types of unloaded modules must not be destroyed at exit
    return *table;
}

void DropModuleTypes(HMODULE module) {
    // Declared outside the locked block, so the descriptions are destroyed after the lock is
    // released.
    std::vector<OwnedType> dropped;
    {
        auto& table = Types();
        std::lock_guard guard(table.lock);
        for (auto it = table.types.begin(); it != table.types.end();) {
            if (it->owner == module) {
                dropped.push_back(std::move(*it));
                it = table.types.erase(it);
            } else {
                ++it;
            }
        }
    }
}
// The constant exists for its initializer, which adds the hook while this module's globals are set
// up.
[[maybe_unused]] const bool kUnloadHookAdded = sim::win32::AddModuleUnloadHook(DropModuleTypes);

}  // namespace

// Not inlined: the return address names the module that calls.
__attribute__((noinline)) const TTypeInfo& RegisterTypeInfo(std::unique_ptr<TTypeInfo> type) {
    // The owner is the module of the code that called directly. For the builders below, that is
    // the module they themselves are linked into.
    const HMODULE owner = sim::win32::ModuleOfAddress(__builtin_return_address(0));
    auto& table = Types();
    std::lock_guard guard(table.lock);
    table.types.push_back({owner, std::move(type)});
    // Read while the lock is still held, since another thread could add a type and move the
    // vector's storage. The reference is to the description itself and outlives that move.
    return *table.types.back().type;
}

// The caller's own module's type of that name first, then any other.
__attribute__((noinline)) const TTypeInfo* FindTypeInfo(const String& name) {
    const HMODULE caller = sim::win32::ModuleOfAddress(__builtin_return_address(0));
    auto& table = Types();
    std::lock_guard guard(table.lock);
    const TTypeInfo* found = nullptr;
    for (const auto& [owner, type] : table.types)
        if (SameText(type->Name, name)) {
            // The caller's own type ends the search. A match from another module is only
            // remembered, the earliest registered first, because an own one may still follow.
            if (owner == caller) return type.get();
            if (!found) found = type.get();
        }
    return found;
}

const TTypeInfo* TRttiContext::GetType(const TTypeInfo* type_info) const {
    // A type of unknown kind is treated like no type at all.
    return type_info && type_info->Kind != tkUnknown ? type_info : nullptr;
}

// Sets are left out although TValue keeps their bits in the same member as ordinals, so AsOrdinal
// refuses them.
bool TTypeInfo::IsOrdinal() const {
    return Kind == tkInteger || Kind == tkChar || Kind == tkEnumeration || Kind == tkWChar || Kind == tkInt64;
}

// A type inherits from itself. A null ancestor gives false, since the loop stops before comparing
// it.
bool TTypeInfo::InheritsFrom(const TTypeInfo* ancestor) const {
    for (const TTypeInfo* t = this; t; t = t->Parent)
        if (t == ancestor) return true;
    return false;
}

// Starts at the type itself and climbs to its ancestors, so a property declared again in a
// descendant hides the inherited one. Case does not matter. The result points into the type and
// lives as long as it does.
const TRttiProperty* TTypeInfo::GetProperty(const String& name) const {
    for (const TTypeInfo* t = this; t; t = t->Parent)
        for (const auto& p : t->Properties)
            if (SameText(p.Name, name)) return &p;
    return nullptr;
}

// A static array lists its dimensions in one type, while a dynamic one nests: a dynamic array of a
// dynamic array of integers counts 1 + 1 = 2. Other kinds have 0.
int TTypeInfo::DimensionCount() const {
    if (Kind == tkArray) return int(Dimensions.size());
    if (Kind != tkDynArray) return 0;
    return 1 + (ElementType && ElementType->Kind == tkDynArray ? ElementType->DimensionCount() : 0);
}

// The product of all lengths: dimensions 2 and 3 give 6. A negative length counts as 0 and makes
// the whole product 0. Dynamic arrays give 0, as their length belongs to the value and not to the
// type.
size_t TTypeInfo::ElementCount() const {
    size_t count = 1;
    for (int length : Dimensions) count *= size_t(length < 0 ? 0 : length);
    return Kind == tkArray ? count : 0;
}

const TTypeInfo* OrdinalType(TTypeKind kind, const char* name, int64_t min, int64_t max) {
    // One type per name: the first call builds it.
    static std::mutex lock;
    // Held over both the search and the registration, so two threads can't both miss the name and
    // build it twice. The table's own lock is taken and released inside each of the two calls.
    std::lock_guard guard(lock);
    // A type already known by that name is returned as it is; the bounds given in this call are
    // then ignored.
    if (const TTypeInfo* known = FindTypeInfo(name)) return known;
    auto type = std::make_unique<TTypeInfo>(kind, name);
    type->MinValue = min;
    type->MaxValue = max;
    return &RegisterTypeInfo(std::move(type));
}

const TTypeInfo* FloatType(const char* name) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (const TTypeInfo* known = FindTypeInfo(name)) return known;
    return &RegisterTypeInfo(std::make_unique<TTypeInfo>(tkFloat, name));
}

const TTypeInfo* StringType() {
    static const TTypeInfo& type = RegisterTypeInfo(std::make_unique<TTypeInfo>(tkUString, "string"));
    return &type;
}

const TTypeInfo* BooleanType() {
    // The order matters: False gets ordinal 0 and True gets 1.
    static const TTypeInfo& type = EnumType("Boolean", {"False", "True"});
    return &type;
}

// Ordinals follow the order of the names: three names give the range 0 to 2. Each call registers a
// new type, so a caller that needs one address keeps the result, as BooleanType does.
const TTypeInfo& EnumType(const String& name, std::initializer_list<const char*> names) {
    auto type = std::make_unique<TTypeInfo>(tkEnumeration, name);
    for (const char* n : names) type->EnumNames.push_back(n);
    type->MinValue = 0;
    type->MaxValue = int64_t(names.size()) - 1;
    return RegisterTypeInfo(std::move(type));
}

// The element type supplies the names for SetToString and StringToSet. It is only pointed to, so
// it must live as long as the set type.
const TTypeInfo& SetType(const String& name, const TTypeInfo* element) {
    auto type = std::make_unique<TTypeInfo>(tkSet, name);
    type->ElementType = element;
    return RegisterTypeInfo(std::move(type));
}

const TTypeInfo& DynArrayType(const String& name, const TTypeInfo* element) {
    auto type = std::make_unique<TTypeInfo>(tkDynArray, name);
    type->ElementType = element;
    return RegisterTypeInfo(std::move(type));
}

// dimensions holds the length of each dimension, outermost question aside: ElementCount only
// multiplies them.
const TTypeInfo& StaticArrayType(const String& name, const TTypeInfo* element, std::vector<int> dimensions) {
    auto type = std::make_unique<TTypeInfo>(tkArray, name);
    type->ElementType = element;
    type->Dimensions = std::move(dimensions);
    return RegisterTypeInfo(std::move(type));
}

String GetEnumName(const TTypeInfo* type, int64_t ordinal) {
    // No type or an ordinal out of range gives empty text, not an error.
    if (!type || ordinal < type->MinValue || ordinal > type->MaxValue) return "";
    // Other ordinal types have no names, so their number stands in for one, and GetEnumValue reads
    // it back.
    if (type->Kind != tkEnumeration) return IntToStr(ordinal);
    const size_t index = size_t(ordinal - type->MinValue);
    return index < type->EnumNames.size() ? type->EnumNames[index] : "";
}

// Returns -1 for a missing type or an unknown name. For types without names the text is read as a
// number, so there -1 may also be the value itself.
int64_t GetEnumValue(const TTypeInfo* type, const String& name) {
    if (!type) return -1;
    if (type->Kind != tkEnumeration) return StrToInt64Def(name, -1);
    for (size_t i = 0; i < type->EnumNames.size(); ++i)
        if (SameText(type->EnumNames[i], name)) return type->MinValue + int64_t(i);
    return -1;
}

// Lists the members from the lowest ordinal up: bits 5, binary 101, over the names A, B and C give
// "A,C", or "[A,C]" with brackets. Without an element type the ordinals are written.
String SetToString(const TTypeInfo* set_type, uint64_t bits, bool brackets) {
    String text;
    const TTypeInfo* element = set_type ? set_type->ElementType : nullptr;
    for (unsigned ordinal = 0; ordinal < 64; ++ordinal) {
        if (!(bits & (uint64_t(1) << ordinal))) continue;
        if (!text.empty()) text += ",";
        text += element ? GetEnumName(element, ordinal) : IntToStr(ordinal);
    }
    return brackets ? "[" + text + "]" : text;
}

uint64_t StringToSet(const TTypeInfo* set_type, const String& text) {
    String body = Trim(text);
    // Each bracket is optional, so text from SetToString is accepted in both of its forms.
    if (!body.empty() && body.front() == '[') body.erase(0, 1);
    if (!body.empty() && body.back() == ']') body.pop_back();
    uint64_t bits = 0;
    size_t start = 0;
    // The comparison includes the end, so empty text or a comma at the end leads to one more round
    // with an empty name, which is skipped. Then start is past the end and the loop stops.
    while (start <= body.size()) {
        size_t end = body.find(',', start);
        if (end == String::npos) end = body.size();
        const String name = Trim(body.substr(start, end - start));
        start = end + 1;
        if (name.empty()) continue;
        const int64_t ordinal = set_type ? GetEnumValue(set_type->ElementType, name) : -1;
        // A set has 64 bits, and shifting by more is undefined, so larger ordinals are refused
        // along with unknown names. One bad name fails the whole text.
        if (ordinal < 0 || ordinal > 63) throw EConvertError(Format("Invalid property element: %s", name));
        bits |= uint64_t(1) << ordinal;
    }
    return bits;
}

// --- properties ---------------------------------------------------------------

TValue TRttiProperty::GetValue(const TObject* instance) const {
    // A missing getter and a missing instance raise the same error, before the getter is called.
    if (!Getter || !instance) throw EInvalidOperation(Format("Property %s is not readable", Name));
    return Getter(*instance);
}

void TRttiProperty::SetValue(TObject* instance, const TValue& value) const {
    if (!Setter || !instance) throw EInvalidOperation(Format("Property %s is not writable", Name));
    Setter(*instance, value);
}

TValue TRttiIndexedProperty::GetValue(const TObject* instance, const TValues& indexes) const {
    if (!Getter || !instance) throw EInvalidOperation(Format("Property %s is not readable", Name));
    return Getter(*instance, indexes);
}

void TRttiIndexedProperty::SetValue(TObject* instance, const TValues& indexes, const TValue& value) const {
    if (!Setter || !instance) throw EInvalidOperation(Format("Property %s is not writable", Name));
    Setter(*instance, indexes, value);
}

// --- values -------------------------------------------------------------------

void RaiseInvalidCast() { throw EInvalidCast("Invalid class typecast"); }

TValue TValue::FromOrdinal(const TTypeInfo* type, int64_t ordinal) {
    TValue v;
    v.type_ = type;
    v.ordinal_ = ordinal;
    return v;
}

TValue TValue::FromFloat(const TTypeInfo* type, long double value) {
    TValue v;
    v.type_ = type;
    v.float_ = value;
    return v;
}

TValue TValue::FromString(const TTypeInfo* type, String value) {
    TValue v;
    v.type_ = type;
    v.string_ = std::move(value);
    return v;
}

TValue TValue::FromObject(const TTypeInfo* type, TObject* object) {
    TValue v;
    v.type_ = type;
    v.object_ = object;
    return v;
}

// The bits share the member used for ordinals. The cast to signed and back in AsSetBits keeps all
// 64 of them.
TValue TValue::FromSet(const TTypeInfo* type, uint64_t bits) {
    TValue v;
    v.type_ = type;
    v.ordinal_ = int64_t(bits);
    return v;
}

// Used for arrays and for records, whose fields are stored in the order of the type's Fields.
TValue TValue::FromElements(const TTypeInfo* type, TValues elements) {
    TValue v;
    v.type_ = type;
    v.elements_ = std::move(elements);
    return v;
}

TValue TValue::Default(const TTypeInfo* type) {
    if (!type) return {};
    switch (type->Kind) {
    case tkFloat: return FromFloat(type, 0);
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString: return FromString(type, "");
    case tkClass: return FromObject(type, nullptr);
    case tkArray: {
        TValues elements;
        // All dimensions lie flat in one list, so a 2 by 3 array gets 6 elements.
        for (size_t i = 0; i < type->ElementCount(); ++i) elements.push_back(Default(type->ElementType));
        return FromElements(type, std::move(elements));
    }
    case tkDynArray: return FromElements(type, {});
    case tkRecord: {
        TValues fields;
        for (const auto& f : type->Fields) fields.push_back(Default(f.FieldType));
        return FromElements(type, std::move(fields));
    }
    // Covers ordinals and sets, for which 0 is the empty set, and the remaining kinds.
    default: return FromOrdinal(type, 0);
    }
}

TTypeKind TValue::Kind() const { return type_ ? type_->Kind : tkUnknown; }

// Only a value without a type, a null object or a dynamic array of length 0 is empty. Empty text
// and the number 0 are not.
bool TValue::IsEmpty() const {
    if (!type_) return true;
    if (type_->Kind == tkClass) return object_ == nullptr;
    if (type_->Kind == tkDynArray) return elements_.empty();
    return false;
}

int64_t TValue::AsOrdinal() const {
    if (!type_ || !type_->IsOrdinal()) RaiseInvalidCast();
    return ordinal_;
}

// Ordinals are widened to floating point, but not the other way: AsOrdinal refuses a float.
long double TValue::AsExtended() const {
    if (type_ && type_->Kind == tkFloat) return float_;
    if (type_ && type_->IsOrdinal()) return (long double)ordinal_;
    RaiseInvalidCast();
}

const String& TValue::AsString() const {
    const TTypeKind k = Kind();
    if (k != tkString && k != tkLString && k != tkWString && k != tkUString) RaiseInvalidCast();
    return string_;
}

// A value without a type reads as null here, while the other accessors throw for it.
TObject* TValue::AsObject() const {
    if (!type_) return nullptr;
    if (type_->Kind != tkClass) RaiseInvalidCast();
    return object_;
}

uint64_t TValue::AsSetBits() const {
    if (Kind() != tkSet) RaiseInvalidCast();
    return uint64_t(ordinal_);
}

size_t TValue::GetArrayLength() const {
    // Records are refused although their fields lie in the same member; Elements reaches those.
    if (Kind() != tkArray && Kind() != tkDynArray) RaiseInvalidCast();
    return elements_.size();
}

const TValue& TValue::GetArrayElement(size_t index) const {
    // GetArrayLength checks the kind first, so a value that is no array raises the cast error and
    // not the range error.
    if (index >= GetArrayLength()) throw ERangeError("Range check error");
    return elements_[index];
}

// No check of the kind, so for values that are neither arrays nor records this is just an unused
// list.
TValues& TValue::Elements() { return elements_; }
const TValues& TValue::Elements() const { return elements_; }
