#pragma once
// QbRtti: walks the published run-time types of one object for the
// settings store: which properties are stored (declared on classes and
// properties with the four attributes below), the elements of indexed
// properties, and reading and writing property values.
#include <functional>

#include "vcl/rtti.h"
#include "vcl/sets.h"
#include "vcl/sysutils.h"

using TVisibilitySet = TSet<TMemberVisibility>;

// On a class: every property of its considered visibilities is stored,
// except those with NoStoreAttribute. On a property: it is stored.
class StoreAttribute : public TCustomAttribute {
    VCL_CLASS(StoreAttribute, TCustomAttribute)
};
// On a property: not stored, even under a class's StoreAttribute.
class NoStoreAttribute : public TCustomAttribute {
    VCL_CLASS(NoStoreAttribute, TCustomAttribute)
};
// On a class: the member visibilities considered (without it, public only).
class VisibilityAttribute : public TCustomAttribute {
    VCL_CLASS(VisibilityAttribute, TCustomAttribute)
    explicit VisibilityAttribute(TVisibilitySet V) : Vis(V) {}
    TVisibilitySet Vis;
};
// On a class: the walk does not go on to its ancestors.
class BaseAttribute : public TCustomAttribute {
    VCL_CLASS(BaseAttribute, TCustomAttribute)
};

using CAttribute = TClass;
using TPropertyDo = std::function<void(const TRttiMember& Prop)>;
// Answers whether the element was there (handled).
using TPropertyElementDo = std::function<bool(const TRttiIndexedProperty& Prop, const TValues& Indexes)>;
// Answers whether the walk over the attributes is done.
using TAttributeDo = std::function<bool(const TCustomAttribute& Attr)>;

class EQbRtti : public Exception {
public:
    using Exception::Exception;
};
class EQbRtti_IdxProp_NoIndexType : public EQbRtti {
public:
    EQbRtti_IdxProp_NoIndexType(const String& PropName, const String& ParamName);
};
class EQbRtti_IdxProp_InvalidIndexType : public EQbRtti {
public:
    EQbRtti_IdxProp_InvalidIndexType(const String& PropName, const String& ParamName);
};
class EQbRtti_IdxProp_NoIndexes : public EQbRtti {
public:
    explicit EQbRtti_IdxProp_NoIndexes(const String& PropName);
};
class EQbRtti_IdxProp_InvalidOp : public EQbRtti {
public:
    explicit EQbRtti_IdxProp_InvalidOp(const String& PropName);
};
class EQbRtti_Array_UnknownElType : public EQbRtti {
public:
    explicit EQbRtti_Array_UnknownElType(const String& ArrName);
};
class EQbRtti_TypeNotFound : public EQbRtti {
public:
    explicit EQbRtti_TypeNotFound(const String& TypeName);
};
class EQbRtti_NoTypeInfo : public EQbRtti {
public:
    explicit EQbRtti_NoTypeInfo(const String& TypeName);
};

class TQbRtti : public TObject {
    VCL_CLASS(TQbRtti, TObject)
    explicit TQbRtti(TObject* Obj);

    const TRttiContext& Context() const { return Rtti; }
    TObject* Object() const { return O; }

    // P for every stored property, from the object's class (or T) up.
    void ForEachStorePropertyDo(const TPropertyDo& P) const;
    void ForEachStorePropertyDo(const TTypeInfo* T, const TPropertyDo& P) const;
    // P for the elements of an indexed property, the last index fastest,
    // until P answers false at an index of 0 (see the walk in the source).
    void ForEachPropertyElementDo(const TRttiIndexedProperty& Prop, const TPropertyElementDo& P) const;
    // P for each attribute of RttiObj that is an AC or derived from it, in
    // declaration order, until P answers true.
    static void ForEachAttributeDo(const TRttiObject* RttiObj, const TAttributeDo& P, CAttribute AC);
    static const TCustomAttribute* GetAttribute(const TRttiObject* RttiObj, CAttribute AC);
    static bool AttrExists(const TRttiObject* RttiObj, CAttribute AC) { return GetAttribute(RttiObj, AC); }

    TValue GetValue(const TRttiProperty& Prop) const;
    TValue GetValue(const TRttiIndexedProperty& Prop, const TValues& Indexes) const;
    // The empty value when the class has no property of that name.
    TValue GetValue(const String& PropName) const;
    void SetValue(const TRttiProperty& Prop, const TValue& Value) const;
    void SetValue(const TRttiIndexedProperty& Prop, const TValues& Indexes, const TValue& Value) const;
    // Does nothing when the class has no property of that name.
    void SetValue(const String& PropName, const TValue& Value) const;

    // Raises EQbRtti_Array_UnknownElType for an array whose element type is
    // not recorded.
    static void AssertKnownArrElType(const String& Name, const TTypeInfo* TypeInfo);
    const TTypeInfo* FindType(const String& TypeName) const;
    const TTypeInfo* GetType(const TTypeInfo* TypeInfo) const;

private:
    TRttiContext Rtti;
    TObject* O;
    const TTypeInfo* OT;
};
