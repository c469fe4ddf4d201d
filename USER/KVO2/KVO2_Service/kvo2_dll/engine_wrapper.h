#pragma once
// The engine's start and end and the start of an instance: the work behind
// kvo2_wrapper_init, kvo2_wrapper_init_multifiltered, kvo2_wrapper_done and
// kvo2_instance_start, with their result codes (kvo2_results.h). The exports
// call these; kvo2_RegisterCallback and kvo2_UnregisterCallback call
// register_client and unregister_client (client_registry.h).
#include <cstdint>

#include "client_events.h"

// Accepts `code` (0: all built-in codes), loads and initialises the
// core-interface library and registers the device-event callback. 0; 3 for
// a code outside the built-in list (nothing initialised); 2 when the
// library cannot be loaded, initialised or registered with.
uint32_t wrapper_init(uint32_t code);
// As wrapper_init for codes[0..n-1] (the first refused code's result at
// once); n <= 0 accepts none but still initialises.
uint32_t wrapper_init_multifiltered(const uint32_t* codes, int32_t n);
// Forgets the clients, unregisters from the core library (no device event
// arrives afterwards), then removes every instance, ends the library and
// releases its module. 0.
uint32_t wrapper_done();

// Writes the start block saved at arrival back to the device (all zero
// words become 0x8000 first); nothing when none was read. 0 or 8.
uint32_t instance_start(uint32_t instance);
