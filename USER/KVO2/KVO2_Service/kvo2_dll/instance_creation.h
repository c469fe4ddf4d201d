#pragma once
// The creation functions with which the default mix builds an instance's
// element graph; not exported. Each runs in the common frame of the
// instance functions (instance_frame.h): results 0, 7 (TDSP_ERROR), 8
// (instance), 9 to 13 for an unknown element, 19 when the element makes no
// control of that type (the out handle is then 0). Out handles are written
// on success only.
#include <cstdint>

#include "kvo2_value.h"

uint32_t instance_create_channel(uint32_t instance, uint32_t* channel);
uint32_t instance_create_filter(uint32_t channel, uint32_t instance, bool last, uint32_t* filter);
uint32_t instance_create_sum(uint32_t instance, uint32_t sum_kind, uint32_t sum_side, uint32_t* sum);
uint32_t instance_create_signal(uint32_t channel, uint32_t sum, uint32_t instance, bool closes_sum, uint32_t* signal);
// Word 0 of `output` is the output's handle.
uint32_t instance_create_routing(uint32_t instance, kvo2_value output, uint32_t* routing);

uint32_t instance_create_channel_control(uint32_t channel, uint32_t instance, int32_t type, kvo2_value initial,
                                         uint32_t* control);
uint32_t instance_create_filter_control(uint32_t filter, uint32_t instance, int32_t type, kvo2_value initial,
                                        uint32_t* control);
uint32_t instance_create_signal_control(uint32_t signal, uint32_t instance, int32_t type, kvo2_value initial,
                                        uint32_t* control);
uint32_t instance_create_sum_control(uint32_t sum, uint32_t instance, int32_t type, kvo2_value initial,
                                     uint32_t* control);
uint32_t instance_create_routing_control(uint32_t routing, uint32_t instance, int32_t type, kvo2_value initial,
                                         uint32_t* control);

uint32_t instance_set_sample_rate(uint32_t instance, uint32_t rate);
