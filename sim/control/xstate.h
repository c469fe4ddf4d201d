#pragma once
// Test control of the processor's extended-state saves
// (KeSaveExtendedProcessorState): their faults, and what the calling thread
// holds saved.
#include "ntdef.h"

namespace sim {

enum class XStateFault {
    kNone,
    kSaveFails,      // every save answers STATUS_INSUFFICIENT_RESOURCES and saves nothing
    kAvxNotEnabled,  // the system enables no AVX state (RtlGetEnabledExtendedFeatures leaves it out)
};
// For every thread until set back to kNone.
void SetXStateFault(XStateFault fault);

// Saves made on the calling thread and not yet restored that hold every
// feature of `mask`.
ULONG XStateSavesHolding(ULONG64 mask);

// Ends the fault when the scope ends, so a failing case cannot leak it.
class XStateFaultScope {
public:
    explicit XStateFaultScope(XStateFault fault) { SetXStateFault(fault); }
    ~XStateFaultScope() { SetXStateFault(XStateFault::kNone); }
    XStateFaultScope(const XStateFaultScope&) = delete;
    XStateFaultScope& operator=(const XStateFaultScope&) = delete;
};

}  // namespace sim
