/*
 * Hands out biquad slots of the IIR-DSP and writes their control and coefficient words to the
 * instance's DSP memory. add_filter picks a slot, has the new filter pack its control word and
 * write it, and returns a filter index, which write_biquad_coefficients and later chained filters
 * then refer to. Slot table, filter list and chain-output count belong together and change only in
 * add_filter, after its checks have passed.
 */
#include "iir_dsp_control.h"

#include "core_library.h"
#include "instance_record.h"
#include "tdsp_error.h"

namespace {

// The IIR-DSP takes a chained filter's input from a slot at least four
// slots before it.
constexpr uint32_t chain_step = 4;

}  // namespace

iir_dsp_control::iir_filter::iir_filter(iir_dsp_control& owner_, bool feeds_mixer_, uint32_t slot_,
                                        uint32_t chain_output_, uint32_t source_, uint32_t kind_)
    : owner(&owner_),
      feeds_mixer(feeds_mixer_),
      slot(slot_),
      chain_output(chain_output_),
      source(source_),
      kind(kind_) {}

// Only packs the fields into `code`; the device sees a change once write_code has run, so the two
// are called in this order.
void iir_dsp_control::iir_filter::build_code() {
    code = dsp_map::iir_control_word({enabled, feeds_mixer, head(), chain_output, slot, source});
}

void iir_dsp_control::iir_filter::write_code() {
    dsp_write_word(*owner->instance, dsp_map::iir_word_address(dsp_map::iir_control, slot), code);
}

void iir_dsp_control::iir_filter::set_filter_input(uint32_t channel) {
    // A chained filter's source is a slot number, not an input channel, so overwriting it would
    // cut the chain.
    if (!head()) throw TDSP_ERROR{tdsp_iir_restriction};
    source = channel;
    build_code();
    write_code();
}

iir_dsp_control::iir_dsp_control(instance_record* instance_) : instance(instance_) {}

// Touches DSP memory only: the slot table, the filters and the counts keep their values.
void iir_dsp_control::reset() {
    for (uint32_t base : {dsp_map::iir_control, dsp_map::iir_b0, dsp_map::iir_b1, dsp_map::iir_b2,
                          dsp_map::iir_minus_a1, dsp_map::iir_minus_a2})
        dsp_write_word(*instance, base, 0);
}

uint32_t iir_dsp_control::free_slot(uint32_t first) const {
    for (uint32_t slot = first; slot < slot_count; ++slot)
        if (!slot_in_use[slot]) return slot;
    // Also the answer when `first` already lies past the last slot, so callers compare with
    // slot_count.
    return slot_count;
}

iir_filter* iir_dsp_control::filter(uint32_t index) const {
    return index < filters.size() ? filters[index].get() : nullptr;
}

uint32_t iir_dsp_control::add_filter(uint32_t kind, uint32_t argument, bool feeds_mixer) {
    if (feeds_mixer && chain_outputs == dsp_map::chain_outputs) throw TDSP_ERROR{tdsp_slots_full};
    uint32_t slot = 0;
    uint32_t source = 0;
    if (kind == head_filter) {
        slot = free_slot(0);
        if (slot == slot_count) throw TDSP_ERROR{tdsp_slots_full};
        if (argument >= dsp_map::dsp_channels) throw TDSP_ERROR{tdsp_invalid_source};
        source = argument;
    } else if (kind == chained_filter) {
        const iir_filter* previous = filter(argument);
        if (!previous) throw TDSP_ERROR{tdsp_missing_filter};
        // A predecessor in slot 0 gives slot 4 or the first free one above it; slots 1 to 3 stay
        // available to other heads.
        slot = free_slot(previous->slot + chain_step);
        if (slot == slot_count) throw TDSP_ERROR{tdsp_slots_full};
        source = previous->slot;
    } else {
        throw TDSP_ERROR{tdsp_iir_restriction};
    }
    // With a free slot there is a free filter index: one filter per slot.
    slot_in_use[slot] = true;
    auto made = std::make_unique<iir_filter>(*this, feeds_mixer, slot, chain_outputs, source, kind);
    made->build_code();
    made->write_code();
    const uint32_t index = filter_count;
    // Index and slot differ: a head, a filter chained to it and a second head get indices 0, 1, 2
    // but slots 0, 4, 1.
    filters[index] = std::move(made);
    ++filter_count;
    // Counted after the filter took the old value, so a first chain's filters all carry 0, its
    // last one included, and the next chain starts with 1.
    if (feeds_mixer) ++chain_outputs;
    return index;
}

void iir_dsp_control::write_biquad_coefficients(double a1, double a2, double b0, double b1, double b2, uint32_t index) {
    const iir_filter* target = filter(index);
    if (!target) throw TDSP_ERROR{tdsp_missing_filter};
    const struct {
        uint32_t base;
        double value;
    } words[] = {
        {dsp_map::iir_b0, b0},        {dsp_map::iir_b1, b1},        {dsp_map::iir_b2, b2},
        {dsp_map::iir_minus_a1, -a1}, {dsp_map::iir_minus_a2, -a2},
    };
    // All five are checked before the first write, so a refusal cannot leave the section with a
    // mix of old and new coefficients.
    for (const auto& word : words)
        if (!dsp_map::coefficient_fits(word.value)) throw TDSP_ERROR{tdsp_coefficient_range};
    for (const auto& word : words)
        dsp_write_word(*instance, dsp_map::iir_word_address(word.base, target->slot),
                       dsp_map::coefficient_word(word.value));
}
