#pragma once
// fr_hotkey_distributor: the one hot-key distributor of the process. It
// holds the Windows registrations of the panel's shared hot keys: one per
// key combination, made for its own hidden window under the descriptor
// "<application title> <key text>", with the list of the keys that
// subscribed to it. WM_HOTKEY of a registration reaches the distributor's
// window, which posts it on, with the same wParam (the registration's
// SysID) and lParam, to the window of every subscriber.
//
// Contract: the distributor and every call of it run on the GUI thread,
// which made its window and so owns the registrations; a subscriber stays
// valid while it is subscribed (a TSharedHotkey leaves when it is freed).
#include <cstdint>

#include "fr_hotkey.h"
#include "vcl/classes.h"

class TfrHotkeyDistributor : public TObject {
    VCL_CLASS(TfrHotkeyDistributor, TObject)
    TfrHotkeyDistributor();
    // Unregisters every combination; the subscribers are left unregistered.
    ~TfrHotkeyDistributor() override;

    HWND Handle() const { return FHandle; }
    // Subscribes HK to the registration of its combination, making it when
    // there is none (the registration's EHotKey passes on). HK leaves a
    // registration of another combination first; a key of 0 registers
    // nothing. HK's SysID becomes the registration's.
    void RegisterIt(THotKey* HK);
    // HK leaves its registration, which goes when no subscriber is left;
    // HK's SysID becomes 0.
    void UnRegisterIt(THotKey* HK);
    // The registration of a combination, or null.
    THotKey* FindRegisteredKey(uint32_t vKey, uint32_t vMod) const;
    // The registrations (THotKey, each with its subscribers in IntData).
    int32_t Count() const { return lstHKs.Count(); }
    THotKey* Items(int32_t Index) const { return static_cast<THotKey*>(lstHKs.Items(Index)); }

private:
    void WndProc(TMessage& Message);
    THotKey* SubscriptionOf(const THotKey* HK) const;
    void Unsubscribe(THotKey* Key, THotKey* HK);

    HWND FHandle = nullptr;
    TObjectList lstHKs;  // owns the registrations
};

// The process's distributor: made by the module's initialisation and freed
// by its finalisation, after the main window is gone. Null outside.
extern TfrHotkeyDistributor* frHotkeyDistributor;

// The module's initialisation and finalisation. The program runs them on
// its GUI thread, at its start and at its end (a module's globals serve
// the process that runs the program).
void InitializeHotkeyDistributor();
void FinalizeHotkeyDistributor();
