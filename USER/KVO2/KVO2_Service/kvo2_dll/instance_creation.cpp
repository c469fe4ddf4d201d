/*
 * Adds channels, filters, sums, signals, routings and their controls to the mixer model of an
 * instance, with handles in place of pointers at the interface. Each function hands in_instance a
 * body that looks up the parent elements, lets the model create the new one and writes its handle
 * out, all while the instance is locked. Parents must therefore exist first: a channel before its
 * filters, a channel and a sum before the signal between them, an element before its controls.
 */
#include "instance_creation.h"

#include "instance_frame.h"
#include "model_lookup.h"

namespace {

// Shared body of the five control functions: `find` turns the handle into an Element of this
// model, and `unknown` is the result when it finds none. Element has to be named by the caller,
// since no argument reveals it.
template <class Element, class Find>
uint32_t create_control(uint32_t element, uint32_t instance, uint32_t unknown, Find find, int32_t type,
                        kvo2_value initial, uint32_t* control) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) -> uint32_t {
        Element* found = find(model, element);
        if (!found) return unknown;
        // If this throws, the frame answers 7 and *control keeps its old value; a null return
        // instead stores 0 and gives kvo2_err_create.
        kvo_control* made = found->create_control(type, initial);
        *control = kvo2_handle_of(made);
        return made ? uint32_t(kvo2_ok) : uint32_t(kvo2_err_create);
    });
}

// These two lookups are members of the model; the wrappers give them the find(model, handle) form
// that create_control calls.
kvo_channel* find_channel(const mixer_model& model, uint32_t handle) { return model.channel_by_handle(handle); }
kvo_sum* find_sum(const mixer_model& model, uint32_t handle) { return model.sum_by_handle(handle); }

}  // namespace

uint32_t instance_create_channel(uint32_t instance, uint32_t* channel) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) {
        *channel = kvo2_handle_of(&model.create_channel());
        return uint32_t(kvo2_ok);
    });
}

// The parent handle comes before the instance here, while sums and routings take the instance
// first. Both are uint32_t, so swapped arguments would still compile.
uint32_t instance_create_filter(uint32_t channel, uint32_t instance, bool last, uint32_t* filter) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) -> uint32_t {
        kvo_channel* found = model.channel_by_handle(channel);
        if (!found) return kvo2_err_channel;
        *filter = kvo2_handle_of(&model.create_filter(*found, last));
        return kvo2_ok;
    });
}

uint32_t instance_create_sum(uint32_t instance, uint32_t sum_kind, uint32_t sum_side, uint32_t* sum) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) {
        *sum = kvo2_handle_of(&model.create_sum(sum_kind, sum_side));
        return uint32_t(kvo2_ok);
    });
}

uint32_t instance_create_signal(uint32_t channel, uint32_t sum, uint32_t instance, bool closes_sum, uint32_t* signal) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) -> uint32_t {
        // The channel is looked up first, so when both handles are unknown the result is
        // kvo2_err_channel.
        kvo_channel* from = model.channel_by_handle(channel);
        if (!from) return kvo2_err_channel;
        kvo_sum* into = model.sum_by_handle(sum);
        if (!into) return kvo2_err_sum;
        *signal = kvo2_handle_of(&model.create_signal(*from, *into, closes_sum));
        return kvo2_ok;
    });
}

// The output is passed on as it came; no lookup here refuses an unknown one.
uint32_t instance_create_routing(uint32_t instance, kvo2_value output, uint32_t* routing) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) {
        *routing = kvo2_handle_of(&model.create_routing(output));
        return uint32_t(kvo2_ok);
    });
}

uint32_t instance_create_channel_control(uint32_t channel, uint32_t instance, int32_t type, kvo2_value initial,
                                         uint32_t* control) {
    return create_control<kvo_channel>(channel, instance, kvo2_err_channel, find_channel, type, initial, control);
}
uint32_t instance_create_filter_control(uint32_t filter, uint32_t instance, int32_t type, kvo2_value initial,
                                        uint32_t* control) {
    return create_control<kvo_filter>(filter, instance, kvo2_err_filter, filter_by_handle, type, initial, control);
}
uint32_t instance_create_signal_control(uint32_t signal, uint32_t instance, int32_t type, kvo2_value initial,
                                        uint32_t* control) {
    return create_control<kvo_signal>(signal, instance, kvo2_err_signal, signal_by_handle, type, initial, control);
}
uint32_t instance_create_sum_control(uint32_t sum, uint32_t instance, int32_t type, kvo2_value initial,
                                     uint32_t* control) {
    return create_control<kvo_sum>(sum, instance, kvo2_err_sum, find_sum, type, initial, control);
}
uint32_t instance_create_routing_control(uint32_t routing, uint32_t instance, int32_t type, kvo2_value initial,
                                         uint32_t* control) {
    return create_control<kvo_routing>(routing, instance, kvo2_err_routing, routing_by_handle, type, initial, control);
}

// The rate is not checked here; if the model throws over it, the caller gets 7.
uint32_t instance_set_sample_rate(uint32_t instance, uint32_t rate) {
    return in_instance(instance, [&](instance_record&, mixer_model& model) {
        model.set_sample_rate(rate);
        return uint32_t(kvo2_ok);
    });
}
