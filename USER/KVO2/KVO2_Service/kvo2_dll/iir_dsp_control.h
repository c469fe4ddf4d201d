#pragma once
// The IIR-DSP's pool of biquad slots, chained into filter chains: a head
// filter reads a DSP input channel, each chained filter the slot before it,
// and the last filter of a chain feeds the MIX-DSP as a chain output.
#include <array>
#include <cstdint>
#include <memory>

#include "dsp_control.h"
#include "dsp_memory_map.h"

struct instance_record;

class iir_dsp_control : public dsp_control {
public:
    enum filter_kind : uint32_t { head_filter = 0, chained_filter = 1 };

    class iir_filter : public dsp_element {
    public:
        iir_filter(iir_dsp_control& owner, bool feeds_mixer, uint32_t slot, uint32_t chain_output, uint32_t source,
                   uint32_t kind);
        void build_code() override;
        void write_code() override;
        // Points a head filter at another DSP input channel; the caller has
        // checked channel ≤ 63. Any other filter: TDSP_ERROR 7.
        void set_filter_input(uint32_t channel);

        // The controls change `enabled` and then build and write the code.
        iir_dsp_control* owner;
        bool feeds_mixer;
        bool enabled = true;
        uint32_t slot;
        uint32_t chain_output;  // the manager's chain-output count when made
        uint32_t source;        // DSP input channel (head) or previous slot (chained)
        uint32_t kind;
        uint32_t code = 0;

        bool head() const { return kind == head_filter; }
    };

    explicit iir_dsp_control(instance_record* instance);

    // One zero word at each word of slot 0.
    void reset() override;

    // Makes a filter: kind head_filter with a DSP input channel, or
    // chained_filter with the filter index of its predecessor. Result: its
    // filter index. Refusals (nothing changes): TDSP_ERROR 8 for a 65th
    // chain output or no free slot, 4 for an input channel above 63, 2 for
    // a missing predecessor, 7 for another kind.
    uint32_t add_filter(uint32_t kind, uint32_t argument, bool feeds_mixer);

    // Writes the filter's five coefficient words, b0, b1, b2, −a1, −a2.
    // TDSP_ERROR 2 for a missing filter, 6 when a coefficient is not finite
    // or does not fit signed 5.27; nothing is written then.
    void write_biquad_coefficients(double a1, double a2, double b0, double b1, double b2, uint32_t filter);

    // The filter of a filter index (the value add_filter returned), or none.
    iir_filter* filter(uint32_t index) const;

    instance_record* instance;
    uint32_t slot_count = dsp_map::iir_slots;
    uint32_t filter_count = 0;
    uint32_t chain_outputs = 0;
    std::array<bool, dsp_map::iir_slots> slot_in_use{};
    std::array<std::unique_ptr<iir_filter>, dsp_map::iir_slots> filters;

private:
    // The first free slot from `first` upward, or slot_count.
    uint32_t free_slot(uint32_t first) const;
};

using iir_filter = iir_dsp_control::iir_filter;
