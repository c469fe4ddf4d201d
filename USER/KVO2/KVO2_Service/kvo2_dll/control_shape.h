#pragma once
// What the control classes of the families share: construction from the
// type's row (value kind and range), the model they act on, and apply's
// common shape around the type's effect.
#include <cmath>

#include "control_types.h"
#include "kvo_control.h"
#include "kvo_elements.h"
#include "mixer_model.h"

inline kvo2_value row_bound(const control_type_row& row, float bound) {
    return row.kind == kvo_value_kind::integer ? kvo2_int_value(int32_t(bound)) : kvo2_float_value(bound);
}

template <class Base>
class row_control : public Base {
public:
    explicit row_control(int32_t id) : row_control(*control_type_of(id)) {}

protected:
    explicit row_control(const control_type_row& row)
        : Base(row.id, row.kind, row.ranged ? row_bound(row, row.low) : kvo2_value{},
               row.ranged ? row_bound(row, row.high) : kvo2_value{}, row.ranged) {}

    // Every control has an owner element, and every element its model.
    mixer_model& model() const {
        if (this->channel) return *this->channel->model;
        if (this->sum) return *this->sum->model;
        return *this->routing->model;
    }
};

// Clamp, compare, store, the type's effect, the listeners.
template <class Base>
class shaped_control : public row_control<Base> {
public:
    using row_control<Base>::row_control;
    void apply(kvo2_value request) override {
        if (!this->take(request)) return;
        effect();
        this->notify_listeners();
    }

protected:
    virtual void effect() {}
};

// A read-only text: its contents are set by other controls and the model.
class read_only_text_control : public row_control<kvo_control> {
public:
    using row_control::row_control;
    void apply(kvo2_value) override {}
};

// A text set directly by another control (no apply), then its listeners.
inline void set_text_directly(kvo_control* control, std::string_view text) {
    if (control == nullptr) return;
    control->value = kvo2_text_value(text);
    control->notify_listeners();
}

inline float db_factor(const kvo2_value& value) { return std::pow(10.0f, kvo2_float_of(value) / 20.0f); }

// Sets another control's value when the element has a control of the type.
inline void set_control(const kvo_base& element, int32_t type, kvo2_value value) {
    if (kvo_control* control = element.control_of_type(type)) set_value(*control, value);
}
