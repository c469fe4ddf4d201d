#pragma once
// Test control of the single time source behind the performance counter,
// the system time, the interrupt time, the tick count, waits and delays.
#include <cstdint>

namespace sim {

// Nanoseconds since the machine's time began (the performance counter is
// this / 100).
uint64_t NowNs();

// Manual clock: time stands still except when advanced. A delay advances it
// by its interval; a wait with a timeout that nothing satisfies advances it
// to the deadline. `auto_advance_ns` is added at every reading, so busy-wait
// loops make progress.
void UseManualClock(uint64_t start_ns, uint64_t auto_advance_ns = 0);
void AdvanceClock(uint64_t ns);
void UseRealClock();
bool ManualClockInUse();

class ManualClockScope {
public:
    explicit ManualClockScope(uint64_t start_ns, uint64_t auto_advance_ns = 0) {
        UseManualClock(start_ns, auto_advance_ns);
    }
    ~ManualClockScope() { UseRealClock(); }
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;
};

// The kernel's time increment: 100-ns units per clock tick (15.625 ms).
constexpr uint32_t kTimeIncrement = 156250;

}  // namespace sim
