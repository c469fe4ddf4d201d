/*
 * Defines the 16-byte GUID, its aliases for class and interface identifiers, and an equality test
 * that compares two values field by field.
 */
#pragma once
// GUIDs, shared by kernel and user-mode headers.
#include <cstdint>

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef GUID CLSID;
typedef GUID IID;
// Fields of 4, 2, 2 and 8 bytes leave no room for padding.
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
