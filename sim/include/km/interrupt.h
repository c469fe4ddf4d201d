#pragma once
// Interrupt objects: a driver's service routine connected to an interrupt
// vector, called at the device's IRQL holding the interrupt's spin lock, and
// the routines that synchronise other code with it.
#include "../ntdef.h"
#include "irql.h"

typedef struct _KINTERRUPT* PKINTERRUPT;
typedef ULONG_PTR KAFFINITY;

typedef BOOLEAN(NTAPI KSERVICE_ROUTINE)(PKINTERRUPT Interrupt, PVOID ServiceContext);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN(NTAPI KSYNCHRONIZE_ROUTINE)(PVOID SynchronizeContext);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

extern "C" {
// Irql is a device level (above DISPATCH_LEVEL); the service routine runs at
// SynchronizeIrql (at least Irql) holding SpinLock, or the object's own lock
// when SpinLock is null. A vector connected without sharing takes no second
// connection (STATUS_INVALID_PARAMETER), nor does a shared one of another
// mode. PASSIVE_LEVEL.
NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                                  PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                                  KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                  BOOLEAN FloatingSave);
// Returns once a service routine of the interrupt that is running has
// returned. PASSIVE_LEVEL.
VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT InterruptObject);

// Runs the routine at the interrupt's SynchronizeIrql holding its spin lock,
// so it never overlaps the service routine.
BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                     PVOID SynchronizeContext);
KIRQL NTAPI KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt);
VOID NTAPI KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql);
}
