// Time of user mode: the performance counter and the multimedia clock read
// the machine's one clock; timer periods are counted.
#include <gtest/gtest.h>

#include "control/process.h"
#include "control/time.h"
#include "control/user_time.h"
#include "mmsystem.h"

namespace {

// Checks that the performance counter and the millisecond clock both follow the simulated clock,
// and that timer periods are counted as they begin and end. The clock test starts a manual clock
// at a chosen nanosecond and moves it by hand, so the readings are exact. The periods are state
// outside the test, so they are cleared first, and each step of that table builds on the one
// before.
TEST(UserTime, ThePerformanceCounterAndTheMillisecondClockReadTheMachinesClock) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10'000'000);

    sim::ManualClockScope clock(5'000'000'123);
    LARGE_INTEGER counter{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    // One tick is 100 ns and the rest is dropped: 5,000,000,123 ns gives 50,000,001 ticks and 5000
    // ms.
    EXPECT_EQ(counter.QuadPart, 50'000'001);
    EXPECT_EQ(timeGetTime(), 5000u);
    // Adds 1.5 ms, which is 15,000 ticks but only one more whole millisecond.
    sim::AdvanceClock(1'500'000);
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    EXPECT_EQ(counter.QuadPart, 50'015'001);
    EXPECT_EQ(timeGetTime(), 5001u);
    // Past 2^32 ms the clock wraps, as on Windows after 49.7 days.
    sim::AdvanceClock((uint64_t(1) << 32) * 1'000'000);
    EXPECT_EQ(timeGetTime(), 5001u);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(UserTime, TimerPeriodsAreCountedAndAnEndNeedsItsBegin) {
    sim::ResetTimerPeriods();
    TIMECAPS caps{};
    ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_GE(caps.wPeriodMax, 1000u);
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps - 1), MMRESULT(TIMERR_NOCANDO));

    struct Step {
        const char* label;
        MMRESULT (*call)(UINT);
        UINT period;
        MMRESULT result;
        uint32_t active_after;
        uint32_t finest_after;
    } steps[] = {
        {"begin 0", timeBeginPeriod, 0, TIMERR_NOCANDO, 0, 0},
        {"end without begin", timeEndPeriod, 1, TIMERR_NOCANDO, 0, 0},
        {"begin 5", timeBeginPeriod, 5, TIMERR_NOERROR, 1, 5},
        {"begin 1", timeBeginPeriod, 1, TIMERR_NOERROR, 2, 1},
        {"begin 1 again", timeBeginPeriod, 1, TIMERR_NOERROR, 3, 1},
        {"end 1", timeEndPeriod, 1, TIMERR_NOERROR, 2, 1},
        {"end 1 again", timeEndPeriod, 1, TIMERR_NOERROR, 1, 5},
        {"end 1 once too often", timeEndPeriod, 1, TIMERR_NOCANDO, 1, 5},
        {"end 5", timeEndPeriod, 5, TIMERR_NOERROR, 0, 0},
    };
    // The finest period is the smallest one still open, or 0 with none. After the second end of 1
    // only the 5 is left, so it goes back from 1 to 5; a refused call changes neither number.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        EXPECT_EQ(step.call(step.period), step.result);
        EXPECT_EQ(sim::TimerPeriodsActive(), step.active_after);
        EXPECT_EQ(sim::TimerPeriodFinest(), step.finest_after);
    }
}

}  // namespace
