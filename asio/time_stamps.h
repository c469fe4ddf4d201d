#pragma once
// Time stamps of the buffer switches: the performance counter in
// nanoseconds, and the smoothing that moves the kernel's counter-based
// switch times into the multimedia clock's base, which ASIO hosts compare
// them with.
#include <cstdint>
#include <mutex>

// Reads the counter's frequency for QpcNanoseconds (none when the counter
// is missing). Called when an interface object is made.
void InitNanosecondFactor();
// The counter in nanoseconds; false (and 0) when it cannot be read.
bool QpcNanoseconds(uint64_t* value);
// Exchanges the two 32-bit halves: a value in the host interface's order
// (high half first in memory) from a little-endian one and back.
constexpr uint64_t SwapHalves(uint64_t value) { return value << 32 | value >> 32; }

// The mean of the last 32 measured differences between the multimedia clock
// and the counter. The notification thread and the host's threads both
// update it, so it keeps its own lock.
class TimeSmoothing {
public:
    static constexpr uint32_t kSamples = 32;

    void Reset();
    // Moves `time` (counter nanoseconds) by the mean difference after
    // taking one more measurement, then turns `position` and `time` into the
    // host interface's order. Without a counter the values are only turned.
    // A moved time never goes back: while few measurements are held, the
    // mean can move by up to a millisecond, more than a short buffer lasts.
    void Smooth(uint64_t* position, uint64_t* time);

    uint32_t Count() const;

private:
    mutable std::mutex lock_;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
    int64_t ring_[kSamples] = {};
    int64_t sum_ = 0;
    uint64_t last_time_ = 0;  // the latest moved time handed out
};
