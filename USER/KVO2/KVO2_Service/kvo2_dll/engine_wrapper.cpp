#include "engine_wrapper.h"

#include <mutex>

#include "client_registry.h"
#include "core_library.h"
#include "device_events.h"
#include "instance_registry.h"
#include "kvo2_results.h"
#include "start_block.h"

namespace {

constexpr uint32_t core_library_version = 0x101;
constexpr uint32_t callback_flag = 1;

// Initialises the core library and registers the device events; each
// present device arrives through the callback before this returns.
uint32_t start_core_library() {
    if (!load_core_library()) return kvo2_err_core;
    const core_library_imports core = core_library();
    uint32_t version = core_library_version;  // the version written back is not used
    if (core.init(&version) != 0) return kvo2_err_core;
    if (core.register_callback(device_event_callback, nullptr, callback_flag) != 0) return kvo2_err_core;
    return kvo2_ok;
}

}  // namespace

uint32_t wrapper_init(uint32_t code) {
    if (const uint32_t result = accept_device_codes(code)) return result;
    return start_core_library();
}

uint32_t wrapper_init_multifiltered(const uint32_t* codes, int32_t n) {
    for (int32_t i = 0; codes && i < n; ++i)
        if (const uint32_t result = accept_device_codes(codes[i])) return result;
    return start_core_library();
}

// The core library is left first, so that no device arrives (and leaves an
// instance behind) after the instances were removed.
uint32_t wrapper_done() {
    clear_clients();
    const core_library_imports core = core_library();
    if (core.unregister_callback) core.unregister_callback(device_event_callback, nullptr);
    {
        std::lock_guard delivering(delivery_lock());  // a device event still being delivered ends first
        ref_registry<instance_record>& registry = instance_registry();
        // An instance in use by another thread goes when that thread unlocks it.
        for (instance_record* instance : registry.snapshot()) registry.remove(instance);
    }
    if (core.done) core.done();
    unload_core_library();
    return kvo2_ok;
}

uint32_t instance_start(uint32_t instance) {
    instance_lock lock(instance);
    instance_record* record = lock.instance();
    if (!record) return lock.result();
    if (record->start_block_valid) {
        bool all_zero = true;
        for (uint32_t word : record->start_block) all_zero = all_zero && word == 0;
        if (all_zero)
            for (uint32_t& word : record->start_block) word = 0x8000;
        write_start_block(*record, record->start_block);  // its result is not examined
    }
    return kvo2_ok;
}
