#pragma once
// The process-wide registry of instances, and the instance lock that every
// instance function of the exported interface takes around its work.
//
// Contract: an instance handle from a client is only compared with the
// registry's objects; it is followed only after registry_lock found it
// live. The record is freed (with its model) when it has been removed and
// its last lock is gone.
#include <cstdint>

#include "instance_record.h"
#include "ref_registry.h"

ref_registry<instance_record>& instance_registry();

// The live instance whose address is `handle`, or none. Under the
// registry mutex; the result is only safe to follow under its lock.
instance_record* find_instance(uint32_t handle);

// 0 locked (one reference taken and the instance's mutex held); 2 unknown
// or removed (nothing taken).
uint32_t registry_lock(uint32_t instance);
// 0; 2 unknown. After registry_lock gave 0, and only then.
uint32_t registry_unlock(uint32_t instance);

// The instance function's frame: locks on construction, unlocks when it
// goes. `instance()` is the record while locked, else none; `result()` is
// 0 when locked, else 8 (kvo2_err_instance).
class instance_lock {
public:
    explicit instance_lock(uint32_t handle);
    ~instance_lock();
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    instance_record* instance() const { return locked_ ? record_ : nullptr; }
    explicit operator bool() const { return locked_; }
    uint32_t result() const;

private:
    uint32_t handle_;
    instance_record* record_ = nullptr;
    bool locked_ = false;
};

// A new instance record below 4 GiB (its address is a 32-bit handle), from
// the first five fields of `data`, with no model; none when no such memory
// is left. Freed with free_instance_record.
instance_record* new_instance_record(const instance_record& data);
void free_instance_record(instance_record* record);
// The model goes with its record: the registry's release routine, and the
// end of a record that was never added.
void release_instance(instance_record* record);
