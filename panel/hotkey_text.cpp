/*
 * Turns a hot key into display text and converts between the two modifier notations. HotKeyTextOf
 * takes the whole path: modifier bits become a shift state, this and the key become one shortcut
 * value, and HotKeyText splits that value into prefixes and a key name. Names come from the
 * keyboard layout, except for the media keys, which have a table here.
 */
#include "hotkey_text.h"

#include <iterator>

#include "wide_text.h"

namespace {

constexpr uint32_t kFirstMediaKey = 166;
const char* const kMediaKeyNames[] = {
    "Browser back",   "Browser forward",   "Browser refresh",  "Browser stop",
    "Browser search", "Browser favorites", "Browser home",     "Mute",
    "Volume Down",    "Volume Up",         "Media next title", "Media previous title",
    "Media stop",     "Media pause",       "Launch Mail App",  "Launch Media App",
    "Launch App 1",   "Launch App 2",
};
// Ties the table to codes 166 to 183, so an added or dropped name stops the build instead of
// shifting the names after it.
static_assert(std::size(kMediaKeyNames) == 183 - kFirstMediaKey + 1);

// Hot-key modifier bits and the shift state each stands for.
struct ModifierRow {
    uint32_t mod;
    TShiftStateItem shift;
};
constexpr ModifierRow kModifiers[] = {{MOD_ALT, ssAlt}, {MOD_CONTROL, ssCtrl}, {MOD_SHIFT, ssShift}};

// The text's prefixes, in the order they are shown.
struct PrefixRow {
    TShortCut bit;
    uint32_t key;
};
constexpr PrefixRow kPrefixes[] = {{scCtrl, VK_CONTROL}, {scShift, VK_SHIFT}, {scAlt, VK_MENU}};

}  // namespace

String MediaKeyName(uint32_t Key) {
    if (Key < kFirstMediaKey || Key >= kFirstMediaKey + std::size(kMediaKeyNames)) return "";
    return kMediaKeyNames[Key - kFirstMediaKey];
}

String KeyNameText(uint32_t Key) {
    const UINT scan = MapVirtualKeyW(Key, MAPVK_VK_TO_VSC);
    if (scan == 0) return "";
    WCHAR name[64];
    // The call expects the scan code from bit 16 up, as in a key message's lParam: 0x1F is passed
    // as 0x1F0000.
    const int count = GetKeyNameTextW(LONG(scan << 16), name, int(std::size(name)));
    return count > 0 ? Utf8Of(std::u16string(name, size_t(count))) : String();
}

TShortCut ShortCutFromHotKey(uint32_t Key, TShiftState Shift) {
    // The key must fit the low byte, or it would run into the modifier bits above it.
    if (Key > 255) return 0;
    TShortCut shortcut = TShortCut(Key);
    if (Shift.Contains(ssShift)) shortcut |= scShift;
    if (Shift.Contains(ssCtrl)) shortcut |= scCtrl;
    if (Shift.Contains(ssAlt)) shortcut |= scAlt;
    return shortcut;
}

String HotKeyText(TShortCut ShortCut) {
    const uint32_t key = ShortCut & 0xFF;
    String name;
    if (key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU)
        name = "";
    else if (key >= kFirstMediaKey && key < kFirstMediaKey + std::size(kMediaKeyNames))
        name = MediaKeyName(key);
    else
        name = KeyNameText(key);
    String text;
    for (const PrefixRow& prefix : kPrefixes)
        if (ShortCut & prefix.bit) text += KeyNameText(prefix.key) + "+";
    return text + name;
}

TShiftState ModToShift(uint32_t Modifiers) {
    TShiftState shift;
    for (const ModifierRow& row : kModifiers)
        if (Modifiers & row.mod) shift.Include(row.shift);
    return shift;
}

uint32_t ShiftToMod(TShiftState Shift) {
    uint32_t modifiers = 0;
    for (const ModifierRow& row : kModifiers)
        if (Shift.Contains(row.shift)) modifiers |= row.mod;
    return modifiers;
}

String HotKeyTextOf(uint32_t Modifiers, uint32_t Key) {
    // Modifiers 6 (Control 2 + Shift 4) with key 0x53 give "Ctrl+Shift+S" on an English layout.
    return HotKeyText(ShortCutFromHotKey(Key, ModToShift(Modifiers)));
}
