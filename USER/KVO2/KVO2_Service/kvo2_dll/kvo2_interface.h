#pragma once
// The records the list functions of the exported interface write (the
// result codes are in kvo2_results.h, the client events in
// client_events.h). Every record is little-endian with pinned offsets;
// handles are 32-bit words (kvo2_value.h).
#include <cstddef>
#include <cstdint>

#include "client_events.h"
#include "kvo2_results.h"
#include "kvo2_value.h"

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
