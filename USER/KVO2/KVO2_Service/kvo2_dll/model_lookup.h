#pragma once
// Handle look-ups of the exported interface in one instance's model: a
// handle is compared with the model's own elements and controls and never
// followed, so a value from another instance or a random word finds none.
#include <cstdint>

#include "mixer_model.h"

kvo_routing* routing_by_handle(const mixer_model& model, uint32_t handle);
// In the chains of all channels.
kvo_filter* filter_by_handle(const mixer_model& model, uint32_t handle);
// In the signal lists of all sums.
kvo_signal* signal_by_handle(const mixer_model& model, uint32_t handle);
// In the model's control registry.
kvo_control* control_by_handle(const mixer_model& model, uint32_t handle);
