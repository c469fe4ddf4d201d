#pragma once
// The product table: rows of the module's string table naming a class id,
// the kernel service that publishes the ASIO device and the display name,
// and how a row becomes the ProductEntry that the class factory and the
// interface object carry.
#include <cstddef>

#include "objbase.h"

// Copied into the class factory and into every interface object.
struct ProductEntry {
    CLSID ClassId;
    char DisplayName[64];
    char DevicePath[64];  // "\\.\<name>" on NT; empty when the service publishes nothing
};
static_assert(sizeof(ProductEntry) == 16 + 64 + 64);
static_assert(offsetof(ProductEntry, ClassId) == 0);
static_assert(offsetof(ProductEntry, DisplayName) == 16);
static_assert(offsetof(ProductEntry, DevicePath) == 80);

// String-table ids.
constexpr UINT IDS_PRODUCT_COUNT = 1;         // number of rows, decimal text
constexpr UINT IDS_PRODUCT_FIRST = 2;         // row n is id n + 2
constexpr UINT IDS_DEVICES_KEY_FORMAT = 100;  // HKLM key of a service's published devices, "%s" = service
constexpr int kProductRowChars = 260;

// The row count from the string table; false when it is missing or not a
// decimal number.
bool LoadProductCount(HINSTANCE module, ULONG* count);

// Row `row` (0-based) of `module`'s table; true when the row is usable.
// A row with a malformed class id, or whose service has a Devices key
// without an ASIO device in it, is not. A missing Devices key leaves the
// path empty and the row usable.
bool LoadProductEntry(HINSTANCE module, ULONG row, ProductEntry* entry);
// The same over this library's own table.
BOOL LoadProductEntry(ULONG row, ProductEntry* entry);

// The first value name of `key` that contains "Asio" (case-sensitive), as
// a terminated string cut to `size` bytes; false when enumeration ends
// without one.
bool FindAsioDeviceValue(HKEY key, char* name, size_t size);
