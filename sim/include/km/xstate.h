#pragma once
// The processor's extended state (the AVX registers' upper halves): kernel
// code may use it only between a save and its restore, since the state
// belongs to the thread the processor interrupted.
#include "../ntdef.h"
#include "../ntstatus.h"

#define XSTATE_LEGACY_FLOATING_POINT 0
#define XSTATE_LEGACY_SSE 1
#define XSTATE_GSSE 2
#define XSTATE_AVX XSTATE_GSSE
#define XSTATE_MASK_AVX (1ull << XSTATE_AVX)

// The caller's storage for one save; opaque to it. Saves on one thread
// nest: each is restored, in reverse order, at the IRQL it was made at.
typedef struct _XSTATE_SAVE {
    struct _XSTATE_SAVE* Prev;  // the save this one nests in
    PVOID Thread;
    UCHAR Level;  // the IRQL of the save
    ULONG64 Mask;
    PVOID Area;  // where the state went
} XSTATE_SAVE, *PXSTATE_SAVE;

extern "C" {
// At IRQL <= DISPATCH_LEVEL. Saves the features of Mask the system enables.
NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
// On the thread and at the IRQL of the save, the last save first.
VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);
// The features of FeatureMask the system has enabled.
ULONG64 NTAPI RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask);
}
