#pragma once
// Formutil: a window's placement and the states of selected controls kept
// in the panel's registry branch, the window's design placement and its
// reset, and three small window utilities.
//
// A window's entries are the values of one section (a subkey of the
// branch HKCU\software\quobix\<product>): the section the caller names,
// else the window's component name. Booleans are the texts "0" and "1",
// integers number values, texts text values (TRegistryIniFile's kinds).
//
// Controls take part when they are owned by the window, have a name, and
// carry every bit of the tag mask in their Tag (a mask of 0 selects none);
// each is an entry of its name. Components that own components (frames)
// keep theirs in the section "<section>.<name>", with the same mask.
// Registry failures raise the library's registry exceptions to the caller.
#include <cstdint>

#include "vcl/comctrls.h"
#include "vcl/forms.h"
#include "vcl/registry.h"

// The geometry flags: which placement entries a call reads or writes.
enum : uint8_t {
    ffLeft = 0x01,          // "Left"
    ffTop = 0x02,           // "Top"
    ffWidth = 0x04,         // "Width", the outer width
    ffHeight = 0x08,        // "Height", the outer height
    ffClientWidth = 0x10,   // "ClientWidth"
    ffClientHeight = 0x20,  // "ClientHeight"
    ffHints = 0x40,         // "Hints", hints shown
    ffVisible = 0x80,       // "Visible"
    // What LoadFormPlacement and StoreFormPlacement keep with geometry.
    ffPlacement = ffLeft | ffTop | ffWidth | ffHeight | ffHints,
};

// The branch of `product` below HKEY_CURRENT_USER: "software\quobix\<product>".
String FormStateBranch(const String& product);

// Reads the selected controls' states (handling the application's pending
// messages after each component) and, for a form, the geometry entries of
// `flags` in the order Top, Left, Width, Height, ClientWidth, ClientHeight,
// Hints, Visible. A missing entry leaves the current value; the client
// entries default to the outer width and height; "Visible" non-zero shows
// a hidden window and zero leaves it as it is. A stored page index outside
// its page control raises EListError.
void ReadFormState(TComponent* window, TRegistryIniFile& branch, const String& section, uint8_t flags,
                   int32_t tag_mask);
// Writes the selected controls' states and, for a form, the geometry
// entries of `flags` in the same order, with `visible` (not the window's
// own state) as "Visible". A page control whose active page is not one of
// its pages ends the call with EAbort.
void WriteFormState(TComponent* window, TRegistryIniFile& branch, const String& section, bool visible, uint8_t flags,
                    int32_t tag_mask);

// The two passes in the branch of `product`, opened for the call.
void RegistryReadFormState(TComponent* window, const String& product, const String& section, uint8_t flags,
                           int32_t tag_mask);
void RegistryWriteFormState(TComponent* window, const String& product, const String& section, bool visible,
                            uint8_t flags, int32_t tag_mask);
// The passes with ffPlacement when `with_geometry`, else with no geometry;
// the store writes "Visible" as 0 when asked to.
void LoadFormPlacement(TComponent* window, const String& product, const String& section, bool with_geometry,
                       int32_t tag_mask);
void StoreFormPlacement(TComponent* window, const String& product, const String& section, bool with_geometry,
                        int32_t tag_mask);

// Deletes the user's geometry entries of `flags` (ffLeft to ffHints) from
// `section` (else the window's name), then places the window by the design
// entries "DefTop", "DefLeft", "DefWidth", "DefHeight", "DefClientWidth",
// "DefClientHeight", "DefHints" of `defaults_section` (else the window's
// name), each defaulting to the current value (the client entries to the
// outer size). A null window: nothing.
void ResetFormGeometry(TControl* window, const String& product, const String& defaults_section, uint8_t flags,
                       const String& section);
// Writes the design entries of `flags` (ffLeft to ffHints) into `section`
// (else the window's name).
void StoreDefaultGeometry(TControl* window, const String& product, const String& section, uint8_t flags);

// Enables or disables a control and every control below it (a windowed
// child's children before the child itself).
void EnableControlTree(TControl* control, bool enable);
// Moves the window into the topmost band or out of it without activating,
// moving or sizing it; made topmost while it is the application's active
// form and visible, it gets the focus.
void SetStayOnTop(TCustomForm* window, bool on_top);
// The page at `index` (EListError outside the pages).
TTabSheet* PageByIndex(TPageControl* control, int32_t index);
// The index of `page` among the control's pages; a page that is not one of
// them ends the caller's operation with EAbort.
int32_t PageIndexOf(TPageControl* control, TTabSheet* page);
// The component is of a class whose owned components are its own (picture
// controls and pop-up menus): the passes do not descend into it.
bool IsLeafControl(const TComponent* component);
