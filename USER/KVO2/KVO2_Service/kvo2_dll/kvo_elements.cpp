// The creation of controls by the element classes, and what the elements
// answer about their controls.
#include "kvo_elements.h"

#include "control_events.h"
#include "control_families.h"
#include "control_types.h"
#include "mixer_model.h"
#include "tdsp_error.h"

kvo_control* kvo_base::control_of_type(int32_t type) const {
    for (const auto& control : controls)
        if (control->type_id == type) return control.get();
    return nullptr;
}

float kvo_base::volume_factor() const {
    float product = 1.0f;
    for (const auto& control : controls)
        if (auto* volume = dynamic_cast<const kvo_volume_control*>(control.get())) product *= volume->factor();
    return product;
}

kvo_control* kvo_base::adopt(std::unique_ptr<kvo_control> control, kvo2_value initial, bool apply_initial) {
    kvo_control* made = control.get();
    controls.push_back(std::move(control));
    model->control_registry.insert(made);
    // The first apply acts even on a value equal to the fresh contents; the
    // listener comes after it, so a creation sends no client event.
    if (apply_initial)
        made->apply(initial);
    else
        made->fresh = false;
    add_listener(*made, notify_control_changed, model->instance);
    return made;
}

kvo_control* kvo_channel::create_control(int32_t type, kvo2_value initial) {
    if (control_of_type(type) != nullptr || filters.empty()) raise_tdsp_error(tdsp_iir_restriction);
    std::unique_ptr<kvo_control> made = make_channel_control(*this, type);
    if (made == nullptr) return nullptr;
    // The channel's name starts as the model's name of its number.
    return adopt(std::move(made), initial, type != type_channelname);
}

kvo_control* kvo_filter::create_control(int32_t id, kvo2_value initial) {
    if (control_of_type(id) != nullptr) raise_tdsp_error(tdsp_iir_restriction);
    std::unique_ptr<kvo_control> made = make_filter_control(*this, id);
    return made ? adopt(std::move(made), initial) : nullptr;
}

kvo_sum::~kvo_sum() {
    controls.clear();  // the sum's controls before its signals
}

kvo_control* kvo_sum::create_control(int32_t type, kvo2_value initial) {
    if (control_of_type(type) != nullptr || signals.empty() || dsp_index == sum_not_stored)
        raise_tdsp_error(tdsp_mix_restriction);
    std::unique_ptr<kvo_control> made = make_sum_control(*this, type);
    return made ? adopt(std::move(made), initial) : nullptr;
}

kvo_control* kvo_signal::create_control(int32_t type, kvo2_value initial) {
    // A second creation of a type gives the first control one more listener.
    if (kvo_control* existing = control_of_type(type)) {
        add_listener(*existing, notify_control_changed, model->instance);
        return existing;
    }
    if (type == type_signalprefaderbutton && sum->sum_kind != sum_send) raise_tdsp_error(tdsp_mix_restriction);
    std::unique_ptr<kvo_control> made = make_signal_control(*this, type);
    return made ? adopt(std::move(made), initial) : nullptr;
}

kvo_control* kvo_routing::create_control(int32_t type, kvo2_value initial) {
    if (control_of_type(type) != nullptr) raise_tdsp_error(tdsp_mix_restriction);
    std::unique_ptr<kvo_control> made = make_routing_control(*this, type);
    return made ? adopt(std::move(made), initial) : nullptr;
}

kvo_channel* kvo_routing::source_channel() const {
    return source_kind == routing_from_channel ? static_cast<kvo_channel*>(source) : nullptr;
}

kvo_sum* kvo_routing::source_sum() const {
    return source_kind == routing_from_sum ? static_cast<kvo_sum*>(source) : nullptr;
}
