#pragma once
// The engine's side of the core-interface library's device events: which
// devices get an instance, the creation and destruction of instances, and
// the client events that follow arrivals, removals and clock-mode changes.
//
// Contract: device_event_callback runs on the library's thread; it holds no
// registry mutex while it calls clients, and delivers the events of one
// device event before it returns.
#include <cstdint>
#include <optional>

#include "instance_record.h"
#include "qbcoreif3.h"

// The mixer of a clock mode (TClockMode): its variant and the number of mix
// commands it has. None for the clock modes that get no instance.
struct mixer_capacity {
    uint32_t variant;
    uint32_t mix_commands;
};
std::optional<mixer_capacity> capacity_of_clock_mode(uint32_t clock_mode);

// Code 0 accepts every built-in device-type code; another code is accepted
// when it is built in. 0, or 3 (nothing changes). The set only grows.
uint32_t accept_device_codes(uint32_t code);
bool device_code_accepted(uint32_t code);

// A new instance from the first five fields of `data` (device, card info
// and start block), with its model and default mix, in the registry; none
// when the device has a live instance already, the clock mode has no mixer,
// or the model cannot be made. No client is told.
instance_record* create_instance(const instance_record& data);
// Removes the live instance of data.device: 0, or 8 when there is none. The
// record goes when its last lock is gone.
uint32_t destroy_instance(const instance_record& data);

// The live instance of a core-library device handle, or none.
instance_record* instance_of_device(uint32_t device);

// The engine's QCIF_CALLBACK.
void WINAPI device_event_callback(void* user, TCardIfc* device, uint32_t event, QCIF_CARD_INFO info);
