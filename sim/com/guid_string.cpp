// Class ids in their registry form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#include "objbase.h"

namespace {

// Byte positions of the 16 GUID bytes (in Data1..Data4 order, most
// significant first within Data1..Data3) in the 38-character text.
constexpr int kTextLength = 38;
// Each entry is the index of a byte's high digit, and the low digit follows at the next index.
// Data2 starts at 10 because the brace, the eight digits of Data1 and the dash at 9 precede it.
constexpr int kHexPositions[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr int kDashPositions[4] = {9, 14, 19, 24};

int HexValue(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Accepts digits of either case and writes guid only after every check has passed, so a false
// return leaves it unchanged.
bool Parse(LPCOLESTR text, GUID& guid) {
    // Must run first: it stops at an early terminator, so the fixed-index reads below stay inside
    // the string.
    for (int i = 0; i < kTextLength; ++i)
        if (text[i] == 0) return false;
    if (text[kTextLength] != 0 || text[0] != u'{' || text[kTextLength - 1] != u'}') return false;
    for (int position : kDashPositions)
        if (text[position] != u'-') return false;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        const int high = HexValue(text[kHexPositions[i]]), low = HexValue(text[kHexPositions[i] + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = uint8_t(high << 4 | low);
    }
    // Shifting values keeps this independent of the host's byte order: the digits 00000102 give
    // bytes 0, 0, 1, 2 and Data1 0x102.
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace

extern "C" {

HRESULT WINAPI CLSIDFromString(LPCOLESTR Text, LPCLSID Clsid) {
    // Checked before parsing because the failure path also writes through Clsid.
    if (!Clsid) return E_INVALIDARG;
    GUID guid{};
    if (!Text || !Parse(Text, guid)) {
        *Clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *Clsid = guid;
    return S_OK;
}

int WINAPI StringFromGUID2(REFGUID Guid, LPOLESTR Text, int Max) {
    // Max counts characters including the terminator, so 39 is the least accepted; below that Text
    // is left untouched.
    if (!Text || Max < kTextLength + 1) return 0;
    const uint8_t bytes[16] = {uint8_t(Guid.Data1 >> 24),
                               uint8_t(Guid.Data1 >> 16),
                               uint8_t(Guid.Data1 >> 8),
                               uint8_t(Guid.Data1),
                               uint8_t(Guid.Data2 >> 8),
                               uint8_t(Guid.Data2),
                               uint8_t(Guid.Data3 >> 8),
                               uint8_t(Guid.Data3),
                               Guid.Data4[0],
                               Guid.Data4[1],
                               Guid.Data4[2],
                               Guid.Data4[3],
                               Guid.Data4[4],
                               Guid.Data4[5],
                               Guid.Data4[6],
                               Guid.Data4[7]};
    static const char digits[] = "0123456789ABCDEF";
    Text[0] = u'{';
    Text[kTextLength - 1] = u'}';
    Text[kTextLength] = 0;
    for (int position : kDashPositions) Text[position] = u'-';
    for (int i = 0; i < 16; ++i) {
        // Byte 0x4B becomes '4' here and 'B' at the next index.
        Text[kHexPositions[i]] = OLECHAR(digits[bytes[i] >> 4]);
        Text[kHexPositions[i] + 1] = OLECHAR(digits[bytes[i] & 0xF]);
    }
    // The returned 39 includes the terminator.
    return kTextLength + 1;
}

}  // extern "C"
