// The named fault modes of the card model.

#include "faults.h"

namespace sim::hw {

// Ties each fault mode to the name it is looked up by, in both directions, and keeps the switches
// and the error bits of a card in step.
const CardFaultInfo kCardFaults[5] = {
    {CardFault::kHardwareErrors, "hardware-errors"},    {CardFault::kDmaNeverReady, "dma-never-ready"},
    {CardFault::kLostInterrupts, "lost-interrupts"},    {CardFault::kRemoved, "removed"},
    {CardFault::kCounterNoSignal, "counter-no-signal"},
};

const char* CardFaultName(CardFault fault) {
    for (const auto& info : kCardFaults)
        if (info.fault == fault) return info.name;
    return "(unknown fault)";
}

std::optional<CardFault> CardFaultByName(std::string_view name) {
    for (const auto& info : kCardFaults)
        if (name == info.name) return info.fault;
    return std::nullopt;
}

namespace k4 {

void FaultTable::Set(CardFault fault, bool active) {
    active_[size_t(fault)] = active;
    // Switching the mode on keeps error bits already chosen, or picks bit 0 if there are none;
    // switching it off drops them.
    if (fault == CardFault::kHardwareErrors) error_bits_ = active ? (error_bits_ ? error_bits_ : 1) : 0;
}

void FaultTable::SetErrorBits(uint32_t bits) {
    error_bits_ = bits & kStatusErrorMask;
    // The mode follows the bits: a value with none inside the mask switches it off.
    active_[size_t(CardFault::kHardwareErrors)] = error_bits_ != 0;
}

}  // namespace k4
}  // namespace sim::hw
