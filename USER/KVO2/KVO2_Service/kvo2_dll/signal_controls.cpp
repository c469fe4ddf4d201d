// The controls of a signal: volume, active, solo, PFL, pan, EQ enable,
// pre-fader (send sums only), mute, and the level family's meter and its
// pre-fader button.
#include <cmath>
#include <cstdlib>

#include "control_families.h"
#include "control_shape.h"

namespace {

void reevaluate_signal(kvo_signal& signal) {
    signal.model->update_signal_command(*signal.channel, signal, *signal.sum);
}

// Needed when a count of the sum changes: solo and PFL alter the factors of the other signals too,
// not just of the one whose button moved.
void reevaluate_sum(kvo_sum& sum) {
    for (const auto& signal : sum.signals) reevaluate_signal(*signal);
}

// A count of the sum's pressed buttons; it never goes below 0.
void count(uint32_t& counter, bool pressed) {
    // The counter knows nothing of single buttons, so callers must report each change once. The
    // test for 0 keeps a release without a counted press from wrapping the unsigned value round.
    if (pressed)
        ++counter;
    else if (counter > 0)
        --counter;
}

}  // namespace

// A control of the signal whose change re-evaluates the signal's command.
class signal_gain_control : public shaped_control<kvo_volume_control> {
public:
    using shaped_control::shaped_control;

protected:
    // One command is enough here: the factors of the derived controls depend on their own value
    // and, for panning, the sum's fixed side, so no other signal's gain moves.
    void effect() override { reevaluate_signal(*signal); }
};

class kvo_signalvolume_control : public signal_gain_control {
public:
    kvo_signalvolume_control() : signal_gain_control(type_signalvolume) {}
    float factor() const override { return db_factor(value); }
};

class kvo_signalactivebutton_control : public signal_gain_control {
public:
    kvo_signalactivebutton_control() : signal_gain_control(type_signalactivebutton) {}
    float factor() const override { return button_of(this) ? 1.0f : 0.0f; }
};

class kvo_signalprefaderbutton_control : public signal_gain_control {
public:
    kvo_signalprefaderbutton_control() : signal_gain_control(type_signalprefaderbutton) {}
    float factor() const override { return button_of(this) ? 1.0f : 0.0f; }
};

// Pan law: up to +3 dB towards the near side, down to −130 dB (cubic) on
// the far side; the centre and mono sums take 1.
class kvo_signalpanning_control : public signal_gain_control {
public:
    kvo_signalpanning_control() : signal_gain_control(type_signalpanning) {}
    float factor() const override {
        const int32_t p = kvo2_int_of(value);
        // The centre has to be taken out first, because the side test below treats 0 like a
        // positive value and would make it near for a right sum.
        if (p == 0 || sum->sum_side == sum_mono) return 1.0f;
        const double magnitude = std::abs(double(p)) / 100.0;
        // Negative values lean left. At -50 a left sum is near and gets 3 * 0.5 = 1.5 dB, a factor
        // of about 1.19; a right sum is far and gets -130 * 0.125 = -16.25 dB, about 0.15.
        const bool near_side = (sum->sum_side == sum_left) == (p < 0);
        const double db = near_side ? 3.0 * magnitude : -130.0 * magnitude * magnitude * magnitude;
        return float(std::pow(10.0, db / 20.0));
    }
};

class kvo_signalsolobutton_control : public row_control<kvo_volume_control> {
public:
    kvo_signalsolobutton_control() : row_control(type_signalsolobutton) {}
    // A signal is silenced only while another one in the sum is soloed and it is not. With two of
    // five soloed, those two keep 1 and the other three get 0.
    float factor() const override { return !button_of(this) && sum->solo_count > 0 ? 0.0f : 1.0f; }
    void apply(kvo2_value request) override {
        const kvo2_value candidate = normalised(request);
        // A repeated value must stop here, before the count, or pressing a pressed button would be
        // counted twice. A fresh control lets its first request through even when it equals the
        // stored value.
        if (!fresh && equals_stored(candidate)) return;
        count(sum->solo_count, kvo2_bool_of(candidate));
        show_pressed(sum->control_of_type(type_sumkillsolobutton), sum->solo_count > 0);
        take(candidate);
        // The factors read both the count and the button's value, so both must be up to date
        // before the sum's commands are recomputed.
        reevaluate_sum(*sum);
        notify_listeners();
    }

private:
    // The kill button shows whether any signal is soloed: stored and its
    // listeners called, without its apply.
    static void show_pressed(kvo_control* button, bool on) {
        if (button == nullptr) return;
        // Going through the kill button's apply would release the matching button on every signal
        // of the sum and so undo the press just counted.
        button->value = kvo2_bool_value(on);
        button->notify_listeners();
    }
    friend class kvo_signalmutebutton_control;
};

class kvo_signalpflbutton_control : public shaped_control<kvo_volume_control> {
public:
    kvo_signalpflbutton_control() : shaped_control(type_signalpflbutton) {}
    // Works as solo does but with its own count, so a signal must pass both tests to be heard when
    // solo and PFL are in use together.
    float factor() const override { return !button_of(this) && sum->pfl_count > 0 ? 0.0f : 1.0f; }

protected:
    void effect() override {
        // Counts from the value already stored, where solo and mute count from the candidate
        // before taking it. The count comes first because the factors recomputed next depend on
        // it.
        count(sum->pfl_count, button_of(this));
        reevaluate_sum(*sum);
    }
};

class kvo_signalmutebutton_control : public row_control<kvo_volume_control> {
public:
    kvo_signalmutebutton_control() : row_control(type_signalmutebutton) {}
    float factor() const override { return button_of(this) ? 0.0f : 1.0f; }
    void apply(kvo2_value request) override {
        const kvo2_value candidate = normalised(request);
        if (!fresh && equals_stored(candidate)) return;
        count(sum->mute_count, kvo2_bool_of(candidate));
        // The mute count only drives the kill button's display. The factor above ignores it, which
        // is why a single signal is recomputed below and not the whole sum.
        kvo_signalsolobutton_control::show_pressed(sum->control_of_type(type_sumkillmutebutton), sum->mute_count > 0);
        take(candidate);
        reevaluate_signal(*signal);
        notify_listeners();
    }
};

class kvo_signaleqenablebutton_control : public shaped_control<kvo_control> {
public:
    kvo_signaleqenablebutton_control() : shaped_control(type_signaleqenablebutton) {}

protected:
    void effect() override {
        mixer_code& code = model().command_of(*signal);
        // EQ does not enter the gain, so the command's bypass field is changed directly, as the
        // inverse of the button, then encoded and written.
        code.eq_bypass = !button_of(this);
        code.build_code();
        code.write_code();
    }
};

std::unique_ptr<kvo_control> make_signal_control(kvo_signal& signal, int32_t type) {
    std::unique_ptr<kvo_control> made;
    switch (type) {
    case type_signalvolume: made = std::make_unique<kvo_signalvolume_control>(); break;
    case type_signalactivebutton: made = std::make_unique<kvo_signalactivebutton_control>(); break;
    case type_signalsolobutton: made = std::make_unique<kvo_signalsolobutton_control>(); break;
    case type_signalpflbutton: made = std::make_unique<kvo_signalpflbutton_control>(); break;
    case type_signalpanning: made = std::make_unique<kvo_signalpanning_control>(); break;
    case type_signaleqenablebutton: made = std::make_unique<kvo_signaleqenablebutton_control>(); break;
    case type_signalprefaderbutton: made = std::make_unique<kvo_signalprefaderbutton_control>(); break;
    case type_signalmutebutton: made = std::make_unique<kvo_signalmutebutton_control>(); break;
    case type_signallevel:
    case type_signallevelprefaderbutton: made = make_level_control(type); break;
    default: return nullptr;
    }
    made->signal = &signal;
    // The signal's channel and sum are copied into the control as well; the pan, solo, PFL and
    // mute code reaches the sum through this pointer without a check.
    made->channel = signal.channel;
    made->sum = signal.sum;
    return made;
}
