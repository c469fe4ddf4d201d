#include "driver_object.h"

CUnknown* CreateDriverObject(IUnknown* outer, const ProductEntry& entry, HRESULT* result) {
    (void)outer;
    (void)entry;
    // TODO: the ASIO interface object (AsioIF: IASIO over CUnknown, opening
    // entry.DevicePath) is missing; until it exists no driver object can be
    // made and CreateInstance fails with this result.
    *result = E_NOTIMPL;
    return nullptr;
}
