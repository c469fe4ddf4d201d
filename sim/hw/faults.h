#pragma once
// The card's injected faults: which named modes are on.
#include <array>
#include <cstdint>

#include "control/card_model.h"
#include "k4_registers.h"

namespace sim::hw::k4 {

class FaultTable {
public:
    bool Active(CardFault fault) const { return active_[size_t(fault)]; }
    void Set(CardFault fault, bool active);
    void SetErrorBits(uint32_t bits);
    // Status bits 0-3 while kHardwareErrors is on.
    uint32_t ErrorBits() const { return Active(CardFault::kHardwareErrors) ? error_bits_ : 0; }
    void Clear() { *this = FaultTable(); }

private:
    std::array<bool, std::size(kCardFaults)> active_{};
    uint32_t error_bits_ = 0;
};

}  // namespace sim::hw::k4
