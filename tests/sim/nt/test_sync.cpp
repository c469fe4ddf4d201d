// IRQL, spin locks, events, kernel mutexes and the wait rules, with the
// verifier's checks. Threaded cases run under a watchdog and wait with
// timeouts, so a lost wake-up fails instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/bugcheck.h"
#include "control/objects.h"
#include "nt/dispatcher.h"
#include "nt/thread.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using test::Eventually;
using test::Watchdog;

using namespace std::chrono_literals;

// Every case that starts threads or could block runs under a watchdog.
class Bounded : public ::testing::Test {
    // As a member it is started before the test body and ended after it, so the 30 seconds cover
    // the whole case, joins included.
    Watchdog watchdog_{30s};
};
class SpinLock : public Bounded {};
class Events : public Bounded {};
class KernelMutex : public Bounded {};

LARGE_INTEGER Relative100ns(LONGLONG units) {
    LARGE_INTEGER t;
    // A negative time means relative to now, in units of 100 ns; 10'000 units are one millisecond.
    // The zero used for polling in these tests means not waiting at all.
    t.QuadPart = -units;
    return t;
}
// 50,000,000 units of 100 ns are 5 seconds, well inside the 30 seconds of the watchdog.
const LONGLONG kFiveSeconds = 50'000'000;

// The rule names the exact check while the code is the stop code, and several rules can share one
// code: PAGED_CODE_AT_DISPATCH and WAIT_AT_DISPATCH both stop with IRQL_NOT_LESS_OR_EQUAL. Both
// are compared for that reason.
struct Violation {
    const char* label;
    std::function<void()> action;
    const char* rule;
    ULONG code;
};

// Runs each row under its own ThrowOnBugCheck scope, one after another, and
// checks that the thread is back at PASSIVE_LEVEL with no lock counted.
void ExpectViolations(const std::vector<Violation>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        {
            // The inner block ends this scope before the level and the lock count are read.
            // Actions may throw with the IRQL raised or a lock held, and it is the end of the
            // scope that restores the thread.
            sim::ThrowOnBugCheck scope;
            try {
                row.action();
                ADD_FAILURE() << "no bug check";
            } catch (const sim::BugCheckError& e) {
                EXPECT_EQ(e.rule, row.rule) << e.what();
                EXPECT_EQ(e.code, row.code) << e.what();
                // The rule must also appear in the message, since that is what a person reads when
                // no test catches the error.
                EXPECT_NE(std::string(e.what()).find(row.rule), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentThread()->SpinLocksHeld, 0u);
    }
}

// ---------------------------------------------------------------- IRQL

TEST(Irql, RaiseReturnsTheOldLevelAndLowerRestoresIt) {
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old_passive, old_apc;
    KeRaiseIrql(APC_LEVEL, &old_passive);
    KeRaiseIrql(APC_LEVEL, &old_apc);  // raising to the same level is allowed
    EXPECT_EQ(old_passive, PASSIVE_LEVEL);
    EXPECT_EQ(old_apc, APC_LEVEL);
    // Returns the level it replaced, here APC_LEVEL, as the call has no output parameter for it.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Lowering sets a level directly and does not undo one raise: two calls to KeLowerIrql end
    // what three raises began.
    KeLowerIrql(old_apc);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    PAGED_CODE();  // pageable code may run at APC_LEVEL
    KeLowerIrql(old_passive);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, IrqlIsPerThread) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A value that differs from the expected one, so the other thread has to overwrite it for the
    // test to pass.
    KIRQL seen_by_other = 0xFF;
    // Runs and ends while this thread is at DISPATCH_LEVEL. The join makes the result visible
    // before it is read.
    std::thread([&] { seen_by_other = KeGetCurrentIrql(); }).join();
    KeLowerIrql(old);
    EXPECT_EQ(seen_by_other, PASSIVE_LEVEL);
}

TEST(Irql, LevelRulesBugCheck) {
    // Several actions leave the level raised when they throw. ExpectViolations() ends the scope
    // after each one, so every row starts at PASSIVE_LEVEL again.
    ExpectViolations({
        {"raise below the current level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL", IRQL_NOT_GREATER_OR_EQUAL},
        {"raise above HIGH_LEVEL",
         [] {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL + 1, &old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL", IRQL_NOT_GREATER_OR_EQUAL},
        {"lower to a higher level", [] { KeLowerIrql(DISPATCH_LEVEL); }, "IRQL_NOT_LESS_OR_EQUAL",
         IRQL_NOT_LESS_OR_EQUAL},
        {"pageable code at DISPATCH_LEVEL",
         [] {
             KeRaiseIrqlToDpcLevel();
             PAGED_CODE();
         },
         "PAGED_CODE_AT_DISPATCH", IRQL_NOT_LESS_OR_EQUAL},
    });
}

// ---------------------------------------------------------------- bug-check control

TEST(BugCheckControl, ScopesFollowOneAnotherAndNest) {
    // The second round shows that the end of the first scope left nothing behind that would keep a
    // new one from throwing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sim::ThrowOnBugCheck scope;
        EXPECT_THROW(KeBugCheckEx(0xE2, 1, 2, 3, 4), sim::BugCheckError);
    }
    // The inner scope on the next line ends at once. It must hand control back to this one and not
    // switch throwing off altogether.
    sim::ThrowOnBugCheck outer;
    { sim::ThrowOnBugCheck inner; }
    try {
        KeBugCheckEx(0xE2, 1, 2, 3, 4);
        ADD_FAILURE() << "the outer scope no longer throws once the inner one ended";
    } catch (const sim::BugCheckError& e) {
        EXPECT_EQ(e.code, 0xE2u);
        // A direct call has no verifier rule behind it, so the routine's own name is reported as
        // the rule.
        EXPECT_EQ(e.rule, "KeBugCheckEx");
    }
}

TEST(BugCheckControl, EndOfScopeRestoresTheThreadLeftHalfWay) {
    // Declared outside the block, so that the lock and the event still exist when the scope ends
    // and puts the thread back.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    {
        sim::ThrowOnBugCheck scope;
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // The spin lock has raised the thread to DISPATCH_LEVEL, where a wait without a timeout is
        // forbidden. The call throws instead of blocking, and the lock is never released: only the
        // end of the scope restores the level and the count.
        EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), sim::BugCheckError);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentThread()->SpinLocksHeld, 0u);
}

TEST(BugCheckControlDeathTest, WithoutAScopeABugCheckStopsTheMachineNamingTheRule) {
    // This style runs the child by starting the test program afresh, not by merely forking, which
    // matters in a program that also uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, hence the escaped stars and brackets. The code is
    // printed with eight hex digits and the parameters without padding.
    EXPECT_DEATH(KeBugCheckEx(0xE2, 1, 2, 3, 4), "\\*\\*\\* STOP 0x000000E2 \\(0x1, 0x2, 0x3, 0x4\\) KeBugCheckEx");
    EXPECT_DEATH(
        {
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            KeReleaseMutex(&mutex, FALSE);
        },
        "STOP 0x00000011 .*MUTEX_NOT_OWNED");
}

// ---------------------------------------------------------------- spin locks

TEST_F(SpinLock, GivesMutualExclusionUnderContention) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    long counter = 0;  // plain memory: only the lock protects it
    // Raised on entry and dropped before release. fetch_add returns the value before the addition,
    // so anything but 0 means another thread was inside at the same time.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong_irql{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Half the threads take the DPC-level path, as DPCs do.
                KIRQL old;
                if (t % 2) {
                    old = KeRaiseIrqlToDpcLevel();
                    KeAcquireSpinLockAtDpcLevel(&lock);
                } else {
                    KeAcquireSpinLock(&lock, &old);
                }
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) wrong_irql.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                if (t % 2) {
                    // The lock is released before the level drops. In the other order the thread
                    // would hold a spin lock below DISPATCH_LEVEL, and the release would break the
                    // rule that VerifierRules tests.
                    KeReleaseSpinLockFromDpcLevel(&lock);
                    KeLowerIrql(old);
                } else {
                    KeReleaseSpinLock(&lock, old);
                }
                // Both paths must leave the thread as they found it, so a leaked level or count is
                // noticed in the round that causes it.
                if (KeGetCurrentIrql() != PASSIVE_LEVEL || KeGetCurrentThread()->SpinLocksHeld != 0)
                    wrong_irql.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads * 20000 rounds = 160000. A lost update of the plain counter would give less.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong_irql.load(), 0);
    // The lock word is zero again once nobody holds it.
    EXPECT_EQ(lock, 0u);
}

TEST_F(SpinLock, VerifierRules) {
    // Shared by all rows, and some leave it held by a thread that threw or has ended. That is why
    // each action initializes it first.
    KSPIN_LOCK lock;
    ExpectViolations({
        {"release a lock that is not held",
         [&] {
             KeInitializeSpinLock(&lock);
             // Raising first satisfies the level rule, so that ownership is the only rule broken
             // and the one reported.
             KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         },
         "SPIN_LOCK_NOT_OWNED", SPIN_LOCK_NOT_OWNED},
        {"release a lock another thread holds",
         [&] {
             KeInitializeSpinLock(&lock);
             // The helper takes the lock and ends without releasing it. Joining it first makes
             // sure the lock is held by another thread when the release is tried.
             std::thread([&] {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
             }).join();
             KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "SPIN_LOCK_NOT_OWNED", SPIN_LOCK_NOT_OWNED},
        {"acquire a lock this thread owns",
         [&] {
             KeInitializeSpinLock(&lock);
             KIRQL old, again;
             KeAcquireSpinLock(&lock, &old);
             // On a real spin lock this second acquisition would spin forever; here it has to be
             // reported.
             KeAcquireSpinLock(&lock, &again);
         },
         "SPIN_LOCK_ALREADY_OWNED", SPIN_LOCK_ALREADY_OWNED},
        {"acquire at DPC level while at PASSIVE_LEVEL",
         [&] {
             KeInitializeSpinLock(&lock);
             // This variant does not raise the level itself, so the caller must already be at
             // DISPATCH_LEVEL.
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "IRQL_NOT_GREATER_OR_EQUAL", IRQL_NOT_GREATER_OR_EQUAL},
        {"release from DPC level while at PASSIVE_LEVEL",
         [&] {
             KeInitializeSpinLock(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "IRQL_NOT_GREATER_OR_EQUAL", IRQL_NOT_GREATER_OR_EQUAL},
        {"acquire above DISPATCH_LEVEL",
         [&] {
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL + 3, &old);
             // The acquisition sets the level to DISPATCH_LEVEL, which from above would be a
             // lowering, so it is refused.
             KeAcquireSpinLock(&lock, &old);
         },
         "IRQL_NOT_LESS_OR_EQUAL", IRQL_NOT_LESS_OR_EQUAL},
    });
}

TEST_F(SpinLock, AFailedReleaseLeavesTheOwnersLockHeld) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::thread([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);  // the thread ends holding it
    }).join();
    // The lock word as the owner left it. Comparing it afterwards shows that the refused release
    // changed neither the held state nor the value stored there.
    const KSPIN_LOCK held = lock;
    {
        sim::ThrowOnBugCheck scope;
        KeRaiseIrqlToDpcLevel();
        EXPECT_THROW(KeReleaseSpinLockFromDpcLevel(&lock), sim::BugCheckError);
    }
    EXPECT_NE(held, 0u);
    EXPECT_EQ(lock, held);
}

// ---------------------------------------------------------------- events

// Threads that each wait up to five seconds for `event` and count a success.
std::vector<std::thread> StartWaiters(KEVENT& event, int count, std::atomic<int>& released) {
    // The threads refer to the caller's event and counter, so the caller must join them before
    // either goes out of scope.
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&event, &released] {
            LARGE_INTEGER timeout = Relative100ns(kFiveSeconds);
            // A wait that times out is not counted, so a lost wake-up appears as a count that is
            // too low.
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
                released.fetch_add(1);
        });
    return threads;
}

// The user-mode waits that check their objects themselves rely on this to
// wake at a signal rather than poll for it.
TEST_F(Events, AWatchIsToldOfEachSignalAndNotAfterItIsRemoved) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // A plain int will do, as the signals in this test are sent from this thread and the count is
    // read directly after each call.
    int woken = 0;
    sim::nt::SignalWatch watch{[](void* context) { ++*static_cast<int*>(context); }, &woken};
    {
        // The functions ending in Locked are called with the dispatcher lock held. The block gives
        // the lock up again before the event is set.
        std::lock_guard lock(sim::nt::DispatcherLock());
        sim::nt::AddWatchLocked(event.Header, &watch);
    }
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(woken, 1);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(woken, 1) << "still signalled: no change to hand on";
    // Needed for the last check: setting an event that is still signalled calls no watch, so
    // without the clear an unchanged count would not prove that the watch was removed.
    KeClearEvent(&event);
    {
        std::lock_guard lock(sim::nt::DispatcherLock());
        sim::nt::RemoveWatchLocked(event.Header, &watch);
    }
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(woken, 1);
}

TEST_F(Events, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> threads = StartWaiters(event, kWaiters, released);
    // All four waiters must be queued before the set. A late one would find the event already
    // signalled and pass without ever having been woken.
    ASSERT_TRUE(Eventually([&] { return sim::WaiterCount(event.Header) == kWaiters; }));
    // The return value is the state before the call: 0 here, 1 further down when the event is set
    // a second time.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_EQ(KeReadStateEvent(&event), 1);

    LARGE_INTEGER poll{};
    // A satisfied wait does not use up a notification event, so the set that follows still finds
    // it signalled.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    // Also returns the earlier state: the first reset finds 1 and clears it, the second finds 0.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST_F(Events, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    constexpr int kWaiters = 3;
    std::atomic<int> released{0};
    std::vector<std::thread> threads = StartWaiters(event, kWaiters, released);
    ASSERT_TRUE(Eventually([&] { return sim::WaiterCount(event.Header) == kWaiters; }));

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the waiting thread consumes the signal at once";
    ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
    // Gives a second waiter, released by mistake, time to show up before the count is checked
    // again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(sim::WaiterCount(event.Header), 2u);

    // Two sets in a row release the two remaining waiters: no set is lost
    // while a woken waiter has not run yet.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    // Also returns 0: the set before it was taken by a waiter at once, so the event never stayed
    // signalled between the two.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    // With nobody waiting the event stays set until one wait takes it.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    // Finds the event already set. Two sets with nobody waiting do not add up, so one poll
    // succeeds and the next times out.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Dispatcher, ObjectsThatAreNotWhatTheRoutineExpectsBugCheck) {
    // The first two rows use memory that is zeroed but never passed to KeInitializeEvent. Zeros
    // alone must not be accepted as an event that is merely not signalled.
    ExpectViolations({
        {"set an event in zeroed memory",
         [] {
             KEVENT event{};
             KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
         },
         "OBJECT_NOT_INITIALIZED", DRIVER_VERIFIER_DETECTED_VIOLATION},
        {"wait on an event in zeroed memory",
         [] {
             KEVENT event{};
             LARGE_INTEGER poll{};
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
         },
         "OBJECT_NOT_INITIALIZED", DRIVER_VERIFIER_DETECTED_VIOLATION},
        {"set a mutex as an event",
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             // A properly initialized object of the wrong kind, so the mismatch of type is what
             // gets reported and not missing initialization.
             KeSetEvent(reinterpret_cast<PKEVENT>(&mutex), IO_NO_INCREMENT, FALSE);
         },
         "OBJECT_TYPE_MISMATCH", DRIVER_VERIFIER_DETECTED_VIOLATION},
        {"wait on a kind of object nobody models",
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             // Changed after a regular initialization, so the kind is the only thing wrong with
             // the object.
             event.Header.Type = 5;  // a semaphore
             LARGE_INTEGER poll{};
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
         },
         "NOT_MODELLED", 0xDEADDEAD},
    });
}

// ---------------------------------------------------------------- kernel mutexes

TEST_F(KernelMutex, IsRecursiveForItsOwnerAndFreeAfterTheLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    LARGE_INTEGER poll{};
    for (LONG depth = 1; depth <= 3; ++depth) {
        SCOPED_TRACE(depth);
        ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
        // The state is 1 when free and drops by one with each acquisition: 0, -1 and -2 for depths
        // 1 to 3.
        EXPECT_EQ(KeReadStateMutex(&mutex), 1 - depth);
    }
    // Counts mutexes, not acquisitions, so three nested ones still count as 1.
    EXPECT_EQ(KeGetCurrentThread()->MutexesHeld, 1u);

    NTSTATUS other_while_owned = STATUS_SUCCESS;
    // Tried from another thread, because the owner itself would succeed recursively. The zero
    // timeout turns the refusal into STATUS_TIMEOUT without blocking.
    std::thread([&] { other_while_owned = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll); }).join();
    EXPECT_EQ(other_while_owned, STATUS_TIMEOUT);

    // Each release returns the state before it. Only the one that returns 0 frees the mutex; the
    // first two just undo nested acquisitions.
    for (LONG previous : {-2, -1, 0}) EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), previous);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(KeGetCurrentThread()->MutexesHeld, 0u);

    NTSTATUS other_after_release = STATUS_TIMEOUT;
    std::thread([&] {
        other_after_release = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
        // The helper must release before it ends, or the mutex would stay owned by a thread that
        // no longer exists.
        if (other_after_release == STATUS_SUCCESS) KeReleaseMutex(&mutex, FALSE);
    }).join();
    EXPECT_EQ(other_after_release, STATUS_SUCCESS);
}

TEST_F(KernelMutex, ReleasedByAThreadThatDoesNotOwnItBugChecks) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ExpectViolations(
        {{"release a free mutex", [&] { KeReleaseMutex(&mutex, FALSE); }, "MUTEX_NOT_OWNED", THREAD_NOT_MUTEX_OWNER}});

    // The handshake uses standard primitives, so the order of the steps does not depend on the
    // kernel objects being tested.
    std::mutex step;
    std::condition_variable step_cv;
    bool owned = false, may_release = false;
    std::thread owner([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        std::unique_lock lock(step);
        owned = true;
        step_cv.notify_all();
        // Keeps the owner alive and holding the mutex while the main thread attempts its forbidden
        // release.
        step_cv.wait(lock, [&] { return may_release; });
        KeReleaseMutex(&mutex, FALSE);
    });
    {
        std::unique_lock lock(step);
        ASSERT_TRUE(step_cv.wait_for(lock, 5s, [&] { return owned; }));
    }
    ExpectViolations({{"release another thread's mutex", [&] { KeReleaseMutex(&mutex, FALSE); }, "MUTEX_NOT_OWNED",
                       THREAD_NOT_MUTEX_OWNER}});
    EXPECT_EQ(KeReadStateMutex(&mutex), 0) << "the failed release must leave the owner's acquisition";
    {
        // The flag changes under the same lock the owner uses to test it, so the notification
        // cannot fall between its test and its sleep.
        std::lock_guard lock(step);
        may_release = true;
    }
    step_cv.notify_all();
    owner.join();
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(KernelMutex, PassesStraightToTheFirstWaiter) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Keeps the waiter from releasing the mutex until the main thread has looked at the state
    // after the handover.
    KEVENT may_release;
    KeInitializeEvent(&may_release, NotificationEvent, FALSE);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS waited = STATUS_PENDING;
    LONG released_by_waiter = 99;
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative100ns(kFiveSeconds);
        waited = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout);
        KeWaitForSingleObject(&may_release, Executive, KernelMode, FALSE, &timeout);
        if (waited == STATUS_SUCCESS) released_by_waiter = KeReleaseMutex(&mutex, FALSE);
    });
    // The waiter has to be queued before the release. Otherwise the mutex would simply become free
    // and there would be no handover to observe.
    ASSERT_TRUE(Eventually([&] { return sim::WaiterCount(mutex.Header) == 1; }));
    // Returns 0, the state of a mutex held once, although ownership moves on to the waiter and the
    // mutex is not free afterwards.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    // Owned by the waiter from the moment of release, whether or not it ran.
    LARGE_INTEGER poll{};
    // A zero timeout from the thread that has just released: if the mutex were free for even a
    // moment, this poll could take it back.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(KeGetCurrentThread()->MutexesHeld, 0u);
    KeSetEvent(&may_release, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    // The waiter held the mutex exactly once, so the handover counted as a single acquisition. Had
    // its wait failed, the initial 99 would still be here.
    EXPECT_EQ(released_by_waiter, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(KernelMutex, GivesMutualExclusionUnderContention) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    long counter = 0;
    std::atomic<int> inside{0}, overlaps{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                LARGE_INTEGER timeout = Relative100ns(kFiveSeconds);
                // A timeout is counted as a failure and ends the thread, so a lost wake-up fails
                // the test instead of stalling it.
                if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
                    failures.fetch_add(1);
                    return;
                }
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                LARGE_INTEGER poll{};
                if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll) != STATUS_SUCCESS)
                    failures.fetch_add(1);  // the owner's recursive acquisition never waits
                ++counter;
                inside.fetch_sub(1);
                // One release for each of the two acquisitions. With only one, the other threads
                // would time out waiting.
                KeReleaseMutex(&mutex, FALSE);
                KeReleaseMutex(&mutex, FALSE);
                if (KeGetCurrentThread()->MutexesHeld != 0) failures.fetch_add(1);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    // 6 threads * 2000 rounds = 12000; the plain counter is protected by the mutex alone.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// ---------------------------------------------------------------- wait rules

TEST(WaitRules, AtDispatchLevelOnlyAZeroTimeoutIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER poll{};
    KIRQL old = KeRaiseIrqlToDpcLevel();
    // The event is not signalled yet, so the poll times out. The same poll succeeds after the set,
    // so both outcomes are allowed at DISPATCH_LEVEL.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    KeLowerIrql(old);

    // The event is still signalled from above, so these waits could be satisfied without blocking.
    // They are refused all the same: the level and the timeout decide, not whether the thread
    // would really have to wait.
    ExpectViolations({
        {"wait forever at DISPATCH_LEVEL",
         [&] {
             KeRaiseIrqlToDpcLevel();
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         },
         "WAIT_AT_DISPATCH", IRQL_NOT_LESS_OR_EQUAL},
        {"wait with a timeout at DISPATCH_LEVEL",
         [&] {
             KeRaiseIrqlToDpcLevel();
             LARGE_INTEGER timeout = Relative100ns(1);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
         },
         "WAIT_AT_DISPATCH", IRQL_NOT_LESS_OR_EQUAL},
        {"poll above DISPATCH_LEVEL",
         [&] {
             KIRQL ignored;
             // One level higher, even the zero timeout that was accepted at DISPATCH_LEVEL is
             // refused.
             KeRaiseIrql(DISPATCH_LEVEL + 1, &ignored);
             LARGE_INTEGER zero{};
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
         },
         "WAIT_AT_DISPATCH", IRQL_NOT_LESS_OR_EQUAL},
        {"delay at DISPATCH_LEVEL",
         [] {
             KeRaiseIrqlToDpcLevel();
             LARGE_INTEGER interval = Relative100ns(1);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         },
         "IRQL_NOT_LESS_OR_EQUAL", IRQL_NOT_LESS_OR_EQUAL},
    });
}

TEST(WaitRules, WaitsAndDelaysAreAllowedAtApcLevel) {
    KEVENT event;
    // Created in the signalled state, so the wait succeeds at once and only the delay below really
    // passes time.
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // 10,000 units of 100 ns make one millisecond, used both as the wait's limit and as the delay.
    LARGE_INTEGER timeout = Relative100ns(10'000);
    // The wait and the delay are both alertable. With nothing to interrupt them they still end
    // with STATUS_SUCCESS.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, TRUE, &timeout), STATUS_SUCCESS);
    KeStallExecutionProcessor(1);
    KeLowerIrql(old);
}

TEST(WaitRules, StallIsAllowedAtAnyLevel) {
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    // Stalling keeps the processor busy instead of giving it up, so the limits on waiting do not
    // apply even at HIGH_LEVEL.
    KeStallExecutionProcessor(5);
    KeLowerIrql(old);
    // Nothing is measured; the case passes if no bug check stops it on the way here.
    SUCCEED();
}

}  // namespace
