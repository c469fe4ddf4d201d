// A window's placement and its controls' states in the panel's registry
// branch: what is written where and in which kind, what a read restores,
// the tag mask, nested frames, the design placement and its reset, and the
// small window utilities.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Formutil.h"
#include "control/desktop.h"
#include "control/registry.h"
#include "sim/vcl/vcl_fixture.h"
#include "vcl/extctrls.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"
#include "vcl/sysutils.h"

// A pop-up menu of the panel's own: its items are its own too.
class TTrayTestMenu : public TPopupMenu {
    // Gives the class its own run-time type record with TPopupMenu as parent, so that a check by
    // type has a true descendant to work on and not the base class itself.
    VCL_CLASS(TTrayTestMenu, TPopupMenu)
    using TPopupMenu::TPopupMenu;
};

// The record is built at the first call and kept in a function-local static, so each later call
// returns the same address.
TClass TTrayTestMenu::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TTrayTestMenu>("TTrayTestMenu", TPopupMenu::ClassInfo()).Build();
    return &info;
}

namespace {

constexpr char kProduct[] = "Nixora K4";
// The full path as the sim registry calls take it, root included. The functions under test get
// only the product name, and the tests look for their entries below this key.
const std::string kBranch = "HKCU\\software\\quobix\\Nixora K4";
// As a Tag, -1 has every bit set, so a control carrying it passes whatever mask a test uses.
constexpr intptr_t kAllBits = -1;
// Every bit but the one of value 4: masks 4 and -1 leave such a control out, mask 1 still takes it
// in.
constexpr intptr_t kLacksBit4 = ~intptr_t(4);

// A window with one control of each kept class, a frame fr1 with a control
// of its own, a pop-up menu whose item is its own, a control whose Tag
// lacks one bit, and one without a name.
struct Window {
    // The form is created without an owner, so the fixture frees it. The components below are
    // owned by it directly or through the frame or the pop-up menu, and go with it.
    TForm* form;
    TMenuItem* on_top;
    TCheckBox* check;
    TPanel* panel;
    TEdit* edit;
    TPageControl* pages;
    TComboBox* combo;
    TFrame* frame;
    TCheckBox* inner;
    TCheckBox* lacking;
    TCheckBox* unnamed;
    TPopupMenu* popup;
    TMenuItem* popup_item;
    // Counts the runs of the menu item's handler. Setting Checked directly leaves it alone, so a
    // count after a read comes from the read.
    int clicks = 0;
    bool checked_at_click = false;
};

class FormState : public vcltest::UserProcess {
protected:
    void SetUp() override {
        UserProcess::SetUp();
        MakeWindow();
    }
    // Builds the window in its starting state. A test may call it again after freeing the form,
    // and TearDown then frees the newer one.
    void MakeWindow() {
        // Clears the click count and the old pointers before anything is made, so a rebuilt window
        // starts from zero.
        w_ = Window{};
        Window& w = w_;
        w.form = new TForm(nullptr);
        w.form->SetName("frmState");
        w.form->SetCaption("State");
        w.form->SetBounds(100, 50, 400, 300);
        // Names and tags a component and, if it is a control, puts it on the form. The check is
        // made at compile time because menu items and pop-up menus are no controls and have no
        // SetParent.
        auto named = [&](auto* component, const char* name, intptr_t tag = kAllBits) {
            component->SetName(name);
            component->Tag = tag;
            if constexpr (std::is_base_of_v<TControl, std::remove_pointer_t<decltype(component)>>)
                component->SetParent(w.form);
            return component;
        };
        w.on_top = named(new TMenuItem(w.form), "mnuOnTop");
        // The handler refers to the fixture's member and not to a local, so it stays valid after
        // this function returns. It notes Checked as it stands during the call, which shows
        // whether the state was set before the handler ran.
        w.on_top->OnClick = [&w](TObject*) {
            ++w.clicks;
            w.checked_at_click = w.on_top->Checked;
        };
        w.check = named(new TCheckBox(w.form), "chkA");
        w.panel = named(new TPanel(w.form), "pnlB");
        w.edit = named(new TEdit(w.form), "edtC");
        w.pages = named(new TPageControl(w.form), "pgcD");
        // Three pages give the valid indexes 0 to 2; a later test stores 3 as the first index
        // outside them.
        for (int i = 0; i < 3; ++i) {
            auto* sheet = new TTabSheet(w.form);
            sheet->SetPageControl(w.pages);
        }
        w.pages->SetActivePageIndex(0);
        w.combo = named(new TComboBox(w.form), "cbxE");
        for (const char* item : {"one", "two", "three"}) w.combo->Items().Add(item);
        w.combo->SetItemIndex(0);
        w.frame = named(new TFrame(w.form), "fr1");
        // Owned by the frame and not by the form, so its entry belongs to the frame's nested
        // section, frmState.fr1.
        w.inner = new TCheckBox(w.frame);
        w.inner->SetName("chkInner");
        w.inner->Tag = kAllBits;
        w.inner->SetParent(w.frame);
        w.lacking = named(new TCheckBox(w.form), "chkLacking", kLacksBit4);
        // Its Tag would pass each mask, so the missing name is the one thing that keeps it out of
        // the written entries.
        w.unnamed = new TCheckBox(w.form);
        w.unnamed->Tag = kAllBits;
        w.unnamed->SetParent(w.form);
        w.popup = named(new TTrayTestMenu(w.form), "popTray");
        // Owned by the menu, named and fully tagged: only the rule that a pop-up menu is not
        // descended into keeps a section from being made for it.
        w.popup_item = new TMenuItem(w.popup);
        w.popup_item->SetName("mnuInPopup");
        w.popup_item->Tag = kAllBits;
    }
    void TearDown() override {
        w_.form->Free();
        UserProcess::TearDown();
    }
    // Every state away from the one SetUp made.
    void ChangeStates() {
        w_.on_top->Checked = true;
        w_.check->SetChecked(true);
        w_.panel->SetVisible(false);
        w_.edit->SetText("typed");
        w_.pages->SetActivePageIndex(2);
        w_.combo->SetItemIndex(1);
        w_.frame->SetEnabled(false);
        w_.inner->SetChecked(true);
        w_.lacking->SetChecked(true);
        w_.unnamed->SetChecked(true);
        w_.popup_item->Checked = true;
        w_.form->SetBounds(120, 70, 500, 350);
        w_.form->ShowHint = true;
    }
    // The tests compare the whole list in order, so an extra entry, a lacking one or a changed
    // order of writing fails them.
    static std::vector<std::string> Names(const std::string& section) {
        return sim::RegValueNames(kBranch + "\\" + section);
    }
    Window w_;
};

// Left, top, width and height.
using Place = std::array<int32_t, 4>;
Place PlaceOf(const TControl* control) {
    return {control->Left(), control->Top(), control->Width(), control->Height()};
}

// Gives the value only if it is stored as REG_SZ. A number under that name counts as absent, so a
// comparison checks the kind along with the content.
std::optional<std::string> Text(const std::string& section, const std::string& name) {
    auto value = sim::RegGet(kBranch + "\\" + section, name);
    if (!value || value->type != REG_SZ) return std::nullopt;
    return sim::RegGetString(kBranch + "\\" + section, name);
}

// The counterpart for REG_DWORD: a text such as "1" gives nothing here, even though it looks like
// a number.
std::optional<uint32_t> Number(const std::string& section, const std::string& name) {
    auto value = sim::RegGet(kBranch + "\\" + section, name);
    if (!value || value->type != REG_DWORD) return std::nullopt;
    return sim::RegGetDword(kBranch + "\\" + section, name);
}

TEST_F(FormState, TheWrittenStatesAreTheRegistryValuesOfTheirNamesAndKinds) {
    ChangeStates();
    RegistryWriteFormState(w_.form, kProduct, "", true, 0xFF, -1);
    // Each case fills either the text or the number and leaves the other empty. Check states,
    // visibility and enabled states are the texts "0" and "1"; indexes and sizes are numbers.
    struct Case {
        const char* section;
        const char* name;
        std::optional<std::string> text;
        std::optional<uint32_t> number;
    } cases[] = {
        {"frmState", "mnuOnTop", "1", {}},    {"frmState", "chkA", "1", {}},         {"frmState", "pnlB", "0", {}},
        {"frmState", "edtC", "typed", {}},    {"frmState", "pgcD", {}, 2},           {"frmState", "cbxE", {}, 1},
        {"frmState", "fr1", "0", {}},         {"frmState.fr1", "chkInner", "1", {}}, {"frmState", "Top", {}, 70},
        {"frmState", "Left", {}, 120},        {"frmState", "Width", {}, 500},        {"frmState", "Height", {}, 350},
        {"frmState", "ClientWidth", {}, 500}, {"frmState", "ClientHeight", {}, 350}, {"frmState", "Hints", "1", {}},
        {"frmState", "Visible", "1", {}},  // the caller's value: the window is hidden
    };
    // Both readers run for each entry, so the page index 2 must be found as a number and must not
    // be found as a text.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "\\" + c.name);
        EXPECT_EQ(Text(c.section, c.name), c.text);
        EXPECT_EQ(Number(c.section, c.name), c.number);
    }
    // Nested frames first, then each component's own entry, then the
    // geometry in its order.
    EXPECT_EQ(Names("frmState"),
              (std::vector<std::string>{"mnuOnTop", "chkA", "pnlB", "edtC", "pgcD", "cbxE", "fr1", "Top", "Left",
                                        "Width", "Height", "ClientWidth", "ClientHeight", "Hints", "Visible"}));
    // A pop-up menu's items are its own: no section of theirs.
    EXPECT_FALSE(sim::RegKeyExists(kBranch + "\\frmState.popTray"));
}

TEST_F(FormState, AReadRestoresWhatWasWrittenAndRunsTheMenuItemsHandler) {
    ChangeStates();
    w_.form->SetVisible(true);
    RegistryWriteFormState(w_.form, kProduct, "", true, 0x7F, -1);
    // The first window goes before the second is made, so the states can reach the new one through
    // the registry alone.
    w_.form->Free();
    MakeWindow();  // the same window made again, as at the next start
    RegistryReadFormState(w_.form, kProduct, "", 0xFF, -1);
    EXPECT_TRUE(w_.on_top->Checked);
    // The new window began with a count of 0, so the read ran the handler exactly once.
    EXPECT_EQ(w_.clicks, 1);
    EXPECT_TRUE(w_.checked_at_click);
    EXPECT_TRUE(w_.check->Checked());
    EXPECT_FALSE(w_.panel->Visible());
    EXPECT_EQ(w_.edit->Text(), "typed");
    EXPECT_EQ(w_.pages->ActivePageIndex(), 2);
    EXPECT_EQ(w_.combo->ItemIndex(), 1);
    EXPECT_FALSE(w_.frame->Enabled());
    EXPECT_TRUE(w_.inner->Checked());
    EXPECT_FALSE(w_.lacking->Checked());  // its Tag lacks a bit: not written, not read
    EXPECT_EQ(PlaceOf(w_.form), (Place{120, 70, 500, 350}));
    EXPECT_TRUE(w_.form->ShowHint);
}

// A control is taken when its Tag holds all bits of the mask. With ~4 in the Tag, mask 4 finds
// none of its bits and mask -1 lacks one, but mask 1 is met in full, so chkLacking appears in the
// last case alone. Mask 0 would be met by any Tag, yet it turns the control pass off.
TEST_F(FormState, TheTagMaskSelectsTheControlsWithEveryBitOfIt) {
    struct Case {
        int32_t mask;
        std::vector<std::string> section;  // the window's own entries
    } cases[] = {
        {0, {"Top", "Left"}},  // no control pass, only geometry
        {-1, {"mnuOnTop", "chkA", "pnlB", "edtC", "pgcD", "cbxE", "fr1", "Top", "Left"}},
        {4, {"mnuOnTop", "chkA", "pnlB", "edtC", "pgcD", "cbxE", "fr1", "Top", "Left"}},
        {1, {"mnuOnTop", "chkA", "pnlB", "edtC", "pgcD", "cbxE", "fr1", "chkLacking", "Top", "Left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // Entries of the case before would otherwise stay and be counted in this one.
        sim::RegDeleteTree(kBranch);
        // Only two geometry flags are given, so the lists stay short and end with Top and Left in
        // each case.
        RegistryWriteFormState(w_.form, kProduct, "", false, ffLeft | ffTop, c.mask);
        EXPECT_EQ(Names("frmState"), c.section);
        // The frame's own section comes from the same pass over the controls, so mask 0 leaves it
        // out as well.
        EXPECT_EQ(sim::RegKeyExists(kBranch + "\\frmState.fr1"), c.mask != 0);
    }
}

// A given section name takes the place of the form's name, and a nested frame adds a dot and its
// own name to it: Card1 and Card1.fr1. The geometry flags are 0 here, so only controls are written
// and read.
TEST_F(FormState, ANamedSectionAndANestedFrameKeepTheirEntriesApart) {
    ChangeStates();
    RegistryWriteFormState(w_.form, kProduct, "Card1", false, 0, -1);
    EXPECT_EQ(Text("Card1", "chkA"), "1");
    EXPECT_EQ(Text("Card1.fr1", "chkInner"), "1");
    EXPECT_FALSE(sim::RegKeyExists(kBranch + "\\frmState"));
    // Both boxes are cleared after the write; otherwise the read below would pass without doing
    // anything.
    w_.inner->SetChecked(false);
    w_.check->SetChecked(false);
    RegistryReadFormState(w_.form, kProduct, "Card1", 0, -1);
    EXPECT_TRUE(w_.inner->Checked());
    EXPECT_TRUE(w_.check->Checked());
}

// A stored "1" shows a hidden window, but a stored "0" never hides a shown one, and a lacking
// entry changes nothing.
TEST_F(FormState, StoredVisibilityOnlyEverShowsAHiddenWindow) {
    struct Case {
        const char* label;
        bool shown;
        std::optional<std::string> stored;
        bool shown_after;
    } cases[] = {
        {"shown, stored 0", true, "0", true},   {"hidden, stored 0", false, "0", false},
        {"hidden, stored 1", false, "1", true}, {"hidden, nothing stored", false, {}, false},
        {"shown, stored 1", true, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegDeleteTree(kBranch);
        if (c.stored) sim::RegSetString(kBranch + "\\frmState", "Visible", *c.stored);
        w_.form->SetVisible(c.shown);
        // Mask 0 skips the controls, so visibility is all that this read deals with.
        RegistryReadFormState(w_.form, kProduct, "", ffVisible, 0);
        EXPECT_EQ(w_.form->Visible(), c.shown_after);
        // The desktop's record is checked beside the form's property, since the two have to agree.
        // The window is found by its caption and class even while hidden.
        sim::WindowShown shown{};
        ASSERT_TRUE(sim::FindDesktopWindow("State", &shown, "TForm"));
        EXPECT_EQ(shown.visible, c.shown_after);
    }
}

TEST_F(FormState, AResetDeletesTheUsersPlacementSoAReadGivesTheDesignPlacement) {
    // This has to come before the bounds change: it records the present place, 100, 50, 400 and
    // 300, under the names with Def in front.
    StoreDefaultGeometry(w_.form, kProduct, "", ffLeft | ffTop | ffWidth | ffHeight);
    EXPECT_EQ(Names("frmState"), (std::vector<std::string>{"DefTop", "DefLeft", "DefWidth", "DefHeight"}));
    w_.form->SetBounds(300, 200, 640, 480);
    w_.form->ShowHint = true;
    // Besides the four bounds these flags store the hints, which the reset below does not name.
    // That is why Hints is the one entry left in Card1.
    RegistryWriteFormState(w_.form, kProduct, "Card1", false, 0x4F, 0);
    // The card window's way: defaults under its name, the user's placement
    // under its settings section.
    ResetFormGeometry(w_.form, kProduct, "frmState", ffLeft | ffTop | ffWidth | ffHeight, "Card1");
    const Place design{100, 50, 400, 300};
    EXPECT_EQ(PlaceOf(w_.form), design);
    EXPECT_TRUE(w_.form->ShowHint);  // no design entry for the hints: as it was
    EXPECT_EQ(Names("Card1"), (std::vector<std::string>{"Hints"}));
    RegistryReadFormState(w_.form, kProduct, "Card1", 0x0F, 0);
    EXPECT_EQ(PlaceOf(w_.form), design);  // nothing of the user's placement is left to read
    // Whatever the flags delete, the whole design placement is applied.
    w_.form->SetBounds(1, 2, 3, 4);
    // With flags of 0 no entry is deleted, but the bounds still return from 1, 2, 3, 4 to the
    // stored defaults.
    ResetFormGeometry(w_.form, kProduct, "frmState", 0, "Card1");
    EXPECT_EQ(PlaceOf(w_.form), design);
    ResetFormGeometry(nullptr, kProduct, "", 0x0F, "");  // no window: nothing
}

TEST_F(FormState, APageIndexOutsideThePagesAndAnActivePageOfNoneEndTheCall) {
    // Stored by hand, because a write could not produce it: the pages end at index 2.
    sim::RegSetDword(kBranch + "\\frmState", "pgcD", 3);
    EXPECT_THROW(RegistryReadFormState(w_.form, kProduct, "", 0, -1), EListError);
    // Without an active page there is no index to store, so the write ends with EAbort in the
    // middle of the controls.
    w_.pages->SetActivePage(nullptr);
    EXPECT_THROW(RegistryWriteFormState(w_.form, kProduct, "", false, 0x0F, -1), EAbort);
    EXPECT_FALSE(Number("frmState", "Top").has_value());  // the geometry comes after the controls
    // The two helpers are each other's inverse for the pages of the control. Outside them
    // PageByIndex raises EListError, while PageIndexOf raises EAbort for no page.
    EXPECT_EQ(PageByIndex(w_.pages, 1), w_.pages->Pages(1));
    EXPECT_EQ(PageIndexOf(w_.pages, w_.pages->Pages(2)), 2);
    EXPECT_THROW(PageIndexOf(w_.pages, nullptr), EAbort);
    EXPECT_THROW(PageByIndex(w_.pages, -1), EListError);
}

TEST_F(FormState, EnableControlTreeReachesEveryControlBelow) {
    // A label has no window of its own, so it shows that the walk also reaches controls that are
    // not windowed.
    auto* label = new TLabel(w_.frame);
    label->SetParent(w_.frame);
    auto* sheet_check = new TCheckBox(w_.form);
    // Owned by the form but placed on a page, three levels down: form, page control, sheet, check
    // box.
    sheet_check->SetParent(w_.pages->Pages(1));
    std::vector<TControl*> below = {w_.check, w_.frame, w_.inner, label, w_.pages, w_.pages->Pages(1), sheet_check};
    // Disabling comes first because the controls start enabled; the second round then has
    // something to undo.
    for (bool enable : {false, true}) {
        SCOPED_TRACE(enable);
        EnableControlTree(w_.form, enable);
        EXPECT_EQ(w_.form->Enabled(), enable);
        for (TControl* control : below) EXPECT_EQ(control->Enabled(), enable) << control->Name();
    }
}

TEST_F(FormState, StayOnTopMovesTheBandWithoutActivatingAndFocusesTheActiveForm) {
    auto* other = new TForm(nullptr);
    other->SetCaption("Other");
    w_.form->SetCaption("State");
    w_.form->Show();
    other->Show();
    ASSERT_EQ(Screen->ActiveForm(), other);
    // Reports a failed search with EXPECT, as ASSERT cannot be used in a function that returns a
    // value. Each call takes a new snapshot, so the changes between calls are seen.
    auto shown = [](const char* caption) {
        sim::WindowShown window{};
        EXPECT_TRUE(sim::FindDesktopWindow(caption, &window));
        return window;
    };
    ::SetFocus(nullptr);
    SetStayOnTop(w_.form, true);
    EXPECT_TRUE(shown("State").topmost);
    EXPECT_TRUE(shown("Other").foreground);  // not activated
    // The front of the list is the top of the stacking order: the window rises above the active
    // one without becoming active.
    EXPECT_EQ(sim::DesktopWindows().front().hwnd, w_.form->Handle());
    EXPECT_EQ(GetFocus(), nullptr);  // not the active form
    SetStayOnTop(other, true);       // the active form: it gets the focus
    EXPECT_EQ(GetFocus(), other->Handle());
    SetStayOnTop(w_.form, false);
    EXPECT_FALSE(shown("State").topmost);
    // Leaving the topmost band must not move the window from its left edge of 100.
    EXPECT_EQ(shown("State").rect.left, 100);
    other->Free();
}

TEST_F(FormState, PopupMenusAndTheirDescendantsAreLeavesFramesAreNot) {
    struct Case {
        const char* label;
        TComponent* component;
        bool leaf;
    } cases[] = {
        {"a pop-up menu's descendant", w_.popup, true},
        {"frame", w_.frame, false},
        {"form", w_.form, false},
        {"menu item", w_.on_top, false},
        {"none", nullptr, false},
    };
    // Made without an owner, so nothing else frees this object on the stack. It covers the base
    // class, where the table has a descendant.
    TPopupMenu plain(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(IsLeafControl(c.component), c.leaf);
    }
    EXPECT_TRUE(IsLeafControl(&plain));
}

}  // namespace
