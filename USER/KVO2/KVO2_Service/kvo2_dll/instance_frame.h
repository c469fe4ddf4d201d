#pragma once
// The common frame of every instance function of the exported interface:
// the instance handle is locked through the instance registry (which never
// follows an unknown handle), the body runs on the locked record with the
// instance's mutex held for the whole call, and the instance is unlocked.
// Inside the frame a TDSP_ERROR becomes result 7 (what the model changed
// before it stays); so does an allocation failure, for which the interface
// has no code of its own: nothing leaves the interface as an exception.
#include <cstdint>
#include <new>

#include "instance_record.h"
#include "kvo2_interface.h"
#include "mixer_model.h"
#include "tdsp_error.h"

// How the frame reaches the instance registry. lock answers 0 with the
// record, 2 (unknown or removed: no reference taken) or 3 (the wait
// failed: the reference stays taken and unlock follows).
struct instance_locking {
    uint32_t (*lock)(uint32_t instance, instance_record** record) = nullptr;
    uint32_t (*unlock)(uint32_t instance) = nullptr;
};

// TODO: bound to the instance registry's registry_lock and registry_unlock
// once the registry exists; unbound, every instance handle answers 8.
void bind_instance_locking(const instance_locking& locking);
instance_locking current_instance_locking();

// Runs body(instance_record&, mixer_model&) -> uint32_t inside the frame.
// An instance without a model answers 8 (no element of it can be found).
template <class Body>
uint32_t in_instance(uint32_t instance, Body&& body) {
    const instance_locking locking = current_instance_locking();
    if (!locking.lock || !locking.unlock) return kvo2_err_instance;
    instance_record* record = nullptr;
    const uint32_t locked = locking.lock(instance, &record);
    if (locked == 3) locking.unlock(instance);
    if (locked != 0) return kvo2_err_instance;
    uint32_t result = kvo2_err_instance;
    if (record && record->model) {
        try {
            result = body(*record, *record->model);
        } catch (const TDSP_ERROR& error) {
            (void)tdsp_error_text(error.code);  // the text stays inside the engine
            result = kvo2_err_dsp;
        } catch (const std::bad_alloc&) {
            result = kvo2_err_dsp;
        }
    }
    locking.unlock(instance);
    return result;
}
