/*
 * Shares one Windows registration among the keys with the same combination and passes its
 * WM_HOTKEY on to their windows. RegisterIt finds or makes the registration and adds the
 * subscriber to its IntData list; UnRegisterIt takes it out, and the last one to leave frees the
 * registration. Subscribers carry a copy of the registration's SysID, which is reset when they
 * leave.
 */
#include "fr_hotkey_distributor.h"

#include <memory>

#include "vcl/format.h"
#include "vcl/forms.h"

TfrHotkeyDistributor* frHotkeyDistributor = nullptr;

TClass TfrHotkeyDistributor::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TfrHotkeyDistributor>("TfrHotkeyDistributor", TObject::ClassInfo()).Build();
    return &info;
}

TfrHotkeyDistributor::TfrHotkeyDistributor() {
    FHandle = AllocateHWnd([this](TMessage& Message) { WndProc(Message); });
}

TfrHotkeyDistributor::~TfrHotkeyDistributor() {
    while (Count() > 0) {
        THotKey* key = Items(Count() - 1);
        // The subscribers outlive the registration, so their copied identifiers are cleared while
        // the list still exists.
        for (int32_t i = 0; i < key->IntData->Count(); ++i) static_cast<THotKey*>(key->IntData->Items(i))->SysID = 0;
        delete key->IntData;
        key->IntData = nullptr;
        lstHKs.Delete(Count() - 1);  // frees the key, which unregisters it
    }
    // The window goes last because freeing each key above unregisters it for this handle.
    if (FHandle) DeallocateHWnd(FHandle);
}

THotKey* TfrHotkeyDistributor::FindRegisteredKey(uint32_t vKey, uint32_t vMod) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Items(i)->vKey == vKey && Items(i)->vMod == vMod) return Items(i);
    return nullptr;
}

// Looked up by the subscriber itself, not by its combination: a key whose
// values changed since it subscribed still leaves the right registration.
THotKey* TfrHotkeyDistributor::SubscriptionOf(const THotKey* HK) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Items(i)->IntData->IndexOf(HK) >= 0) return Items(i);
    return nullptr;
}

void TfrHotkeyDistributor::Unsubscribe(THotKey* Key, THotKey* HK) {
    Key->IntData->Remove(HK);
    HK->SysID = 0;
    if (Key->IntData->Count() > 0) return;
    // THotKey's destructor does not free IntData, so the list is deleted by hand before its key.
    // Key no longer exists once Remove returns.
    delete Key->IntData;
    Key->IntData = nullptr;
    lstHKs.Remove(Key);  // frees the key, which unregisters it
}

void TfrHotkeyDistributor::RegisterIt(THotKey* HK) {
    if (THotKey* previous = SubscriptionOf(HK); previous && (previous->vKey != HK->vKey || previous->vMod != HK->vMod))
        Unsubscribe(previous, HK);
    // A key changed to 0 has already left its old registration above, so nothing remains to be
    // done for it.
    if (HK->vKey == 0) return;
    if (THotKey* key = FindRegisteredKey(HK->vKey, HK->vMod)) {
        if (key->IntData->IndexOf(HK) < 0) {
            HK->SysID = key->SysID;
            key->IntData->Add(HK);
        }
        return;
    }
    auto key = std::make_unique<THotKey>(Format("%s %s", Application->Title, HK->Name()), FHandle, 0, "");
    key->vKey = HK->vKey;
    key->vMod = HK->vMod;
    auto subscribers = std::make_unique<TList>();
    subscribers->Add(HK);
    // This may raise. The two smart pointers then free the new key and its list, and lstHKs has
    // not been touched yet.
    key->RegisterIt();
    HK->SysID = key->SysID;
    key->IntData = subscribers.release();
    lstHKs.Add(key.release());
}

void TfrHotkeyDistributor::UnRegisterIt(THotKey* HK) {
    if (THotKey* key = SubscriptionOf(HK)) Unsubscribe(key, HK);
    HK->SysID = 0;
}

void TfrHotkeyDistributor::WndProc(TMessage& Message) {
    if (Message.Msg != WM_HOTKEY) {
        Message.Result = DefWindowProcW(FHandle, Message.Msg, Message.WParam, Message.LParam);
        return;
    }
    // Identifiers are atoms, never 0; a message with any other wParam
    // matches no registration.
    for (int32_t i = 0; i < Count(); ++i) {
        THotKey* key = Items(i);
        if (key->SysID == 0 || key->SysID != Message.WParam) continue;
        // Posting returns at once, so no subscriber's handler runs inside this loop, where it
        // could change the list.
        for (int32_t s = 0; s < key->IntData->Count(); ++s)
            PostMessageW(static_cast<THotKey*>(key->IntData->Items(s))->hWnd, WM_HOTKEY, Message.WParam,
                         Message.LParam);
        break;
    }
    Message.Result = 1;
}

void InitializeHotkeyDistributor() {
    if (!frHotkeyDistributor) frHotkeyDistributor = new TfrHotkeyDistributor;
}

void FinalizeHotkeyDistributor() {
    delete frHotkeyDistributor;
    // Shared keys freed after this find null and just clear their own SysID.
    frHotkeyDistributor = nullptr;
}
