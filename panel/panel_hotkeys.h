#pragma once
// panel_hotkeys: the main window's hot keys. The panel offers four
// functions (HotKeyDefs); each has its key in a settings section of its own
// (General\HotKeys\<IniEntry> of the panel's registry branch, or the
// section <IniEntry> below a setup file's root) and is registered through
// the process's hot-key distributor for the main window, which receives
// their WM_HOTKEY.
//
// The main window holds one TPanelHotKeys (its lstHotKeys), gives it its
// handle and the diagnostics switch, and calls: ReadHotKeys at creation,
// ReadHotKeySet when a setup file is loaded, WriteHotKeys after the
// settings dialog closed, and HotKeyPressed from its WM_HOTKEY handler with
// its table of actions. Everything runs on the GUI thread. Failures are
// shown in a "Nixora K4 Error" box owned by the main window and stop only
// the step they happen in.
#include <array>
#include <cstdint>
#include <functional>

#include "fr_hotkey.h"
#include "vcl/classes.h"

class TConfig;

enum THotKeyFn : int32_t { idHotKey_Status = 0, idHotKey_Matrix = 1, idHotKey_Settings = 2, idHotKey_Diag = 3 };

struct THotKeyDef {
    THotKeyFn Fn;
    const char* IniEntry;
    const char* Descriptor;
};
// Status, Matrix ("Gorun Zelvan Routing"), Settings, Diag ("DA Roredod",
// only with diagnostics on), in this order.
extern const std::array<THotKeyDef, 4> HotKeyDefs;

// What the main window does for each function, indexed by THotKeyFn:
//   Status    the first active card's States window: closed when it exists
//             and is visible, otherwise OpenWindow(card, TfrmStates, shown)
//   Matrix    ShowPreDspWindow(first active card, toggle)
//   Settings  the settings dialog
//   Diag      the diagnostics window
// An empty entry does nothing.
using THotKeyActions = std::array<std::function<void()>, 4>;

class TPanelHotKeys : public TObject {
    VCL_CLASS(TPanelHotKeys, TObject)
    TPanelHotKeys() = default;
    // Frees the keys, which unregisters them.
    ~TPanelHotKeys() override = default;

    HWND MainWnd = nullptr;  // receives the keys' WM_HOTKEY; owns the error boxes
    bool bDiag = false;      // the Diag key is read only with diagnostics on

    int32_t Count() const { return lstHotKeys.Count(); }
    TSharedHotkey* HotKeys(int32_t Index) const { return static_cast<TSharedHotkey*>(lstHotKeys.Items(Index)); }

    // From the registry branch: General\HotKeys.
    void ReadHotKeys();
    // Replaces the keys by those of the store's current path (the previous
    // ones are freed, and so unregistered, first); the store's path is left
    // as it was.
    void ReadHotKeySet(TConfig& Cfg);
    // One function's key from the subsection of its IniEntry: read, kept in
    // the list and registered. A key that cannot be registered stays in
    // the list, unregistered.
    void AddHotKeyFromConfig(const THotKeyDef& Row, TConfig& Cfg);
    // Every key into General\HotKeys\<IniEntry> of the registry branch.
    void WriteHotKeys();

    // WM_HOTKEY (wParam SysID) on the main window: the first key with that
    // registration runs its action; Diag always, the others only while a
    // card is active. True when an action ran.
    bool HotKeyPressed(WPARAM SysID, bool CardActive, const THotKeyActions& Actions) const;

private:
    TObjectList lstHotKeys;  // owns the TSharedHotkey entries
};
