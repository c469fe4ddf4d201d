#pragma once
// Making the driver object that the class factory hands to a host.
#include "com_base.h"
#include "product_table.h"

// The driver object for `entry`, aggregated under `outer` when given, with
// no reference taken yet; or null. *result is the construction's result: a
// failing result with an object means the caller destroys it.
CUnknown* CreateDriverObject(IUnknown* outer, const ProductEntry& entry, HRESULT* result);
