#pragma once
// The control factories of the element classes: a new control of the type
// with its owners and its contents at creation, or none for a type the
// class does not take. The creation sequence (refusals, registration, the
// first apply, the listener) is the element's.
#include <cstdint>
#include <memory>

#include "kvo_control.h"
#include "kvo_elements.h"

std::unique_ptr<kvo_control> make_channel_control(kvo_channel& channel, int32_t type);
std::unique_ptr<kvo_control> make_filter_control(kvo_filter& filter, int32_t type);
std::unique_ptr<kvo_control> make_signal_control(kvo_signal& signal, int32_t type);
std::unique_ptr<kvo_control> make_sum_control(kvo_sum& sum, int32_t type);
std::unique_ptr<kvo_control> make_routing_control(kvo_routing& routing, int32_t type);

// A digital input passes unprocessed: with `digital` the channel's phase
// button goes off and the routings it feeds lose their EQ and stand at
// 0.0 dB; either way its signals' active buttons take the opposite of
// `digital`, so it takes no part in the sums while it is digital.
void apply_digital_input(kvo_channel& channel, bool digital);

// Every signal of the channel, then every routing of the model it feeds.
void reevaluate_channel(kvo_channel& channel);

// The routing's input name and description from its source, then their
// listeners; a routing without a source keeps them.
void refresh_routing_input_texts(kvo_routing& routing);

// The level family: the three meters (sum, routing, signal) and their
// pre-fader buttons; the element factories set the owners.
std::unique_ptr<kvo_control> make_level_control(int32_t type);
