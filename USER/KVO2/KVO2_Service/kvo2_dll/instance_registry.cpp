/*
 * Keeps the process's instance records and turns 32-bit handles into locked records. A new record
 * is placed below 4 GiB, so its address fits the handle; a look-up compares that address with the
 * registry's entries. An instance_lock holds the reference and mutex from its construction to its
 * destruction. The registry is given release_instance, which ends a record together with its
 * model.
 */
#include "instance_registry.h"

#include <new>

#include "kvo2_results.h"
#include "kvo2_value.h"
#include "low_heap.h"
#include "mixer_model.h"

// The model is deleted while the record that points to it still exists. A null model is fine here,
// a null record is not.
void release_instance(instance_record* record) {
    delete record->model;
    record->model = nullptr;
    free_instance_record(record);
}

ref_registry<instance_record>& instance_registry() {
    // Made at first use, destroyed when the library is unloaded (its entries
    // forgotten: no release routine runs then).
    static ref_registry<instance_record> registry(release_instance);
    return registry;
}

instance_record* find_instance(uint32_t handle) {
    if (!handle) return nullptr;
    for (instance_record* record : instance_registry().snapshot())
        if (kvo2_handle_of(record) == handle) return record;
    return nullptr;
}

uint32_t registry_lock(uint32_t instance) {
    if (!instance) return registry_unknown;
    const bool locked = instance_registry().lock_first(
        [instance](const instance_record* record) { return kvo2_handle_of(record) == instance; });
    return locked ? uint32_t(registry_ok) : uint32_t(registry_unknown);
}

uint32_t registry_unlock(uint32_t instance) {
    // The reference taken by registry_lock keeps the entry (a zombie too);
    // the handle is only compared, not followed.
    return instance_registry().unlock(reinterpret_cast<instance_record*>(uintptr_t(instance)));
}

instance_lock::instance_lock(uint32_t handle) : handle_(handle) {
    locked_ = registry_lock(handle) == registry_ok;
    // The cast waits for the lock: before it, the handle may name a freed record.
    if (locked_) record_ = reinterpret_cast<instance_record*>(uintptr_t(handle));
}

instance_lock::~instance_lock() {
    if (locked_) registry_unlock(handle_);
}

uint32_t instance_lock::result() const { return locked_ ? uint32_t(kvo2_ok) : uint32_t(kvo2_err_instance); }

instance_record* new_instance_record(const instance_record& data) {
    void* block = nullptr;
    try {
        block = low_allocate(sizeof(instance_record));
    } catch (const std::bad_alloc&) {
        // Callers get null rather than an exception when low memory runs out.
        return nullptr;
    }
    // The copy passes through instance_data, so two records never own one model.
    return new (block) instance_record(instance_data(data));
}

void free_instance_record(instance_record* record) {
    if (!record) return;
    record->~instance_record();
    low_free(record, sizeof(instance_record));
}
