// The one clock: its readings and their relations, timeouts and delays on
// the real clock and on the manual clock (where results are exact).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "control/objects.h"
#include "control/time.h"
#include "nt/dispatcher.h"
#include "nt/time.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using test::Eventually;
using test::Watchdog;

using namespace std::chrono_literals;

// Every case is bounded, and whatever it does to the clock, the next case
// starts on the real clock.
class TimeSource : public ::testing::Test {
protected:
    // Runs even when a test stops early at a failed ASSERT, so a manual clock can't leak into the
    // next test.
    ~TimeSource() override { sim::UseRealClock(); }
    Watchdog watchdog_{30s};
};

// At 10 MHz one count is 100 ns, the same unit as system time and timeouts, so the tests compare
// these values without converting.
LONGLONG Counter() { return KeQueryPerformanceCounter(nullptr).QuadPart; }
LONGLONG SystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}
LONGLONG TickCount() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return ticks.QuadPart;
}

constexpr LONGLONG k20ms = 200'000;  // in 100-ns units
// Five seconds in nanoseconds, which the counter and the interrupt time show as 50,000,000.
constexpr uint64_t kManualStartNs = 5'000'000'000;

// ---------------------------------------------------------------- readings

TEST_F(TimeSource, RealReadingsKeepThePlatformsRelations) {
    LARGE_INTEGER frequency{};
    // The counter is read before the host clock at both ends, so its interval may be longer by the
    // small gap between the first readings. The upper bound below allows for that.
    const LONGLONG counter_before = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONGLONG system_before = SystemTime();
    const auto host_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30ms);
    const LONGLONG counter_after = Counter();
    const LONGLONG system_after = SystemTime();
    const auto host_elapsed = std::chrono::steady_clock::now() - host_before;

    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(KeQueryTimeIncrement(), 156'250u);
    // 30 ms of sleep is 300,000 units. A sleep may last longer but not shorter, so this is a lower
    // bound only.
    EXPECT_GE(counter_after - counter_before, 300'000) << "the counter must advance in real time at 10 MHz";
    const auto host_elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(host_elapsed).count();
    // Dividing nanoseconds by 100 gives counter units; the extra 10,000 is 1 ms of slack.
    EXPECT_LE(counter_after - counter_before, host_elapsed_ns / 100 + 10'000) << "the counter runs too fast";
    // 2020-01-01 00:00 UTC in 100-ns units since 1601.
    EXPECT_GT(system_before, 132'223'104'000'000'000LL);
    // Both clocks must advance at the same rate. The tolerance is 5 ms, for delays between the
    // paired readings.
    EXPECT_NEAR(static_cast<double>(system_after - system_before), static_cast<double>(counter_after - counter_before),
                50'000.0);
}

TEST_F(TimeSource, TickCountIsInterruptTimeOverTheIncrement) {
    for (int i = 0; i < 3; ++i) {
        // The tick may turn over between two readings, so it is bracketed. With 312,400 before and
        // 312,600 after, the quotients by 156,250 are 1 and 2, and either tick count is right.
        const ULONGLONG before = KeQueryInterruptTime();
        const LONGLONG ticks = TickCount();
        const ULONGLONG after = KeQueryInterruptTime();
        SCOPED_TRACE(ticks);
        EXPECT_GE(ticks, static_cast<LONGLONG>(before / KeQueryTimeIncrement()));
        EXPECT_LE(ticks, static_cast<LONGLONG>(after / KeQueryTimeIncrement()));
        // Slightly longer than one tick of 15.625 ms, so each round looks at a later tick.
        std::this_thread::sleep_for(16ms);
    }
}

TEST_F(TimeSource, ManualClockStandsStillUntilAdvanced) {
    // The start is given in nanoseconds: one second, which reads as 10,000,000 units.
    sim::UseManualClock(1'000'000'000);
    EXPECT_TRUE(sim::ManualClockInUse());
    const LONGLONG system = SystemTime();
    EXPECT_EQ(Counter(), 10'000'000);
    EXPECT_EQ(Counter(), 10'000'000);
    EXPECT_EQ(KeQueryInterruptTime(), 10'000'000u);
    EXPECT_EQ(TickCount(), 64);  // 1 s / 15.625 ms
    EXPECT_EQ(SystemTime(), system);

    // Exactly one tick: 15,625,000 ns is 156,250 units, and 10,156,250 / 156,250 is 65.
    sim::AdvanceClock(15'625'000);
    EXPECT_EQ(Counter(), 10'156'250);
    EXPECT_EQ(KeQueryInterruptTime(), 10'156'250u);
    EXPECT_EQ(TickCount(), 65);
    EXPECT_EQ(SystemTime() - system, 156'250);

    sim::UseRealClock();
    EXPECT_FALSE(sim::ManualClockInUse());
    // Real time can't be moved by hand, so advancing is an error once the real clock is back.
    EXPECT_THROW(sim::AdvanceClock(1), std::logic_error);
}

TEST_F(TimeSource, AutoAdvanceLetsABusyWaitOnTheTickCountEnd) {
    // The second argument is a step of 1,000 ns taken at each reading. The first reading still
    // shows the start, then the values go up by 10 units.
    sim::UseManualClock(0, 1'000);
    EXPECT_EQ(Counter(), 0);
    EXPECT_EQ(Counter(), 10);
    EXPECT_EQ(Counter(), 20);
    const LONGLONG start = TickCount();
    // Counts the polls and also bounds the loop, which would otherwise spin if the clock stood
    // still.
    int readings = 0;
    while (TickCount() == start && readings < 100'000) ++readings;
    EXPECT_LT(readings, 100'000) << "the tick count never moved";
    // One tick of 156,250 units at 10 units a reading takes 15,625 readings. The tolerance covers
    // the few readings already spent before the loop.
    EXPECT_NEAR(readings, 15'625, 5);  // one tick of 1-us readings
}

TEST_F(TimeSource, FarTimeoutsSaturateInsteadOfWrapping) {
    struct Row {
        const char* label;
        LONGLONG timeout;
        // One below kNoDeadline, so a far timeout stays distinct from a wait without a timeout.
        // The minimum is the hard case, because its negation doesn't fit in a LONGLONG.
        uint64_t expected;
    } rows[] = {
        {"the most negative relative timeout", std::numeric_limits<LONGLONG>::min(), sim::nt::kNoDeadline - 1},
        {"the largest absolute time", std::numeric_limits<LONGLONG>::max(), sim::nt::kNoDeadline - 1},
        {"an absolute time before boot", 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        LARGE_INTEGER timeout;
        timeout.QuadPart = row.timeout;
        EXPECT_EQ(sim::nt::DeadlineOf(&timeout), row.expected);
    }
    // A null timeout means waiting forever and is the case that yields kNoDeadline itself.
    EXPECT_EQ(sim::nt::DeadlineOf(nullptr), sim::nt::kNoDeadline);
}

// ---------------------------------------------------------------- timeouts

enum class Mode { kReal, kManual };

struct TimeoutRow {
    const char* label;
    std::function<LONGLONG()> timeout;  // computed just before the wait
    LONGLONG waits;                     // 100-ns units the wait lasts
};

// The timeouts are functions because the absolute ones depend on the clock in use at the moment of
// the wait. Values fixed when the table is built would be long past by then.
const TimeoutRow kTimeoutRows[] = {
    {"relative 20 ms", [] { return -k20ms; }, k20ms},
    {"absolute now + 20 ms", [] { return SystemTime() + k20ms; }, k20ms},
    {"absolute one second ago", [] { return SystemTime() - 10'000'000; }, 0},
    {"zero (a poll)", [] { return 0LL; }, 0},
};

TEST_F(TimeSource, UnsatisfiedWaitsTimeOutAtTheirDeadline) {
    for (Mode mode : {Mode::kReal, Mode::kManual}) {
        for (const auto& row : kTimeoutRows) {
            SCOPED_TRACE(std::string(mode == Mode::kManual ? "manual clock: " : "real clock: ") + row.label);
            // Each manual row starts again at the same time, whatever the previous row did to the
            // clock.
            if (mode == Mode::kManual) sim::UseManualClock(kManualStartNs);
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            const auto host_before = std::chrono::steady_clock::now();
            // Read before the timeout is computed, so the measured span contains the whole wait
            // and can't come out shorter than the row's length.
            const LONGLONG before = Counter();
            LARGE_INTEGER timeout;
            timeout.QuadPart = row.timeout();
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
            const LONGLONG waited = Counter() - before;
            const auto host_waited = std::chrono::steady_clock::now() - host_before;
            if (mode == Mode::kManual) {
                // The waiting thread itself moves the manual clock: for 20 ms it jumps by exactly
                // 200,000 units, and for a past or zero timeout it stays put.
                EXPECT_EQ(waited, row.waits) << "the clock moves exactly to the deadline";
                EXPECT_LT(host_waited, 1s) << "the manual clock does not wait in real time";
                sim::UseRealClock();
            } else {
                EXPECT_GE(waited, row.waits);
                // Units are turned into nanoseconds, less one unit to allow for rounding.
                EXPECT_GE(host_waited, std::chrono::nanoseconds(row.waits * 100) - 100ns);
                // The limit is two seconds beyond the expected wait, wide enough for a busy
                // machine.
                EXPECT_LT(waited, row.waits + 20'000'000) << "returned far too late";
            }
        }
    }
}

TEST_F(TimeSource, ASatisfiedWaitLeavesTheManualClockAlone) {
    sim::UseManualClock(kManualStartNs);
    KEVENT event;
    // The event starts signalled, so the wait succeeds at once and its one-second timeout must not
    // be applied to the clock.
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(sim::NowNs(), kManualStartNs);
}

TEST_F(TimeSource, AThreadWokenUnderTheManualClockSeesItsTime) {
    sim::UseManualClock(kManualStartNs);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS waited = STATUS_PENDING;
    ULONGLONG seen = 0;
    std::thread waiter([&] {
        // Waits without a timeout, so this thread has no deadline to move the manual clock to.
        // Only the test's advance changes the time.
        waited = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        seen = KeQueryInterruptTime();
    });
    // The thread must already be waiting when the clock moves; otherwise it would not be a woken
    // thread that reads the new time.
    ASSERT_TRUE(Eventually([&] { return sim::WaiterCount(event.Header) == 1; }));
    sim::AdvanceClock(5'000'000);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    // 5,000,000 ns is 50,000 units, so the expected reading is 50,000,000 + 50,000 = 50,050,000.
    EXPECT_EQ(seen, kManualStartNs / 100 + 50'000);
}

TEST_F(TimeSource, SwitchingToTheManualClockEndsARealTimedWait) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS waited = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -600'000'000;  // a minute of real time
        waited = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // The wait has to begin on the real clock, or the switch below would not interrupt anything.
    ASSERT_TRUE(Eventually([&] { return sim::WaiterCount(event.Header) == 1; }));
    const auto host_before = std::chrono::steady_clock::now();
    sim::UseManualClock(0);
    waiter.join();
    // Nobody sets the event, so the wait can end only by its timeout, and it must do so long
    // before the real minute is over.
    EXPECT_EQ(waited, STATUS_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - host_before, 5s);
}

// The stand-in's timer machinery follows the manual clock rather than
// moving it: its wait ends only when someone else advances time far enough.
TEST_F(TimeSource, AMachineryWaitFollowsTheManualClock) {
    sim::UseManualClock(kManualStartNs);
    // Ten milliseconds ahead in nanoseconds, reached by two advances of 5 ms, so the first one
    // stops halfway.
    const uint64_t deadline = kManualStartNs + 10'000'000;
    std::atomic<bool> returned{false};
    bool done_flag = false;
    // The test never notifies it and never sets done_flag, so the wait has to notice the clock's
    // advance by other means.
    std::condition_variable wake;
    // Starts as true so that the false expected at the end must come from the wait, where it means
    // the deadline passed with the condition unmet.
    bool result = true;
    std::thread machinery([&] {
        // The dispatcher lock is taken first and handed to the wait already held.
        std::unique_lock lock(sim::nt::DispatcherLock());
        result = sim::nt::WaitOnDispatcher(
            lock, wake, deadline, [&] { return done_flag; }, sim::nt::ManualDeadline::kAwaitClock);
        returned = true;
    });
    sim::AdvanceClock(5'000'000);
    // Real time, giving the thread a chance to return too early. The manual clock doesn't move
    // meanwhile.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << "returned before the clock reached its deadline";
    sim::AdvanceClock(5'000'000);
    // The result is a plain bool, so it is read only after the join.
    machinery.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(sim::NowNs(), deadline) << "the machinery wait must not move the clock";
}

// ---------------------------------------------------------------- delays

struct DelayRow {
    const char* label;
    std::function<void()> delay;
    LONGLONG lasts;  // 100-ns units
};

// Takes a positive length and negates it to make it relative. Zero stays zero, an interval that is
// already over.
void DelayRelative(LONGLONG units) {
    LARGE_INTEGER interval;
    interval.QuadPart = -units;
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}

const DelayRow kDelayRows[] = {
    {"KeDelayExecutionThread relative 10 ms", [] { DelayRelative(100'000); }, 100'000},
    {"KeDelayExecutionThread absolute now + 10 ms",
     [] {
         LARGE_INTEGER interval;
         // Computed when the row runs, so that it uses the clock then in force.
         interval.QuadPart = SystemTime() + 100'000;
         EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
     },
     100'000},
    {"KeDelayExecutionThread zero interval", [] { DelayRelative(0); }, 0},
    {"KeStallExecutionProcessor 500 us", [] { KeStallExecutionProcessor(500); }, 5'000},
};

TEST_F(TimeSource, DelaysLastTheirInterval) {
    for (Mode mode : {Mode::kReal, Mode::kManual}) {
        for (const auto& row : kDelayRows) {
            SCOPED_TRACE(std::string(mode == Mode::kManual ? "manual clock: " : "real clock: ") + row.label);
            if (mode == Mode::kManual) sim::UseManualClock(kManualStartNs);
            const auto host_before = std::chrono::steady_clock::now();
            const LONGLONG before = Counter();
            row.delay();
            const LONGLONG lasted = Counter() - before;
            const auto host_lasted = std::chrono::steady_clock::now() - host_before;
            if (mode == Mode::kManual) {
                // Exact even for the absolute row, since the manual clock stands still between
                // reading the system time and starting the delay. The stall must move the clock
                // too.
                EXPECT_EQ(lasted, row.lasts);
                EXPECT_LT(host_lasted, 1s);
                sim::UseRealClock();
            } else {
                // Real delays get a lower bound and a generous upper one, because the scheduler
                // may resume the thread late.
                EXPECT_GE(lasted, row.lasts);
                EXPECT_GE(host_lasted, std::chrono::nanoseconds(row.lasts * 100) - 100ns);
                EXPECT_LT(lasted, row.lasts + 20'000'000) << "returned far too late";
            }
        }
    }
}

}  // namespace
