#pragma once
// What crosses the engine's exported interface: the result codes, the
// records the list functions write, the client callback and its event
// record. Every record is little-endian with pinned offsets; handles are
// 32-bit words (kvo2_value.h).
#include <cstddef>
#include <cstdint>

#include "kvo2_value.h"
#include "windows.h"

enum kvo2_result : uint32_t {
    kvo2_ok = 0,
    kvo2_err_core = 2,            // the core library's initialisation or callback registration failed
    kvo2_err_device_code = 3,     // a device-type code outside the built-in list
    kvo2_err_registered = 5,      // the callback and user pair is already registered
    kvo2_err_not_registered = 6,  // the callback and user pair is not registered
    kvo2_err_dsp = 7,             // the model raised a TDSP_ERROR
    kvo2_err_instance = 8,        // unknown, removed or unlockable instance
    kvo2_err_channel = 9,
    kvo2_err_sum = 10,
    kvo2_err_filter = 11,
    kvo2_err_signal = 12,
    kvo2_err_routing = 13,
    kvo2_err_control = 14,
    kvo2_err_create = 19,  // the element makes no control of that type
    kvo2_err_count = 20,   // the caller's count differs from the number of elements
    kvo2_err_link = 21,    // the link was refused
};

struct kvo2_input_record {
    uint32_t handle;
    uint32_t source_type;
    char name[30];  // at most 29 characters; byte 29 of the name (37 of the record) always zero
    uint8_t unused[2];
};
static_assert(sizeof(kvo2_input_record) == 40 && offsetof(kvo2_input_record, source_type) == 4 &&
              offsetof(kvo2_input_record, name) == 8 && offsetof(kvo2_input_record, unused) == 38);

struct kvo2_output_record {
    uint32_t handle;
    uint32_t destination_type;
    uint32_t default_source;  // the channel position the default mix routes here
};
static_assert(sizeof(kvo2_output_record) == 12 && offsetof(kvo2_output_record, default_source) == 8);

struct kvo2_sum_record {
    uint32_t handle;
    uint32_t sum_kind;  // 0 main, 1 send
    uint32_t sum_side;  // 0 left, 1 right, 2 mono
    uint32_t unused;    // not written
};
static_assert(sizeof(kvo2_sum_record) == 16 && offsetof(kvo2_sum_record, sum_side) == 8);

struct kvo2_routing_record {
    uint32_t handle;
    uint32_t destination_type;  // of the routing's output
};
static_assert(sizeof(kvo2_routing_record) == 8 && offsetof(kvo2_routing_record, destination_type) == 4);

struct kvo2_control_record {
    uint32_t handle;
    int32_t type_id;
};
static_assert(sizeof(kvo2_control_record) == 8 && offsetof(kvo2_control_record, type_id) == 4);

enum kvo2_event : uint32_t {
    kvo2_ev_added = 1,
    kvo2_ev_removed = 2,
    kvo2_ev_control_changed = 3,
    kvo2_ev_available = 4,
    kvo2_ev_unavailable = 5,
};

// The record of an event; which member reads depends on the event.
union kvo2_event_info {
    struct {  // events 1 and 4
        char name[64];  // at most 63 characters and a zero
        uint32_t instance;
        uint32_t clock_mode;
    } added;
    struct {  // events 2 and 5
        uint32_t instance;
    } removed;
    struct {  // event 3
        uint32_t control;
        int32_t type_id;
        kvo2_value value;
        int32_t client_reference;
    } changed;
    uint8_t bytes[72];
};
static_assert(sizeof(kvo2_event_info) == 72);
static_assert(offsetof(kvo2_event_info, added.instance) == 64 && offsetof(kvo2_event_info, added.clock_mode) == 68);
static_assert(offsetof(kvo2_event_info, changed.type_id) == 4 && offsetof(kvo2_event_info, changed.value) == 8 &&
              offsetof(kvo2_event_info, changed.client_reference) == 40);

// (user, the core library's device handle of the instance, event, record).
typedef void(WINAPI* kvo2_client_callback)(uint32_t user, uint32_t device, uint32_t event, kvo2_event_info info);
