/*
 * Walks the run-time type data of one object: it picks the properties to be stored and steps
 * through the elements of indexed ones. The store walk climbs from a class to its ancestors and
 * decides by attributes, looked up through GetAttribute and, beneath it, ForEachAttributeDo. The
 * element walk learns from its callback's answers where the data ends, so the callback steers it.
 * Values are read and written through the property descriptors on the object given at
 * construction, which must outlive the walker. Unusable index declarations and failed type lookups
 * raise exceptions derived from EQbRtti.
 */
#include "QbRtti.h"

#include <limits>

#include "vcl/format.h"

// The type record is built on the first call and reused afterwards, so its address can stand for
// the class in attribute lookups. Asking for the ancestor's record as an argument makes sure that
// one exists first. The other ClassInfo methods here work alike.
TClass StoreAttribute::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<StoreAttribute>("StoreAttribute", TCustomAttribute::ClassInfo()).Build();
    return &info;
}
TClass NoStoreAttribute::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<NoStoreAttribute>("NoStoreAttribute", TCustomAttribute::ClassInfo()).Build();
    return &info;
}
TClass VisibilityAttribute::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<VisibilityAttribute>("VisibilityAttribute", TCustomAttribute::ClassInfo()).Build();
    return &info;
}
TClass BaseAttribute::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<BaseAttribute>("BaseAttribute", TCustomAttribute::ClassInfo()).Build();
    return &info;
}
TClass TQbRtti::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TQbRtti>("TQbRtti", TObject::ClassInfo()).Build();
    return &info;
}

EQbRtti_IdxProp_NoIndexType::EQbRtti_IdxProp_NoIndexType(const String& PropName, const String& ParamName)
    : EQbRtti(Format("TQbRtti.ForEachPropertyElementDo: ERROR. No Type found for Property \"%s\", Index \"%s\". Do "
                     "not use const or var for indexes.",
                     PropName, ParamName)) {}
EQbRtti_IdxProp_InvalidIndexType::EQbRtti_IdxProp_InvalidIndexType(const String& PropName, const String& ParamName)
    : EQbRtti(Format("TQbRtti.ForEachPropertyElementDo: ERROR. Non-Ordinal Types are not supported as index for "
                     "Property \"%s\", Index \"%s\"",
                     PropName, ParamName)) {}
EQbRtti_IdxProp_NoIndexes::EQbRtti_IdxProp_NoIndexes(const String& PropName)
    : EQbRtti(Format("TQbRtti.ForEachPropertyElementDo: ERROR. Property \"%s\" has no indexes?", PropName)) {}
EQbRtti_IdxProp_InvalidOp::EQbRtti_IdxProp_InvalidOp(const String& PropName)
    : EQbRtti(Format("TQbRtti.ForEachPropertyElementDo: ERROR. Invalid Operation on Property \"%s\"", PropName)) {}
EQbRtti_Array_UnknownElType::EQbRtti_Array_UnknownElType(const String& ArrName)
    : EQbRtti(Format("TQbRtti.AssertknownArrElType: ERROR. Unknown Element Type of array \"%s\". To be safe, use "
                     "named types as array elements.",
                     ArrName)) {}
EQbRtti_TypeNotFound::EQbRtti_TypeNotFound(const String& TypeName)
    : EQbRtti(Format("TQbRtti.FindType: ERROR. Unknown Type \"%s\"", TypeName)) {}
EQbRtti_NoTypeInfo::EQbRtti_NoTypeInfo(const String& TypeName)
    : EQbRtti(Format("TQbRtti.GetType: ERROR. Typeinformation not found for \"%s\"", TypeName)) {}

// A null Obj leaves the class null too: the store walk then visits nothing, and access by property
// name finds no property.
TQbRtti::TQbRtti(TObject* Obj) : O(Obj), OT(Obj ? Obj->ClassType() : nullptr) {}

void TQbRtti::ForEachStorePropertyDo(const TPropertyDo& P) const { ForEachStorePropertyDo(OT, P); }

void TQbRtti::ForEachStorePropertyDo(const TTypeInfo* T, const TPropertyDo& P) const {
    if (!P) return;
    // Each class decides for its own declarations, with its own attributes.
    for (; T; T = T->Parent) {
        const auto* visibility =
            static_cast<const VisibilityAttribute*>(GetAttribute(T, VisibilityAttribute::ClassInfo()));
        const TVisibilitySet considered = visibility ? visibility->Vis : TVisibilitySet{mvPublic};
        const bool store_all = AttrExists(T, StoreAttribute::ClassInfo());
        // The visibility test comes first: a property outside the considered set is skipped even
        // when it carries StoreAttribute itself. Inside the set, a property with both
        // StoreAttribute and NoStoreAttribute is stored.
        auto stored = [&](const TRttiMember& prop) {
            return considered.Contains(prop.Visibility) &&
                   ((store_all && !AttrExists(&prop, NoStoreAttribute::ClassInfo())) ||
                    AttrExists(&prop, StoreAttribute::ClassInfo()));
        };
        for (const auto& prop : T->Properties)
            if (stored(prop)) P(prop);
        for (const auto& prop : T->IndexedProperties)
            if (stored(prop)) P(prop);
        // Tested after the class's own properties, so a class with BaseAttribute is still walked
        // and only its ancestors are left out.
        if (AttrExists(T, BaseAttribute::ClassInfo())) break;
    }
}

// Counts through the index combinations like an odometer, asking P at each stop. Say there are two
// indexes and the first row has two elements: (0,0) and (0,1) are there, (0,2) is not, so the walk
// goes on to (1,0). If that is missing as well, there are no more rows and the walk ends.
void TQbRtti::ForEachPropertyElementDo(const TRttiIndexedProperty& Prop, const TPropertyElementDo& P) const {
    if (!P) return;
    const TRttiMethod* method = nullptr;
    ptrdiff_t count = 0;
    if (Prop.ReadMethod) {
        method = &*Prop.ReadMethod;
        count = ptrdiff_t(method->Parameters.size());
    } else if (Prop.WriteMethod) {
        method = &*Prop.WriteMethod;
        // A setter takes the new value as its last parameter, after the indexes, so that one is
        // not counted.
        count = ptrdiff_t(method->Parameters.size()) - 1;
    } else {
        throw EQbRtti_IdxProp_InvalidOp(Prop.Name);
    }
    if (count <= 0) throw EQbRtti_IdxProp_NoIndexes(Prop.Name);
    TValues indexes;
    std::vector<uint64_t> maximum;
    for (ptrdiff_t i = 0; i < count; ++i) {
        const TRttiParameter& param = method->Parameters[size_t(i)];
        if (!param.ParamType) throw EQbRtti_IdxProp_NoIndexType(Prop.Name, param.Name);
        if (!param.ParamType->IsOrdinal()) throw EQbRtti_IdxProp_InvalidIndexType(Prop.Name, param.Name);
        // Counting starts at 0 whatever the lower bound of the index type.
        indexes.push_back(TValue::FromOrdinal(param.ParamType, 0));
        maximum.push_back(uint64_t(param.ParamType->MaxValue));
    }
    auto ordinal = [&](ptrdiff_t i) { return indexes[size_t(i)].AsOrdinal(); };
    auto set = [&](ptrdiff_t i, int64_t value) {
        indexes[size_t(i)] = TValue::FromOrdinal(indexes[size_t(i)].TypeInfo(), value);
    };
    for (;;) {
        ptrdiff_t current = count - 1;
        if (!P(Prop, indexes)) {
            // The element was missing: the last index that is not 0 starts
            // again at 0 and the one left of it moves on.
            ptrdiff_t last_set = count - 1;
            while (last_set >= 0 && ordinal(last_set) == 0) --last_set;
            // Missing with all indexes at 0 means the property is empty, or that a single index
            // has nothing to count.
            if (last_set < 0) return;
            set(last_set, 0);
            // When the leftmost index was the one that ran out, this gives -1 and the loop below
            // ends the walk.
            current = last_set - 1;
        }
        for (;;) {
            if (current < 0) return;
            const int64_t value = ordinal(current);
            // The first test keeps value + 1 from overflowing. An index at its maximum wraps to 0
            // and carries to the left: with a maximum of 1 for both, (0,1) is followed by (1,0).
            if (value != std::numeric_limits<int64_t>::max() && uint64_t(value + 1) <= maximum[size_t(current)]) {
                set(current, value + 1);
                break;
            }
            set(current, 0);
            --current;
        }
    }
}

void TQbRtti::ForEachAttributeDo(const TRttiObject* RttiObj, const TAttributeDo& P, CAttribute AC) {
    if (!RttiObj || !P) return;
    for (const auto& attribute : RttiObj->Attributes)
        if (attribute && attribute->InheritsFrom(AC) && P(*attribute)) return;
}

// The callback answers true at once, so the first match in declaration order wins; null means
// there is none.
const TCustomAttribute* TQbRtti::GetAttribute(const TRttiObject* RttiObj, CAttribute AC) {
    const TCustomAttribute* found = nullptr;
    ForEachAttributeDo(
        RttiObj,
        [&](const TCustomAttribute& attribute) {
            found = &attribute;
            return true;
        },
        AC);
    return found;
}

TValue TQbRtti::GetValue(const TRttiProperty& Prop) const { return Prop.GetValue(O); }

TValue TQbRtti::GetValue(const TRttiIndexedProperty& Prop, const TValues& Indexes) const {
    return Prop.GetValue(O, Indexes);
}

// Without an object or such a property the result is an empty TValue, not an exception, so a
// misspelt name goes unnoticed here.
TValue TQbRtti::GetValue(const String& PropName) const {
    const TRttiProperty* prop = OT ? OT->GetProperty(PropName) : nullptr;
    return prop ? prop->GetValue(O) : TValue();
}

void TQbRtti::SetValue(const TRttiProperty& Prop, const TValue& Value) const { Prop.SetValue(O, Value); }

void TQbRtti::SetValue(const TRttiIndexedProperty& Prop, const TValues& Indexes, const TValue& Value) const {
    Prop.SetValue(O, Indexes, Value);
}

void TQbRtti::SetValue(const String& PropName, const TValue& Value) const {
    if (const TRttiProperty* prop = OT ? OT->GetProperty(PropName) : nullptr) prop->SetValue(O, Value);
}

// A null type and types that are not arrays pass without complaint.
void TQbRtti::AssertKnownArrElType(const String& Name, const TTypeInfo* TypeInfo) {
    if (TypeInfo && (TypeInfo->Kind == tkArray || TypeInfo->Kind == tkDynArray) && !TypeInfo->ElementType)
        throw EQbRtti_Array_UnknownElType(Name);
}

const TTypeInfo* TQbRtti::FindType(const String& TypeName) const {
    const TTypeInfo* type = Rtti.FindType(TypeName);
    if (!type) throw EQbRtti_TypeNotFound(TypeName);
    return type;
}

const TTypeInfo* TQbRtti::GetType(const TTypeInfo* TypeInfo) const {
    const TTypeInfo* type = Rtti.GetType(TypeInfo);
    // TypeInfo may itself be null, in which case the message carries an empty name.
    if (!type) throw EQbRtti_NoTypeInfo(TypeInfo ? TypeInfo->Name : String());
    return type;
}
