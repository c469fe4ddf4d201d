// The cancel-safe queue. The driver owns the queue and its lock (the six
// callbacks); this side owns the cancel routine of every queued request and
// decides, under the driver's lock, who takes a request out: a removal
// (IoCsqRemoveNextIrp, IoCsqRemoveIrp) or the cancel routine. Whoever clears
// the request's cancel routine first owns it.
//
// The request keeps its queue in Tail.Overlay.DriverContext[3]: the IO_CSQ,
// or the IO_CSQ_IRP_CONTEXT it was inserted with (told apart by Type). The
// driver may use DriverContext[0..2].
#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/csq.h"
#include "ntstatus.h"

namespace sim::nt {
namespace {

constexpr ULONG kIoTypeCsqIrpContext = 1;
constexpr ULONG kIoTypeCsq = 2;
constexpr int kQueueSlot = 3;

PIO_CSQ QueueOf(PIRP irp, PIO_CSQ_IRP_CONTEXT* context) {
    auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[kQueueSlot]);
    *context = nullptr;
    if (!slot) return nullptr;
    if (*slot == kIoTypeCsqIrpContext) {
        *context = reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(slot);
        return (*context)->Csq;
    }
    return reinterpret_cast<PIO_CSQ>(slot);
}

// The request leaves the queue: it no longer names its queue or context.
// The caller holds the queue lock.
void Detach(PIRP irp) {
    PIO_CSQ_IRP_CONTEXT context;
    QueueOf(irp, &context);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[kQueueSlot] = nullptr;
}

void RequireQueue(PIO_CSQ csq, const char* routine) {
    RequireNonNull(csq, routine, "Csq");
    if (csq->Type != kIoTypeCsq)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "CSQ_NOT_INITIALIZED",
                 std::string(routine) + " of a queue that IoCsqInitialize did not prepare", ULONG_PTR(csq));
}

// Called by IoCancelIrp holding the cancel spin lock, the request's cancel
// routine already cleared: the request is this routine's to take out.
VOID NTAPI CancelQueuedIrp(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = QueueOf(irp, &context);
    if (!csq)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "CSQ_CANCEL_ROUTINE_REUSED",
                 "the queue's cancel routine ran for a request that is not queued", ULONG_PTR(irp));
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    Detach(irp);
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

}  // namespace
}  // namespace sim::nt

extern "C" {

NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ Csq, IO_CSQ_INSERT_IRP* CsqInsertIrp, IO_CSQ_REMOVE_IRP* CsqRemoveIrp,
                               IO_CSQ_PEEK_NEXT_IRP* CsqPeekNextIrp, IO_CSQ_ACQUIRE_LOCK* CsqAcquireLock,
                               IO_CSQ_RELEASE_LOCK* CsqReleaseLock,
                               IO_CSQ_COMPLETE_CANCELED_IRP* CsqCompleteCanceledIrp) {
    constexpr const char* routine = "IoCsqInitialize";
    sim::nt::RequireNonNull(Csq, routine, "Csq");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqInsertIrp), routine, "CsqInsertIrp");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqRemoveIrp), routine, "CsqRemoveIrp");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqPeekNextIrp), routine, "CsqPeekNextIrp");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqAcquireLock), routine, "CsqAcquireLock");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqReleaseLock), routine, "CsqReleaseLock");
    sim::nt::RequireNonNull(reinterpret_cast<const void*>(CsqCompleteCanceledIrp), routine, "CsqCompleteCanceledIrp");
    Csq->Type = sim::nt::kIoTypeCsq;
    Csq->CsqInsertIrp = CsqInsertIrp;
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

VOID NTAPI IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) {
    sim::nt::RequireQueue(Csq, "IoCsqInsertIrp");
    sim::nt::RequireNonNull(Irp, "IoCsqInsertIrp", "Irp");
    if (Irp->CancelRoutine)
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "CSQ_INSERT_WITH_CANCEL_ROUTINE",
                          "IoCsqInsertIrp of a request that has a cancel routine already", ULONG_PTR(Irp));
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context) {
        Context->Type = sim::nt::kIoTypeCsqIrpContext;
        Context->Irp = Irp;
        Context->Csq = Csq;
        Irp->Tail.Overlay.DriverContext[sim::nt::kQueueSlot] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[sim::nt::kQueueSlot] = Csq;
    }
    IoSetCancelRoutine(Irp, sim::nt::CancelQueuedIrp);
    // Cancelled before it got here: when the cancel routine is still ours to
    // clear, IoCancelIrp found none and the request goes straight back.
    // Otherwise IoCancelIrp has taken it and its call of the routine will
    // look for the request in the queue, so it is queued all the same.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
        sim::nt::Detach(Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return;
    }
    IoMarkIrpPending(Irp);
    Csq->CsqInsertIrp(Csq, Irp);
    Csq->CsqReleaseLock(Csq, irql);
}

PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext) {
    sim::nt::RequireQueue(Csq, "IoCsqRemoveNextIrp");
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    // A request whose cancel routine is gone is being cancelled: the routine
    // takes it out as soon as it gets the lock, so it is passed over.
    while (irp && !IoSetCancelRoutine(irp, nullptr)) irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    if (irp) {
        Csq->CsqRemoveIrp(Csq, irp);
        sim::nt::Detach(irp);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context) {
    sim::nt::RequireQueue(Csq, "IoCsqRemoveIrp");
    sim::nt::RequireNonNull(Context, "IoCsqRemoveIrp", "Context");
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        Csq->CsqRemoveIrp(Csq, irp);
        sim::nt::Detach(irp);
    } else {
        irp = nullptr;  // gone already, or its cancel routine is about to take it out
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

}  // extern "C"
