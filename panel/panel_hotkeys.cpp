/*
 * Loads the panel's hot keys from a settings store, registers them, writes them back and turns a
 * WM_HOTKEY into an action. Reading walks the definition table and builds one list of keys;
 * writing and dispatch then work from that list alone, so a function left out while reading is
 * neither saved nor answered.
 */
#include "panel_hotkeys.h"

#include <memory>

#include "cfghdl.h"
#include "panel_registry.h"

namespace {

// The section of the hot keys in the panel's branch.
constexpr char kGeneralSection[] = "General";
constexpr char kHotKeysSection[] = "HotKeys";

}  // namespace

// Fn doubles as the index into the caller's action table, and IniEntry names the subsection for
// reading and writing alike, so renaming one loses the user's stored key.
const std::array<THotKeyDef, 4> HotKeyDefs = {{
    {idHotKey_Status, "Status", "Status"},
    {idHotKey_Matrix, "Matrix", "Gorun Zelvan Routing"},
    {idHotKey_Settings, "Settings", "Settings"},
    {idHotKey_Diag, "Diag", "DA Roredod"},
}};

TClass TPanelHotKeys::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TPanelHotKeys>("TPanelHotKeys", TObject::ClassInfo()).Build();
    return &info;
}

// If the store cannot be opened, the current keys stay as they are, because the list is cleared
// only inside ReadHotKeySet. EAbort ends the read without a box.
void TPanelHotKeys::ReadHotKeys() {
    try {
        TRegistryConfig Cfg(HKEY_CURRENT_USER, PanelRegistryBranch, kGeneralSection, this);
        Cfg.ChangePath(kHotKeysSection, this);
        ReadHotKeySet(Cfg);
        Cfg.Close();
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(MainWnd, E);
    }
}

void TPanelHotKeys::ReadHotKeySet(TConfig& Cfg) {
    Cfg.PushPath(this);
    try {
        lstHotKeys.Clear();
        for (const THotKeyDef& row : HotKeyDefs)
            if (row.Fn != idHotKey_Diag || bDiag) AddHotKeyFromConfig(row, Cfg);
    } catch (...) {
        // The path has to be popped on both exits, since the store belongs to the caller, who goes
        // on using it.
        Cfg.PopPath(this);
        throw;
    }
    Cfg.PopPath(this);
}

// Errors are caught per key, so one bad entry does not keep the following rows from loading.
void TPanelHotKeys::AddHotKeyFromConfig(const THotKeyDef& Row, TConfig& Cfg) {
    try {
        Cfg.ChangePath(Row.IniEntry, this);
        auto created = std::make_unique<TSharedHotkey>(Row.Descriptor, MainWnd, Row.Fn, Row.IniEntry);
        created->ReadIt(Cfg);
        TSharedHotkey* key = created.get();
        // The list takes ownership before registration: a throw from RegisterIt leaves the key
        // listed, while a throw from ReadIt above destroys it unlisted.
        lstHotKeys.Add(created.release());
        key->RegisterIt();
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(MainWnd, E);
    }
}

void TPanelHotKeys::WriteHotKeys() {
    try {
        TRegistryConfig Cfg(HKEY_CURRENT_USER, PanelRegistryBranch, kGeneralSection, this);
        Cfg.ChangePath(kHotKeysSection, this);
        Cfg.PushPath(this);
        for (int32_t i = 0; i < Count(); ++i) {
            Cfg.ChangePath(HotKeys(i)->IniEntry, this);
            HotKeys(i)->WriteIt(Cfg);
        }
        Cfg.PopPath(this);
        Cfg.Close();
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(MainWnd, E);
    }
}

bool TPanelHotKeys::HotKeyPressed(WPARAM SysID, bool CardActive, const THotKeyActions& Actions) const {
    // 0 is no registration: an unregistered key never answers a message.
    if (SysID == 0) return false;
    for (int32_t i = 0; i < Count(); ++i) {
        const TSharedHotkey* key = HotKeys(i);
        if (key->SysID != SysID) continue;
        // The first matching key decides: a refusal here or below ends the search instead of
        // trying later entries.
        if (key->PrvID != idHotKey_Diag && !CardActive) return false;
        // The sign is tested before the cast, which would turn a negative PrvID into a huge index.
        if (key->PrvID < 0 || size_t(key->PrvID) >= Actions.size() || !Actions[size_t(key->PrvID)]) return false;
        Actions[size_t(key->PrvID)]();
        return true;
    }
    return false;
}
