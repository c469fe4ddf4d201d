// The card's worker thread and the driver-wide periodic timer with its
// per-card holds.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "control/devicechange.h"
#include "control/pool.h"
#include "control/threads.h"
#include "control/time.h"
#include "kernel/card_model_fixture.h"
#include "nt/driver/timer.h"
#include "nt/driver/worker.h"
#include "support/test_support.h"

namespace {

using test::CardStage;
using test::OneCard;

// ---- worker ----

// Items that record the order they ran in; a gate item holds the worker
// thread until the test opens it, so the order of what waits behind it is
// the list's and not the scheduler's.
struct WorkLog {
    // Guards `ran`, which the worker thread appends to while the test may read it.
    std::mutex mutex;
    std::vector<ULONG64> ran;
    // Notification events stay signalled once set, so opening the gate again in TearDown does no
    // harm and a wait that begins late still returns.
    KEVENT gate;
    KEVENT entered;
    KEVENT done;
    size_t expected = 0;

    WorkLog() {
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
    std::vector<ULONG64> Ran() {
        // The list is copied under the lock, so the caller can compare it while the worker is
        // still running.
        std::lock_guard lock(mutex);
        return ran;
    }
};

// A callback receives only its item, so the log of the current test is reached through this
// pointer. SetUp sets it before the worker exists and TearDown clears it after the worker has
// ended.
WorkLog* g_log = nullptr;

void Record(WorkItem* item) {
    std::lock_guard lock(g_log->mutex);
    g_log->ran.push_back(item->Context);
    // Signals at exactly the expected count. With `expected` left at 0 it never signals, because
    // the list holds at least one entry by now.
    if (g_log->ran.size() == g_log->expected) KeSetEvent(&g_log->done, 0, FALSE);
}

void Gate(WorkItem* item) {
    UNREFERENCED_PARAMETER(item);
    // Set before the wait, so that HoldWorker returns only when the thread is inside the gate and
    // can take no other item.
    KeSetEvent(&g_log->entered, 0, FALSE);
    KeWaitForSingleObject(&g_log->gate, Executive, KernelMode, FALSE, nullptr);
}

WorkItem* NewItem(Worker* worker, LONG key, WorkCallback callback, ULONG64 context) {
    // Items come from the worker's own list, which frees them. On a failed allocation the null
    // result goes on to WorkerQueue, which refuses it, so callers need no check of their own.
    auto item = static_cast<WorkItem*>(ListAllocItem(worker->List));
    if (!item) return nullptr;
    item->Key = key;
    item->Callback = callback;
    item->Context = context;
    return item;
}

class WorkerTest : public testing::Test {
protected:
    void SetUp() override {
        g_log = &log_;
        sim::FlushDeviceChangeReports();  // their records are freed when delivered
        // Taken before the worker is created, so that TearDown can show that thread, items and
        // worker are all gone again.
        threads_before_ = sim::LiveSystemThreads();
        items_before_ = sim::PoolOutstandingBlocks(sim::Tag("LSTI"));
        small_before_ = sim::PoolOutstandingBlocks(sim::Tag("UNI "));
        ASSERT_EQ(WorkerCreate(&worker_), STATUS_SUCCESS);
        ASSERT_NE(worker_, nullptr);
    }
    void TearDown() override {
        // The gate has to open first: WorkerDestroy waits for the thread, which may still be held
        // inside the gate.
        KeSetEvent(&log_.gate, 0, FALSE);
        // A test may already have destroyed the worker, in which case the pointer is null here and
        // the call must accept it.
        WorkerDestroy(&worker_);
        EXPECT_EQ(worker_, nullptr);
        EXPECT_EQ(sim::LiveSystemThreads(), threads_before_) << "the worker thread ended";
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LSTI")), items_before_) << "every item freed";
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("UNI ")), small_before_) << "the worker freed";
        g_log = nullptr;
    }

    // Queues a gate that the worker thread is inside of when this returns.
    void HoldWorker() {
        // The low key puts the gate ahead of the keys the tests use.
        ASSERT_EQ(WorkerQueue(worker_, NewItem(worker_, -100, Gate, 0)), STATUS_SUCCESS);
        // The running gate stays first in the list until it has run.
        KeWaitForSingleObject(&log_.entered, Executive, KernelMode, FALSE, nullptr);
    }

    bool ListHoldsKey(LONG key) {
        for (PVOID data = ListFirst(worker_->List); data; data = ListNext(worker_->List, data))
            if (static_cast<WorkItem*>(data)->Key == key) return true;
        return false;
    }

    WorkLog log_;
    Worker* worker_ = nullptr;
    size_t threads_before_ = 0;
    size_t items_before_ = 0;
    size_t small_before_ = 0;
};

TEST_F(WorkerTest, RunsItemsInKeyOrderAndEqualKeysInQueueingOrder) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    HoldWorker();
    const LONG keys[] = {5, 0, 5, 3};
    // Set while the gate is closed, so the worker cannot run an item before it knows the count to
    // signal at.
    log_.expected = 4;
    for (ULONG64 tag = 0; tag < 4; ++tag) {
        WorkItem* item = NewItem(worker_, keys[tag], Record, tag);
        ASSERT_EQ(WorkerQueue(worker_, item), STATUS_SUCCESS);
        // The item may be read after queueing only because the gate holds the worker; otherwise it
        // could already have run and been freed.
        EXPECT_EQ(item->State, 1u);
    }
    KeSetEvent(&log_.gate, 0, FALSE);
    KeWaitForSingleObject(&log_.done, Executive, KernelMode, FALSE, nullptr);
    // Tags are the queueing order: keys 0 (tag 1), 3 (tag 3), 5 (tag 0), 5 (tag 2).
    EXPECT_EQ(log_.Ran(), (std::vector<ULONG64>{1, 3, 0, 2}));
}

TEST_F(WorkerTest, AnItemWithoutCallbackEndsTheThreadAndLaterItemsNeverRun) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    HoldWorker();
    // Key 1 sorts before key 2, so the thread meets the item without a callback first and ends
    // before the recording one.
    ASSERT_EQ(WorkerQueue(worker_, NewItem(worker_, 1, nullptr, 0)), STATUS_SUCCESS);
    ASSERT_EQ(WorkerQueue(worker_, NewItem(worker_, 2, Record, 7)), STATUS_SUCCESS);
    KeSetEvent(&log_.gate, 0, FALSE);
    // Waiting on the thread object returns once the thread has really ended, so nothing can be
    // recorded after the checks below.
    KeWaitForSingleObject(worker_->ThreadObject, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(worker_->Thread, nullptr) << "the thread clears its handle";
    EXPECT_TRUE(log_.Ran().empty());
    EXPECT_TRUE(ListHoldsKey(2)) << "left for the release";
}

TEST_F(WorkerTest, DestroyEndsTheThreadAheadOfWaitingItemsAndFreesThem) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    HoldWorker();
    ASSERT_EQ(WorkerQueue(worker_, NewItem(worker_, 0, Record, 1)), STATUS_SUCCESS);
    ASSERT_EQ(WorkerQueue(worker_, NewItem(worker_, 3, Record, 2)), STATUS_SUCCESS);
    // A copy of the pointer, since WorkerDestroy clears `worker_` from the other thread while the
    // list is still being looked at here.
    Worker* worker = worker_;
    // Runs on a thread of its own because it blocks until the worker ends, and the worker cannot
    // end before this test opens the gate.
    std::thread release([&] { WorkerDestroy(&worker_); });
    while (!ListHoldsKey(WorkKeyEnd)) std::this_thread::yield();
    // The gate is still first in the list, so second place means that the end item went ahead of
    // key 0 and key 3, both queued earlier.
    EXPECT_EQ(static_cast<WorkItem*>(ListNext(worker->List, ListFirst(worker->List)))->Key, WorkKeyEnd)
        << "the end item waits right behind the running gate";
    KeSetEvent(&log_.gate, 0, FALSE);
    release.join();
    EXPECT_TRUE(log_.Ran().empty());
}

TEST_F(WorkerTest, QueueRefusesNullArgumentsAndAnItemAlreadyQueued) {
    // Keeps the item in the queue for the whole test; if it could run in between, the second
    // attempt to queue it would not be a duplicate.
    HoldWorker();
    WorkItem* item = NewItem(worker_, 4, Record, 0);
    EXPECT_EQ(WorkerQueue(nullptr, item), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WorkerQueue(worker_, nullptr), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(WorkerQueue(worker_, item), STATUS_SUCCESS);
    EXPECT_EQ(WorkerQueue(worker_, item), STATUS_UNSUCCESSFUL);
}

TEST(WorkerCreate, FailsWithoutMemoryAndLeavesNothingBehind) {
    // One tag each for the worker, the list's head and the list's items, so that creation fails at
    // a different stage in each row and has to undo what came before.
    const ULONG tags[] = {sim::Tag("UNI "), sim::Tag("LST "), sim::Tag("LSTI")};
    sim::FlushDeviceChangeReports();
    const size_t threads = sim::LiveSystemThreads();
    const size_t small = sim::PoolOutstandingBlocks(sim::Tag("UNI "));
    const size_t heads = sim::PoolOutstandingBlocks(sim::Tag("LST "));
    for (ULONG tag : tags) {
        SCOPED_TRACE(sim::TagText(tag));
        sim::PoolFaultScope faults;
        sim::PoolFailTag(tag);
        // A value that is neither null nor a real worker shows that a failed creation writes null
        // itself.
        Worker* worker = reinterpret_cast<Worker*>(1);
        EXPECT_EQ(WorkerCreate(&worker), STATUS_NO_MEMORY);
        EXPECT_EQ(worker, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("UNI ")), small);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LST ")), heads);
        EXPECT_EQ(sim::LiveSystemThreads(), threads);
    }
}

// ---- periodic timer ----

// Cards joined as device start joins them: held, listed, resumed.
void JoinTimer(test::ModelCard& card) {
    // The card enters the list held, so listing alone neither counts it nor arms the timer; only
    // the resume does that.
    CardTimerHold(card.card());
    ASSERT_EQ(CardTimerListEnter(&card.instance), STATUS_SUCCESS);
    CardTimerResume(card.card());
}

void Tick(DriverGlobals* globals) {
    // The DPC is called directly, so the level it normally runs at has to be set by hand.
    test::IrqlScope irql(DISPATCH_LEVEL);
    PeriodicTimerDpc(&globals->TimerDpc, globals, nullptr, nullptr);
}

TEST(PeriodicTimer, ReArmsAfterTheIntervalLessItsRunTimeWithAFloor) {
    struct Case {
        ULONG interval_us;
        ULONG spent_us;
        ULONG due_us;
    };
    // The due time is the interval less the time spent, but at least 500 us: 2000 - 300 = 1700,
    // while 2000 - 1600 = 400 is raised to 500. In the first row the tick took longer than the
    // interval, and the unsigned difference would wrap to a huge wait if it were not caught.
    const Case cases[] = {{500, 700, 500}, {2000, 300, 1700}, {2000, 1600, 500}, {0, 0, 500}};
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "interval " << row.interval_us << " us, tick " << row.spent_us << " us");
        EXPECT_EQ(TimerNextDueUs(row.interval_us, row.spent_us), row.due_us);

        OneCard card(CardStage::kBuilt);
        ASSERT_TRUE(card.Ready());
        DriverGlobals* globals = &card.ground.Globals();
        // Time moves only by readings: the tick spends the auto-advance
        // between its two counter readings. The first arming lies far out,
        // so only the tick under test runs.
        sim::ManualClockScope clock(1'000'000'000, uint64_t(row.spent_us) * 1000);
        globals->TimerIntervalUs = 10'000'000;
        JoinTimer(card.model_card);
        // Changed only after the first arming, so it takes effect at the re-arming that the tick
        // under test does.
        globals->TimerIntervalUs = row.interval_us;
        Tick(globals);
        const LONGLONG due = LONGLONG(globals->Timer.DueTime.QuadPart);
        KeCancelTimer(&globals->Timer);
        const LONGLONG now = LONGLONG(sim::NowNs() / 100);
        // Due times count in units of 100 ns, ten to a microsecond.
        EXPECT_EQ(due - now, LONGLONG(row.due_us) * 10);
        CardTimerHold(card.card);
    }
}

TEST(PeriodicTimer, HoldingOneOfTwoCardsKeepsItRunningAndHoldingBothStopsIt) {
    test::DriverGround ground;
    test::ModelCard first(ground, 0);
    test::ModelCard second(ground, 1);
    ASSERT_EQ(first.Build(), 1u);
    ASSERT_EQ(second.Build(), 1u);
    DriverGlobals* globals = &ground.Globals();
    sim::ManualClockScope clock(1'000'000'000);  // no tick fires meanwhile
    // The checks below compare with this count, so timers set elsewhere do not matter.
    const size_t timers = sim::SetTimerCount();

    JoinTimer(first);
    JoinTimer(second);
    EXPECT_EQ(globals->TimerCards, 2);
    // Two cards but one more timer: the second card joins the one already running, and the 1 ms
    // resolution is likewise requested only once.
    EXPECT_EQ(sim::SetTimerCount(), timers + 1);
    EXPECT_EQ(sim::TimerResolutionRequests(), 1u);
    EXPECT_EQ(sim::TimerResolution(), TimerResolution1ms);

    CardTimerHold(first.card());
    EXPECT_EQ(globals->TimerCards, 1);
    EXPECT_EQ(sim::SetTimerCount(), timers + 1) << "the second card keeps it running";
    // The variant that takes the lock itself must do the same as the plain hold and leave the IRQL
    // as it found it.
    CardTimerHoldLocked(second.card());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(globals->TimerCards, 0);
    EXPECT_EQ(sim::SetTimerCount(), timers) << "cancelled";
    EXPECT_EQ(sim::TimerResolutionRequests(), 0u) << "the 1 ms request withdrawn";

    CardTimerResume(first.card());
    EXPECT_EQ(globals->TimerCards, 1);
    EXPECT_EQ(sim::SetTimerCount(), timers + 1) << "restarted";
    EXPECT_EQ(sim::TimerResolutionRequests(), 1u);

    Tick(globals);
    EXPECT_EQ(first.card()->Irq.TimerTicks, 1);
    EXPECT_EQ(second.card()->Irq.TimerTicks, 0) << "a held card is not served";

    // This card is held and so already out of the count; stopping it takes it off the list and
    // must not lower the count a second time.
    StopInterrupt(second.card());
    EXPECT_EQ(second.instance.InTimerList, 0u);
    // The first card was resumed, so leaving the list also has to end its count. It was the last
    // one, which cancels the timer and withdraws the resolution request.
    StopInterrupt(first.card());
    EXPECT_EQ(first.instance.InTimerList, 0u);
    EXPECT_EQ(ListFirst(globals->TimerList), nullptr);
    EXPECT_EQ(globals->TimerCards, 0) << "an unheld card leaving stops counting";
    EXPECT_EQ(sim::SetTimerCount(), timers);
    EXPECT_EQ(sim::TimerResolutionRequests(), 0u);
}

TEST(PeriodicTimer, ABusyTickIsSkippedAndNotReArmed) {
    OneCard card(CardStage::kBuilt);
    ASSERT_TRUE(card.Ready());
    DriverGlobals* globals = &card.ground.Globals();
    sim::ManualClockScope clock(1'000'000'000);
    JoinTimer(card.model_card);
    // With the timer cancelled, any re-arming by the skipped tick would raise the count taken
    // next.
    KeCancelTimer(&globals->Timer);
    const size_t timers = sim::SetTimerCount();
    globals->TimerBusy = 1;
    Tick(globals);
    EXPECT_EQ(globals->TimerSkips, 1);
    EXPECT_EQ(card.card->Irq.TimerTicks, 0);
    EXPECT_EQ(sim::SetTimerCount(), timers);

    globals->TimerBusy = 0;
    // The DPC is the right one but its context is not the driver's globals, so the tick must
    // return before it serves a card.
    DriverGlobals other{};
    {
        test::IrqlScope irql(DISPATCH_LEVEL);
        PeriodicTimerDpc(&globals->TimerDpc, &other, nullptr, nullptr);
    }
    EXPECT_EQ(card.card->Irq.TimerTicks, 0) << "another context is ignored";
    // Runs enough ticks to reach the supervision that comes at this interval, and checks that the
    // busy mark is cleared after it too.
    for (int tick = 0; tick < TimerSupervisionTicks; ++tick) Tick(globals);
    EXPECT_EQ(card.card->Irq.TimerTicks, TimerSupervisionTicks);
    EXPECT_EQ(globals->TimerBusy, 0);
    CardTimerHold(card.card);
}

TEST(PeriodicTimer, RunsOnItsOwnWhileACardIsListed) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    OneCard card(CardStage::kBuilt);
    ASSERT_TRUE(card.Ready());
    DriverGlobals* globals = &card.ground.Globals();
    globals->TimerIntervalUs = 1000;
    JoinTimer(card.model_card);
    // The loop ends at the deadline if the timer never fires, so the check below reports the
    // failure before the watchdog has to step in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (card.card->Irq.TimerTicks < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(card.card->Irq.TimerTicks, 10);
    // Hold, leave the list, then shut down: the count is read only after all three, when no tick
    // may still be under way.
    CardTimerHoldLocked(card.card);
    StopInterrupt(card.card);
    PeriodicTimerShutdown(globals);
    const LONG ticks = card.card->Irq.TimerTicks;
    // Ten times the 1 ms interval, long enough for a timer still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(card.card->Irq.TimerTicks, ticks) << "no tick after the shutdown";
}

}  // namespace
