#pragma once
// Test view of interrupt delivery: what happened on each vector, and a way
// to wait until no thread (the raising one or the interrupt-delivery
// thread) has anything left to do there.
// Lines are raised and dropped through control/hw_bus.h.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

struct InterruptVectorStats {
    uint64_t service_calls;  // service routines called
    uint64_t claimed;        // interrupts a routine claimed
    uint64_t unclaimed;      // assertions that no connected routine claimed
    size_t connected;        // interrupt objects connected now
};
InterruptVectorStats InterruptStats(uint32_t vector);

// Waits until no routine of the vector runs and its line needs no service
// (dropped, nothing connected, or left unclaimed until its next change).
// False when that did not happen within `limit`.
bool WaitInterruptIdle(uint32_t vector, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace sim
