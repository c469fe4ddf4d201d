// The texts of hot keys and the conversions between modifier bits and
// shift states.
#include <gtest/gtest.h>

#include "hotkey_text.h"
#include "windows.h"

namespace {

// The order of the bits in the argument has no influence: Alt, Shift and Control with F5 still
// give "Ctrl+Shift+Alt+F5". A key without a name leaves the modifiers with their trailing plus,
// while a key above 255 loses the modifiers' text too.
TEST(HotKeyText, ModifierNamesComeInTheOrderCtrlShiftAltBeforeTheKeysName) {
    struct Case {
        uint32_t modifiers;
        uint32_t key;
        const char* text;
    } cases[] = {
        {MOD_CONTROL | MOD_SHIFT, 'S', "Ctrl+Shift+S"},
        {MOD_ALT | MOD_SHIFT | MOD_CONTROL, VK_F1 + 4, "Ctrl+Shift+Alt+F5"},
        {MOD_ALT, VK_NUMPAD0 + 5, "Alt+Num 5"},
        {0, '7', "7"},
        {MOD_CONTROL, VK_OEM_1, "Ctrl+;"},
        {MOD_WIN | MOD_ALT, 'A', "Alt+A"},   // the Windows key has no text
        {MOD_CONTROL, VK_CONTROL, "Ctrl+"},  // a modifier key itself has no name
        {MOD_SHIFT, VK_SHIFT, "Shift+"},
        {0, 0, ""},
        {0, 173, "Mute"},  // the media keys have their own names
        {MOD_SHIFT, 166, "Shift+Browser back"},
        {MOD_CONTROL | MOD_ALT, 183, "Ctrl+Alt+Launch App 2"},
        {MOD_CONTROL, 0x07, "Ctrl+"},  // a key without a scan code
        {MOD_CONTROL, 0x100, ""},      // above 255: no shortcut at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HotKeyTextOf(c.modifiers, c.key), c.text);
    }
}

// The cases step just outside both ends, 165 and 184, where the name is empty and no error is
// raised.
TEST(HotKeyText, MediaKeysAreNamedFrom166To183Only) {
    struct Case {
        uint32_t key;
        const char* name;
    } cases[] = {{165, ""},
                 {166, "Browser back"},
                 {171, "Browser favorites"},
                 {174, "Volume Down"},
                 {177, "Media previous title"},
                 {180, "Launch Mail App"},
                 {183, "Launch App 2"},
                 {184, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(MediaKeyName(c.key), c.name);
    }
}

TEST(HotKeyText, ShortcutsAndShiftStatesFollowTheModifierBits) {
    // The key is in the low byte and the modifiers are in the high one: 'S' is 0x53, so with Shift
    // the result is 0x2053, and with all three modifiers 0xE053.
    EXPECT_EQ(ShortCutFromHotKey('S', {ssShift}), TShortCut('S' | scShift));
    EXPECT_EQ(ShortCutFromHotKey('S', {ssCtrl, ssAlt, ssShift}), TShortCut('S' | 0xE000));
    EXPECT_EQ(ShortCutFromHotKey(255, {ssCtrl}), TShortCut(255 | scCtrl));
    // 256 no longer fits the low byte. The whole result becomes 0, and Ctrl is dropped with it.
    EXPECT_EQ(ShortCutFromHotKey(256, {ssCtrl}), 0);
    // Mouse buttons and double clicks are shift states as well, but add nothing to a shortcut.
    EXPECT_EQ(ShortCutFromHotKey('S', {ssLeft, ssDouble}), TShortCut('S'));

    // The way back is not always the value begun with: no shift state stands for the Windows key,
    // so MOD_WIN is lost on the way.
    struct Case {
        uint32_t modifiers;
        TShiftState shift;
        uint32_t back;  // ShiftToMod of the shift state
    } cases[] = {
        {0, {}, 0},
        {MOD_ALT, {ssAlt}, MOD_ALT},
        {MOD_CONTROL, {ssCtrl}, MOD_CONTROL},
        {MOD_SHIFT, {ssShift}, MOD_SHIFT},
        {MOD_WIN, {}, 0},
        {MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN, {ssAlt, ssCtrl, ssShift}, MOD_ALT | MOD_CONTROL | MOD_SHIFT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifiers);
        EXPECT_EQ(ModToShift(c.modifiers), c.shift);
        EXPECT_EQ(ShiftToMod(c.shift), c.back);
    }
    // A state holding mouse buttons alone gives no modifier bits.
    EXPECT_EQ(ShiftToMod({ssLeft, ssMiddle}), 0u);
}

}  // namespace
