#pragma once
// The MIX-DSP's command list: accumulating commands sum chain outputs into
// the current bus, a storing command keeps the bus as a stored sum, and
// output commands send a chain output or a stored sum to a DSP output.
// Accumulating and storing commands take numbers from the bottom in
// creation order, output commands from the top downward.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp_control.h"
#include "dsp_memory_map.h"
#include "iir_dsp_control.h"

struct instance_record;

class mixer_dsp_control : public dsp_control {
public:
    enum command_kind : uint32_t { accumulate = 0, accumulate_store = 1, output = 2 };
    enum source_kind : uint32_t { from_chain_output = 0, from_stored_sum = 1 };

    class mixer_code : public dsp_element {
    public:
        mixer_code(mixer_dsp_control& owner, const iir_filter* source_filter, uint32_t number, uint32_t kind);
        void build_code() override;
        void write_code() override;

        // The controls change volume, invert, eq_bypass, source_kind, source
        // and stored_sum and then build and write the code.
        mixer_dsp_control* owner;
        const iir_filter* source_filter;  // whose chain output the command reads
        uint32_t number;                  // its place in the command list
        uint32_t source_kind = from_chain_output;
        uint32_t kind;
        uint32_t stored_sum = 0;  // written by a storing command, read by an output command fed from a sum
        uint32_t source = 0;      // chain output number
        uint32_t output = 0;      // DSP output channel of an output command
        uint32_t volume = dsp_map::mix_unity_volume;  // low 16 bits
        bool invert = false;
        bool eq_bypass = true;
        uint32_t code = 0;
    };

    // Variant 0, 1, 2: 1024, 512, 256 commands.
    mixer_dsp_control(uint32_t variant, instance_record* instance);

    // A zero word at every command of the list, whatever the capacity, one
    // write each.
    void reset() override;

    // An accumulating command (a storing one with `store`) reading the chain
    // output of the IIR manager's filter index. Result: its item index.
    // Refusals (nothing changes): TDSP_ERROR 14 when the list or the stored
    // sums are full, 2 for a missing filter, 10 for one not feeding the mixer.
    uint32_t add_mix_command(const iir_dsp_control& iir, uint32_t filter_index, bool store);

    // An output command sending the filter's chain output to a DSP output.
    // Refusals: 14 list full, 2 missing filter, 12 output above 63, 10 not
    // feeding the mixer.
    uint32_t add_output_command(const iir_dsp_control& iir, uint32_t filter_index, uint32_t output_channel);

    // Points an output command at another filter's chain output. Refusals:
    // 9 missing command, 2 missing filter, 10 filter not feeding the mixer or
    // command not an output command.
    void set_command_source(uint32_t item_index, const iir_dsp_control& iir, uint32_t filter_index);

    // Reads the level words as one block into the next history row and
    // takes each word's median over the last three readings.
    void read_levels();

    // The level a command reads, from the last read_levels.
    uint32_t command_level(const mixer_code& command, bool low_half) const;

    // The command of an item index, or none.
    mixer_code* command(uint32_t index) const;

    uint32_t capacity;
    uint32_t command_count = 0;
    uint32_t stored_sums = 0;
    uint32_t next_low = 0;
    uint32_t next_high;
    std::vector<std::unique_ptr<mixer_code>> commands;  // capacity entries
    std::array<uint32_t, dsp_map::level_words> levels{};
    std::array<std::array<uint32_t, dsp_map::level_words>, 3> history{};
    // The history row the next reading fills. One per manager: a counter
    // shared by the instances polled in turn would give each of them the
    // same row every time, and the medians with two rows of zeros stay 0.
    uint32_t reading_row = 0;
    instance_record* instance;

private:
    // The filter of the index, checked to exist and feed the mixer.
    static const iir_filter& mixer_source(const iir_dsp_control& iir, uint32_t filter_index);
    uint32_t add(std::unique_ptr<mixer_code> made);
};

using mixer_code = mixer_dsp_control::mixer_code;

// Commands per mixer variant, by variant.
constexpr std::array<uint32_t, 3> mixer_variant_capacity = {1024, 512, 256};
