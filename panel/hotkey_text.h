#pragma once
// The texts of hot keys as the panel shows them ("Ctrl+Shift+S"), and the
// conversions between Windows' hot-key modifier bits (MOD_ALT 1,
// MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8) and the library's shift state.
#include <cstdint>

#include "vcl/classes.h"

// 166 "Browser back" .. 183 "Launch App 2"; empty for any other key.
String MediaKeyName(uint32_t Key);
// The keyboard layout's name of the key's scan code; empty when the key
// has no scan code.
String KeyNameText(uint32_t Key);
// The key plus scShift, scCtrl and scAlt for the shift state; 0 for a key
// above 255.
TShortCut ShortCutFromHotKey(uint32_t Key, TShiftState Shift);
// The layout's names of Ctrl, Shift and Alt, each followed by "+", for the
// modifiers set, in that order, and then the key's name (none for the
// modifier keys themselves, the media keys' own names).
String HotKeyText(TShortCut ShortCut);
// Alt, Control and Shift; the Windows key has no shift state.
TShiftState ModToShift(uint32_t Modifiers);
uint32_t ShiftToMod(TShiftState Shift);
String HotKeyTextOf(uint32_t Modifiers, uint32_t Key);
