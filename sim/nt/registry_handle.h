#pragma once
// Inside the stand-in: an open registry key in the kernel handle table, with
// the access the handle was opened for.
#include "handles.h"
#include "registry_tree.h"

namespace sim::nt::registry {

struct KeyHandle : HandleObject {
    KeyHandle(KeyPtr opened, ACCESS_MASK granted_access) : key(std::move(opened)), granted(granted_access) {}
    const char* TypeName() const override { return "Key"; }
    KeyPtr key;
    ACCESS_MASK granted;
};

// Generic rights (GENERIC_READ...) and MAXIMUM_ALLOWED as key rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

HANDLE InsertKeyHandle(KeyPtr key, ACCESS_MASK desired);

// The key behind a handle opened with every right in `needed`:
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED
// otherwise.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyPtr& out);

}  // namespace sim::nt::registry
