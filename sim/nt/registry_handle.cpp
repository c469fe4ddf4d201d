/*
 * Turns the access a caller asks for into concrete key rights, keeps them with the key in a
 * handle, and checks them on each lookup. The mapping is done once, at insertion, so ReferenceKey
 * compares plain bits.
 */
#include "registry_handle.h"

#include "km/registry.h"
#include "ntstatus.h"

namespace sim::nt::registry {
namespace {
constexpr ACCESS_MASK kGenericExecute = 0x20000000;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
}  // namespace

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    // The generic bits are removed here and replaced below by the key rights they stand for;
    // specific rights pass through unchanged.
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL | kMaximumAllowed);
    if (desired & (GENERIC_READ | kGenericExecute)) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    // No access lists are kept: the most a caller may have is everything.
    if (desired & (GENERIC_ALL | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
    return granted;
}

HANDLE InsertKeyHandle(KeyPtr key, ACCESS_MASK desired) {
    return InsertHandle(std::make_shared<KeyHandle>(std::move(key), MapKeyAccess(desired)));
}

NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyPtr& out) {
    auto object = LookupHandle(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    auto key = std::dynamic_pointer_cast<KeyHandle>(object);
    if (!key) return STATUS_OBJECT_TYPE_MISMATCH;
    // Every needed bit must be granted, and `out` is written only on success.
    if ((key->granted & needed) != needed) return STATUS_ACCESS_DENIED;
    out = key->key;
    return STATUS_SUCCESS;
}

}  // namespace sim::nt::registry
