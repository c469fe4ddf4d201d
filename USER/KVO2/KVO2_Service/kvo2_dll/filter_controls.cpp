// The controls of a filter: type, gain, Q, frequency and enable. Each
// changes the filter's biquad or its slot and writes the result.
#include "control_families.h"
#include "control_shape.h"

namespace {

// A filter control's effect: change the design, then write the
// coefficients (the slot is checked first: TDSP_ERROR 2 when missing).
template <class Change>
void redesign(kvo_filter& filter, Change change) {
    mixer_model& model = *filter.model;
    model.slot_of(filter);
    change(*filter.biquad);
    model.write_coefficients(filter);
}

}  // namespace

class kvo_filtertypechooser_control : public shaped_control<kvo_control> {
public:
    kvo_filtertypechooser_control() : shaped_control(type_filtertypechooser) {}

protected:
    // The parameters are clamped for the new type; the gain, Q and
    // frequency controls keep their values.
    void effect() override {
        redesign(*filter, [&](iir_biquad& biquad) { clamp_filter_params(biquad, kvo2_int_of(value)); });
    }
};

class kvo_filtergain_control : public shaped_control<kvo_control> {
public:
    kvo_filtergain_control() : shaped_control(type_filtergain) {}

protected:
    void effect() override {
        redesign(*filter, [&](iir_biquad& biquad) {
            biquad.gain = kvo2_float_of(value);
            design_biquad(biquad);
        });
    }
};

class kvo_filterQ_control : public shaped_control<kvo_control> {
public:
    kvo_filterQ_control() : shaped_control(type_filterQ) {}

protected:
    void effect() override {
        redesign(*filter, [&](iir_biquad& biquad) {
            biquad.q = kvo2_float_of(value);
            design_biquad(biquad);
        });
    }
};

class kvo_filterfreq_control : public shaped_control<kvo_control> {
public:
    kvo_filterfreq_control() : shaped_control(type_filterfreq) {}

protected:
    void effect() override {
        redesign(*filter, [&](iir_biquad& biquad) {
            biquad.frequency = uint32_t(kvo2_int_of(value));  // the range keeps it within 40..14000
            design_biquad(biquad);
        });
    }
};

class kvo_filterenablebutton_control : public shaped_control<kvo_control> {
public:
    kvo_filterenablebutton_control() : shaped_control(type_filterenablebutton) {}

protected:
    void effect() override {
        iir_filter& slot = model().slot_of(*filter);
        slot.enabled = button_of(this);
        slot.build_code();
        slot.write_code();
    }
};

std::unique_ptr<kvo_control> make_filter_control(kvo_filter& filter, int32_t type) {
    std::unique_ptr<kvo_control> made;
    switch (type) {
    case type_filtertypechooser: made = std::make_unique<kvo_filtertypechooser_control>(); break;
    case type_filtergain: made = std::make_unique<kvo_filtergain_control>(); break;
    case type_filterQ: made = std::make_unique<kvo_filterQ_control>(); break;
    case type_filterfreq: made = std::make_unique<kvo_filterfreq_control>(); break;
    case type_filterenablebutton: made = std::make_unique<kvo_filterenablebutton_control>(); break;
    default: return nullptr;
    }
    made->filter = &filter;
    made->channel = filter.channel;
    return made;
}
