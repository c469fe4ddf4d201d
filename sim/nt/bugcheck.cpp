#include "bugcheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "thread.h"

namespace sim {
namespace {
// Number of live ThrowOnBugCheck scopes (on any thread).
std::atomic<int> g_throw_scopes{0};

// What a scope restores on its thread when it ends: a thrown bug check
// leaves the routine's caller half-way (an IRQL raised, a lock counted).
struct SavedThreadState {
    KIRQL irql;
    ULONG spin_locks_held;
    ULONG mutexes_held;
};
thread_local std::vector<SavedThreadState> t_saved;
}  // namespace

ThrowOnBugCheck::ThrowOnBugCheck() {
    const _KTHREAD& thread = nt::CurrentThread();
    t_saved.push_back({thread.Irql, thread.SpinLocksHeld, thread.MutexesHeld});
    g_throw_scopes.fetch_add(1);
}

ThrowOnBugCheck::~ThrowOnBugCheck() {
    g_throw_scopes.fetch_sub(1);
    if (t_saved.empty()) return;  // ended on another thread than it began: nothing of this thread to restore
    _KTHREAD& thread = nt::CurrentThread();
    thread.Irql = t_saved.back().irql;
    thread.SpinLocksHeld = t_saved.back().spin_locks_held;
    thread.MutexesHeld = t_saved.back().mutexes_held;
    t_saved.pop_back();
}

}  // namespace sim

namespace sim::nt {

void BugCheck(ULONG code, const char* rule, const std::string& detail, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
              ULONG_PTR p4) {
    char text[768];
    std::snprintf(text, sizeof text, "*** STOP 0x%08X (0x%lX, 0x%lX, 0x%lX, 0x%lX) %s: %s", code,
                  static_cast<unsigned long>(p1), static_cast<unsigned long>(p2), static_cast<unsigned long>(p3),
                  static_cast<unsigned long>(p4), rule, detail.c_str());
    if (sim::g_throw_scopes.load() > 0) throw sim::BugCheckError(code, rule, text);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::abort();
}

void NotModelled(const char* routine) {
    BugCheck(0xDEADDEAD, "NOT_MODELLED", std::string(routine) + " is not modelled by the stand-in");
}

void NotModelled(const std::string& routine) { NotModelled(routine.c_str()); }

// The checks run on every call of the routines they guard, the hot path
// included: the level is read straight off the thread, and the report is
// built out of line, only when the check fails.
namespace {
[[noreturn, gnu::noinline, gnu::cold]] void IrqlTooHigh(KIRQL irql, UCHAR max_irql, const char* routine) {
    BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
             std::string(routine) + " called at IRQL " + std::to_string(irql) + ", at most " +
                 std::to_string(max_irql) + " allowed",
             irql, max_irql);
}
[[noreturn, gnu::noinline, gnu::cold]] void IrqlTooLow(KIRQL irql, UCHAR min_irql, const char* routine) {
    BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL",
             std::string(routine) + " called at IRQL " + std::to_string(irql) + ", at least " +
                 std::to_string(min_irql) + " required",
             irql, min_irql);
}
[[noreturn, gnu::noinline, gnu::cold]] void NullArgument(const char* routine, const char* argument) {
    BugCheck(PAGE_FAULT_IN_NONPAGED_AREA, "NULL_POINTER_ARGUMENT",
             std::string(routine) + " dereferences a null " + argument);
}
}  // namespace

void RequireIrqlAtMost(UCHAR max_irql, const char* routine) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql > max_irql) [[unlikely]]
        IrqlTooHigh(irql, max_irql, routine);
}

void RequireIrqlAtLeast(UCHAR min_irql, const char* routine) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql < min_irql) [[unlikely]]
        IrqlTooLow(irql, min_irql, routine);
}

void RequireNonNull(const void* pointer, const char* routine, const char* argument) {
    if (!pointer) [[unlikely]]
        NullArgument(routine, argument);
}

}  // namespace sim::nt

extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    sim::nt::BugCheck(BugCheckCode, "KeBugCheckEx", "raised by the driver", P1, P2, P3, P4);
}
