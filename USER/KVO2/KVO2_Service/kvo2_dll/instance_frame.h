#pragma once
// The common frame of every instance function of the exported interface:
// the instance handle is locked through the instance registry (which never
// follows an unknown handle), the body runs on the locked record with the
// instance's mutex held for the whole call, and the instance is unlocked.
// Inside the frame a TDSP_ERROR becomes result 7 (what the model changed
// before it stays); so does an allocation failure (or any other standard
// exception), for which the interface has no code of its own: nothing
// leaves the interface as an exception.
#include <cstdint>
#include <exception>

#include "instance_registry.h"
#include "kvo2_results.h"
#include "mixer_model.h"
#include "tdsp_error.h"

// Runs body(instance_record&, mixer_model&) -> uint32_t inside the frame.
// An instance without a model answers 8 (no element of it can be found).
template <class Body>
uint32_t in_instance(uint32_t instance, Body&& body) {
    instance_lock lock(instance);
    if (!lock) return lock.result();
    instance_record& record = *lock.instance();
    if (!record.model) return kvo2_err_instance;
    try {
        return body(record, *record.model);
    } catch (const TDSP_ERROR&) {  // its text stays inside the engine
        return kvo2_err_dsp;
    } catch (const std::exception&) {  // std::bad_alloc among them
        return kvo2_err_dsp;
    }
}
