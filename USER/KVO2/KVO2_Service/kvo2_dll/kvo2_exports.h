/*
 * Declares the calls through which a client walks an instance's mixer model and changes it.
 * Handles lead from one call to the next: an instance gives channels, sums and routings, a channel
 * gives filters, a sum gives signals, and each of these gives controls. For a list, the client
 * asks for the count, provides an array of that size and passes the same count on. Values are then
 * read, set or linked by control handle.
 */
#pragma once
// The engine's exported functions (cdecl, a 32-bit result each, 0 for
// success; kvo2_interface.h has the codes and records). Handles are the
// 32-bit words the engine gave out; every one is looked up before use.
// The list functions take the count the client asked for and write
// exactly that many records, or nothing (20) when it differs.
#include <cstdint>

#include "kvo2_interface.h"

extern "C" {

// The library, its clients and the instances' start (instance registry).
uint32_t kvo2_wrapper_init(uint32_t code);
// Takes n device-type codes where kvo2_wrapper_init takes one.
uint32_t kvo2_wrapper_init_multifiltered(const uint32_t* codes, int32_t n);
uint32_t kvo2_wrapper_done();
// A client is known by callback and user together: the same pair again gives 5, while the same
// callback with another user counts as a different client.
uint32_t kvo2_RegisterCallback(kvo2_client_callback callback, uint32_t user);
uint32_t kvo2_UnregisterCallback(kvo2_client_callback callback, uint32_t user);
uint32_t kvo2_instance_start(uint32_t instance);

uint32_t kvo2_get_numof_inputs(uint32_t instance, uint32_t* count);
uint32_t kvo2_get_numof_outputs(uint32_t instance, uint32_t* count);
uint32_t kvo2_get_numof_channels(uint32_t instance, uint32_t* count);
uint32_t kvo2_get_numof_filters(uint32_t instance, uint32_t channel, uint32_t* count);
uint32_t kvo2_get_numof_signals(uint32_t instance, uint32_t sum, uint32_t* count);
uint32_t kvo2_get_numof_sums(uint32_t instance, uint32_t* count);
uint32_t kvo2_get_numof_routings(uint32_t instance, uint32_t* count);

// The caller owns the array, which needs room for n records: 8 inputs at 40 bytes each take 320
// bytes.
uint32_t kvo2_get_inputs(uint32_t instance, uint32_t n, kvo2_input_record* records);
uint32_t kvo2_get_outputs(uint32_t instance, uint32_t n, kvo2_output_record* records);
uint32_t kvo2_get_channels(uint32_t instance, uint32_t n, uint32_t* handles);
uint32_t kvo2_get_filters(uint32_t instance, uint32_t channel, uint32_t n, uint32_t* handles);
uint32_t kvo2_get_signals(uint32_t instance, uint32_t sum, uint32_t n, uint32_t* handles);
uint32_t kvo2_get_sums(uint32_t instance, uint32_t n, kvo2_sum_record* records);
uint32_t kvo2_get_routings(uint32_t instance, uint32_t n, kvo2_routing_record* records);

uint32_t kvo2_get_numof_channel_controls(uint32_t instance, uint32_t channel, uint32_t* count);
uint32_t kvo2_get_numof_filter_controls(uint32_t instance, uint32_t filter, uint32_t* count);
uint32_t kvo2_get_numof_signal_controls(uint32_t instance, uint32_t signal, uint32_t* count);
uint32_t kvo2_get_numof_sum_controls(uint32_t instance, uint32_t sum, uint32_t* count);
uint32_t kvo2_get_numof_routing_controls(uint32_t instance, uint32_t routing, uint32_t* count);
uint32_t kvo2_get_channel_controls(uint32_t instance, uint32_t channel, uint32_t n, kvo2_control_record* records);
uint32_t kvo2_get_filter_controls(uint32_t instance, uint32_t filter, uint32_t n, kvo2_control_record* records);
uint32_t kvo2_get_signal_controls(uint32_t instance, uint32_t signal, uint32_t n, kvo2_control_record* records);
uint32_t kvo2_get_sum_controls(uint32_t instance, uint32_t sum, uint32_t n, kvo2_control_record* records);
uint32_t kvo2_get_routing_controls(uint32_t instance, uint32_t routing, uint32_t n, kvo2_control_record* records);

uint32_t kvo2_update_levels(uint32_t instance);
uint32_t kvo2_get_control_type(uint32_t instance, uint32_t control, int32_t* type);
uint32_t kvo2_get_control_min_value(uint32_t instance, uint32_t control, kvo2_value* value);
uint32_t kvo2_get_control_max_value(uint32_t instance, uint32_t control, kvo2_value* value);
uint32_t kvo2_get_control_value(uint32_t instance, uint32_t control, kvo2_value* value);
// The 32-byte block is passed by value, so its size and layout are part of the calling convention.
uint32_t kvo2_set_control_value(uint32_t instance, uint32_t control, kvo2_value value);
uint32_t kvo2_set_control_client_ref(uint32_t instance, uint32_t control, int32_t reference);

uint32_t kvo2_link_controls(uint32_t instance, uint32_t a, uint32_t b);
uint32_t kvo2_link_vca_controls(uint32_t instance, uint32_t a, uint32_t b);
uint32_t kvo2_unlink_vca_control(uint32_t instance, uint32_t control);
uint32_t kvo2_link_channels(uint32_t instance, uint32_t a, uint32_t b);
uint32_t kvo2_unlink_channels(uint32_t instance, uint32_t a, uint32_t b);
// Unlike the control and channel links, the two routing calls do not return 21.
uint32_t kvo2_link_routings(uint32_t instance, uint32_t a, uint32_t b);
uint32_t kvo2_unlink_routings(uint32_t instance, uint32_t a, uint32_t b);

}  // extern "C"
