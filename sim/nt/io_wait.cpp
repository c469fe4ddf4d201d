/*
 * Turns sending an IRP into a blocking call: the completion routine sets an event and stops the
 * completion walk, so the sender can still read the final status from the IRP.
 */
#include "io_wait.h"

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP stays the sender's
}

}  // namespace

NTSTATUS CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp, const char* routine) {
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    // The event can live on this stack because the function returns only after SignalDone has set
    // it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    const NTSTATUS returned = IoCallDriver(device, irp);
    // Any other status means completion should have run inside the call, so the event is checked
    // without waiting.
    if (returned == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else if (KeReadStateEvent(&done) == 0) {
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_RETURNED_WITHOUT_COMPLETION",
                 std::string(routine) +
                     ": a dispatch routine returned a status other than STATUS_PENDING "
                     "without completing the IRP",
                 ULONG_PTR(device), ULONG_PTR(irp), ULONG_PTR(returned));
    }
    return irp->IoStatus.Status;
}

}  // namespace sim::nt
