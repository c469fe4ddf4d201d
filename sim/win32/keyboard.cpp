// The keyboard layout of the machine, US English: virtual keys and scan
// codes, the key names Windows gives them, the characters keys make, and
// the key state a thread sees.
#include <cstring>
#include <string>

#include "desktop.h"
#include "keyboard_layout.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Answers keyboard questions from two constant tables, so translations between virtual keys, scan
// codes, characters and names need no lock. The searches are linear and take the first match,
// which makes row order part of the result where a generic modifier and its left key share a scan
// code. The exported calls are thin layers over those searches: MapVirtualKeyW picks a direction,
// and GetKeyNameTextW unpacks a message's lParam and copies a name out. GetKeyState alone touches
// shared data, the calling thread's queue, and reads it under the desktop lock.
struct Key {
    UINT vk;
    UINT scan;
    bool extended;
    char plain;    // the character without Shift (0: none)
    char shifted;  // with Shift
};

// One row per virtual key the layout has.
// clang-format off
constexpr Key kKeys[] = {
    {VK_BACK, 0x0E, false, 8, 8}, {VK_TAB, 0x0F, false, 9, 9}, {VK_RETURN, 0x1C, false, 13, 13},
    {VK_SHIFT, 0x2A, false, 0, 0}, {VK_CONTROL, 0x1D, false, 0, 0}, {VK_MENU, 0x38, false, 0, 0},
    {VK_PAUSE, 0x45, false, 0, 0}, {VK_CAPITAL, 0x3A, false, 0, 0}, {VK_ESCAPE, 0x01, false, 27, 27},
    {VK_SPACE, 0x39, false, ' ', ' '}, {VK_PRIOR, 0x49, true, 0, 0}, {VK_NEXT, 0x51, true, 0, 0},
    {VK_END, 0x4F, true, 0, 0}, {VK_HOME, 0x47, true, 0, 0}, {VK_LEFT, 0x4B, true, 0, 0},
    {VK_UP, 0x48, true, 0, 0}, {VK_RIGHT, 0x4D, true, 0, 0}, {VK_DOWN, 0x50, true, 0, 0},
    {VK_INSERT, 0x52, true, 0, 0}, {VK_DELETE, 0x53, true, 0, 0},
    {'0', 0x0B, false, '0', ')'}, {'1', 0x02, false, '1', '!'}, {'2', 0x03, false, '2', '@'},
    {'3', 0x04, false, '3', '#'}, {'4', 0x05, false, '4', '$'}, {'5', 0x06, false, '5', '%'},
    {'6', 0x07, false, '6', '^'}, {'7', 0x08, false, '7', '&'}, {'8', 0x09, false, '8', '*'},
    {'9', 0x0A, false, '9', '('},
    {'A', 0x1E, false, 'a', 'A'}, {'B', 0x30, false, 'b', 'B'}, {'C', 0x2E, false, 'c', 'C'},
    {'D', 0x20, false, 'd', 'D'}, {'E', 0x12, false, 'e', 'E'}, {'F', 0x21, false, 'f', 'F'},
    {'G', 0x22, false, 'g', 'G'}, {'H', 0x23, false, 'h', 'H'}, {'I', 0x17, false, 'i', 'I'},
    {'J', 0x24, false, 'j', 'J'}, {'K', 0x25, false, 'k', 'K'}, {'L', 0x26, false, 'l', 'L'},
    {'M', 0x32, false, 'm', 'M'}, {'N', 0x31, false, 'n', 'N'}, {'O', 0x18, false, 'o', 'O'},
    {'P', 0x19, false, 'p', 'P'}, {'Q', 0x10, false, 'q', 'Q'}, {'R', 0x13, false, 'r', 'R'},
    {'S', 0x1F, false, 's', 'S'}, {'T', 0x14, false, 't', 'T'}, {'U', 0x16, false, 'u', 'U'},
    {'V', 0x2F, false, 'v', 'V'}, {'W', 0x11, false, 'w', 'W'}, {'X', 0x2D, false, 'x', 'X'},
    {'Y', 0x15, false, 'y', 'Y'}, {'Z', 0x2C, false, 'z', 'Z'},
    {VK_LWIN, 0x5B, true, 0, 0}, {VK_RWIN, 0x5C, true, 0, 0}, {VK_APPS, 0x5D, true, 0, 0},
    {VK_NUMPAD0 + 0, 0x52, false, '0', '0'}, {VK_NUMPAD0 + 1, 0x4F, false, '1', '1'},
    {VK_NUMPAD0 + 2, 0x50, false, '2', '2'}, {VK_NUMPAD0 + 3, 0x51, false, '3', '3'},
    {VK_NUMPAD0 + 4, 0x4B, false, '4', '4'}, {VK_NUMPAD0 + 5, 0x4C, false, '5', '5'},
    {VK_NUMPAD0 + 6, 0x4D, false, '6', '6'}, {VK_NUMPAD0 + 7, 0x47, false, '7', '7'},
    {VK_NUMPAD0 + 8, 0x48, false, '8', '8'}, {VK_NUMPAD0 + 9, 0x49, false, '9', '9'},
    {VK_MULTIPLY, 0x37, false, '*', '*'}, {VK_ADD, 0x4E, false, '+', '+'}, {VK_SUBTRACT, 0x4A, false, '-', '-'},
    {VK_DECIMAL, 0x53, false, '.', '.'}, {VK_DIVIDE, 0x35, true, '/', '/'},
    {VK_F1 + 0, 0x3B, false, 0, 0}, {VK_F1 + 1, 0x3C, false, 0, 0}, {VK_F1 + 2, 0x3D, false, 0, 0},
    {VK_F1 + 3, 0x3E, false, 0, 0}, {VK_F1 + 4, 0x3F, false, 0, 0}, {VK_F1 + 5, 0x40, false, 0, 0},
    {VK_F1 + 6, 0x41, false, 0, 0}, {VK_F1 + 7, 0x42, false, 0, 0}, {VK_F1 + 8, 0x43, false, 0, 0},
    {VK_F1 + 9, 0x44, false, 0, 0}, {VK_F1 + 10, 0x57, false, 0, 0}, {VK_F1 + 11, 0x58, false, 0, 0},
    {VK_F1 + 12, 0x64, false, 0, 0}, {VK_F1 + 13, 0x65, false, 0, 0}, {VK_F1 + 14, 0x66, false, 0, 0},
    {VK_F1 + 15, 0x67, false, 0, 0}, {VK_F1 + 16, 0x68, false, 0, 0}, {VK_F1 + 17, 0x69, false, 0, 0},
    {VK_F1 + 18, 0x6A, false, 0, 0}, {VK_F1 + 19, 0x6B, false, 0, 0}, {VK_F1 + 20, 0x6C, false, 0, 0},
    {VK_F1 + 21, 0x6D, false, 0, 0}, {VK_F1 + 22, 0x6E, false, 0, 0}, {VK_F1 + 23, 0x76, false, 0, 0},
    {VK_NUMLOCK, 0x45, true, 0, 0}, {VK_SCROLL, 0x46, false, 0, 0},
    {VK_LSHIFT, 0x2A, false, 0, 0}, {VK_RSHIFT, 0x36, false, 0, 0}, {VK_LCONTROL, 0x1D, false, 0, 0},
    {VK_RCONTROL, 0x1D, true, 0, 0}, {VK_LMENU, 0x38, false, 0, 0}, {VK_RMENU, 0x38, true, 0, 0},
    {VK_OEM_1, 0x27, false, ';', ':'}, {VK_OEM_PLUS, 0x0D, false, '=', '+'},
    {VK_OEM_COMMA, 0x33, false, ',', '<'}, {VK_OEM_MINUS, 0x0C, false, '-', '_'},
    {VK_OEM_PERIOD, 0x34, false, '.', '>'}, {VK_OEM_2, 0x35, false, '/', '?'}, {VK_OEM_3, 0x29, false, '`', '~'},
    {VK_OEM_4, 0x1A, false, '[', '{'}, {VK_OEM_5, 0x2B, false, '\\', '|'}, {VK_OEM_6, 0x1B, false, ']', '}'},
    {VK_OEM_7, 0x28, false, '\'', '"'},
};
// clang-format on

const Key* KeyOf(UINT vk) {
    // Each virtual key has one row, so order does not matter here. A key the layout lacks gives
    // null, which callers must test.
    for (const Key& key : kKeys)
        if (key.vk == vk) return &key;
    return nullptr;
}

// The first key (generic keys before left and right ones) with the scan code.
const Key* KeyOfScan(UINT scan) {
    // Extended rows are skipped, so 0x53 finds VK_DECIMAL and not VK_DELETE, and 0x5B, which only
    // an extended key has, gives null. 0x2A finds VK_SHIFT because its row stands before
    // VK_LSHIFT; moving the generic rows down would change that answer.
    for (const Key& key : kKeys)
        if (key.scan == scan && !key.extended) return &key;
    return nullptr;
}

// Key names by scan code, as the layout names them; extended keys apart.
struct Name {
    UINT scan;
    // Part of the lookup key together with the scan code: 0x47 is "Num 7" without it and "Home"
    // with it.
    bool extended;
    const char* text;
};
// clang-format off
constexpr Name kNames[] = {
    {0x01, false, "Esc"}, {0x0E, false, "Backspace"}, {0x0F, false, "Tab"}, {0x1C, false, "Enter"},
    {0x1C, true, "Num Enter"}, {0x1D, false, "Ctrl"}, {0x1D, true, "Right Ctrl"}, {0x2A, false, "Shift"},
    {0x36, false, "Right Shift"}, {0x38, false, "Alt"}, {0x38, true, "Right Alt"}, {0x39, false, "Space"},
    {0x3A, false, "Caps Lock"}, {0x45, false, "Pause"}, {0x45, true, "Num Lock"}, {0x46, false, "Scroll Lock"},
    {0x37, false, "Num *"}, {0x37, true, "Prnt Scrn"}, {0x4A, false, "Num -"}, {0x4E, false, "Num +"},
    {0x35, true, "Num /"}, {0x47, false, "Num 7"}, {0x48, false, "Num 8"}, {0x49, false, "Num 9"},
    {0x4B, false, "Num 4"}, {0x4C, false, "Num 5"}, {0x4D, false, "Num 6"}, {0x4F, false, "Num 1"},
    {0x50, false, "Num 2"}, {0x51, false, "Num 3"}, {0x52, false, "Num 0"}, {0x53, false, "Num Del"},
    {0x47, true, "Home"}, {0x48, true, "Up"}, {0x49, true, "Page Up"}, {0x4B, true, "Left"},
    {0x4D, true, "Right"}, {0x4F, true, "End"}, {0x50, true, "Down"}, {0x51, true, "Page Down"},
    {0x52, true, "Insert"}, {0x53, true, "Delete"}, {0x5B, true, "Left Windows"}, {0x5C, true, "Right Windows"},
    {0x5D, true, "Application"},
};
// clang-format on

std::string NameOf(UINT scan, bool extended) {
    // Both the code and the extended flag must match on this first pass.
    for (const Name& name : kNames)
        if (name.scan == scan && name.extended == extended) return name.text;
    // An extended code with no name of its own takes the plain key's name. The second call passes
    // false, so the recursion goes one level deep at most.
    if (extended) return NameOf(scan, false);
    // Function keys: "F1".."F24".
    for (UINT n = 0; n < 24; ++n)
        if (const Key* key = KeyOf(VK_F1 + n); key && key->scan == scan) return "F" + std::to_string(n + 1);
    // Keys without a table name are named after their character. The test against a space keeps
    // out keys that make no character or a control character.
    if (const Key* key = KeyOfScan(scan); key && key->shifted > ' ') {
        // Letters show as capitals, other keys as their unshifted character: 0x1E gives "A", 0x02
        // gives "1" and not "!".
        const char c = (key->plain >= 'a' && key->plain <= 'z') ? key->shifted : key->plain;
        return std::string(1, c);
    }
    // An empty name makes GetKeyNameTextW write just the terminator and return 0.
    return "";
}

}  // namespace

UINT ScanCodeOf(UINT vk, bool* extended) {
    const Key* key = KeyOf(vk);
    // The flag is optional, and is set to false for an unknown key. VK_RCONTROL gives 0x1D with
    // the flag true, VK_LCONTROL the same code with it false.
    if (extended) *extended = key && key->extended;
    return key ? key->scan : 0;
}

WCHAR CharacterOf(UINT vk, const KeyState& keys) {
    const Key* key = KeyOf(vk);
    // Arrows, function keys and modifiers have 0 in the table and stop here, before the Control
    // rules.
    if (!key || !key->plain) return 0;
    // The 0x80 bit of an entry means the key is down; the other bits are masked off.
    const bool shift = keys[VK_SHIFT] & 0x80, control = keys[VK_CONTROL] & 0x80;
    // Control with a letter makes a control character, with or without Shift because the capital
    // is used for the sum: C gives 'C' - 'A' + 1 = 3, Z gives 26.
    if (control && key->shifted >= 'A' && key->shifted <= 'Z') return WCHAR(key->shifted - 'A' + 1);
    // Must follow the letter case: Control with anything else, such as a digit, makes no
    // character.
    if (control) return 0;
    return WCHAR(static_cast<unsigned char>(shift ? key->shifted : key->plain));
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

UINT WINAPI MapVirtualKeyW(UINT uCode, UINT uMapType) {
    switch (uMapType) {
    case MAPVK_VK_TO_VSC: {
        // The left and right modifier keys map to their own codes; the
        // extended flag is not part of the answer.
        return ScanCodeOf(uCode, nullptr);
    }
    case MAPVK_VSC_TO_VK:
    case MAPVK_VSC_TO_VK_EX: {
        // The extended variant tells left from right. These codes are answered before the table
        // search, which would return the generic modifier for 0x2A, 0x1D and 0x38.
        if (uMapType == MAPVK_VSC_TO_VK_EX) {
            if (uCode == 0x2A) return VK_LSHIFT;
            if (uCode == 0x36) return VK_RSHIFT;
            if (uCode == 0x1D) return VK_LCONTROL;
            if (uCode == 0x38) return VK_LMENU;
        }
        // The table has 0x36 only as VK_RSHIFT, so the plain variant needs this line to answer
        // with the generic key.
        if (uCode == 0x36) return VK_SHIFT;
        const Key* key = KeyOfScan(uCode);
        return key ? key->vk : 0;
    }
    case MAPVK_VK_TO_CHAR: {
        // An all-zero state means no Shift and no Control, so the unshifted character comes back.
        KeyState none{};
        const WCHAR c = CharacterOf(uCode, none);
        // Letters are reported as capitals: 'a' is 97, less 32 is 65, 'A'. Other characters pass
        // through, and 0 stays 0 for a key that makes none.
        return (c >= 'a' && c <= 'z') ? UINT(c - 32) : UINT(c);
    }
    default: return 0;
    }
}

int WINAPI GetKeyNameTextW(LONG lParam, LPWSTR lpString, int cchSize) {
    if (!lpString || cchSize <= 0) return 0;
    // The lParam is laid out as in a key message: scan code in bits 16 to 23, extended flag in bit
    // 24. 0x01470000 splits into 0x47 and true, which names "Home".
    const UINT scan = (DWORD(lParam) >> 16) & 0xFF;
    const bool extended = (DWORD(lParam) >> 24) & 1;
    const std::string name = NameOf(scan, extended);
    // One place is kept for the terminator, so "Home" with cchSize 4 is cut to "Hom" and 3 is
    // returned. With cchSize 1 only the terminator fits.
    const int count = std::min<int>(int(name.size()), cchSize - 1);
    for (int i = 0; i < count; ++i) lpString[i] = WCHAR(static_cast<unsigned char>(name[size_t(i)]));
    lpString[count] = 0;
    return count;
}

SHORT WINAPI GetKeyState(int nVirtKey) {
    // Keeps the index inside the 256 virtual key values; a negative number would turn into a huge
    // index.
    if (nVirtKey < 0 || nVirtKey > 255) return 0;
    auto queue = CurrentQueue();
    std::lock_guard guard(TheDesktop().lock);
    // A key that is down gives 0xFF80, which is -128 as a SHORT, so both a test for a negative
    // value and a test of the high bit see it.
    return (queue->keys[size_t(nVirtKey)] & 0x80) ? SHORT(0xFF80) : SHORT(0);
}

}  // extern "C"
