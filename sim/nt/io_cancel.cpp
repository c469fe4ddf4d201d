// Cancellation: the system-wide cancel spin lock and IoCancelIrp.
#include "bugcheck.h"
#include "io_irp.h"

namespace sim::nt {
namespace {

KSPIN_LOCK& CancelSpinLock() {
    static KSPIN_LOCK lock = 0;
    return lock;
}

}  // namespace
}  // namespace sim::nt

extern "C" {

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    sim::nt::RequireNonNull(Irql, "IoAcquireCancelSpinLock", "Irql");
    KeAcquireSpinLock(&sim::nt::CancelSpinLock(), Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&sim::nt::CancelSpinLock(), Irql); }

// Contract with the cancel routine: it is called at DISPATCH_LEVEL holding
// the cancel spin lock, with the IRP's cancel routine already cleared, and
// it releases the lock with IoReleaseCancelSpinLock(Irp->CancelIrql).
BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    sim::nt::RequireLiveIrp(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->CancelIrql = irql;
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

}  // extern "C"
