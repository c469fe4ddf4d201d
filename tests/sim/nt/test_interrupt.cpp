// Interrupt delivery against fake devices with a status register whose read
// acknowledges one pending event and drops the line when none is left, as
// a level-sensitive PCI device does. Every case runs on a vector of its own
// and under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/dpc.h"
#include "control/hw_bus.h"
#include "control/interrupts.h"
#include "control/pool.h"
#include "control/sample_clock.h"
#include "nt/thread.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::BugCheckRule;

// The routines here test the status only for being non-zero, so which bit is set makes no
// difference to them.
constexpr ULONG kPendingEvent = 0x0800;
// The two levels differ so that a case can tell them apart: routines must run at the synchronize
// level, 6, while a thread already at 5 is enough to keep the interrupt off itself.
constexpr KIRQL kDeviceIrql = 5;
constexpr KIRQL kSynchronizeIrql = 6;

// A shared level-sensitive line is the OR of its devices' requests.
class Line {
public:
    explicit Line(uint32_t vector) : vector_(vector) {}
    // Each source owns one bit, so source must be below 32. With sources 0 and 1 asserted
    // requests_ is 3; when source 0 drops it becomes 2 and the line stays up until source 1 drops
    // too. The lock is held across SetInterruptLine, since otherwise two devices could set the
    // line in the opposite order to their changes of requests_.
    void Request(unsigned source, bool asserted) {
        std::lock_guard guard(lock_);
        requests_ = asserted ? requests_ | (1u << source) : requests_ & ~(1u << source);
        sim::hw::SetInterruptLine(vector_, requests_ != 0);
    }
    uint32_t vector() const { return vector_; }

private:
    std::mutex lock_;
    uint32_t vector_;
    unsigned requests_ = 0;
};

// A one-page device window in which a read at any offset is a read of the status register. The
// window is registered with this object's address, so the object must stay where it was built.
// Raise and Read32 take the device's lock first and the line's second; Line never calls back into
// a device, so the order cannot reverse.
class StatusDevice : public sim::hw::MmioDevice {
public:
    StatusDevice(Line& line, unsigned source) : line_(line), source_(source) {
        base_ = sim::hw::AllocateDeviceAddress(PAGE_SIZE);
        EXPECT_TRUE(sim::hw::AttachDeviceWindow(base_, PAGE_SIZE, this));
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = LONGLONG(base_);
        // Service routines read through this mapped address with READ_REGISTER_ULONG, and the
        // access arrives in Read32.
        status = static_cast<volatile ULONG*>(MmMapIoSpace(physical, PAGE_SIZE, MmNonCached));
        EXPECT_NE(status, nullptr);
    }
    ~StatusDevice() override {
        // The constructor's steps are undone in reverse: the mapping goes before the window under
        // it.
        MmUnmapIoSpace(const_cast<ULONG*>(status), PAGE_SIZE);
        sim::hw::DetachDeviceWindow(base_);
    }
    // Events add up while the line is already asserted. The count and the request change under one
    // lock, so a read on another thread cannot drop the line between them.
    void Raise(int events) {
        std::lock_guard guard(lock_);
        pending_ += events;
        line_.Request(source_, true);
    }
    // Reading changes the device. After Raise(3) three reads return the event bit, the third also
    // drops the line, and a fourth would return 0. The line falls before the value is returned, so
    // a routine that claims the last event leaves no request behind.
    uint32_t Read32(uint64_t) override {
        std::lock_guard guard(lock_);
        const uint32_t value = pending_ > 0 ? kPendingEvent : 0;
        if (pending_ > 0) --pending_;
        if (pending_ == 0) line_.Request(source_, false);
        return value;
    }
    void Write32(uint64_t, uint32_t) override {}

    volatile ULONG* status = nullptr;

private:
    std::mutex lock_;
    Line& line_;
    unsigned source_;
    uint64_t base_ = 0;
    int pending_ = 0;
};

// What a service routine saw and did.
struct Isr {
    std::function<bool()> body;  // the routine's claim
    // Must be set before Connect, which passes it on; null leaves the interrupt to use a lock of
    // its own.
    PKSPIN_LOCK lock = nullptr;  // the driver's lock, when one was passed
    KSPIN_LOCK driver_lock = 0;  // storage for one
    const char* name = "";
    std::vector<std::string>* order = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> wrong_state{0};  // called at another IRQL, or without the lock held
};

// One routine serves all connections, and the context selects the Isr whose body decides the
// claim. State and order are recorded before the body runs, so a routine that declines is still
// counted and listed.
BOOLEAN NTAPI ServiceRoutine(PKINTERRUPT, PVOID context) {
    auto& isr = *static_cast<Isr*>(context);
    ++isr.calls;
    // The one spin lock held must be the interrupt's. When the driver passed its own, that lock's
    // word must also be non-zero, which shows that it is the one taken.
    if (KeGetCurrentIrql() != kSynchronizeIrql || KeGetCurrentThread()->SpinLocksHeld != 1 ||
        (isr.lock && *isr.lock == 0))
        ++isr.wrong_state;
    if (isr.order) isr.order->push_back(isr.name);
    return isr.body() ? TRUE : FALSE;
}

// Holds one vector and everything connected to it. Connections made through Connect are remembered
// and undone by the destructor, so a case may stop at a failed assertion without leaving a routine
// connected to destroyed objects.
class Interrupts : public ::testing::Test {
protected:
    Interrupts() : line_(NextVector()) {}
    ~Interrupts() override {
        // This runs in the destructor's body, before any member is destroyed, so no routine can
        // still be using an Isr or a device when they go.
        for (PKINTERRUPT interrupt : connected_) IoDisconnectInterrupt(interrupt);
        sim::hw::SetInterruptLine(line_.vector(), false);
        // A case that provokes bug checks on the delivery thread has to take them itself, or it
        // fails here.
        EXPECT_TRUE(sim::TakeBackgroundBugChecks().empty());
    }
    static uint32_t NextVector() {
        // Static, so each fixture object gets the next vector. The statistics are read per vector,
        // and the exact counts the cases expect rely on starting from zero.
        static std::atomic<uint32_t> next{0x60};
        return next++;
    }
    // Only successful connections are remembered. The out pointer is written on failure too, so a
    // case can check that it came back null.
    NTSTATUS Connect(Isr& isr, KINTERRUPT_MODE mode = LevelSensitive, BOOLEAN shared = TRUE,
                     PKINTERRUPT* out = nullptr) {
        PKINTERRUPT interrupt = nullptr;
        const NTSTATUS status = IoConnectInterrupt(&interrupt, ServiceRoutine, &isr, isr.lock, vector(), kDeviceIrql,
                                                   kSynchronizeIrql, mode, shared, 1, FALSE);
        if (NT_SUCCESS(status)) connected_.push_back(interrupt);
        if (out) *out = interrupt;
        return status;
    }
    void Disconnect(PKINTERRUPT interrupt) {
        // Forgotten first, because the destructor would otherwise disconnect it a second time,
        // which is a bug check.
        std::erase(connected_, interrupt);
        IoDisconnectInterrupt(interrupt);
    }
    uint32_t vector() const { return line_.vector(); }
    sim::InterruptVectorStats Stats() const { return sim::InterruptStats(vector()); }
    // Owned by the fixture, so they outlive every connection even when a
    // case stops half-way.
    Isr& NewIsr() { return isrs_.emplace_back(); }
    StatusDevice& NewDevice(unsigned source) {
        return *devices_.emplace_back(std::make_unique<StatusDevice>(line_, source));
    }

    test::Watchdog watchdog_{30s};
    // Declared before devices_ and so destroyed after them, because every StatusDevice keeps a
    // reference to it.
    Line line_;
    std::deque<std::unique_ptr<StatusDevice>> devices_;
    // Connections and cases keep addresses of elements. A deque leaves existing elements in place
    // when it grows at the end, whereas a vector would have to move them, which the atomics in Isr
    // do not allow.
    std::deque<Isr> isrs_;
    std::vector<PKINTERRUPT> connected_;
};

TEST_F(Interrupts, LevelInterruptIsServedUntilTheDeviceDropsItsLine) {
    StatusDevice& device = NewDevice(0);
    Isr& isr = NewIsr();
    KeInitializeSpinLock(&isr.driver_lock);
    isr.lock = &isr.driver_lock;
    isr.body = [&] { return READ_REGISTER_ULONG(device.status) != 0; };
    ASSERT_EQ(Connect(isr), STATUS_SUCCESS);

    // The line goes up once for three events. Each call reads the status once and leaves 2, 1,
    // then 0 pending, so the routine is called again for as long as the line stays up, and the
    // third call ends it.
    device.Raise(3);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
    EXPECT_EQ(isr.calls, 3);
    EXPECT_EQ(isr.wrong_state, 0);
    const auto stats = Stats();
    EXPECT_EQ(stats.claimed, 3u);
    EXPECT_EQ(stats.unclaimed, 0u);
    EXPECT_EQ(stats.connected, 1u);
    EXPECT_FALSE(sim::hw::InterruptLineAsserted(vector()));
    // A zero lock word shows that the driver's lock was released after the last call.
    EXPECT_EQ(isr.driver_lock, 0u);
}

TEST_F(Interrupts, SharedVectorTriesRoutinesInConnectionOrder) {
    StatusDevice& first = NewDevice(0);
    StatusDevice& second = NewDevice(1);
    std::vector<std::string> order;  // written on the delivery thread only, read when idle
    Isr& first_isr = NewIsr();
    Isr& second_isr = NewIsr();
    first_isr.name = "first";
    // Both routines append to one list, which therefore shows the order across them.
    first_isr.order = second_isr.order = &order;
    first_isr.body = [&] { return READ_REGISTER_ULONG(first.status) != 0; };
    second_isr.name = "second";
    second_isr.body = [&] { return READ_REGISTER_ULONG(second.status) != 0; };
    ASSERT_EQ(Connect(first_isr), STATUS_SUCCESS);
    ASSERT_EQ(Connect(second_isr), STATUS_SUCCESS);

    struct Row {
        const char* label;
        StatusDevice& device;
        std::vector<std::string> order;
    };
    // When the second device interrupts, the first routine reads 0 and declines, and the second is
    // tried. When the first interrupts, its claim ends the round and the second is not called.
    const std::vector<Row> rows = {
        {"the second device interrupts", second, {"first", "second"}},
        {"the first device interrupts", first, {"first"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        order.clear();
        row.device.Raise(1);
        ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
        EXPECT_EQ(order, row.order);
    }
    // One claim per row. The first routine's refusal does not count as unclaimed, because another
    // routine on the vector took the interrupt.
    EXPECT_EQ(Stats().claimed, 2u);
    EXPECT_EQ(Stats().unclaimed, 0u);
}

// An asserted line that nobody claims is left alone until it changes (or a
// routine that may claim it is connected), not called in a loop.
TEST_F(Interrupts, UnclaimedInterruptIsCountedAndNotSpunOn) {
    Isr& never_mine = NewIsr();
    never_mine.body = [] { return false; };
    ASSERT_EQ(Connect(never_mine), STATUS_SUCCESS);

    sim::hw::SetInterruptLine(vector(), true);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
    // The line is still asserted here, so the pause gives a repeated call time to show up in the
    // count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(never_mine.calls, 1);
    EXPECT_EQ(Stats().unclaimed, 1u);

    // Lowering and raising the line makes a new change, which earns exactly one more offer.
    sim::hw::SetInterruptLine(vector(), false);
    sim::hw::SetInterruptLine(vector(), true);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
    EXPECT_EQ(never_mine.calls, 2);
    EXPECT_EQ(Stats().unclaimed, 2u);

    Isr& owner = NewIsr();
    owner.body = [&] {
        sim::hw::SetInterruptLine(vector(), false);
        return true;
    };
    // The line is still up from before, so connecting alone has it offered again: never_mine,
    // connected earlier, is asked a third time and declines, then owner claims it and drops the
    // line.
    ASSERT_EQ(Connect(owner), STATUS_SUCCESS);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(never_mine.calls, 3);
    EXPECT_EQ(Stats().claimed, 1u);
    // Three calls of never_mine and one of owner.
    EXPECT_EQ(Stats().service_calls, 4u);
}

TEST_F(Interrupts, LatchedInterruptIsServedOncePerRisingEdge) {
    Isr& isr = NewIsr();
    isr.body = [] { return true; };  // claims without quieting anything
    ASSERT_EQ(Connect(isr, Latched), STATUS_SUCCESS);
    for (int edge = 1; edge <= 2; ++edge) {
        SCOPED_TRACE(edge);
        sim::hw::SetInterruptLine(vector(), true);
        ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
        // The line stays high during the pause. A level-sensitive connection would be called over
        // and over here; a latched one must stay at one call.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(isr.calls, edge);
        // Without this the next round's assertion would be no rising edge, and the count would
        // stay at 1.
        sim::hw::SetInterruptLine(vector(), false);
    }
}

TEST_F(Interrupts, ConnectionRules) {
    Isr& isr = NewIsr();
    isr.body = [] { return false; };
    struct Parameters {
        const char* label;
        KIRQL irql, synchronize_irql;
        KAFFINITY affinity;
    };
    // Each row breaks one rule and keeps the other three: the level lies above DISPATCH_LEVEL, is
    // at most HIGH_LEVEL, does not exceed the synchronize level, and the affinity names a
    // processor.
    const std::vector<Parameters> refused = {
        {"a level not above DISPATCH_LEVEL", DISPATCH_LEVEL, DISPATCH_LEVEL, 1},
        {"a synchronize level below the level", 6, 5, 1},
        {"a level above HIGH_LEVEL", HIGH_LEVEL + 1, HIGH_LEVEL + 1, 1},
        {"no processor", 5, 5, 0},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.label);
        // Starts non-null, so the check below proves that a refused connection clears the caller's
        // pointer.
        PKINTERRUPT interrupt = reinterpret_cast<PKINTERRUPT>(&isr);
        EXPECT_EQ(IoConnectInterrupt(&interrupt, ServiceRoutine, &isr, nullptr, vector(), row.irql,
                                     row.synchronize_irql, LevelSensitive, TRUE, row.affinity, FALSE),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(interrupt, nullptr);
    }

    struct Sharing {
        const char* label;
        BOOLEAN first_shared;
        BOOLEAN second_shared;
        KINTERRUPT_MODE second_mode;
        NTSTATUS second;
    };
    // A vector takes a second connection only if both are shared and of the same mode. The first
    // is LevelSensitive in every row.
    const std::vector<Sharing> sharing = {
        {"after an unshared connection", FALSE, TRUE, LevelSensitive, STATUS_INVALID_PARAMETER},
        {"unshared after a shared one", TRUE, FALSE, LevelSensitive, STATUS_INVALID_PARAMETER},
        {"shared, of the other mode", TRUE, TRUE, Latched, STATUS_INVALID_PARAMETER},
        {"shared by both", TRUE, TRUE, LevelSensitive, STATUS_SUCCESS},
    };
    for (const auto& row : sharing) {
        SCOPED_TRACE(row.label);
        PKINTERRUPT first = nullptr;
        ASSERT_EQ(Connect(isr, LevelSensitive, row.first_shared, &first), STATUS_SUCCESS);
        PKINTERRUPT second = nullptr;
        EXPECT_EQ(Connect(isr, row.second_mode, row.second_shared, &second), row.second);
        if (NT_SUCCESS(row.second)) Disconnect(second);
        Disconnect(first);
        // The next row needs an empty vector, since a connection left over would decide whether
        // its first one is accepted.
        EXPECT_EQ(Stats().connected, 0u);
    }

    // Allocations under this tag are made to fail. Connect must then report the shortage and hand
    // back no object, and the scope object limits the fault to this case.
    sim::PoolFaultScope faults;
    sim::PoolFailTag(sim::Tag("IntO"));
    PKINTERRUPT interrupt = nullptr;
    EXPECT_EQ(Connect(isr, LevelSensitive, TRUE, &interrupt), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(interrupt, nullptr);
}

TEST_F(Interrupts, DisconnectWaitsForARunningServiceRoutine) {
    std::atomic<bool> entered{false}, release{false}, returned{false};
    Isr& slow = NewIsr();
    // The body sets returned just before it ends and drops the line, so it is called only once. It
    // blocks until the case sets release, which keeps the routine running while the disconnect is
    // tried.
    slow.body = [&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        returned = true;
        sim::hw::SetInterruptLine(vector(), false);
        return true;
    };
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(slow, LevelSensitive, TRUE, &interrupt), STATUS_SUCCESS);
    sim::hw::SetInterruptLine(vector(), true);
    while (!entered) std::this_thread::sleep_for(1ms);

    std::atomic<bool> disconnected{false};
    std::thread disconnector([&] {
        // This changes connected_ on another thread; the case leaves that list alone until the
        // join.
        Disconnect(interrupt);
        disconnected = true;
        // Disconnect has come back by now, so the routine must have passed its wait.
        EXPECT_TRUE(returned);
    });
    // Gives a disconnect that does not wait the time to come back early and set the flag.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(disconnected);
    release = true;
    disconnector.join();
    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(Stats().connected, 0u);
}

// Lets any std::function run as a synchronize routine: context points to the function, which must
// outlive the call. The TRUE is what KeSynchronizeExecution hands back to its caller.
BOOLEAN NTAPI RaiseAndWatch(PVOID context) {
    (*static_cast<std::function<void()>*>(context))();
    return TRUE;
}

// While other code holds the interrupt's lock at its synchronize level, the
// service routine waits; it runs as soon as the lock is released.
TEST_F(Interrupts, SynchronizationExcludesTheServiceRoutine) {
    StatusDevice& device = NewDevice(0);
    Isr& isr = NewIsr();
    isr.body = [&] { return READ_REGISTER_ULONG(device.status) != 0; };
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(isr, LevelSensitive, TRUE, &interrupt), STATUS_SUCCESS);

    // No call count is ever -1, so a row whose hold function did not run cannot pass.
    int calls_while_held = -1;
    KIRQL irql_while_held = 0;
    // Runs with the interrupt's lock held. The device raises its line in here, and the pause gives
    // a routine that ignores the lock time to be counted.
    std::function<void()> hold = [&] {
        irql_while_held = KeGetCurrentIrql();
        device.Raise(1);
        std::this_thread::sleep_for(50ms);
        calls_while_held = isr.calls;
    };
    struct Row {
        const char* label;
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"KeSynchronizeExecution", [&] { EXPECT_EQ(KeSynchronizeExecution(interrupt, RaiseAndWatch, &hold), TRUE); }},
        {"KeAcquireInterruptSpinLock",
         [&] {
             const KIRQL old = KeAcquireInterruptSpinLock(interrupt);
             EXPECT_EQ(old, PASSIVE_LEVEL);
             hold();
             KeReleaseInterruptSpinLock(interrupt, old);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The count carries over between rows: the first goes from 0 to 1, the second from 1 to 2.
        const int before = isr.calls;
        row.run();
        EXPECT_EQ(calls_while_held, before);
        EXPECT_EQ(irql_while_held, kSynchronizeIrql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
        EXPECT_EQ(isr.calls, before + 1);
    }
}

// Where a raise is taken: a device raising inside its raising scope has the
// routine run on its own thread when the scope ends, and the DPC the
// routine queued drained there too, if the thread came from below
// DISPATCH_LEVEL; a thread at or above the interrupt's level, or holding
// its lock, leaves it to another thread, and the routine never runs below
// its own level.
TEST_F(Interrupts, ARaiseIsTakenOnTheRaisingThreadWhenItsLevelAllows) {
    struct Seen {
        std::atomic<const _KTHREAD*> thread{nullptr};
        std::atomic<int> irql{-1};
    } isr_seen, dpc_seen;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* seen = static_cast<Seen*>(context);
            seen->irql = KeGetCurrentIrql();
            seen->thread = KeGetCurrentThread();
        },
        &dpc_seen);
    Isr& isr = NewIsr();
    isr.body = [&] {
        isr_seen.irql = KeGetCurrentIrql();
        isr_seen.thread = KeGetCurrentThread();
        // Queued at the synchronize level, so the DPC cannot run inside the routine; it has to
        // wait until a processor drops below DISPATCH_LEVEL.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        sim::hw::SetInterruptLine(vector(), false);
        return true;
    };
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(isr, LevelSensitive, TRUE, &interrupt), STATUS_SUCCESS);
    // The scope ends as the lambda returns, which is the moment the interrupt may be taken on this
    // thread.
    auto raise = [&] {
        sim::hw::InterruptRaisingScope raising;
        sim::hw::SetInterruptLine(vector(), true);
    };
    // RaiseAndWatch casts its context to a std::function, so the lambda's own address would not
    // do.
    std::function<void()> raise_holding_lock = raise;

    struct Row {
        const char* label;
        std::function<void()> run;
        bool isr_here;
        bool dpc_here;
    };
    // The interrupt's level is 5. From PASSIVE_LEVEL (0) both routine and DPC can run here. From
    // DISPATCH_LEVEL (2) the routine still can, but the thread returns to 2, which is too high for
    // the DPC. At 5, or at 6 with the lock held, neither can.
    const std::vector<Row> rows = {
        {"from PASSIVE_LEVEL", raise, true, true},
        {"from DISPATCH_LEVEL",
         [&] {
             test::IrqlScope dispatch(DISPATCH_LEVEL);
             raise();
         },
         true, false},
        {"at the interrupt's level",
         [&] {
             test::IrqlScope device(kDeviceIrql);
             raise();
         },
         false, false},
        {"holding the interrupt's lock",
         [&] { EXPECT_EQ(KeSynchronizeExecution(interrupt, RaiseAndWatch, &raise_holding_lock), TRUE); }, false, false},
    };
    const _KTHREAD* self = KeGetCurrentThread();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Cleared so that a thread recorded by the row before cannot satisfy this one.
        isr_seen.thread = dpc_seen.thread = nullptr;
        const int before = isr.calls;
        row.run();
        // Checked before the waits below, which would let a late delivery by another thread pass
        // as well.
        if (row.isr_here) {
            EXPECT_EQ(isr.calls, before + 1) << "taken before the scope ended";
            if (row.dpc_here) {
                EXPECT_EQ(dpc_seen.thread.load(), self) << "drained before the scope ended";
            }
        }
        // The order matters: the routine queues the DPC, so a flush made before the routine has
        // run could find nothing to wait for.
        ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
        ASSERT_TRUE(sim::FlushDpcs());
        EXPECT_EQ(isr.calls, before + 1);
        EXPECT_EQ(isr.wrong_state, 0);
        EXPECT_EQ(isr_seen.irql, kSynchronizeIrql);
        EXPECT_EQ(isr_seen.thread.load() == self, row.isr_here);
        EXPECT_EQ(dpc_seen.irql, DISPATCH_LEVEL);
        EXPECT_EQ(dpc_seen.thread.load() == self, row.dpc_here);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentThread()->SpinLocksHeld, 0u);
    }
}

// Cards on one sample clock finish a frame together, and the processors
// take their interrupts at once; the model moves the cards one after
// another and took a card's interrupt only once every card had taken its
// inputs, so the last card's frames kept the first card's interrupt waiting.
TEST_F(Interrupts, AClientsInterruptIsTakenBeforeTheNextClientOfItsClockTakesItsInputs) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    std::vector<std::string> order;
    Isr& isr = NewIsr();
    isr.name = "the first client's routine";
    isr.order = &order;
    isr.body = [&] {
        sim::hw::SetInterruptLine(vector(), false);
        return true;
    };
    ASSERT_EQ(Connect(isr), STATUS_SUCCESS);
    struct Client : sim::hw::SampleClock::Client {
        std::function<void()> on_inputs;
        uint32_t SampleRateHz() override { return 48000; }
        // Both clients announce an event 16 frames ahead, and the clock is run for exactly 16, so
        // each takes its inputs once.
        uint64_t FramesToNextEvent() override { return 16; }
        void Transmit(uint64_t) override {}
        void Receive(uint64_t) override { on_inputs(); }
    } first, second;
    // The entry is added before the line goes up, so the routine's own entry can only follow it.
    first.on_inputs = [&] {
        order.push_back("the first client's inputs");
        sim::hw::SetInterruptLine(vector(), true);
    };
    second.on_inputs = [&] { order.push_back("the second client's inputs"); };
    sim::hw::SampleClock clock(sim::hw::ClockMode::kStepped);
    clock.Attach(&first);
    clock.Attach(&second);
    EXPECT_EQ(clock.RunSamples(16), 16u);
    clock.Detach(&first);
    clock.Detach(&second);
    // The routine has to stand between the two inputs. If delivery waited until the clock had
    // served both clients, it would come last.
    EXPECT_EQ(order, (std::vector<std::string>{"the first client's inputs", "the first client's routine",
                                               "the second client's inputs"}));
    EXPECT_EQ(isr.wrong_state, 0);
}

TEST_F(Interrupts, MisbehavingServiceRoutinesAreCaught) {
    struct Row {
        const char* label;
        std::function<bool()> body;
        const char* rule;
    };
    KSPIN_LOCK other;
    KeInitializeSpinLock(&other);
    const std::vector<Row> rows = {
        {"returns at another IRQL",
         [] {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             return true;
         },
         "ISR_CHANGED_IRQL"},
        {"returns holding another spin lock",
         [&] {
             KeAcquireSpinLockAtDpcLevel(&other);
             return true;
         },
         "ISR_RETURNED_HOLDING_SPIN_LOCK"},
    };
    // Bug checks are thrown as exceptions while this lives, and those from the delivery thread are
    // kept for TakeBackgroundBugChecks.
    sim::ThrowOnBugCheck keep_bug_checks;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Isr& isr = NewIsr();
        isr.body = row.body;
        PKINTERRUPT interrupt = nullptr;
        ASSERT_EQ(Connect(isr, LevelSensitive, TRUE, &interrupt), STATUS_SUCCESS);
        sim::hw::SetInterruptLine(vector(), true);
        ASSERT_TRUE(sim::WaitInterruptIdle(vector()));
        // Taking them also empties the list that the fixture's destructor checks. Neither body
        // drops the line, so a single entry shows that the routine was not called again after its
        // bug check.
        const auto kept = sim::TakeBackgroundBugChecks();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rule, row.rule) << kept[0].what();
        // Lowered before the disconnect, so the next row's routine is connected to a quiet line
        // and called only for its own raise.
        sim::hw::SetInterruptLine(vector(), false);
        Disconnect(interrupt);
    }
}

TEST_F(Interrupts, MisuseOfInterruptObjectsBugChecks) {
    Isr& isr = NewIsr();
    isr.body = [] { return false; };
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(isr, LevelSensitive, TRUE, &interrupt), STATUS_SUCCESS);
    std::function<void()> nothing = [] {};
    EXPECT_EQ(BugCheckRule([&] {
                  // Taking the interrupt's lock means going to level 6, and a thread at 7 would
                  // have to be lowered for that, which is refused.
                  test::IrqlScope above(kSynchronizeIrql + 1);
                  KeSynchronizeExecution(interrupt, RaiseAndWatch, &nothing);
              }),
              "IRQL_NOT_GREATER_OR_EQUAL");
    // Goes through the fixture, so the destructor does not disconnect it again; the rows below use
    // the old pointer on purpose.
    Disconnect(interrupt);
    struct Row {
        const char* label;
        std::function<void()> action;
    };
    const std::vector<Row> rows = {
        {"disconnect again", [&] { IoDisconnectInterrupt(interrupt); }},
        {"synchronize after the disconnect", [&] { KeSynchronizeExecution(interrupt, RaiseAndWatch, &nothing); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BugCheckRule(row.action), "INTERRUPT_NOT_CONNECTED");
    }
}

}  // namespace
