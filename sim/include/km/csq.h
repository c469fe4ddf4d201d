#pragma once
// The cancel-safe queue: a driver's own queue of pended requests, with the
// driver's six callbacks, whose requests the I/O manager can cancel at any
// time without racing the driver's removals.
#include "io.h"

typedef struct _IO_CSQ IO_CSQ, *PIO_CSQ;

typedef VOID(NTAPI IO_CSQ_INSERT_IRP)(PIO_CSQ Csq, PIRP Irp);
typedef VOID(NTAPI IO_CSQ_REMOVE_IRP)(PIO_CSQ Csq, PIRP Irp);
// The request after Irp (the first when Irp is null); with a peek context,
// the first such request that matches it. Null at the end.
typedef PIRP(NTAPI IO_CSQ_PEEK_NEXT_IRP)(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext);
typedef VOID(NTAPI IO_CSQ_ACQUIRE_LOCK)(PIO_CSQ Csq, PKIRQL Irql);
typedef VOID(NTAPI IO_CSQ_RELEASE_LOCK)(PIO_CSQ Csq, KIRQL Irql);
typedef VOID(NTAPI IO_CSQ_COMPLETE_CANCELED_IRP)(PIO_CSQ Csq, PIRP Irp);

struct _IO_CSQ {
    ULONG Type;
    IO_CSQ_INSERT_IRP* CsqInsertIrp;
    IO_CSQ_REMOVE_IRP* CsqRemoveIrp;
    IO_CSQ_PEEK_NEXT_IRP* CsqPeekNextIrp;
    IO_CSQ_ACQUIRE_LOCK* CsqAcquireLock;
    IO_CSQ_RELEASE_LOCK* CsqReleaseLock;
    IO_CSQ_COMPLETE_CANCELED_IRP* CsqCompleteCanceledIrp;
    PVOID ReservePointer;
};

typedef struct _IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

extern "C" {
NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ Csq, IO_CSQ_INSERT_IRP* CsqInsertIrp, IO_CSQ_REMOVE_IRP* CsqRemoveIrp,
                               IO_CSQ_PEEK_NEXT_IRP* CsqPeekNextIrp, IO_CSQ_ACQUIRE_LOCK* CsqAcquireLock,
                               IO_CSQ_RELEASE_LOCK* CsqReleaseLock,
                               IO_CSQ_COMPLETE_CANCELED_IRP* CsqCompleteCanceledIrp);
// Queues the request (marked pending) with a cancel routine; a request
// cancelled already is handed to CsqCompleteCanceledIrp instead.
VOID NTAPI IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
// The first queued request matching the peek context, taken out of the
// queue and no longer cancellable; null when none.
PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);
PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
}
