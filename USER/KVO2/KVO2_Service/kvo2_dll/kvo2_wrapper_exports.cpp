// The exports of the engine's start and end, its clients and the start of
// an instance; the work is the instance and client registries'.
#include "client_registry.h"
#include "engine_wrapper.h"
#include "kvo2_exports.h"

extern "C" {

uint32_t kvo2_wrapper_init(uint32_t code) { return wrapper_init(code); }
uint32_t kvo2_wrapper_init_multifiltered(const uint32_t* codes, int32_t n) {
    return wrapper_init_multifiltered(codes, n);
}
uint32_t kvo2_wrapper_done() { return wrapper_done(); }
uint32_t kvo2_RegisterCallback(kvo2_client_callback callback, uint32_t user) { return register_client(callback, user); }
uint32_t kvo2_UnregisterCallback(kvo2_client_callback callback, uint32_t user) {
    return unregister_client(callback, user);
}
uint32_t kvo2_instance_start(uint32_t instance) { return instance_start(instance); }

}  // extern "C"
