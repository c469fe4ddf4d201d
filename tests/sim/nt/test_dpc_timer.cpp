// DPCs and kernel timers. DPC cases hold the DPC thread in a "gate" DPC
// while they queue, so what is queued behind it is known exactly; timer
// cases run on the manual clock, where a timer expires exactly when the
// clock passes its due time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/dpc.h"
#include "control/objects.h"
#include "control/time.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::BugCheckRule;

// What a DPC routine saw, one entry per run.
struct DpcRun {
    std::string name;
    PVOID argument1;
    PVOID argument2;
    KIRQL irql;
};

struct Recorder {
    // The runs are added on the DPC thread and read on the test's thread, so both sides take this
    // lock.
    std::mutex lock;
    std::vector<DpcRun> runs;
    // The lock does not cover this field. The tests set it before queueing a DPC and change it
    // only after a flush, when no routine is using it.
    std::function<void(PKDPC)> extra;  // runs inside the routine after recording

    std::vector<DpcRun> Runs() {
        std::lock_guard guard(lock);
        // Returns a copy, so the caller can go through it without holding the lock.
        return runs;
    }
    size_t Count() {
        std::lock_guard guard(lock);
        return runs.size();
    }
};

struct NamedDpc {
    // The routine receives the address of the whole struct as its context, so a NamedDpc must not
    // move once its DPC is initialized.
    KDPC dpc{};
    std::string name;
    Recorder* recorder;
};

VOID NTAPI RecordingRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    auto& named = *static_cast<NamedDpc*>(context);
    {
        std::lock_guard guard(named.recorder->lock);
        named.recorder->runs.push_back({named.name, argument1, argument2, KeGetCurrentIrql()});
    }
    // The lock is released before this call, so the extra work may sleep or queue DPCs without
    // blocking readers. The run is already counted by then, so a count of 1 does not mean that the
    // routine has returned.
    if (named.recorder->extra) named.recorder->extra(dpc);
}

// Holds the DPC thread until opened.
class Gate {
public:
    Gate() {
        KeInitializeDpc(&dpc_, Routine, this);
        // The constructor returns only after the routine has started. From then on the DPC thread
        // is busy, and the gate's own DPC is no longer in the queue, so it does not add to
        // QueuedDpcCount.
        KeInsertQueueDpc(&dpc_, nullptr, nullptr);
        while (!entered_) std::this_thread::sleep_for(1ms);
    }
    // Returns once the routine no longer touches the gate.
    ~Gate() {
        // After opening, the destructor waits for left_, because the routine still reads open_ and
        // writes left_ in this object.
        open_ = true;
        while (!left_) std::this_thread::sleep_for(1ms);
    }

private:
    static VOID NTAPI Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto& gate = *static_cast<Gate*>(context);
        gate.entered_ = true;
        while (!gate.open_) std::this_thread::yield();
        // This must stay the last access to the gate: the destructor may finish as soon as it sees
        // the flag.
        gate.left_ = true;
    }
    KDPC dpc_{};
    std::atomic<bool> entered_{false}, open_{false}, left_{false};
};

// Turns small numbers into pointer values that can be told apart; they are compared and not
// dereferenced.
PVOID Argument(ULONG_PTR value) { return reinterpret_cast<PVOID>(value); }

class DeferredWork : public ::testing::Test {
protected:
    ~DeferredWork() override {
        // The flush runs in the destructor's body, while recorder_ and dpcs_ still exist; a DPC
        // run after that would use freed memory. The second check catches bug checks that a test
        // did not collect itself.
        EXPECT_TRUE(sim::FlushDpcs());
        EXPECT_TRUE(sim::TakeBackgroundBugChecks().empty());
    }
    NamedDpc& Dpc(const std::string& name) {
        // Each entry is a heap object of its own, so the references handed out and the context
        // pointers stay valid when the vector grows.
        dpcs_.push_back(std::make_unique<NamedDpc>());
        NamedDpc& named = *dpcs_.back();
        named.name = name;
        named.recorder = &recorder_;
        KeInitializeDpc(&named.dpc, RecordingRoutine, &named);
        return named;
    }

    // Declared first and therefore destroyed last, so it also spans the final flush. The polling
    // loops in these tests have no time limit of their own.
    test::Watchdog watchdog_{30s};
    Recorder recorder_;
    std::vector<std::unique_ptr<NamedDpc>> dpcs_;
};

using Dpcs = DeferredWork;

TEST_F(Dpcs, QueuedTwiceRunsOnceWithTheFirstArguments) {
    NamedDpc& dpc = Dpc("dpc");
    {
        Gate gate;
        EXPECT_EQ(KeInsertQueueDpc(&dpc.dpc, Argument(1), Argument(2)), TRUE);
        // FALSE means that the DPC was already queued. The call changes nothing: the run still
        // gets arguments 1 and 2, not 3 and 4.
        EXPECT_EQ(KeInsertQueueDpc(&dpc.dpc, Argument(3), Argument(4)), FALSE);
        // The gate's DPC is already running, so this one is the only entry.
        EXPECT_EQ(sim::QueuedDpcCount(), 1u);
    }
    // Leaving the block above opened the gate; a flush inside it would wait for a DPC thread that
    // the gate is holding.
    ASSERT_TRUE(sim::FlushDpcs());
    const auto runs = recorder_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argument1, Argument(1));
    EXPECT_EQ(runs[0].argument2, Argument(2));
    EXPECT_EQ(runs[0].irql, DISPATCH_LEVEL);
}

TEST_F(Dpcs, RunInQueueOrderAndNotOnceRemoved) {
    NamedDpc& a = Dpc("a");
    NamedDpc& b = Dpc("b");
    NamedDpc& c = Dpc("c");
    {
        Gate gate;
        for (NamedDpc* dpc : {&a, &b, &c}) KeInsertQueueDpc(&dpc->dpc, nullptr, nullptr);
        // The first removal takes b out of the middle of the queue, and the second finds nothing
        // to remove. The order of a and c is not disturbed.
        EXPECT_EQ(KeRemoveQueueDpc(&b.dpc), TRUE);
        EXPECT_EQ(KeRemoveQueueDpc(&b.dpc), FALSE);
    }
    ASSERT_TRUE(sim::FlushDpcs());
    std::vector<std::string> order;
    for (const auto& run : recorder_.Runs()) order.push_back(run.name);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

// The DPC is dequeued before its routine runs, so the routine may queue it
// again (and a periodic source re-arms this way).
TEST_F(Dpcs, RoutineMayQueueItsOwnDpcAgain) {
    NamedDpc& dpc = Dpc("self");
    std::atomic<int> requeues{0};
    recorder_.extra = [&](PKDPC self) {
        // Only the first run queues again. Without the counter the DPC would queue itself without
        // end.
        if (requeues++ == 0) {
            // TRUE is the proof that the DPC had left the queue; had it still been there, the
            // insertion would have returned FALSE.
            EXPECT_EQ(KeInsertQueueDpc(self, Argument(9), nullptr), TRUE);
        }
    };
    KeInsertQueueDpc(&dpc.dpc, Argument(1), nullptr);
    // The flush also covers the DPC queued from inside the routine, so both runs are recorded when
    // it returns.
    ASSERT_TRUE(sim::FlushDpcs());
    const auto runs = recorder_.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].argument1, Argument(9));
}

TEST_F(Dpcs, FlushQueuedDpcsWaitsForThoseQueuedBefore) {
    NamedDpc& slow = Dpc("slow");
    recorder_.extra = [](PKDPC) { std::this_thread::sleep_for(20ms); };
    KeInsertQueueDpc(&slow.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder_.Count(), 1u);
}

TEST_F(Dpcs, RoutineReturningInAnotherStateIsCaught) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Row {
        const char* label;
        std::function<void(PKDPC)> body;
        const char* rule;
    };
    const std::vector<Row> rows = {
        {"raised above DISPATCH_LEVEL",
         [](PKDPC) {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
         },
         "DPC_RETURNED_AT_WRONG_IRQL"},
        {"lowered to PASSIVE_LEVEL", [](PKDPC) { KeLowerIrql(PASSIVE_LEVEL); }, "DPC_RETURNED_AT_WRONG_IRQL"},
        {"holding a spin lock", [&](PKDPC) { KeAcquireSpinLockAtDpcLevel(&lock); }, "DPC_RETURNED_HOLDING_SPIN_LOCK"},
    };
    // The routine fails on the DPC thread, where the test cannot catch an exception. The error is
    // kept and collected with TakeBackgroundBugChecks instead.
    sim::ThrowOnBugCheck keep_bug_checks;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        recorder_.extra = row.body;
        // Each row gets a fresh DPC, so nothing left over from the row before can influence it.
        KeInsertQueueDpc(&Dpc(row.label).dpc, nullptr, nullptr);
        ASSERT_TRUE(sim::FlushDpcs());
        // Taking the errors also empties the list. That is why each row expects exactly one and
        // the fixture's destructor expects none.
        const auto kept = sim::TakeBackgroundBugChecks();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rule, row.rule) << kept[0].what();
    }
    // One of the row bodies refers to the local spin lock, so the function is dropped before that
    // lock goes out of scope.
    recorder_.extra = nullptr;
}

TEST_F(Dpcs, ZeroedDpcIsNotQueued) {
    KDPC zeroed{};
    EXPECT_EQ(BugCheckRule([&] { KeInsertQueueDpc(&zeroed, nullptr, nullptr); }), "DPC_NOT_INITIALIZED");
    EXPECT_EQ(sim::QueuedDpcCount(), 0u);
}

constexpr uint64_t kStartNs = 10'000'000'000;
// Timer due times count 100-ns units while the manual clock counts nanoseconds, so a millisecond
// is 10,000 here and 1,000,000 in kMsNs. Mixing the two constants is off by a factor of 100.
constexpr LONGLONG kMs = 10'000;  // 100-ns units
constexpr uint64_t kMsNs = 1'000'000;

LARGE_INTEGER Relative(LONGLONG units) {
    LARGE_INTEGER due;
    // A negative due time is relative to now and a positive one is an absolute system time.
    // Relative(10 * kMs) gives -100,000, which is 10 ms from now.
    due.QuadPart = -units;
    return due;
}

LONGLONG SystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Timers on the manual clock. Every timer is cancelled at the end, so none
// outlives its case (or the clock it was set on).
class Timers : public DeferredWork {
protected:
    // The manual clock is a member, so it is in force before the timer is initialized in the body.
    Timers() : clock_(kStartNs) {
        KeInitializeTimer(&timer_);
        dpc_ = &Dpc("timer");
    }
    ~Timers() override {
        // The destructor's body runs before clock_ is destroyed, so the timer is cancelled on the
        // clock it was set on. The base destructor flushes the DPCs afterwards.
        KeCancelTimer(&timer_);
        EXPECT_EQ(sim::SetTimerCount(), 0u);
    }
    // Moves the clock and lets everything due run.
    void Advance(uint64_t ns) {
        sim::AdvanceClock(ns);
        ASSERT_TRUE(sim::FlushDpcs());
    }

    sim::ManualClockScope clock_;
    KTIMER timer_{};
    NamedDpc* dpc_ = nullptr;
};

TEST_F(Timers, ExpireExactlyAtTheirDueTime) {
    struct Row {
        const char* label;
        // A function rather than a value, because the absolute time must be computed when its row
        // starts: the relative row has by then moved the clock by 10 ms.
        std::function<LARGE_INTEGER()> due;
    };
    const std::vector<Row> rows = {
        {"relative", [] { return Relative(10 * kMs); }},
        {"absolute",
         [] {
             LARGE_INTEGER due;
             due.QuadPart = SystemTime() + 10 * kMs;
             return due;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The recorder keeps the runs of earlier rows, so each row counts from here.
        const size_t before = recorder_.Count();
        EXPECT_EQ(KeSetTimer(&timer_, row.due(), &dpc_->dpc), FALSE);
        // The clock stops 1 ns short, at 9,999,999 ns, and the later step of 1 ns lands exactly on
        // the due time. An expiry one tick early or late would fail one of the two checks.
        Advance(10 * kMsNs - 1);
        EXPECT_EQ(recorder_.Count(), before);
        EXPECT_EQ(KeReadStateTimer(&timer_), FALSE);
        Advance(1);
        // The manual clock moves only when advanced, so the time read now is still the time of
        // expiry.
        const LONGLONG expiry = SystemTime();
        ASSERT_EQ(recorder_.Count(), before + 1);
        EXPECT_EQ(KeReadStateTimer(&timer_), TRUE);
        const DpcRun run = recorder_.Runs().back();
        EXPECT_EQ(run.irql, DISPATCH_LEVEL);
        LARGE_INTEGER at;
        // The 64-bit expiry time reaches the routine in two halves: the low 32 bits in the first
        // argument and the high 32 bits in the second.
        at.LowPart = ULONG(reinterpret_cast<ULONG_PTR>(run.argument1));
        at.HighPart = LONG(reinterpret_cast<ULONG_PTR>(run.argument2));
        EXPECT_EQ(at.QuadPart, expiry);  // the system time at expiry
        EXPECT_EQ(sim::SetTimerCount(), 0u);
    }
}

TEST_F(Timers, SetAgainMovesTheTimerAndCancelStopsIt) {
    EXPECT_EQ(KeSetTimer(&timer_, Relative(5 * kMs), &dpc_->dpc), FALSE);
    // TRUE says that the timer was already set. The new due time replaces the old one, so at 10 ms
    // nothing has run, although the first setting was for 5 ms.
    EXPECT_EQ(KeSetTimer(&timer_, Relative(20 * kMs), &dpc_->dpc), TRUE);
    Advance(10 * kMsNs);
    EXPECT_EQ(recorder_.Count(), 0u);
    EXPECT_EQ(KeCancelTimer(&timer_), TRUE);
    EXPECT_EQ(KeCancelTimer(&timer_), FALSE);
    // The clock is now at 30 ms after the start, past both due times, so a run from either setting
    // would show.
    Advance(20 * kMsNs);
    EXPECT_EQ(recorder_.Count(), 0u);
    EXPECT_EQ(KeReadStateTimer(&timer_), FALSE);
}

// A periodic timer keeps the phase of its first due time; a clock jump over
// several periods gives one expiry, not a burst.
TEST_F(Timers, PeriodicTimerRearmsInPhase) {
    // The due time is in 100-ns units but the period is in milliseconds: the first expiry comes at
    // 1 ms, and later ones at 3, 5, 7 ms and so on.
    EXPECT_EQ(KeSetTimerEx(&timer_, Relative(1 * kMs), 2, &dpc_->dpc), FALSE);
    struct Step {
        uint64_t advance_ns;
        size_t runs;
    };
    // Each step gives the time to advance and the total number of runs after it. The times reached
    // are 1 ms, 1 ns short of 3 ms, 3 ms, 5 ms, 14 ms and 15 ms.
    const std::vector<Step> steps = {
        {1 * kMsNs, 1}, {2 * kMsNs - 1, 1}, {1, 2},
        {2 * kMsNs, 3}, {9 * kMsNs, 4},  // to 14 ms, over 7, 9, 11 and 13 ms: one expiry; the next is at 15 ms, not 16
        {1 * kMsNs, 5},
    };
    uint64_t elapsed = 0;
    for (const auto& step : steps) {
        elapsed += step.advance_ns;
        SCOPED_TRACE("at " + std::to_string(elapsed) + " ns");
        Advance(step.advance_ns);
        EXPECT_EQ(recorder_.Count(), step.runs);
    }
    // A periodic timer stays set after it expires, unlike the one-shot timers above, so it has to
    // be cancelled.
    EXPECT_EQ(sim::SetTimerCount(), 1u);
    EXPECT_EQ(KeCancelTimer(&timer_), TRUE);
}

TEST_F(Timers, WaitOnATimerEndsAtItsExpiry) {
    struct Row {
        const char* label;
        TIMER_TYPE type;
        BOOLEAN state_after_wait;
    };
    // The wait succeeds on both types, but it also resets a synchronization timer, which therefore
    // reads as not signaled afterwards. A notification timer stays signaled.
    const std::vector<Row> rows = {
        {"notification timer", NotificationTimer, TRUE},
        {"synchronization timer", SynchronizationTimer, FALSE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        KTIMER timer{};
        KeInitializeTimerEx(&timer, row.type);
        KeSetTimer(&timer, Relative(5 * kMs), nullptr);
        NTSTATUS status = STATUS_PENDING;
        std::thread waiter([&] { status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr); });
        while (sim::WaiterCount(timer.Header) == 0) std::this_thread::sleep_for(1ms);
        // The clock moves only once a waiter is registered on the timer. Otherwise the timer could
        // expire first, and the wait would return without having blocked.
        Advance(5 * kMsNs);
        // The thread writes status, so it is read only after the join.
        waiter.join();
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateTimer(&timer), row.state_after_wait);
    }
}

TEST_F(Timers, MisuseBugChecks) {
    KTIMER zeroed{};
    KDPC zeroed_dpc{};
    // The event is a properly initialized object of another kind, so it is refused for its type
    // and not for lacking initialization.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    struct Row {
        const char* label;
        std::function<void()> action;
        const char* rule;
    };
    const std::vector<Row> rows = {
        {"setting a zeroed timer", [&] { KeSetTimer(&zeroed, Relative(kMs), nullptr); }, "OBJECT_NOT_INITIALIZED"},
        {"setting an event as a timer", [&] { KeSetTimer(reinterpret_cast<PKTIMER>(&event), Relative(kMs), nullptr); },
         "OBJECT_TYPE_MISMATCH"},
        {"a negative period", [&] { KeSetTimerEx(&timer_, Relative(kMs), -1, nullptr); }, "TIMER_NEGATIVE_PERIOD"},
        {"a zeroed DPC", [&] { KeSetTimer(&timer_, Relative(kMs), &zeroed_dpc); }, "DPC_NOT_INITIALIZED"},
        {"initialising a set timer",
         [&] {
             // The timer has to be set first for the second call to be misuse. Whatever remains
             // set is cancelled by the fixture's destructor.
             KeSetTimer(&timer_, Relative(kMs), nullptr);
             KeInitializeTimer(&timer_);
         },
         "TIMER_REINITIALIZED_WHILE_SET"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BugCheckRule(row.action), row.rule);
    }
}

// The real clock: a short timer fires on its own.
TEST_F(DeferredWork, TimerFiresOnTheRealClock) {
    // This case uses the base fixture, which installs no manual clock, so real time has to pass
    // before the timer expires.
    KTIMER timer;
    KeInitializeTimer(&timer);
    NamedDpc& dpc = Dpc("real");
    // Taken before the timer is set, so the measured span includes the full 5 ms. There is no
    // upper bound, because a busy machine may run the DPC late.
    const auto start = std::chrono::steady_clock::now();
    KeSetTimer(&timer, Relative(5 * kMs), &dpc.dpc);
    while (recorder_.Count() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    EXPECT_EQ(KeReadStateTimer(&timer), TRUE);
}

// Kernel requests count together: the finest one stays in force until all
// are withdrawn.
TEST(TimerResolution, FinestRequestHoldsUntilAllAreWithdrawn) {
    // The requests are shared state outside any fixture, so the case first makes sure that it
    // starts with none.
    ASSERT_EQ(sim::TimerResolutionRequests(), 0u);
    const ULONG tick = sim::kTimeIncrement;
    ASSERT_EQ(sim::TimerResolution(), tick);
    struct Call {
        ULONG desired;
        BOOLEAN set;
        ULONG in_force;
        size_t requests;
    };
    // Values are in 100-ns units and the calls build on each other. The finest request wins: 2 ms
    // does not displace 1 ms, and a request of 1 is raised to 5,000, or 0.5 ms. Withdrawals name
    // no value, so 5,000 holds until the count reaches 0.
    const std::vector<Call> calls = {
        {10'000, TRUE, 10'000, 1},  // 1 ms
        {20'000, TRUE, 10'000, 2},  // coarser than what is in force
        {1, TRUE, 5'000, 3},        // finer than the platform's finest
        {0, FALSE, 5'000, 2},      {0, FALSE, 5'000, 1},
        {0, FALSE, tick, 0},       {0, FALSE, tick, 0},  // a withdrawal too many changes nothing
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        // The call returns the resolution now in force and not the one asked for: the second call
        // asks for 20,000 and gets 10,000.
        EXPECT_EQ(ExSetTimerResolution(calls[i].desired, calls[i].set), calls[i].in_force);
        EXPECT_EQ(sim::TimerResolution(), calls[i].in_force);
        EXPECT_EQ(sim::TimerResolutionRequests(), calls[i].requests);
    }
}

}  // namespace
