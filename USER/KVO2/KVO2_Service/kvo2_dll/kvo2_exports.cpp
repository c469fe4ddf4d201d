// The instance functions of the exported interface, each in the common
// frame (instance_frame.h): handles found first, counts checked before
// anything is written, then the model operation.
#include "kvo2_exports.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "control_linking.h"
#include "control_pair_linking.h"
#include "instance_frame.h"
#include "model_lookup.h"

namespace {

// The element of a handle, or the result code of its kind. `find` is a
// look-up of the model's (a member) or of model_lookup.h.
template <class Element, class Find>
uint32_t with_element(uint32_t instance, uint32_t handle, uint32_t unknown, Find find, auto body) {
    // std::invoke lets one template take both kinds of look-up: a member such as channel_by_handle
    // becomes model.channel_by_handle(handle), a free function such as filter_by_handle becomes
    // filter_by_handle(model, handle).
    return in_instance(instance, [&](instance_record&, mixer_model& model) -> uint32_t {
        Element* element = std::invoke(find, model, handle);
        // The body runs only on an element the model knows. For an unknown channel handle, say,
        // kvo2_get_numof_filters returns 9 and leaves its count untouched.
        return element ? body(model, *element) : unknown;
    });
}

// Serves each element kind that has a `controls` list; Element has to be named by the caller, as
// it cannot be deduced from the arguments.
template <class Element, class Find>
uint32_t element_controls_count(uint32_t instance, uint32_t handle, uint32_t unknown, Find find, uint32_t* count) {
    return with_element<Element>(instance, handle, unknown, find, [&](mixer_model&, Element& element) {
        *count = uint32_t(element.controls.size());
        return uint32_t(kvo2_ok);
    });
}

template <class Element, class Find>
uint32_t element_controls(uint32_t instance, uint32_t handle, uint32_t unknown, Find find, uint32_t n,
                          kvo2_control_record* records) {
    return with_element<Element>(instance, handle, unknown, find, [&](mixer_model&, Element& element) {
        // The comparison comes before the first write, so a wrong count leaves the caller's array
        // as it was. With n = 0 and no controls the call succeeds and records is not touched.
        if (n != element.controls.size()) return uint32_t(kvo2_err_count);
        for (uint32_t i = 0; i < n; ++i) {
            // The handle is the address of the control itself, the same word control_by_handle is
            // later asked to find, and not the address of the list's slot.
            records[i].handle = kvo2_handle_of(element.controls[i].get());
            records[i].type_id = element.controls[i]->type_id;
        }
        return uint32_t(kvo2_ok);
    });
}

// One handle per element of a list, or 20 with nothing written.
template <class List>
uint32_t write_handles(const List& list, uint32_t n, uint32_t* handles) {
    // The list is indexed up to n below, so this equality is also what keeps list[i] in range.
    if (n != list.size()) return kvo2_err_count;
    // &*list[i] yields the element's address whether the list holds plain or smart pointers.
    for (uint32_t i = 0; i < n; ++i) handles[i] = kvo2_handle_of(&*list[i]);
    return kvo2_ok;
}

// The size is narrowed to the 32 bits the interface carries. Returning the result code lets the
// callers' lambdas be a single expression.
uint32_t write_count(size_t size, uint32_t* count) {
    *count = uint32_t(size);
    return kvo2_ok;
}

// Fixes the look-up and the error code (14) for a control, so the functions that work on a single
// control differ only in their body.
template <class Body>
uint32_t with_control(uint32_t instance, uint32_t control, Body body) {
    return with_element<kvo_control>(instance, control, kvo2_err_control, control_by_handle, body);
}

// A control's field or value, read into `out`.
template <class Value, class Read>
uint32_t read_control(uint32_t instance, uint32_t control, Value* out, Read read) {
    // `out` is written after the control has been found; on a failed look-up it keeps its old
    // content, so a client has to check the result before using it.
    return with_control(instance, control, [&](mixer_model&, kvo_control& c) {
        *out = read(c);
        return uint32_t(kvo2_ok);
    });
}

// Two elements of one kind, each found or the result code of the kind; then
// 0 when body(model, first, second) holds, else 21.
template <class Find, class Body>
uint32_t with_two_elements(uint32_t instance, uint32_t a, uint32_t b, uint32_t unknown, Find find, Body body) {
    // Both look-ups and the body run inside one in_instance call, so the two elements come from
    // the same model. A handle of another instance's element is therefore not found.
    return in_instance(instance, [&](instance_record&, mixer_model& model) -> uint32_t {
        auto* first = std::invoke(find, model, a);
        auto* second = std::invoke(find, model, b);
        // The code is the same whichever handle failed, so the caller cannot tell which one it
        // was. Equal handles are not turned away here: the body then gets the same element twice.
        if (!first || !second) return unknown;
        // The body's bool becomes the result: true gives 0, false gives 21. A body that always
        // returns true can thus never report a refused link.
        return body(model, *first, *second) ? uint32_t(kvo2_ok) : uint32_t(kvo2_err_link);
    });
}

}  // namespace

extern "C" {

// The count to pass to kvo2_get_inputs. The two are separate calls, so if the number were to
// change in between, the list call would answer 20 and the client would ask again.
uint32_t kvo2_get_numof_inputs(uint32_t instance, uint32_t* count) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) { return write_count(m.inputs.size(), count); });
}
uint32_t kvo2_get_numof_outputs(uint32_t instance, uint32_t* count) {
    return in_instance(instance,
                       [&](instance_record&, mixer_model& m) { return write_count(m.outputs.size(), count); });
}
uint32_t kvo2_get_numof_channels(uint32_t instance, uint32_t* count) {
    return in_instance(instance,
                       [&](instance_record&, mixer_model& m) { return write_count(m.channels.size(), count); });
}
uint32_t kvo2_get_numof_sums(uint32_t instance, uint32_t* count) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) { return write_count(m.sums.size(), count); });
}
uint32_t kvo2_get_numof_routings(uint32_t instance, uint32_t* count) {
    return in_instance(instance,
                       [&](instance_record&, mixer_model& m) { return write_count(m.routings.size(), count); });
}
// Filters belong to a channel, so the channel is looked up first; an unknown one gives 9, not a
// count of 0.
uint32_t kvo2_get_numof_filters(uint32_t instance, uint32_t channel, uint32_t* count) {
    return with_element<kvo_channel>(
        instance, channel, kvo2_err_channel, &mixer_model::channel_by_handle,
        [&](mixer_model&, kvo_channel& c) { return write_count(c.filters.size(), count); });
}
// Signals are counted per sum, not for the whole instance; an unknown sum gives 10.
uint32_t kvo2_get_numof_signals(uint32_t instance, uint32_t sum, uint32_t* count) {
    return with_element<kvo_sum>(instance, sum, kvo2_err_sum, &mixer_model::sum_by_handle,
                                 [&](mixer_model&, kvo_sum& s) { return write_count(s.signals.size(), count); });
}

// Fills its records in place instead of using write_handles, because each carries a type and a
// name beside the handle.
uint32_t kvo2_get_inputs(uint32_t instance, uint32_t n, kvo2_input_record* records) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) -> uint32_t {
        if (n != m.inputs.size()) return kvo2_err_count;
        for (uint32_t i = 0; i < n; ++i) {
            const layout_input& input = *m.inputs[i];
            records[i].handle = kvo2_handle_of(&input);
            records[i].source_type = input.type;
            // Clears all 30 bytes first, so that a short name does not leave old bytes of the
            // caller's buffer behind it.
            std::memset(records[i].name, 0, sizeof records[i].name);
            // Copies at most 29 characters and relies on the clearing above for the terminating
            // zero. A 5-character name fills bytes 0..4 and leaves 5..29 zero; a 40-character one
            // is cut after byte 28, and byte 29 stays zero.
            std::memcpy(records[i].name, input.name, strnlen(input.name, kvo2_text_limit));
        }
        return kvo2_ok;
    });
}
// The braces below follow the field order of kvo2_output_record: handle, destination type, default
// source. Reordering that struct would swap values here without a compile error, as all three are
// 32-bit words.
uint32_t kvo2_get_outputs(uint32_t instance, uint32_t n, kvo2_output_record* records) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) -> uint32_t {
        if (n != m.outputs.size()) return kvo2_err_count;
        for (uint32_t i = 0; i < n; ++i)
            records[i] = {kvo2_handle_of(m.outputs[i].get()), m.outputs[i]->type, m.outputs[i]->default_source};
        return kvo2_ok;
    });
}
uint32_t kvo2_get_channels(uint32_t instance, uint32_t n, uint32_t* handles) {
    return in_instance(instance,
                       [&](instance_record&, mixer_model& m) { return write_handles(m.channels, n, handles); });
}
// Either handle or count can fail: an unknown channel gives 9 before n is looked at, a wrong n for
// a known channel gives 20.
uint32_t kvo2_get_filters(uint32_t instance, uint32_t channel, uint32_t n, uint32_t* handles) {
    return with_element<kvo_channel>(
        instance, channel, kvo2_err_channel, &mixer_model::channel_by_handle,
        [&](mixer_model&, kvo_channel& c) { return write_handles(c.filters, n, handles); });
}
uint32_t kvo2_get_signals(uint32_t instance, uint32_t sum, uint32_t n, uint32_t* handles) {
    return with_element<kvo_sum>(instance, sum, kvo2_err_sum, &mixer_model::sum_by_handle,
                                 [&](mixer_model&, kvo_sum& s) { return write_handles(s.signals, n, handles); });
}
// The fields are set one by one because a braced assignment, as used for the outputs, would also
// zero the unused last word.
uint32_t kvo2_get_sums(uint32_t instance, uint32_t n, kvo2_sum_record* records) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) -> uint32_t {
        if (n != m.sums.size()) return kvo2_err_count;
        for (uint32_t i = 0; i < n; ++i) {  // offset 12 is not written
            records[i].handle = kvo2_handle_of(m.sums[i].get());
            records[i].sum_kind = m.sums[i]->sum_kind;
            records[i].sum_side = m.sums[i]->sum_side;
        }
        return kvo2_ok;
    });
}
uint32_t kvo2_get_routings(uint32_t instance, uint32_t n, kvo2_routing_record* records) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) -> uint32_t {
        if (n != m.routings.size()) return kvo2_err_count;
        // The type is read through the routing's output pointer, so each routing in the model must
        // have an output by the time it is listed.
        for (uint32_t i = 0; i < n; ++i)
            records[i] = {kvo2_handle_of(m.routings[i].get()), m.routings[i]->output->type};
        return kvo2_ok;
    });
}

uint32_t kvo2_get_numof_channel_controls(uint32_t instance, uint32_t channel, uint32_t* count) {
    return element_controls_count<kvo_channel>(instance, channel, kvo2_err_channel, &mixer_model::channel_by_handle,
                                               count);
}
// The handle is searched for by filter_by_handle across the model, so the client does not name the
// channel the filter belongs to.
uint32_t kvo2_get_numof_filter_controls(uint32_t instance, uint32_t filter, uint32_t* count) {
    return element_controls_count<kvo_filter>(instance, filter, kvo2_err_filter, filter_by_handle, count);
}
uint32_t kvo2_get_numof_signal_controls(uint32_t instance, uint32_t signal, uint32_t* count) {
    return element_controls_count<kvo_signal>(instance, signal, kvo2_err_signal, signal_by_handle, count);
}
uint32_t kvo2_get_numof_sum_controls(uint32_t instance, uint32_t sum, uint32_t* count) {
    return element_controls_count<kvo_sum>(instance, sum, kvo2_err_sum, &mixer_model::sum_by_handle, count);
}
uint32_t kvo2_get_numof_routing_controls(uint32_t instance, uint32_t routing, uint32_t* count) {
    return element_controls_count<kvo_routing>(instance, routing, kvo2_err_routing, &mixer_model::routing_by_handle,
                                               count);
}
// The n for this call comes from kvo2_get_numof_channel_controls for the same channel; each kind
// of element has such a pair.
uint32_t kvo2_get_channel_controls(uint32_t instance, uint32_t channel, uint32_t n, kvo2_control_record* records) {
    return element_controls<kvo_channel>(instance, channel, kvo2_err_channel, &mixer_model::channel_by_handle, n,
                                         records);
}
uint32_t kvo2_get_filter_controls(uint32_t instance, uint32_t filter, uint32_t n, kvo2_control_record* records) {
    return element_controls<kvo_filter>(instance, filter, kvo2_err_filter, filter_by_handle, n, records);
}
uint32_t kvo2_get_signal_controls(uint32_t instance, uint32_t signal, uint32_t n, kvo2_control_record* records) {
    return element_controls<kvo_signal>(instance, signal, kvo2_err_signal, signal_by_handle, n, records);
}
uint32_t kvo2_get_sum_controls(uint32_t instance, uint32_t sum, uint32_t n, kvo2_control_record* records) {
    return element_controls<kvo_sum>(instance, sum, kvo2_err_sum, &mixer_model::sum_by_handle, n, records);
}
uint32_t kvo2_get_routing_controls(uint32_t instance, uint32_t routing, uint32_t n, kvo2_control_record* records) {
    return element_controls<kvo_routing>(instance, routing, kvo2_err_routing, &mixer_model::routing_by_handle, n,
                                         records);
}

// Acts on the whole instance: there is no element handle to look up, and 0 is returned once
// read_levels has come back.
uint32_t kvo2_update_levels(uint32_t instance) {
    return in_instance(instance, [&](instance_record&, mixer_model& m) {
        m.mixer.read_levels();
        return uint32_t(kvo2_ok);
    });
}
uint32_t kvo2_get_control_type(uint32_t instance, uint32_t control, int32_t* type) {
    return read_control(instance, control, type, [](kvo_control& c) { return c.type_id; });
}
// Copies the whole 32-byte block. Which reading of word 0 applies depends on the control's type,
// so the client needs kvo2_get_control_type to make sense of it.
uint32_t kvo2_get_control_min_value(uint32_t instance, uint32_t control, kvo2_value* value) {
    return read_control(instance, control, value, [](kvo_control& c) { return c.minimum; });
}
uint32_t kvo2_get_control_max_value(uint32_t instance, uint32_t control, kvo2_value* value) {
    return read_control(instance, control, value, [](kvo_control& c) { return c.maximum; });
}
// Goes through get_value() where the limits are read straight from their fields.
uint32_t kvo2_get_control_value(uint32_t instance, uint32_t control, kvo2_value* value) {
    return read_control(instance, control, value, [](kvo_control& c) { return c.get_value(); });
}
uint32_t kvo2_set_control_value(uint32_t instance, uint32_t control, kvo2_value value) {
    return with_control(instance, control, [&](mixer_model&, kvo_control& c) {
        // Linked partners get the same value, and a grouped volume also moves its VCA group. Say
        // two members joined at group value 0 with own values -10 and -20: setting the first to -4
        // makes the master -4 + 10 + 0 = 6, and the second follows to 6 - 0 - 20 = -14.
        set_value(c, value);
        // Success means the control was found and the request handed on. It does not say that the
        // value was stored as sent; reading it back shows what the control holds.
        return uint32_t(kvo2_ok);
    });
}
uint32_t kvo2_set_control_client_ref(uint32_t instance, uint32_t control, int32_t reference) {
    return with_control(instance, control, [&](mixer_model&, kvo_control& c) {
        // Stores the client's number on the control without going through set_value, so neither
        // the value nor linked partners are affected.
        c.client_reference = reference;
        return uint32_t(kvo2_ok);
    });
}

// Unknown handles give 14; a link that link_controls turns down gives 21.
uint32_t kvo2_link_controls(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(instance, a, b, kvo2_err_control, control_by_handle,
                             [](mixer_model&, kvo_control& x, kvo_control& y) { return link_controls(x, &y); });
}
uint32_t kvo2_link_vca_controls(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(instance, a, b, kvo2_err_control, control_by_handle,
                             [](mixer_model&, kvo_control& x, kvo_control& y) { return link_vca_controls(x, y); });
}
uint32_t kvo2_unlink_vca_control(uint32_t instance, uint32_t control) {
    return with_control(instance, control, [&](mixer_model&, kvo_control& c) {
        // The control need not be in a group: the call returns 0 either way, so a client may
        // repeat it.
        leave_vca_group_if_grouped(&c);
        return uint32_t(kvo2_ok);
    });
}
// link_channels takes the model's sums besides the two channels, which is why this body uses the
// model argument that the control links ignore.
uint32_t kvo2_link_channels(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(
        instance, a, b, kvo2_err_channel, &mixer_model::channel_by_handle,
        [](mixer_model& m, kvo_channel& x, kvo_channel& y) { return link_channels(m.sums, x, y); });
}
// Mirrors kvo2_link_channels, including the result: 21 when unlink_channels returns false.
uint32_t kvo2_unlink_channels(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(
        instance, a, b, kvo2_err_channel, &mixer_model::channel_by_handle,
        [](mixer_model& m, kvo_channel& x, kvo_channel& y) { return unlink_channels(m.sums, x, y); });
}
uint32_t kvo2_link_routings(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(instance, a, b, kvo2_err_routing, &mixer_model::routing_by_handle,
                             [](mixer_model&, kvo_routing& x, kvo_routing& y) {
                                 link_routing_pair(x, y);
                                 // link_routing_pair's outcome is not examined, so for two known
                                 // routings the answer is 0 and never 21.
                                 return true;
                             });
}
uint32_t kvo2_unlink_routings(uint32_t instance, uint32_t a, uint32_t b) {
    return with_two_elements(instance, a, b, kvo2_err_routing, &mixer_model::routing_by_handle,
                             [](mixer_model&, kvo_routing& x, kvo_routing& y) {
                                 // Needs both routings of the pair; if one handle is unknown, 13
                                 // is returned and the other routing is left alone.
                                 unlink_routing_pair(x, y);
                                 return true;
                             });
}

}  // extern "C"
