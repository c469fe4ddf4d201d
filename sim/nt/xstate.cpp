// Saves of the processor's extended state. A save really stores the AVX
// registers' upper halves (XSAVE) in an area the stand-in keeps per thread
// and nesting depth, and the restore reloads them (XRSTOR), so a save costs
// what the instructions cost. The verifier's rules: saves at IRQL <=
// DISPATCH_LEVEL; each restored on its own thread, at its own IRQL, the
// last first.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bugcheck.h"
#include "control/xstate.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/xstate.h"

namespace {

// The XSAVE layout's AVX component: the upper halves of ymm0-15 at byte 576.
constexpr size_t kAreaBytes = 576 + 256;

struct alignas(64) Area {
    unsigned char bytes[kAreaBytes];
};

std::atomic<sim::XStateFault> g_fault{sim::XStateFault::kNone};

thread_local PXSTATE_SAVE t_last = nullptr;  // the innermost save not yet restored
thread_local ULONG t_depth = 0;
thread_local std::vector<std::unique_ptr<Area>> t_areas;  // one per nesting depth, kept for the next save
thread_local char t_thread_marker;

bool AvxEnabled() {
#if defined(__x86_64__)
    // The compiler's check of AVX includes the system's enabling of its state (XCR0).
    return __builtin_cpu_supports("avx") && g_fault.load() != sim::XStateFault::kAvxNotEnabled;
#else
    return false;
#endif
}

ULONG64 EnabledFeatures() {
    ULONG64 mask = (1ull << XSTATE_LEGACY_FLOATING_POINT) | (1ull << XSTATE_LEGACY_SSE);
    if (AvxEnabled()) mask |= XSTATE_MASK_AVX;
    return mask;
}

#if defined(__x86_64__)
__attribute__((target("xsave"))) void Save(Area* area, ULONG64 mask) { __builtin_ia32_xsave64(area->bytes, mask); }
__attribute__((target("xsave"))) void Restore(const Area* area, ULONG64 mask) {
    __builtin_ia32_xrstor64(const_cast<unsigned char*>(area->bytes), mask);
}
#else
void Save(Area*, ULONG64) {}
void Restore(const Area*, ULONG64) {}
#endif

}  // namespace

extern "C" {

NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSaveExtendedProcessorState");
    sim::nt::RequireNonNull(XStateSave, "KeSaveExtendedProcessorState", "XStateSave");
    if (g_fault.load() == sim::XStateFault::kSaveFails) return STATUS_INSUFFICIENT_RESOURCES;
    // Only the AVX component is modelled; the legacy ones are kernel code's own.
    const ULONG64 mask = Mask & EnabledFeatures() & XSTATE_MASK_AVX;
    if (t_areas.size() <= t_depth) {
        t_areas.push_back(std::make_unique<Area>());
        std::memset(t_areas.back()->bytes, 0, kAreaBytes);  // XRSTOR wants the header's reserved bytes zero
    }
    Area* area = t_areas[t_depth].get();
    if (mask) Save(area, mask);
    XStateSave->Prev = t_last;
    XStateSave->Thread = &t_thread_marker;
    XStateSave->Level = KeGetCurrentIrql();
    XStateSave->Mask = Mask & EnabledFeatures();
    XStateSave->Area = area;
    t_last = XStateSave;
    ++t_depth;
    return STATUS_SUCCESS;
}

VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
    sim::nt::RequireNonNull(XStateSave, "KeRestoreExtendedProcessorState", "XStateSave");
    if (XStateSave->Thread != &t_thread_marker)
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "XSTATE_RESTORED_ON_ANOTHER_THREAD",
                          "KeRestoreExtendedProcessorState of a save made on another thread", ULONG_PTR(XStateSave));
    if (XStateSave != t_last)
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "XSTATE_RESTORED_OUT_OF_ORDER",
                          "KeRestoreExtendedProcessorState of a save that is not the last one made",
                          ULONG_PTR(XStateSave), ULONG_PTR(t_last));
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != XStateSave->Level)
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "XSTATE_RESTORED_AT_ANOTHER_IRQL",
                          "KeRestoreExtendedProcessorState at IRQL " + std::to_string(irql) + ", saved at " +
                              std::to_string(XStateSave->Level),
                          irql, XStateSave->Level);
    if (const ULONG64 mask = XStateSave->Mask & XSTATE_MASK_AVX)
        Restore(static_cast<const Area*>(XStateSave->Area), mask);
    t_last = XStateSave->Prev;
    --t_depth;
    XStateSave->Thread = nullptr;
}

ULONG64 NTAPI RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask) { return FeatureMask & EnabledFeatures(); }

}  // extern "C"

namespace sim {

void SetXStateFault(XStateFault fault) { g_fault.store(fault); }

ULONG XStateSavesHolding(ULONG64 mask) {
    ULONG count = 0;
    for (PXSTATE_SAVE save = t_last; save; save = save->Prev)
        if ((save->Mask & mask) == mask) ++count;
    return count;
}

}  // namespace sim
