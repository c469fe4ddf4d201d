// Spin locks: the lock word holds the owner's value (never zero) while held.
// Acquiring raises to DISPATCH_LEVEL and spins on a compare-exchange; since
// IRQL does not stop preemption here, the spinner yields now and then so a
// preempted owner can finish (and sleeps a moment when it runs in the host's
// real-time class, where a yield lets no ordinary thread in).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host_priority.h"

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "thread.h"

namespace sim::nt {
namespace {

std::string LockName(PKSPIN_LOCK lock) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(lock));
    return text;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One turn of a spin wait, the `spins`-th of its wait.
void SpinPause(unsigned spins) {
    CpuRelax();
    if (spins % 64 == 63) std::this_thread::yield();
    // A yield in the host's real-time class leaves the processor to no
    // ordinary thread: a spinner there sleeps a moment, so a preempted
    // owner can run and release.
    if (spins % 4096 == 4095 && RunsAtHostRealTime()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Checks come before any change, so a bug check thrown under
// sim::ThrowOnBugCheck leaves the lock and the thread as they were.
void Acquire(PKSPIN_LOCK lock, const char* routine) {
    RequireNonNull(lock, routine, "SpinLock");
    _KTHREAD& self = CurrentThread();
    const ULONG_PTR mine = SpinLockOwnerValue(self);
    std::atomic_ref<ULONG_PTR> word(*lock);
    if (word.load(std::memory_order_relaxed) == mine) [[unlikely]]
        BugCheck(SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED",
                 std::string(routine) + ": lock " + LockName(lock) + " is already owned by this thread (id " +
                     std::to_string(self.Id) + ")",
                 reinterpret_cast<ULONG_PTR>(lock), mine);
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_weak(expected, mine, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        SpinPause(spins);
    }
    ++self.SpinLocksHeld;
}

void Release(PKSPIN_LOCK lock, const char* routine) {
    RequireNonNull(lock, routine, "SpinLock");
    _KTHREAD& self = CurrentThread();
    const ULONG_PTR mine = SpinLockOwnerValue(self);
    std::atomic_ref<ULONG_PTR> word(*lock);
    // Only the owner changes a word that holds its value (the others wait
    // for 0), so the check is a load and the release a plain store: no
    // locked instruction that would wait for the owner's stores to drain.
    const ULONG_PTR expected = word.load(std::memory_order_relaxed);
    if (expected != mine) [[unlikely]]
        BugCheck(
            SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED",
            std::string(routine) + ": lock " + LockName(lock) +
                (expected == 0 ? std::string(" is not held") : " is held by thread id " + std::to_string(expected - 1)),
            reinterpret_cast<ULONG_PTR>(lock), expected);
    word.store(0, std::memory_order_release);
    --self.SpinLocksHeld;
}

}  // namespace
}  // namespace sim::nt

extern "C" {

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    sim::nt::RequireNonNull(SpinLock, "KeInitializeSpinLock", "SpinLock");
    std::atomic_ref<ULONG_PTR>(*SpinLock).store(0);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    sim::nt::RequireNonNull(OldIrql, "KeAcquireSpinLock", "OldIrql");
    sim::nt::Acquire(SpinLock, "KeAcquireSpinLock");
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // The lock is released at DISPATCH_LEVEL; restoring a level above the
    // current one is the caller's fault, caught by KeLowerIrql.
    sim::nt::RequireIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseSpinLock");
    sim::nt::Release(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    sim::nt::RequireIrqlAtLeast(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    sim::nt::Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    sim::nt::RequireIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    sim::nt::Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

}  // extern "C"

// A driver's own spin loop: the turns are counted per thread, as one wait
// of the loop's would count them.
extern "C" void sim_yield_processor(void) {
    thread_local unsigned spins = 0;
    sim::nt::SpinPause(spins++);
}
