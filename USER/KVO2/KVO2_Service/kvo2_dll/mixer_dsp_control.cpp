/*
 * Keeps the mixer's command list in memory and copies each command to the DSP as one word. The add
 * methods check their arguments, take a command number and hand the new command to add, which
 * builds, writes and stores it. A later change to a command's fields reaches the DSP only after
 * build_code and then write_code, since the latter sends the cached word. In the other direction,
 * read_levels refreshes the filtered levels that command_level and the meters use.
 */
#include "mixer_dsp_control.h"

#include <algorithm>

#include "core_library.h"
#include "instance_record.h"
#include "tdsp_error.h"

namespace {

uint32_t capacity_of(uint32_t variant) {
    if (variant >= mixer_variant_capacity.size()) throw TDSP_ERROR{tdsp_never};  // no such mixer
    return mixer_variant_capacity[variant];
}

// For 5, 0 and 9 the inner results are 0 and 5, and the larger, 5, is the median.
uint32_t median(uint32_t a, uint32_t b, uint32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

mixer_dsp_control::mixer_code::mixer_code(mixer_dsp_control& owner_, const iir_filter* source_filter_, uint32_t number_,
                                          uint32_t kind_)
    : owner(&owner_), source_filter(source_filter_), number(number_), kind(kind_) {}

// Turns the fields into the cached word without touching the DSP. A plain accumulate command keeps
// target 0.
void mixer_dsp_control::mixer_code::build_code() {
    dsp_map::mix_command_fields fields{volume, invert, dsp_map::mix_accumulate, 0, eq_bypass, source};
    switch (kind) {
    case accumulate: break;
    case accumulate_store:
        fields.operation = dsp_map::mix_accumulate_store;
        fields.target = stored_sum;
        break;
    default:  // output
        fields.target = output;
        if (source_kind == from_stored_sum) {
            fields.operation = dsp_map::mix_send_stored_sum;
            // The stored sum's number replaces the chain number, so the source field has no effect
            // while the command is fed from a sum.
            fields.source = stored_sum;
        } else {
            fields.operation = dsp_map::mix_send_chain;
        }
        break;
    }
    code = dsp_map::mix_command_word(fields);
}

void mixer_dsp_control::mixer_code::write_code() {
    // The address comes from number, the place in the DSP's list, not from the item index.
    dsp_write_word(*owner->instance, dsp_map::mix_command_address(number), code);
}

// capacity is declared before next_high and commands, so both start from the checked value:
// variant 1 gives 512 entries and a next_high of 511.
mixer_dsp_control::mixer_dsp_control(uint32_t variant, instance_record* instance_)
    : capacity(capacity_of(variant)), next_high(capacity - 1), commands(capacity), instance(instance_) {}

// Clears only the DSP's words; the commands and counters here stay, so it belongs before the first
// add, as in mixer_model's constructor.
void mixer_dsp_control::reset() {
    for (uint32_t number = 0; number < dsp_map::mix_command_words; ++number)
        dsp_write_word(*instance, dsp_map::mix_command_address(number), 0);
}

mixer_code* mixer_dsp_control::command(uint32_t index) const {
    // Entries from command_count up to capacity are still empty, so the count is the bound.
    return index < command_count ? commands[index].get() : nullptr;
}

const iir_filter& mixer_dsp_control::mixer_source(const iir_dsp_control& iir, uint32_t filter_index) {
    const iir_filter* filter = iir.filter(filter_index);
    if (!filter) throw TDSP_ERROR{tdsp_missing_filter};
    if (!filter->feeds_mixer) throw TDSP_ERROR{tdsp_mix_restriction};
    return *filter;
}

// The caller has checked that there is room. The index follows creation order and differs from the
// number: with capacity 256, a mix, an output and another mix command get indexes 0, 1, 2 and
// numbers 0, 255, 1.
uint32_t mixer_dsp_control::add(std::unique_ptr<mixer_code> made) {
    made->build_code();
    made->write_code();
    const uint32_t index = command_count;
    commands[index] = std::move(made);
    ++command_count;
    return index;
}

uint32_t mixer_dsp_control::add_mix_command(const iir_dsp_control& iir, uint32_t filter_index, bool store) {
    // Each command uses one number from either end, so this one check also keeps the two ranges
    // from meeting.
    if (command_count >= capacity) throw TDSP_ERROR{tdsp_commands_full};
    const iir_filter& filter = mixer_source(iir, filter_index);
    if (store && stored_sums >= dsp_map::stored_sums) throw TDSP_ERROR{tdsp_commands_full};
    auto made = std::make_unique<mixer_code>(*this, &filter, next_low, store ? accumulate_store : accumulate);
    made->source = filter.chain_output;
    if (store) made->stored_sum = stored_sums++;
    ++next_low;
    return add(std::move(made));
}

uint32_t mixer_dsp_control::add_output_command(const iir_dsp_control& iir, uint32_t filter_index,
                                               uint32_t output_channel) {
    if (command_count >= capacity) throw TDSP_ERROR{tdsp_commands_full};
    const iir_filter* filter = iir.filter(filter_index);
    if (!filter) throw TDSP_ERROR{tdsp_missing_filter};
    if (output_channel >= dsp_map::dsp_channels) throw TDSP_ERROR{tdsp_invalid_output};
    if (!filter->feeds_mixer) throw TDSP_ERROR{tdsp_mix_restriction};
    auto made = std::make_unique<mixer_code>(*this, filter, next_high, output);
    made->source = filter->chain_output;
    made->output = output_channel;
    // If outputs fill the whole list this wraps below 0, but the capacity check then refuses the
    // next command before the number is used.
    --next_high;
    return add(std::move(made));
}

void mixer_dsp_control::set_command_source(uint32_t item_index, const iir_dsp_control& iir, uint32_t filter_index) {
    mixer_code* target = command(item_index);
    if (!target) throw TDSP_ERROR{tdsp_missing_command};
    const iir_filter& filter = mixer_source(iir, filter_index);
    if (target->kind != output) throw TDSP_ERROR{tdsp_mix_restriction};
    // All checks are done by now, so a refusal leaves the command as it was. The filter pointer
    // and source change together because command_level reads the first and build_code the second.
    target->source_filter = &filter;
    target->source_kind = from_chain_output;
    target->source = filter.chain_output;
    target->build_code();
    target->write_code();
}

void mixer_dsp_control::read_levels() {
    auto& row = history[reading_row];
    (void)dsp_read(*instance, dsp_map::levels, row.data(), dsp_map::level_words);  // a failed read is not detected
    // History starts as zeros: after the first reading each level is 0, after the second the
    // smaller of the two. From the third on, a spike in a single reading is dropped.
    for (uint32_t k = 0; k < dsp_map::level_words; ++k) levels[k] = median(history[0][k], history[1][k], history[2][k]);
    reading_row = (reading_row + 1) % history.size();
}

uint32_t mixer_dsp_control::command_level(const mixer_code& command, bool low_half) const {
    switch (command.source_kind) {
    case from_chain_output: {
        if (!command.source_filter || command.source_filter->chain_output >= dsp_map::chain_outputs) return 0;
        const uint32_t word = levels[command.source_filter->chain_output];
        // For the word 0x08000400 the low half gives 1024 * 4 = 4096 and the high half 2048 * 4 =
        // 8192.
        return (low_half ? word & 0xFFFF : word >> 16) * 4;
    }
    case from_stored_sum:
        if (command.stored_sum >= dsp_map::stored_sums) return 0;
        return (levels[dsp_map::chain_outputs + command.stored_sum] & dsp_map::stored_sum_level_mask) * 4;
    default: return 0;
    }
}
