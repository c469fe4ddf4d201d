#pragma once
// fr_hotkey: one of the panel's system-wide hot keys: a virtual key with
// modifier bits, stored per function in a settings section and registered
// with Windows for the window that receives its WM_HOTKEY.
//
// THotKey registers for its own window. TSharedHotkey, the kind the panel
// keeps, registers through the process's hot-key distributor, so several
// keys may share one combination. All hot-key work runs on the GUI thread.
#include <cstdint>

#include "vcl/classes.h"

class TConfig;

class THotKey : public TObject {
    VCL_CLASS(THotKey, TObject)
    THotKey() = default;
    THotKey(const String& par_Descriptor, HWND par_Wnd, int32_t par_PrvID, const String& par_IniEntry);
    // Unregisters the key.
    ~THotKey() override;

    uint32_t vKey = 0;  // virtual-key code, 0 = no key
    uint32_t vMod = 0;  // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8
    String Descriptor;  // the function's name; for registered keys the atom's text
    String IniEntry;    // the function's settings section
    HWND hWnd = nullptr;
    int32_t PrvID = 0;         // the panel's function number (THotKeyFn)
    uintptr_t SysID = 0;       // the registration's identifier (a global atom), 0 when not registered
    TList* IntData = nullptr;  // a key of the distributor: its subscribers (TSharedHotkey)
    float FloatData = 0;       // not used

    // The key's text (HotKeyTextOf).
    String Name() const;

    // In the store's current section: "KEY" and "MOD_01".."MOD_04", each
    // "MOD_ALT", "MOD_CTRL", "MOD_SHIFT" or "MOD_WIN" (any case, blanks
    // around). The modifiers read are added up; an unknown one raises
    // EHotKey "ReadHotkey: Unknown Modifier \"%s\"" with it in upper case.
    void ReadIt(TConfig& Cfg);
    // "KEY", and the modifiers set numbered from MOD_01 in the order Alt,
    // Control, Shift, Windows key; the other MOD_0n entries are deleted.
    void WriteIt(TConfig& Cfg);

    // Whether (vK, vM) can be registered: a silent abort (EAbort) when not.
    virtual void TestIt(uint32_t vK, uint32_t vM);
    // Unregisters first; then registers a key that is set. A missing window
    // or descriptor raises EHotKey "THotKey.RegisterIt: Invalid Parameter.";
    // a taken combination raises RegisterSystemHotKey's EHotKey.
    virtual void RegisterIt();
    virtual void UnregisterIt();
};

class TSharedHotkey : public THotKey {
    VCL_CLASS(TSharedHotkey, THotKey)
    using THotKey::THotKey;
    // Leaves the distributor.
    ~TSharedHotkey() override;

    // Tries the combination through the distributor (a silent abort when
    // it cannot be registered); the key's values and registration stay.
    void TestIt(uint32_t vK, uint32_t vM) override;
    // Through the distributor: EHotKey "TSharedHotkey.RegisterIt: ERROR.
    // No hot-key distributor." when the process has none.
    void RegisterIt() override;
    void UnregisterIt() override;
};
