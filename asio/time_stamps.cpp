#include "time_stamps.h"

#include <atomic>

#include "mmsystem.h"
#include "windows.h"

namespace {

// The counter's frequency; 0 when there is no counter.
std::atomic<int64_t> g_frequency{0};

}  // namespace

void InitNanosecondFactor() {
    LARGE_INTEGER frequency{};
    const bool known = QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;
    g_frequency.store(known ? frequency.QuadPart : 0);
}

bool QpcNanoseconds(uint64_t* value) {
    LARGE_INTEGER counter{};
    const int64_t frequency = g_frequency.load();
    if (frequency <= 0 || !QueryPerformanceCounter(&counter) || counter.QuadPart < 0) {
        *value = 0;
        return false;
    }
    // Whole seconds and the rest apart, so neither overflows nor rounds
    // (the frequency need not divide 10^9).
    const uint64_t ticks = uint64_t(counter.QuadPart), hz = uint64_t(frequency);
    *value = ticks / hz * 1'000'000'000u + ticks % hz * 1'000'000'000u / hz;
    return true;
}

void TimeSmoothing::Reset() {
    std::lock_guard guard(lock_);
    count_ = 0;
    next_ = 0;
    sum_ = 0;
    last_time_ = 0;
    for (int64_t& offset : ring_) offset = 0;
}

uint32_t TimeSmoothing::Count() const {
    std::lock_guard guard(lock_);
    return count_;
}

void TimeSmoothing::Smooth(uint64_t* position, uint64_t* time) {
    const DWORD milliseconds = timeGetTime();
    uint64_t counter = 0;
    // A time of 0 is "no switch yet": there is nothing to move.
    if (*time != 0 && QpcNanoseconds(&counter)) {
        const int64_t offset = int64_t(uint64_t(milliseconds) * 1'000'000u - counter);
        std::lock_guard guard(lock_);
        if (count_ == kSamples)
            sum_ -= ring_[next_];
        else
            ++count_;
        sum_ += offset;
        ring_[next_] = offset;
        next_ = (next_ + 1) % kSamples;
        *time = uint64_t(int64_t(*time) + sum_ / int64_t(count_));
        if (*time < last_time_) *time = last_time_;
        last_time_ = *time;
    }
    *position = SwapHalves(*position);
    *time = SwapHalves(*time);
}
