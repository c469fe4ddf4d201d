#include "driver_object.h"

#include <new>

#include "asio_if.h"

CUnknown* CreateDriverObject(IUnknown* outer, const ProductEntry& entry, HRESULT* result) {
    *result = S_OK;
    auto* object = new (std::nothrow) AsioIF(outer, entry);
    if (!object) *result = E_OUTOFMEMORY;
    // A failed construction still gives the host an object: init answers
    // false and getErrorMessage names the step.
    return object;
}
