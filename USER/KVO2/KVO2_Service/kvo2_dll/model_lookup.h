#pragma once
// Handle look-ups of the exported interface in one instance's model, for
// what the model keeps inside its elements or apart from its lists (the
// elements of its own lists it finds itself): a handle is compared with the
// model's own elements and controls and never followed, so a value from
// another instance or a random word finds none.
#include <cstdint>

#include "mixer_model.h"

// In the chains of all channels.
kvo_filter* filter_by_handle(const mixer_model& model, uint32_t handle);
// In the signal lists of all sums.
kvo_signal* signal_by_handle(const mixer_model& model, uint32_t handle);
// In the model's control registry.
kvo_control* control_by_handle(const mixer_model& model, uint32_t handle);
