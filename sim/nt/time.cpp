// The clock. Real mode: the host's monotonic clock since the library's
// start. Manual mode: a number that moves only when a test advances it, a
// delay or an unsatisfied timed wait jumps it, or a reading adds the
// auto-advance. Every platform reading and every wait goes through here.
#include "time.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "bugcheck.h"
#include "dispatcher.h"
#include "km/dispatcher.h"
#include "km/time.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;

struct Origin {
    std::chrono::steady_clock::time_point start;
    LONGLONG boot_system_time;
};

const Origin& TheOrigin() {
    static const Origin origin = [] {
        Origin o;
        o.start = std::chrono::steady_clock::now();
        auto unix_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        o.boot_system_time = kUnixEpochAsSystemTime + unix_ns / 100;
        return o;
    }();
    return origin;
}
// The machine's time begins when the library loads, not at the first reading.
[[maybe_unused]] const Origin& g_force_origin = TheOrigin();

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_now{0};
std::atomic<uint64_t> g_auto_advance{0};

// Condition variables of timed waiters; guarded by the dispatcher lock.
std::set<std::condition_variable*>& ClockWaiters() {
    // Leaked: the stand-in's timer thread may still wait here during static teardown.
    static auto* waiters = new std::set<std::condition_variable*>;
    return *waiters;
}

uint64_t RealNs() {
    auto elapsed = std::chrono::steady_clock::now() - TheOrigin().start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// With the dispatcher lock held.
void WakeClockWaitersLocked() {
    for (auto* waiter : ClockWaiters()) waiter->notify_all();
}

// With the dispatcher lock held: the manual clock moves to `target` unless
// it is there already.
void AdvanceManualToLocked(uint64_t target) {
    uint64_t now = g_manual_now.load();
    while (now < target && !g_manual_now.compare_exchange_weak(now, target)) {}
    WakeClockWaitersLocked();
}

class ClockWaiterRegistration {
public:
    explicit ClockWaiterRegistration(std::condition_variable* cv) : cv_(cv) { ClockWaiters().insert(cv); }
    ~ClockWaiterRegistration() { ClockWaiters().erase(cv_); }  // the lock is held again when the wait returns
    ClockWaiterRegistration(const ClockWaiterRegistration&) = delete;
    ClockWaiterRegistration& operator=(const ClockWaiterRegistration&) = delete;

private:
    std::condition_variable* cv_;
};

uint64_t SaturatingDeadline(uint64_t from_ns, uint64_t units_100ns) {
    uint64_t ns, deadline;
    if (__builtin_mul_overflow(units_100ns, 100u, &ns) || __builtin_add_overflow(from_ns, ns, &deadline) ||
        deadline >= kNoDeadline)
        return kNoDeadline - 1;
    return deadline;
}

}  // namespace

uint64_t ClockNs() { return g_manual.load() ? g_manual_now.load() : RealNs(); }

LONGLONG SystemTimeAt(uint64_t clock_ns) {
    return TheOrigin().boot_system_time + static_cast<LONGLONG>(clock_ns / 100);
}

uint64_t DeadlineOf(const LARGE_INTEGER* timeout) {
    if (!timeout) return kNoDeadline;
    const LONGLONG value = timeout->QuadPart;
    const uint64_t now = ClockNs();
    if (value == 0) return now;
    if (value < 0) return SaturatingDeadline(now, static_cast<uint64_t>(-(value + 1)) + 1);
    const LONGLONG boot = TheOrigin().boot_system_time;
    if (value <= boot) return 0;  // before the machine booted: long past
    return SaturatingDeadline(0, static_cast<uint64_t>(value - boot));
}

bool WaitOnDispatcher(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, uint64_t deadline_ns,
                      const std::function<bool()>& done, ManualDeadline manual) {
    if (done()) return true;
    if (deadline_ns == kNoDeadline) {
        wake.wait(lock, done);
        return true;
    }
    ClockWaiterRegistration registration(&wake);
    for (;;) {
        if (done()) return true;
        const uint64_t now = ClockNs();
        if (now >= deadline_ns) return false;
        if (g_manual.load()) {
            if (manual == ManualDeadline::kAdvanceClock) {
                AdvanceManualToLocked(deadline_ns);
                return false;  // the lock was held throughout: nothing satisfied it meanwhile
            }
            wake.wait(lock);
        } else {
            // Waits in slices so a far deadline stays within the host clock's range.
            auto slice = std::chrono::nanoseconds(deadline_ns - now);
            wake.wait_for(lock, std::min<std::chrono::nanoseconds>(slice, std::chrono::hours(1)));
        }
    }
}

void DelayUntil(uint64_t deadline_ns) {
    std::condition_variable never_notified;
    std::unique_lock lock(DispatcherLock());
    WaitOnDispatcher(lock, never_notified, deadline_ns, [] { return false; });
}

}  // namespace sim::nt

namespace sim {

uint64_t NowNs() {
    if (!nt::g_manual.load()) return nt::RealNs();
    return nt::g_manual_now.fetch_add(nt::g_auto_advance.load());
}

void UseManualClock(uint64_t start_ns, uint64_t auto_advance_ns) {
    std::lock_guard lock(nt::DispatcherLock());
    nt::g_manual_now.store(start_ns);
    nt::g_auto_advance.store(auto_advance_ns);
    nt::g_manual.store(true);
    nt::WakeClockWaitersLocked();
}

void AdvanceClock(uint64_t ns) {
    if (!nt::g_manual.load()) throw std::logic_error("sim::AdvanceClock needs the manual clock (sim::UseManualClock)");
    std::lock_guard lock(nt::DispatcherLock());
    nt::g_manual_now.fetch_add(ns);
    nt::WakeClockWaitersLocked();
}

void UseRealClock() {
    std::lock_guard lock(nt::DispatcherLock());
    nt::g_manual.store(false);
    nt::WakeClockWaitersLocked();
}

bool ManualClockInUse() { return nt::g_manual.load(); }

}  // namespace sim

extern "C" {

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = sim::nt::kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(sim::NowNs() / 100);
    return counter;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    sim::nt::RequireNonNull(CurrentTime, "KeQuerySystemTime", "CurrentTime");
    CurrentTime->QuadPart = sim::nt::SystemTimeAt(sim::NowNs());
}

ULONGLONG NTAPI KeQueryInterruptTime(void) { return sim::NowNs() / 100; }

ULONG NTAPI KeQueryTimeIncrement(void) { return sim::kTimeIncrement; }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
    sim::nt::RequireNonNull(TickCount, "KeQueryTickCount", "TickCount");
    TickCount->QuadPart = static_cast<LONGLONG>(sim::NowNs() / 100 / sim::kTimeIncrement);
}

// Alertable delays are accepted; user APCs that would end one early arrive
// with the Win32 layer.
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    sim::nt::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    sim::nt::RequireNonNull(Interval, "KeDelayExecutionThread", "Interval");
    if (Interval->QuadPart == 0) {
        std::this_thread::yield();  // a zero interval gives up the rest of the quantum
        return STATUS_SUCCESS;
    }
    sim::nt::DelayUntil(sim::nt::DeadlineOf(Interval));
    return STATUS_SUCCESS;
}

// A busy wait on the clock, allowed at any IRQL.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    const uint64_t deadline = sim::nt::ClockNs() + static_cast<uint64_t>(MicroSeconds) * 1000;
    if (sim::ManualClockInUse()) {
        sim::nt::DelayUntil(deadline);
        return;
    }
    while (sim::nt::ClockNs() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // extern "C"
