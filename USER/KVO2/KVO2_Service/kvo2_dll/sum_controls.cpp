// The controls of a sum: volume, the kill-solo and kill-mute buttons, the
// name and description, and the level family's meter and pre-fader button.
#include "control_families.h"
#include "control_shape.h"

class kvo_sumvolume_control : public shaped_control<kvo_volume_control> {
public:
    kvo_sumvolume_control() : shaped_control(type_sumvolume) {}
    float factor() const override { return db_factor(value); }

protected:
    void effect() override {
        for (const auto& each : sum->signals) model().update_signal_command(*each->channel, *each, *sum);
        sum->active = factor() != 0;
    }
};

// A kill button stores nothing and has no event of its own: it releases the
// button of its type on every signal of the sum, whose count it shows.
template <int32_t Released>
class kill_button : public row_control<kvo_control> {
public:
    explicit kill_button(int32_t id) : row_control(id) {}
    void apply(kvo2_value) override {
        for (const auto& each : sum->signals) set_control(*each, Released, kvo2_bool_value(false));
    }
};

class kvo_sumkillsolobutton_control : public kill_button<type_signalsolobutton> {
public:
    kvo_sumkillsolobutton_control() : kill_button(type_sumkillsolobutton) {}
};

class kvo_sumkillmutebutton_control : public kill_button<type_signalmutebutton> {
public:
    kvo_sumkillmutebutton_control() : kill_button(type_sumkillmutebutton) {}
};

// The sum's name or description: its text table's entry, and the routings
// it feeds show it.
template <std::array<text_buffer, model_sum_slots> mixer_model::*Table>
class sum_text_control : public shaped_control<kvo_control> {
public:
    using shaped_control::shaped_control;

protected:
    void effect() override {
        if (sum->number >= model_sum_slots) return;
        fill_text((model().*Table)[sum->number], kvo2_text_of(value));
        for (const auto& each : model().routings)
            if (each->source_sum() == sum) refresh_routing_input_texts(*each);
    }
};

class kvo_sumdescription_control : public sum_text_control<&mixer_model::sum_descriptions> {
public:
    kvo_sumdescription_control() : sum_text_control(type_sumdescription) {}
};

class kvo_sumname_control : public sum_text_control<&mixer_model::sum_names> {
public:
    kvo_sumname_control() : sum_text_control(type_sumname) {}
};

std::unique_ptr<kvo_control> make_sum_control(kvo_sum& sum, int32_t type) {
    std::unique_ptr<kvo_control> made;
    switch (type) {
    case type_sumvolume: made = std::make_unique<kvo_sumvolume_control>(); break;
    case type_sumkillsolobutton: made = std::make_unique<kvo_sumkillsolobutton_control>(); break;
    case type_sumkillmutebutton: made = std::make_unique<kvo_sumkillmutebutton_control>(); break;
    case type_sumdescription: made = std::make_unique<kvo_sumdescription_control>(); break;
    case type_sumname: made = std::make_unique<kvo_sumname_control>(); break;
    case type_sumlevel:
    case type_sumlevelprefaderbutton: made = make_level_control(type); break;
    default: return nullptr;
    }
    made->sum = &sum;
    return made;
}
