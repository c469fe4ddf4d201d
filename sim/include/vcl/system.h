#pragma once
// The root of the library's classes (Delphi's System): TObject with its
// class reference, and the custom-attribute class.
//
// A class of the library names itself and its ancestor with VCL_CLASS at
// the top of its declaration; its run-time type (ClassInfo) is built once,
// in its source file, from one table of published properties and
// attributes (vcl/rtti.h). The macro leaves the declaration in a public
// section.
#include <memory>
#include <string>
#include <vector>

#include "vcl/sysutils.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class TTypeInfo;
// A class reference: the run-time type of a class.
using TClass = const TTypeInfo*;

class TObject {
public:
    TObject() = default;
    virtual ~TObject();
    // Objects are references: they are not copied.
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

    static TClass ClassInfo();
    // The run-time type of the object's own class.
    virtual TClass ClassType() const { return ClassInfo(); }
    String ClassName() const;
    // True for the class itself and every class derived from it.
    bool InheritsFrom(TClass ancestor) const;
};

#define VCL_CLASS(Self, Parent) \
public:                         \
    using inherited = Parent;   \
    static TClass ClassInfo();  \
    TClass ClassType() const override { return Self::ClassInfo(); }

// Attributes on classes and properties derive from this class.
class TCustomAttribute : public TObject {
    VCL_CLASS(TCustomAttribute, TObject)
};
using TAttributeRef = std::shared_ptr<const TCustomAttribute>;
using TAttributes = std::vector<TAttributeRef>;

template <class A, class... Args>
TAttributeRef Attr(Args&&... args) {
    return std::make_shared<const A>(std::forward<Args>(args)...);
}

#pragma GCC visibility pop
