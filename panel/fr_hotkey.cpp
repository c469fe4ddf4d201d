/*
 * Turns hot keys into settings entries and back, and registers them with Windows either directly
 * or through the distributor. Reading and writing touch just the key's values, so a changed
 * combination takes effect at the next RegisterIt. A nonzero SysID marks a live registration, and
 * clearing it lets a repeated unregistration do nothing.
 */
#include "fr_hotkey.h"

#include <iterator>

#include "cfghdl.h"
#include "fr_hotkey_distributor.h"
#include "hotkey_text.h"
#include "syshotkey.h"
#include "vcl/format.h"

namespace {

// The stored modifier texts, in the order WriteIt numbers them.
struct ModifierText {
    uint32_t mod;
    const char* text;
};
constexpr ModifierText kModifierTexts[] = {
    {MOD_ALT, "MOD_ALT"}, {MOD_CONTROL, "MOD_CTRL"}, {MOD_SHIFT, "MOD_SHIFT"}, {MOD_WIN, "MOD_WIN"}};
// One per table row: WriteIt may number an entry for each row, and a higher number would be missed
// by its clearing loop and by ReadIt.
constexpr int32_t kModifierEntries = 4;

String ModifierEntry(int32_t number) { return Format("MOD_0%d", number); }

uint32_t ModifierOf(const String& stored) {
    const String text = UpperCase(Trim(stored));
    if (text.empty()) return 0;
    for (const ModifierText& row : kModifierTexts)
        if (text == row.text) return row.mod;
    throw EHotKey(Format("ReadHotkey: Unknown Modifier \"%s\"", text));
}

}  // namespace

TClass THotKey::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<THotKey>("THotKey", TObject::ClassInfo()).Build();
    return &info;
}

TClass TSharedHotkey::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TSharedHotkey>("TSharedHotkey", THotKey::ClassInfo()).Build();
    return &info;
}

THotKey::THotKey(const String& par_Descriptor, HWND par_Wnd, int32_t par_PrvID, const String& par_IniEntry)
    : Descriptor(par_Descriptor), IniEntry(par_IniEntry), hWnd(par_Wnd), PrvID(par_PrvID) {}

// A shared key has already zeroed SysID by now, so this acts just for keys registered on their own
// window.
THotKey::~THotKey() { THotKey::UnregisterIt(); }

String THotKey::Name() const { return HotKeyTextOf(vMod, vKey); }

void THotKey::ReadIt(TConfig& Cfg) {
    vKey = uint32_t(Cfg.ReadInteger("KEY", 0));
    uint32_t modifiers = 0;
    // The texts are added up: the same one twice counts twice.
    for (int32_t i = 1; i <= kModifierEntries; ++i) modifiers += ModifierOf(Cfg.ReadString(ModifierEntry(i), ""));
    vMod = modifiers;
}

void THotKey::WriteIt(TConfig& Cfg) {
    Cfg.WriteInteger("KEY", int32_t(vKey));
    // Clearing all four first drops leftovers of a longer combination: vMod 5 then gives MOD_01 =
    // MOD_ALT and MOD_02 = MOD_SHIFT, with MOD_03 and MOD_04 absent.
    for (int32_t i = 1; i <= kModifierEntries; ++i) Cfg.DeleteEntry(ModifierEntry(i));
    int32_t number = 1;
    for (const ModifierText& row : kModifierTexts)
        if (vMod & row.mod) Cfg.WriteString(ModifierEntry(number++), row.text);
}

void THotKey::TestIt(uint32_t vK, uint32_t vM) {
    if (vK == 0 || !hWnd || Descriptor.empty()) Abort();
    try {
        UnregisterSystemHotKey(hWnd, RegisterSystemHotKey(hWnd, Descriptor, vM, vK));
    } catch (const Exception&) {
        Abort();
    }
}

void THotKey::RegisterIt() {
    UnregisterIt();
    if (!hWnd || Descriptor.empty()) throw EHotKey("THotKey.RegisterIt: Invalid Parameter.");
    // Key 0 ends unregistered without an error. If the registration raises, SysID is still 0 from
    // the unregistration above.
    if (vKey) SysID = RegisterSystemHotKey(hWnd, Descriptor, vMod, vKey);
}

void THotKey::UnregisterIt() {
    if (!SysID) return;
    UnregisterSystemHotKey(hWnd, SysID);
    SysID = 0;
}

// --- through the distributor ----------------------------------------------------

TSharedHotkey::~TSharedHotkey() { TSharedHotkey::UnregisterIt(); }

void TSharedHotkey::RegisterIt() {
    if (!frHotkeyDistributor) throw EHotKey("TSharedHotkey.RegisterIt: ERROR. No hot-key distributor.");
    frHotkeyDistributor->RegisterIt(this);
}

void TSharedHotkey::UnregisterIt() {
    if (frHotkeyDistributor) frHotkeyDistributor->UnRegisterIt(this);
    // Needed even without a distributor: the base destructor would otherwise try to release the
    // distributor's identifier for hWnd.
    SysID = 0;
}

void TSharedHotkey::TestIt(uint32_t vK, uint32_t vM) {
    // A stand-in with the tested values registers and unregisters, so the
    // key's own values and registration stay as they are.
    TSharedHotkey trial(Descriptor, hWnd, PrvID, IniEntry);
    trial.vKey = vK;
    trial.vMod = vM;
    try {
        // Joining an existing registration succeeds too, so a combination that another shared key
        // holds passes, as does key 0, which registers nothing.
        trial.RegisterIt();
        trial.UnregisterIt();
    } catch (const Exception&) {
        Abort();
    }
}
