// Components, lists and string lists.
#include <gtest/gtest.h>

#include "vcl/classes.h"
#include "vcl/format.h"

namespace {

// Counts its destructions, so a test sees who freed what.
class Counted : public TComponent {
public:
    Counted(TComponent* owner, int* deaths) : TComponent(owner), deaths_(deaths) {}
    ~Counted() override { ++*deaths_; }

private:
    // Points at a counter in the test, which has to outlive the object because the destructor
    // writes through it.
    int* deaths_;
};

// The same counting for a plain TObject, which has no owner: either a list frees it or the test
// does.
class CountedObject : public TObject {
public:
    explicit CountedObject(int* deaths) : deaths_(deaths) {}
    ~CountedObject() override { ++*deaths_; }

private:
    int* deaths_;
};

TEST(VclComponents, AnOwnerFreesItsComponentsAndFindsThemByName) {
    int deaths = 0;
    auto* owner = new TComponent(nullptr);
    auto* a = new Counted(owner, &deaths);
    auto* b = new Counted(owner, &deaths);
    a->SetName("btnOk");
    b->SetName("mnExit");
    b->Tag = -1;
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->FindComponent("BTNOK"), a);
    EXPECT_EQ(owner->FindComponent("none"), nullptr);
    EXPECT_EQ(b->Owner(), owner);
    EXPECT_EQ(b->ComponentIndex(), 1);
    // Names are compared without regard to case, so this clashes with btnOk. The refused change
    // leaves the old name in place.
    EXPECT_THROW(b->SetName("btnok"), EComponentError);
    EXPECT_EQ(b->Name(), "mnExit");
    delete a;  // a component freed on its own leaves its owner
    EXPECT_EQ(owner->ComponentCount(), 1);
    // Frees b alone, as a has already left. A total of 2 shows that a was not deleted twice.
    delete owner;
    EXPECT_EQ(deaths, 2);
}

TEST(VclComponents, ClassReferencesAndNames) {
    TComponent c(nullptr);
    TStringList s;
    EXPECT_EQ(c.ClassName(), "TComponent");
    EXPECT_EQ(s.ClassName(), "TStringList");
    EXPECT_TRUE(s.InheritsFrom(TPersistent::ClassInfo()));
    // TStringList descends from TPersistent through TStrings, a branch that TComponent is not on.
    EXPECT_FALSE(s.InheritsFrom(TComponent::ClassInfo()));
    EXPECT_EQ(s.ClassType()->Parent, TStrings::ClassInfo());
    EXPECT_EQ(FindTypeInfo("tstringlist"), TStringList::ClassInfo());
    try {
        c.Assign(&s);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "Cannot assign a TStringList to a TComponent");
    }
}

TEST(VclLists, IndexesOutsideRaiseAndAnOwningListFrees) {
    int deaths = 0;
    {
        // The inner scope ends the list's life before the final count, so the object it still
        // holds is included.
        TObjectList list;
        list.Add(new CountedObject(&deaths));
        list.Add(new CountedObject(&deaths));
        auto* kept = list.Items(1);
        // Extract takes the item out without freeing it, so the delete passes to the test. Delete,
        // further down, does free its item.
        list.Extract(kept);
        EXPECT_EQ(deaths, 0);
        delete kept;
        EXPECT_EQ(deaths, 1);
        list.Add(new CountedObject(&deaths));
        list.Delete(0);
        EXPECT_EQ(deaths, 2);
        try {
            list.Items(5);
            ADD_FAILURE();
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message, "List index out of bounds (5)");
        }
    }
    EXPECT_EQ(deaths, 3);
    TObjectList not_owning(false);
    // Lives on the stack, so a list that freed it would corrupt memory; Clear must only forget the
    // pointer.
    CountedObject stays(&deaths);
    not_owning.Add(&stays);
    not_owning.Clear();
    EXPECT_EQ(deaths, 3);
}

TEST(VclStringLists, NamesValuesAndText) {
    TStringList s;
    // CRLF, a lone LF and a lone CR each end a line, and the last line needs no ending, which
    // gives four lines.
    s.SetText("KEY=65\r\nMOD_01=MOD_ALT\nplain\rlast=");
    ASSERT_EQ(s.Count(), 4);
    EXPECT_EQ(s.Names(0), "KEY");
    EXPECT_EQ(s.ValueFromIndex(1), "MOD_ALT");
    // A line without an equals sign has no name.
    EXPECT_EQ(s.Names(2), "");
    EXPECT_EQ(s.Values("key"), "65");
    EXPECT_EQ(s.IndexOfName("LAST"), 3);
    s.SetValues("KEY", "66");
    s.SetValues("new", "1");
    s.SetValues("MOD_01", "");  // an empty value removes the line
    // KEY keeps its place with the new value, the unknown name is appended, and MOD_01 is gone.
    EXPECT_EQ(s.Text(), "KEY=66\r\nplain\r\nlast=\r\nnew=1\r\n");
    s.SetCaseSensitive(true);
    EXPECT_EQ(s.IndexOf("PLAIN"), -1);
    EXPECT_EQ(s.IndexOfName("key"), -1);
}

TEST(VclStringLists, SortedListsKeepOrderAndRefuseInsert) {
    TStringList s;
    s.SetSorted(true);
    // Ignoring case, "diag" equals the stored "Diag", so the first spelling stays and four of the
    // five texts remain.
    for (const char* t : {"Status", "matrix", "Diag", "settings", "diag"}) s.Add(t);
    EXPECT_EQ(s.Text(), "Diag\r\nmatrix\r\nsettings\r\nStatus\r\n");  // duplicates ignored
    EXPECT_EQ(s.IndexOf("SETTINGS"), 2);
    EXPECT_THROW(s.Insert(0, "x"), EStringListError);
    s.Duplicates = dupError;
    EXPECT_THROW(s.Add("DIAG"), EStringListError);
    s.Duplicates = dupAccept;
    s.Add("DIAG");
    // Four lines plus the accepted duplicate; the add refused under dupError left nothing behind.
    EXPECT_EQ(s.Count(), 5);
}

}  // namespace
