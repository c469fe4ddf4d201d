#pragma once
// The control base: every adjustable or observable quantity of the mixer
// model is a control owned by one element, known to clients by its address
// and its type id (0..41). A change goes through set_value: the control's
// own apply, then the controls linked with it, then the other members of
// its VCA group. apply has one shape for every type: clamp to the range,
// nothing at all when the value equals the stored one, else store, carry out
// the type's effect and call the listeners.
//
// Contract: everything here runs under the owning instance's lock; listener
// callbacks run synchronously inside apply, on the caller's thread.
#include <cstdint>
#include <set>
#include <vector>

#include "kvo2_value.h"
#include "low_heap.h"

struct kvo_channel;
struct kvo_filter;
struct kvo_signal;
struct kvo_sum;
struct kvo_routing;
struct vca_group;
class kvo_control;
class kvo_volume_control;

using control_listener_callback = void (*)(void* user, kvo_control* control);

struct listener {
    control_listener_callback callback;
    void* user;
};

// How word 0 of a type's value block reads; decides the clamp and the
// comparison of apply.
enum class kvo_value_kind : uint8_t {
    real,     // float: compared and clamped as a float
    integer,  // signed 32-bit: compared and clamped as an integer
    button,   // byte 0 as a boolean
    handle,   // word 0 as a handle of an input, channel or sum
    text,     // bytes 0..28, compared up to the zero
    meter,    // read-only float dB computed by get_value
};

class kvo_control : public low_heap_object {  // its address is a handle
public:
    kvo_control(int32_t type, kvo_value_kind kind) : type_id(type), value_kind(kind) {}
    kvo_control(int32_t type, kvo_value_kind kind, kvo2_value min_value, kvo2_value max_value, bool ranged = true)
        : type_id(type), maximum(max_value), minimum(min_value), value_kind(kind), has_range(ranged) {}
    kvo_control(const kvo_control&) = delete;
    kvo_control& operator=(const kvo_control&) = delete;
    virtual ~kvo_control() = default;

    // The type's own reaction to a new value (the common shape above,
    // deviations per type).
    virtual void apply(kvo2_value value) = 0;
    // The current value block; the meters compute theirs.
    virtual kvo2_value get_value() { return value; }

    // Owners: the channel of channel, filter and signal controls; the sum of
    // sum and signal controls; none where the element has no such part.
    kvo_channel* channel = nullptr;
    kvo_filter* filter = nullptr;
    kvo_signal* signal = nullptr;
    kvo_sum* sum = nullptr;
    kvo_routing* routing = nullptr;
    // Controls this one is linked with (plain links); not owned.
    std::set<kvo_control*> linked_set;
    bool linked() const { return !linked_set.empty(); }
    int32_t type_id;
    kvo2_value value{};
    kvo2_value maximum{};  // for types with a range
    kvo2_value minimum{};
    int32_t client_reference = 0;
    std::vector<listener> listeners;

    const kvo_value_kind value_kind;
    const bool has_range = false;
    // Until the first apply (made by the creation), an equal value is stored
    // and acted on as well.
    bool fresh = true;

    // Calls every listener in list order.
    void notify_listeners();

protected:
    // The first half of apply's common shape: clamps the request, compares
    // it with the stored value and, when it differs, stores it. True when it
    // was stored (the caller then carries out the effect and notifies).
    bool take(kvo2_value request);
    // The request as it would be stored: clamped, a button's byte 0 as 0 or
    // 1, a text cut at 29 characters with the rest of the block zero.
    kvo2_value normalised(kvo2_value request) const;
    bool equals_stored(const kvo2_value& candidate) const;
};

// The controls that contribute a linear gain factor to the mix commands.
class kvo_volume_control : public kvo_control {
public:
    using kvo_control::kvo_control;

    virtual float factor() const = 0;

    kvo2_value own_value_at_joining{};
    float group_value_at_joining = 0;
    vca_group* group = nullptr;
    bool in_group() const { return group != nullptr; }
};

// A button's state; off when there is no such control.
inline bool button_of(const kvo_control* control) { return control != nullptr && kvo2_bool_of(control->value); }
// A control's gain factor; 1 for a control that is not of the volume family
// or is missing.
inline float factor_or_one(const kvo_control* control) {
    auto* volume = dynamic_cast<const kvo_volume_control*>(control);
    return volume ? volume->factor() : 1.0f;
}

// The three meters and their pre-fader buttons.
class kvo_level_control : public kvo_control {
public:
    using kvo_control::kvo_control;
};

// Volume controls that move together keeping their distances. Made and
// joined by the linking operations; a group lives while it has members.
struct vca_group {
    float master_value = 0;
    std::set<kvo_volume_control*> members;
};

// The change of a control's value, with its propagation to the controls
// linked with it and to its VCA group. Stops at the first TDSP_ERROR; the
// controls applied before stay changed.
void set_value(kvo_control& control, kvo2_value value);

// Moves a member of a group to the group's master value, keeping the
// distance it had when it joined; the controls linked with it follow.
void follow_vca_group(kvo_volume_control& member);

void add_listener(kvo_control& control, control_listener_callback callback, void* user);
