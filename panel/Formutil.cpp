/*
 * Keeps the state of a window and its controls in the registry and brings it back. A read or write
 * first walks the owned components, picks those whose Tag holds the mask, and lets the table row
 * for their class move one value; after that a form's own geometry follows. Geometry has two sets
 * of entries, the last placement and the defaults that a reset returns to. The routines that take
 * a product open the registry branch themselves and pass it down to the ones that do the work.
 */
#include "Formutil.h"

#include <memory>

#include "vcl/extctrls.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"
#include "vcl/sysutils.h"

namespace {

// How the state of a control class is kept: one row per class, the first
// row whose class the component inherits from applies.
struct TControlStateRow {
    // Kept as a function and called at lookup, so building the table needs no class record.
    TClass (*Class)();
    // Most rows pass the control's present state as the default, so an entry that was never stored
    // leaves the control as it is.
    void (*Read)(TComponent* component, TRegistryIniFile& branch, const String& section);
    void (*Write)(TComponent* component, TRegistryIniFile& branch, const String& section);
};

// The cast is unchecked. It holds because StateRowOf hands a component only to a row whose class
// it inherits from.
template <class T>
T* As(TComponent* component) {
    return static_cast<T*>(component);
}

// TODO: rows for TPicButton (Boolean, Down) and TSlider (integer,
// Position) when those picture controls are built.
const TControlStateRow kControlStates[] = {
    {TMenuItem::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         TMenuItem* item = As<TMenuItem>(c);
         // The handler below runs even when nothing was stored, and it finds Checked already set.
         // A handler that toggles Checked itself would reverse the value just read.
         item->Checked = branch.ReadBool(section, item->Name(), item->Checked);
         // The item's handler applies what was read (a stay-on-top item sets the band).
         if (item->OnClick) item->OnClick(item);
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         branch.WriteBool(section, c->Name(), As<TMenuItem>(c)->Checked);
     }},
    {TFrame::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         As<TFrame>(c)->SetEnabled(branch.ReadBool(section, c->Name(), As<TFrame>(c)->Enabled()));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         branch.WriteBool(section, c->Name(), As<TFrame>(c)->Enabled());
     }},
    {TCheckBox::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         As<TCheckBox>(c)->SetChecked(branch.ReadBool(section, c->Name(), As<TCheckBox>(c)->Checked()));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         branch.WriteBool(section, c->Name(), As<TCheckBox>(c)->Checked());
     }},
    {TPanel::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         As<TPanel>(c)->SetVisible(branch.ReadBool(section, c->Name(), As<TPanel>(c)->Visible()));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         branch.WriteBool(section, c->Name(), As<TPanel>(c)->Visible());
     }},
    {TEdit::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         As<TEdit>(c)->SetText(branch.ReadString(section, c->Name(), As<TEdit>(c)->Text()));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         branch.WriteString(section, c->Name(), As<TEdit>(c)->Text());
     }},
    {TPageControl::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         TPageControl* pages = As<TPageControl>(c);
         // Unlike the other rows this one has a fixed default: without a stored index the first
         // page becomes active.
         pages->SetActivePage(PageByIndex(pages, branch.ReadInteger(section, c->Name(), 0)));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         TPageControl* pages = As<TPageControl>(c);
         branch.WriteInteger(section, c->Name(), PageIndexOf(pages, pages->ActivePage()));
     }},
    {TComboBox::ClassInfo,
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         As<TComboBox>(c)->SetItemIndex(branch.ReadInteger(section, c->Name(), As<TComboBox>(c)->ItemIndex()));
     },
     [](TComponent* c, TRegistryIniFile& branch, const String& section) {
         // With no item selected the index is -1, which is stored and read back like any other.
         branch.WriteInteger(section, c->Name(), As<TComboBox>(c)->ItemIndex());
     }},
};

// Null for a class without a row; the passes then visit the component but move no value. A
// descendant shares the row of its base class, so a row for a derived class must stand before the
// row of its base.
const TControlStateRow* StateRowOf(const TComponent* component) {
    for (const TControlStateRow& row : kControlStates)
        if (component->InheritsFrom(row.Class())) return &row;
    return nullptr;
}

// The classes whose owned components are their own, by name, so that a
// class of a later unit counts as soon as it is there.
const char* const kLeafClasses[] = {
    "TSlider",   "TLumi",         "TBarGraph", "TLevelMeter", "TImgLevelMeter", "TKnob",      "TPicButton",
    "TKnobEdit", "TNumericLabel", "TEcoImage", "TImageExt",   "TfrLumis",       "TPopupMenu",
};

// Every bit of the mask in the Tag, as the panel's 32-bit Tag holds it.
bool Selected(const TComponent* component, int32_t tag_mask) {
    // An unnamed component is left out because its name is the entry's key. With mask 6, a Tag of
    // 7 is selected (7 & 6 is 6) and a Tag of 4 is not (4 & 6 is 4). A mask of 0 would match every
    // named component, so callers skip the walk for it.
    return !component->Name().empty() && (int32_t(component->Tag) & tag_mask) == tag_mask;
}

String SectionOf(const TComponent* window, const String& section) { return section.empty() ? window->Name() : section; }

// The geometry entries in the order they are read and written.
struct TGeometryEntry {
    uint8_t Flag;
    // Both names can live in one section, as they differ: Name is what a normal read applies,
    // DefaultName what a reset applies.
    const char* Name;
    const char* DefaultName;
};
// The order matters when outer and client sizes are both flagged: the client entries are applied
// later and decide the final size.
constexpr TGeometryEntry kGeometry[] = {
    {ffTop, "Top", "DefTop"},
    {ffLeft, "Left", "DefLeft"},
    {ffWidth, "Width", "DefWidth"},
    {ffHeight, "Height", "DefHeight"},
    {ffClientWidth, "ClientWidth", "DefClientWidth"},
    {ffClientHeight, "ClientHeight", "DefClientHeight"},
    {ffHints, "Hints", "DefHints"},
};

// A geometry value of the window: the client entries read the outer size
// as their default, as the stored placement has always done.
int32_t GeometryValue(const TControl* window, uint8_t flag, bool client_as_outer) {
    switch (flag) {
    case ffTop: return window->Top();
    case ffLeft: return window->Left();
    case ffWidth: return window->Width();
    case ffHeight: return window->Height();
    case ffClientWidth: return client_as_outer ? window->Width() : window->ClientWidth();
    case ffClientHeight: return client_as_outer ? window->Height() : window->ClientHeight();
    case ffHints: return window->ShowHint ? 1 : 0;
    default: return 0;
    }
}

// The counterpart of GeometryValue. The client sizes go through the client setters, which fit the
// outer window around them.
void SetGeometryValue(TControl* window, uint8_t flag, int32_t value) {
    switch (flag) {
    case ffTop: window->SetTop(value); break;
    case ffLeft: window->SetLeft(value); break;
    case ffWidth: window->SetWidth(value); break;
    case ffHeight: window->SetHeight(value); break;
    case ffClientWidth: window->SetClientWidth(value); break;
    case ffClientHeight: window->SetClientHeight(value); break;
    case ffHints: window->ShowHint = value != 0; break;
    default: break;
    }
}

// The entries of the flags, each read under its name (Name or DefaultName)
// with the window's value as the default, and applied.
void ReadGeometryEntries(TControl* window, TRegistryIniFile& branch, const String& section, uint8_t flags,
                         const char* TGeometryEntry::*name) {
    // The pointer to member picks the column of the table, so one loop serves both the placement
    // and the defaults.
    for (const TGeometryEntry& entry : kGeometry) {
        if (!(flags & entry.Flag)) continue;
        const int32_t current = GeometryValue(window, entry.Flag, true);
        // Hints are stored as a Boolean and turned into 1 or 0 here, so that SetGeometryValue
        // takes a single type.
        const int32_t value = entry.Flag == ffHints ? (branch.ReadBool(section, entry.*name, current != 0) ? 1 : 0)
                                                    : branch.ReadInteger(section, entry.*name, current);
        SetGeometryValue(window, entry.Flag, value);
    }
}

// The window's values of the flags' entries, each under its name.
void WriteGeometryEntries(const TControl* window, TRegistryIniFile& branch, const String& section, uint8_t flags,
                          const char* TGeometryEntry::*name) {
    for (const TGeometryEntry& entry : kGeometry) {
        if (!(flags & entry.Flag)) continue;
        // With false the client entries get the real client size, not the outer one.
        const int32_t value = GeometryValue(window, entry.Flag, false);
        if (entry.Flag == ffHints)
            branch.WriteBool(section, entry.*name, value != 0);
        else
            branch.WriteInteger(section, entry.*name, value);
    }
}

// Every geometry entry's flag.
constexpr uint8_t AllGeometryFlags() {
    // Built from the table, so a new row counts by itself. ffVisible has no row, and a reset
    // therefore leaves visibility alone.
    uint8_t flags = 0;
    for (const TGeometryEntry& entry : kGeometry) flags |= entry.Flag;
    return flags;
}

void ReadGeometry(TCustomForm* form, TRegistryIniFile& branch, const String& section, uint8_t flags) {
    // Geometry comes before Show, so a hidden window appears at its restored place.
    ReadGeometryEntries(form, branch, section, flags, &TGeometryEntry::Name);
    // Stored visibility only ever shows a hidden window.
    if ((flags & ffVisible) && branch.ReadBool(section, "Visible", false) && !form->Visible()) form->Show();
}

void WriteGeometry(TCustomForm* form, TRegistryIniFile& branch, const String& section, bool visible, uint8_t flags) {
    WriteGeometryEntries(form, branch, section, flags, &TGeometryEntry::Name);
    // The value is the caller's word, not the form's visibility at this moment.
    if (flags & ffVisible) branch.WriteBool(section, "Visible", visible);
}

// The control pass: nested owners first, then the component's own state.
template <class F>
void ForEachSelected(TComponent* window, const String& section, int32_t tag_mask, F&& visit) {
    // The count is read anew at each step, because a visit can run handlers that change the list.
    for (int i = 0; i < window->ComponentCount(); ++i) {
        TComponent* component = window->Components(i);
        // The nested walk does not depend on the owner being selected itself. In section "Main", a
        // check box "Box1" owned by a frame "Frame1" is kept in section "Main.Frame1" under
        // "Box1", while the frame's own state is in "Main" under "Frame1". A leaf control's parts
        // are skipped, but its own state is still visited below.
        if (component->ComponentCount() > 0 && !IsLeafControl(component))
            ForEachSelected(component, section + "." + component->Name(), tag_mask, visit);
        // Called for unselected components too, with a null row, so each visitor has to test the
        // row.
        visit(component, Selected(component, tag_mask) ? StateRowOf(component) : nullptr, section);
    }
}

// The caller's scope owns the branch, so it is also released when a write is cut short by Abort in
// PageIndexOf.
std::unique_ptr<TRegistryIniFile> OpenBranch(const String& product) {
    return std::make_unique<TRegistryIniFile>(FormStateBranch(product));
}

}  // namespace

// The routines that take a product all read and write below this key. Changing the text makes them
// lose sight of state stored earlier.
String FormStateBranch(const String& product) { return "software\\quobix\\" + product; }

bool IsLeafControl(const TComponent* component) {
    if (!component) return false;
    // Climbs the base classes, so a descendant of a listed class is a leaf as well.
    for (TClass type = component->ClassType(); type; type = type->Parent)
        for (const char* name : kLeafClasses)
            if (type->Name == name) return true;
    return false;
}

void ReadFormState(TComponent* window, TRegistryIniFile& branch, const String& section, uint8_t flags,
                   int32_t tag_mask) {
    if (!window) return;
    const String own = SectionOf(window, section);
    // A mask of 0 means geometry only.
    if (tag_mask != 0)
        ForEachSelected(window, own, tag_mask,
                        [&](TComponent* component, const TControlStateRow* row, const String& at) {
                            if (row) row->Read(component, branch, at);
                            // Lets waiting messages such as repaints through after each component.
                            // Other handlers can therefore run while the window is only partly
                            // restored.
                            Application->ProcessMessages();
                        });
    // A window that is no form, such as a frame, has only its controls read, and the flags have no
    // effect on it. A form comes last, so it is shown with its controls already restored.
    if (auto* form = dynamic_cast<TCustomForm*>(window)) ReadGeometry(form, branch, own, flags);
}

void WriteFormState(TComponent* window, TRegistryIniFile& branch, const String& section, bool visible, uint8_t flags,
                    int32_t tag_mask) {
    if (!window) return;
    const String own = SectionOf(window, section);
    if (tag_mask != 0)
        ForEachSelected(window, own, tag_mask,
                        [&](TComponent* component, const TControlStateRow* row, const String& at) {
                            if (row) row->Write(component, branch, at);
                        });
    if (auto* form = dynamic_cast<TCustomForm*>(window)) WriteGeometry(form, branch, own, visible, flags);
}

void RegistryReadFormState(TComponent* window, const String& product, const String& section, uint8_t flags,
                           int32_t tag_mask) {
    auto branch = OpenBranch(product);
    ReadFormState(window, *branch, section, flags, tag_mask);
}

void RegistryWriteFormState(TComponent* window, const String& product, const String& section, bool visible,
                            uint8_t flags, int32_t tag_mask) {
    auto branch = OpenBranch(product);
    WriteFormState(window, *branch, section, visible, flags, tag_mask);
}

void LoadFormPlacement(TComponent* window, const String& product, const String& section, bool with_geometry,
                       int32_t tag_mask) {
    // Without geometry the flags are 0, and only the controls chosen by the mask are read.
    RegistryReadFormState(window, product, section, with_geometry ? ffPlacement : 0, tag_mask);
}

void StoreFormPlacement(TComponent* window, const String& product, const String& section, bool with_geometry,
                        int32_t tag_mask) {
    // The false is the visibility, which is written only if the flags include ffVisible.
    RegistryWriteFormState(window, product, section, false, with_geometry ? ffPlacement : 0, tag_mask);
}

void ResetFormGeometry(TControl* window, const String& product, const String& defaults_section, uint8_t flags,
                       const String& section) {
    if (!window) return;
    auto branch = OpenBranch(product);
    const String own = SectionOf(window, section);
    // Were these entries kept, the next normal read would bring the old placement back.
    for (const TGeometryEntry& entry : kGeometry)
        if (flags & entry.Flag) branch->DeleteKey(own, entry.Name);
    // Every default is applied, whichever entries were removed.
    ReadGeometryEntries(window, *branch, SectionOf(window, defaults_section), AllGeometryFlags(),
                        &TGeometryEntry::DefaultName);
}

void StoreDefaultGeometry(TControl* window, const String& product, const String& section, uint8_t flags) {
    if (!window) return;
    auto branch = OpenBranch(product);
    // Records the geometry the window has now, so this has to run before a stored placement is
    // applied; otherwise a reset would return to that placement.
    WriteGeometryEntries(window, *branch, SectionOf(window, section), flags, &TGeometryEntry::DefaultName);
}

// Earlier states are not remembered: enabling the tree also enables children that were disabled on
// their own before.
void EnableControlTree(TControl* control, bool enable) {
    if (!control) return;
    control->SetEnabled(enable);
    auto* windowed = dynamic_cast<TWinControl*>(control);
    if (!windowed) return;
    for (int i = 0; i < windowed->ControlCount(); ++i) {
        TControl* child = windowed->Controls(i);
        if (dynamic_cast<TWinControl*>(child)) EnableControlTree(child, enable);
        // Reaches the children without a window of their own, such as labels, which the recursion
        // passes over.
        child->SetEnabled(enable);
    }
}

void SetStayOnTop(TCustomForm* window, bool on_top) {
    if (!window) return;
    // The zeros are ignored because of the no-move and no-size flags; only the stacking band
    // changes, and the window is not activated.
    SetWindowPos(window->Handle(), on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
    // Focus is set only if the window is already the active form, so it is not taken from another
    // one. The visibility test is needed because a hidden window cannot take the focus.
    if (on_top && Screen->ActiveForm() == window && window->Visible()) window->SetFocus();
}

// The inverse of PageIndexOf: both count through Pages, so an index written by one fits the other
// as long as the page order stays the same.
TTabSheet* PageByIndex(TPageControl* control, int32_t index) { return control->Pages(index); }

int32_t PageIndexOf(TPageControl* control, TTabSheet* page) {
    for (int32_t i = 0; i < control->PageCount(); ++i)
        if (control->Pages(i) == page) return i;
    // Abort throws the silent exception. A page that is not in the control, null included, thus
    // ends the caller's work instead of yielding an index, and a write in progress stops there.
    Abort();
}
