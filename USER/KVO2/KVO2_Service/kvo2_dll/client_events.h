#pragma once
// What the engine tells its clients: the callback type, its events and the
// 72-byte record that goes with each event by value.
#include <cstddef>
#include <cstdint>

#include "kvo2_value.h"
#include "windows.h"

enum kvo2_event : uint32_t {
    kvo2_ev_added = 1,            // an instance was made (or exists, when a client registers)
    kvo2_ev_removed = 2,          // the instance is about to go: device removed or clock mode changed
    kvo2_ev_control_changed = 3,  // a control of the instance changed its value
    kvo2_ev_available = 4,        // an instance was made because the device became available
    kvo2_ev_unavailable = 5,      // the instance is about to go because the device became unavailable
};

// Events 1 and 4.
struct kvo2_instance_added {
    char name[64];  // at most 63 characters and a zero
    uint32_t instance;
    uint32_t clock_mode;  // TClockMode
};
// Event 3.
struct kvo2_control_changed {
    uint32_t control;
    int32_t type_id;
    kvo2_value value;
    int32_t client_reference;
    uint8_t unused[28];
};
union kvo2_event_info {
    kvo2_instance_added added;     // events 1 and 4
    uint32_t removed_instance;     // events 2 and 5: bytes 4..71 carry no meaning
    kvo2_control_changed changed;  // event 3
    uint8_t bytes[72];
};
static_assert(sizeof(kvo2_instance_added) == 72 && offsetof(kvo2_instance_added, instance) == 64);
static_assert(offsetof(kvo2_instance_added, clock_mode) == 68);
static_assert(sizeof(kvo2_control_changed) == 72 && offsetof(kvo2_control_changed, type_id) == 4);
static_assert(offsetof(kvo2_control_changed, value) == 8 && offsetof(kvo2_control_changed, client_reference) == 40);
static_assert(sizeof(kvo2_event_info) == 72 && alignof(kvo2_event_info) == 4);

// (user, the core library's device handle of the instance, event, record).
typedef void(WINAPI* kvo2_client_callback)(uint32_t user, uint32_t device, uint32_t event, kvo2_event_info info);
