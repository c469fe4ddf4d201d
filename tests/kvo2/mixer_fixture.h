#pragma once
// A mixer model over a logged DSP device, built by mix_builder.h the way a
// new instance is. Sizes are chosen per test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control_types.h"
#include "dsp_devices.h"
#include "layout_tables.h"
#include "mix_builder.h"
#include "mixer_model.h"

namespace test {

class mixer_fixture : public dsp_devices, public mix_builder {
protected:
    static constexpr uint32_t device = 1;

    // A model of the ADAT layout's device at the variant's capacity.
    mixer_model& make_model(uint32_t variant = 0, uint32_t rate = 48000, uint32_t code = device_code_adat24) {
        instance_record& record = instance(device);
        record.card_info.ProductInfo.PID = code;
        model_ = std::make_unique<mixer_model>(&record, variant, rate);
        return *model_;
    }

    // Channels with their filters and controls, the sums, the routings of
    // the first `routings` outputs (each fed by the channel of its default
    // source, or the first).
    mixer_model& build(uint32_t channels, std::vector<sum_plan> sums, uint32_t routings, uint32_t variant = 0) {
        mixer_model& m = make_model(variant);
        for (uint32_t i = 0; i < channels; ++i) build_channel(m, *m.inputs[i]);
        for (const sum_plan& plan : sums) build_sum(m, plan);
        for (uint32_t o = 0; o < routings; ++o) build_routing(m, *m.outputs[o]);
        return m;
    }

    // The volume word (with the invert applied) a command holds in DSP memory.
    uint16_t command_volume(const kvo_base& element) {
        return uint16_t(word(device, dsp_map::mix_command_address(model_->mixer.command(element.dsp_index)->number)));
    }
    uint32_t command_word(const kvo_base& element) {
        return word(device, dsp_map::mix_command_address(model_->mixer.command(element.dsp_index)->number));
    }

    static void set(const kvo_base& element, int32_t type, kvo2_value value) {
        kvo_control* control = element.control_of_type(type);
        ASSERT_NE(nullptr, control) << "no control of type " << type;
        set_value(*control, value);
    }

    std::unique_ptr<mixer_model> model_;
};

}  // namespace test
