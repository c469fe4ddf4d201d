#include "kvo_control.h"

#include <cmath>

void kvo_control::notify_listeners() {
    // A listener may run client code that sets further controls, but never
    // adds listeners to this one while it runs: the list is walked by index.
    for (size_t i = 0; i < listeners.size(); ++i) listeners[i].callback(listeners[i].user, this);
}

kvo2_value kvo_control::normalised(kvo2_value request) const {
    switch (value_kind) {
    case kvo_value_kind::real:
        if (has_range) {
            float v = kvo2_float_of(request);
            const float low = kvo2_float_of(minimum), high = kvo2_float_of(maximum);
            // A NaN compares false both ways and would reach the gain and
            // coefficient arithmetic: it takes the minimum.
            if (std::isnan(v) || v < low) v = low;
            if (v > high) v = high;
            std::memcpy(&request.words[0], &v, sizeof v);
        }
        return request;
    case kvo_value_kind::integer:
        if (has_range) {
            int32_t v = kvo2_int_of(request);
            if (v < kvo2_int_of(minimum)) v = kvo2_int_of(minimum);
            if (v > kvo2_int_of(maximum)) v = kvo2_int_of(maximum);
            request.words[0] = uint32_t(v);
        }
        return request;
    case kvo_value_kind::button:
        request.words[0] = (request.words[0] & ~0xFFu) | (kvo2_bool_of(request) ? 1u : 0u);
        return request;
    case kvo_value_kind::text: return kvo2_text_value(kvo2_text_of(request));
    default: return request;
    }
}

bool kvo_control::equals_stored(const kvo2_value& candidate) const {
    switch (value_kind) {
    case kvo_value_kind::real: return kvo2_float_of(candidate) == kvo2_float_of(value);
    case kvo_value_kind::button: return kvo2_bool_of(candidate) == kvo2_bool_of(value);
    case kvo_value_kind::text: return kvo2_text_of(candidate) == kvo2_text_of(value);
    default: return candidate.words[0] == value.words[0];
    }
}

bool kvo_control::take(kvo2_value request) {
    const kvo2_value candidate = normalised(request);
    if (!fresh && equals_stored(candidate)) return false;
    fresh = false;
    value = candidate;
    return true;
}

void set_value(kvo_control& control, kvo2_value value) {
    control.apply(value);
    // Only apply on the partners: their own links and groups are not visited.
    if (control.linked())
        for (kvo_control* partner : control.linked_set) partner->apply(value);
    auto* volume = dynamic_cast<kvo_volume_control*>(&control);
    if (volume == nullptr || !volume->in_group()) return;
    vca_group& group = *volume->group;
    // The master follows the request, not the clamped value, so members
    // keep their distances when one of them stops at its range.
    group.master_value =
        kvo2_float_of(value) - kvo2_float_of(volume->own_value_at_joining) + volume->group_value_at_joining;
    for (kvo_volume_control* member : group.members)
        if (member != volume) follow_vca_group(*member);
}

void follow_vca_group(kvo_volume_control& member) {
    if (member.group == nullptr) return;
    const float x =
        member.group->master_value - member.group_value_at_joining + kvo2_float_of(member.own_value_at_joining);
    const kvo2_value block = kvo2_float_value(x);
    member.apply(block);
    if (member.linked())
        for (kvo_control* partner : member.linked_set) partner->apply(block);
}

void add_listener(kvo_control& control, control_listener_callback callback, void* user) {
    control.listeners.push_back({callback, user});
}
