// The type walker: which properties are stored, the element walk of
// indexed properties, values by name, and its exceptions with their texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "QbRtti.h"

namespace {

// Stores everything public or published but its NoStore property; its
// private property is not considered.
class TBaseObj : public TObject {
    VCL_CLASS(TBaseObj, TObject)
    int32_t A = 1, B = 2, Hidden = 3, Secret = 4;
};
// The class-level StoreAttribute marks every property at once, and the visibility set then decides
// which are considered. A (published) and B (public) pass, Hidden drops out through its own
// NoStoreAttribute, and Secret because mvPrivate is not in the set. The static reference is
// initialised on the first call only, so later calls hand out the same pointer, which the tests
// compare by address.
TClass TBaseObj::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TBaseObj>("TBaseObj", TObject::ClassInfo(),
                             {Attr<StoreAttribute>(), Attr<VisibilityAttribute>(TVisibilitySet{mvPublic, mvPublished})})
            .Field("A", mvPublished, &TBaseObj::A)
            .Field("B", mvPublic, &TBaseObj::B)
            .Field("Hidden", mvPublished, &TBaseObj::Hidden, {Attr<NoStoreAttribute>()})
            .Field("Secret", mvPrivate, &TBaseObj::Secret)
            .Build();
    return &info;
}

// No VisibilityAttribute: public members only, and only those it marks.
class TDerivedObj : public TBaseObj {
    VCL_CLASS(TDerivedObj, TBaseObj)
    int32_t C = 5, D = 6, E = 7;
};
// With no attributes on the class itself, each field needs its own StoreAttribute. The three
// fields cover one case each: C is public and marked, D is marked but published, E is public but
// unmarked. Only C is expected among the stored names.
TClass TDerivedObj::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TDerivedObj>("TDerivedObj", TBaseObj::ClassInfo())
                                       .Field("C", mvPublic, &TDerivedObj::C, {Attr<StoreAttribute>()})
                                       .Field("D", mvPublished, &TDerivedObj::D, {Attr<StoreAttribute>()})
                                       .Field("E", mvPublic, &TDerivedObj::E)
                                       .Build();
    return &info;
}

// Its ancestors are not visited, whatever they store.
class TStopObj : public TDerivedObj {
    VCL_CLASS(TStopObj, TDerivedObj)
    int32_t F = 8;
};
// BaseAttribute is what ends the climb to the ancestors here: without it, C, A and B would be
// expected after F. StoreAttribute on the class covers F, which is public and so needs no
// VisibilityAttribute.
TClass TStopObj::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TStopObj>("TStopObj", TDerivedObj::ClassInfo(), {Attr<BaseAttribute>(), Attr<StoreAttribute>()})
            .Field("F", mvPublic, &TStopObj::F)
            .Build();
    return &info;
}

// Names are kept in the order the callback receives them, so the comparisons in the tests check
// the visiting order as well as the selection.
std::vector<String> StoredNames(TObject& object) {
    std::vector<String> names;
    TQbRtti(&object).ForEachStorePropertyDo([&](const TRttiMember& p) { names.push_back(p.Name); });
    return names;
}

TEST(QbRtti, StoredPropertiesFollowTheAttributesOfEachClass) {
    TBaseObj base;
    TDerivedObj derived;
    TStopObj stop;
    EXPECT_EQ(StoredNames(base), (std::vector<String>{"A", "B"}));
    // A class's own properties come first; D is published, not considered.
    EXPECT_EQ(StoredNames(derived), (std::vector<String>{"C", "A", "B"}));
    EXPECT_EQ(StoredNames(stop), (std::vector<String>{"F"}));
    std::vector<String> from_base;
    // Naming a class makes the walk start there instead of at the object's own class, so C of
    // TDerivedObj is left out although the object has it.
    TQbRtti(&derived).ForEachStorePropertyDo(TBaseObj::ClassInfo(),
                                             [&](const TRttiMember& p) { from_base.push_back(p.Name); });
    EXPECT_EQ(from_base, (std::vector<String>{"A", "B"}));
    TQbRtti(&derived).ForEachStorePropertyDo(nullptr);  // no callback: nothing happens
}

// The enumerators take the values 0, 1 and 2, and the name list given to EnumType must keep the
// same order and length. The Bands walk relies on this range to know where to end.
enum TBand { bLow, bMid, bHigh };

}  // namespace

// The unnamed namespace is closed around this specialization because a template can only be
// specialized in a namespace that encloses it. It must also come before the first
// TypeInfoOf<TBand>() in TGridObj::ClassInfo, since a specialization declared after its use is
// ill-formed.
template <>
struct TTypeOf<TBand> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = EnumType("TBand", {"bLow", "bMid", "bHigh"});
        return &type;
    }
};

namespace {

// Indexed properties over a ragged grid: rows of 2, 3 and 1 elements.
class TGridObj : public TObject {
    VCL_CLASS(TGridObj, TObject)
    std::vector<std::vector<int32_t>> Grid = {{1, 2}, {3, 4, 5}, {6}};
};
TClass TGridObj::ClassInfo() {
    const TTypeInfo* integer = TypeInfoOf<int32_t>();
    // Both lookups use at(), so an index outside the ragged grid throws std::out_of_range instead
    // of reading past a row. The walk tests turn that exception into "no element here". A negative
    // index becomes a huge size_t and throws too.
    auto cell = [](const TGridObj& g, const TValues& i) {
        return TValue::From(g.Grid.at(size_t(i[0].AsInteger())).at(size_t(i[1].AsInteger())));
    };
    auto row = [](const TGridObj& g, const TValues& i) {
        return TValue::From(g.Grid.at(size_t(i[0].AsInteger())).at(0));
    };
    // Cell, First, Bands and WriteOnly can be walked. The other four each break one condition:
    // ByGain has a floating-point index, Untyped an index without a type, NoIndex no index at all,
    // and Nothing neither a read nor a write method. The readers of ByGain, Untyped and NoIndex
    // return an empty TValue, as only their index lists matter.
    static const TTypeInfo& info =
        TClassDecl<TGridObj>("TGridObj", TObject::ClassInfo())
            .Indexed("Cell", mvPublic, integer, {{"Row", integer}, {"Col", integer}}, cell, nullptr)
            .Indexed("First", mvPublic, integer, {{"Row", integer}}, row,
                     [](TGridObj& g, const TValues& i, const TValue& v) {
                         // Writing replaces column 0 of an existing row. A row that is not there
                         // throws from at(), so the grid never grows.
                         g.Grid.at(size_t(i[0].AsInteger())).at(0) = v.AsInteger();
                     })
            .Indexed(
                "Bands", mvPublic, integer, {{"Band", TypeInfoOf<TBand>()}},
                [](const TGridObj&, const TValues& i) { return TValue::From(int32_t(i[0].AsOrdinal())); }, nullptr)
            .Indexed(
                "ByGain", mvPublic, integer, {{"Gain", TypeInfoOf<double>()}},
                [](const TGridObj&, const TValues&) { return TValue(); }, nullptr)
            .Indexed(
                "Untyped", mvPublic, integer, {{"Key", nullptr}},
                [](const TGridObj&, const TValues&) { return TValue(); }, nullptr)
            .Indexed(
                "NoIndex", mvPublic, integer, {}, [](const TGridObj&, const TValues&) { return TValue(); }, nullptr)
            .Indexed("Nothing", mvPublic, integer, {{"Row", integer}}, nullptr, nullptr)
            .Indexed("WriteOnly", mvPublic, integer, {{"Row", integer}}, nullptr,
                     [](TGridObj&, const TValues&, const TValue&) {})
            .Build();
    return &info;
}

// The reference points into the static type information, not into a local, so it stays valid after
// the return. A misspelt name throws and fails the test at once.
const TRttiIndexedProperty& IndexedOf(const String& name) {
    for (const auto& p : TGridObj::ClassInfo()->IndexedProperties)
        if (p.Name == name) return p;
    throw Exception("no such property " + name);
}

// The index tuples visited; an element is there when reading it works.
std::vector<String> Walk(const String& property, const std::function<bool(const TValues&)>& present) {
    TGridObj grid;
    std::vector<String> visited;
    // Each tuple is recorded before present is asked, so the list also holds the tuples where an
    // element was missing. For First that is "3", one past the last of the three rows. The answer
    // from present then steers where the walk goes next.
    TQbRtti(&grid).ForEachPropertyElementDo(IndexedOf(property), [&](const TRttiIndexedProperty&, const TValues& idx) {
        String label;
        // AsOrdinal serves integer and enumeration indexes alike. Row 1, column 2 gives "1:2", and
        // a single index gives just its number.
        for (const auto& i : idx) label += (label.empty() ? "" : ":") + IntToStr(i.AsOrdinal());
        visited.push_back(label);
        return present(idx);
    });
    return visited;
}

// For Cell, row 0 has two elements, so 0:2 misses and the walk moves to 1:0. Row 1 misses at 1:3,
// row 2 at 2:1, and 3:0 misses in column 0, which ends it.
TEST(QbRtti, TheElementWalkStopsWhereAnElementIsMissing) {
    TGridObj grid;
    TQbRtti rtti(&grid);
    auto readable = [&](const String& name) {
        // The returned lambda outlives the name parameter, so it copies the name. It may hold rtti
        // by reference because that lives as long as the test. It reads from this test's grid, not
        // the one inside Walk; both start with the same contents.
        return [&rtti, name](const TValues& idx) {
            try {
                rtti.GetValue(IndexedOf(name), idx);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
    };
    EXPECT_EQ(Walk("First", readable("First")), (std::vector<String>{"0", "1", "2", "3"}));
    // A miss at (i, j > 0) goes on at (i + 1, 0); a miss at (i, 0) ends.
    EXPECT_EQ(Walk("Cell", readable("Cell")),
              (std::vector<String>{"0:0", "0:1", "0:2", "1:0", "1:1", "1:2", "1:3", "2:0", "2:1", "3:0"}));
    // An enumeration index ends after its last member.
    EXPECT_EQ(Walk("Bands", [](const TValues&) { return true; }), (std::vector<String>{"0", "1", "2"}));
    // Without a read method the write method's parameters count, less the value.
    EXPECT_EQ(Walk("WriteOnly", [](const TValues& idx) { return idx[0].AsInteger() < 1; }),
              (std::vector<String>{"0", "1"}));
}

TEST(QbRtti, IndexedPropertiesTheWalkCannotTakeRaise) {
    TGridObj grid;
    TQbRtti rtti(&grid);
    struct Row {
        const char* property;
        const char* message;
        // clang-format off
    } const rows[] = {
        {"ByGain", "TQbRtti.ForEachPropertyElementDo: ERROR. Non-Ordinal Types are not supported as index for "
                   "Property \"ByGain\", Index \"Gain\""},
        {"Untyped", "TQbRtti.ForEachPropertyElementDo: ERROR. No Type found for Property \"Untyped\", Index \"Key\". "
                    "Do not use const or var for indexes."},
        {"NoIndex", "TQbRtti.ForEachPropertyElementDo: ERROR. Property \"NoIndex\" has no indexes?"},
        {"Nothing", "TQbRtti.ForEachPropertyElementDo: ERROR. Invalid Operation on Property \"Nothing\""},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.property);
        try {
            // The callback must not run: the property has to be rejected before the first element
            // is visited.
            rtti.ForEachPropertyElementDo(IndexedOf(row.property), [](const TRttiIndexedProperty&, const TValues&) {
                ADD_FAILURE() << "visited";
                return false;
            });
            ADD_FAILURE() << "no exception";
        } catch (const EQbRtti& e) {
            // The whole text is compared, so any change of wording in these exceptions fails here.
            // Another exception type is not caught and fails the test as well.
            EXPECT_EQ(e.Message, row.message);
        }
    }
}

TEST(QbRtti, ValuesByNameAndTypesByName) {
    TDerivedObj derived;
    TQbRtti rtti(&derived);
    EXPECT_EQ(rtti.GetValue("a").AsInteger(), 1);  // an ancestor's property, without regard to case
    // The walker works on the object it was given a pointer to, so the write shows up directly in
    // derived.C.
    rtti.SetValue("C", TValue::From(int32_t(50)));
    EXPECT_EQ(derived.C, 50);
    EXPECT_TRUE(rtti.GetValue("Missing").IsEmpty());
    rtti.SetValue("Missing", TValue::From(int32_t(1)));  // does nothing
    EXPECT_EQ(rtti.FindType("TDerivedObj"), TDerivedObj::ClassInfo());
    EXPECT_EQ(rtti.GetType(TypeInfoOf<int32_t>()), TypeInfoOf<int32_t>());

    const TTypeInfo& untyped_array = DynArrayType("TLooseArray", nullptr);
    // Ownership of the new type information moves into RegisterTypeInfo, so only the returned
    // reference is used afterwards. Its kind is tkUnknown, and GetType is expected to raise for
    // it.
    const TTypeInfo& opaque = RegisterTypeInfo(std::make_unique<TTypeInfo>(tkUnknown, "TOpaque"));
    struct Row {
        const char* label;
        std::function<void()> call;
        const char* message;
        // clang-format off
    } const rows[] = {
        {"unknown type", [&] { rtti.FindType("TNoSuchType"); }, "TQbRtti.FindType: ERROR. Unknown Type \"TNoSuchType\""},
        {"no type information", [&] { rtti.GetType(&opaque); },
         "TQbRtti.GetType: ERROR. Typeinformation not found for \"TOpaque\""},
        {"array of unknown elements", [&] { TQbRtti::AssertKnownArrElType("Gains", &untyped_array); },
         "TQbRtti.AssertknownArrElType: ERROR. Unknown Element Type of array \"Gains\". To be safe, use named types as "
         "array elements."},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const EQbRtti& e) {
            EXPECT_EQ(e.Message, row.message);
        }
    }
    // The counterpart to the failing row: int32_t is a known element type, so nothing may be
    // thrown. There is no try block, so an exception would fail the test.
    TQbRtti::AssertKnownArrElType("Ok", TypeInfoOf<std::vector<int32_t>>());
}

TEST(QbRtti, AttributesAreFoundByClassInDeclarationOrder) {
    const TTypeInfo* base = TBaseObj::ClassInfo();
    EXPECT_TRUE(TQbRtti::AttrExists(base, StoreAttribute::ClassInfo()));
    EXPECT_FALSE(TQbRtti::AttrExists(base, BaseAttribute::ClassInfo()));
    std::vector<String> seen;
    // Asking for TCustomAttribute matches attributes of descendant classes too, so both attributes
    // of TBaseObj are seen. Returning false continues with the next one.
    TQbRtti::ForEachAttributeDo(
        base,
        [&](const TCustomAttribute& a) {
            seen.push_back(a.ClassName());
            return false;
        },
        TCustomAttribute::ClassInfo());
    EXPECT_EQ(seen, (std::vector<String>{"StoreAttribute", "VisibilityAttribute"}));
    seen.clear();
    TQbRtti::ForEachAttributeDo(
        base,
        [&](const TCustomAttribute& a) {
            seen.push_back(a.ClassName());
            return true;  // done after the first
        },
        TCustomAttribute::ClassInfo());
    EXPECT_EQ(seen, (std::vector<String>{"StoreAttribute"}));
    const auto* visibility =
        static_cast<const VisibilityAttribute*>(TQbRtti::GetAttribute(base, VisibilityAttribute::ClassInfo()));
    // GetAttribute yields a base pointer, and the cast is sound because the requested class is the
    // one cast to. A null result stays null through the cast, and ASSERT_NE leaves the test before
    // Vis is read.
    ASSERT_NE(visibility, nullptr);
    EXPECT_TRUE(visibility->Vis.Contains(mvPublished));
}

}  // namespace
