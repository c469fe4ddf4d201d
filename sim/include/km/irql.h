/*
 * Declares the routines that change the interrupt level and take spin locks, and defines the
 * interlocked operations inline. A raise or a plain acquire hands back the previous level, which
 * the caller keeps and passes to the matching lower or release. The interlocked functions work
 * directly on the caller's variable with sequentially consistent atomics; increments and
 * decrements return the new value, the others the old one.
 */
#pragma once
// Interrupt request levels, spin locks, interlocked operations and the
// processor's features.
#include "../ntdef.h"

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

extern "C" {
KIRQL NTAPI KeGetCurrentIrql(void);
VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI KeLowerIrql(KIRQL NewIrql);
KIRQL NTAPI KeRaiseIrqlToDpcLevel(void);

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// This pair carries no level: the caller must already be at DISPATCH_LEVEL or above, and the level
// stays as it is through acquire and release.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Whether every processor of the machine has the feature; at any IRQL.
BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature);
}

#define PF_SSSE3_INSTRUCTIONS_AVAILABLE 36
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40

// The Interlocked family are compiler intrinsics on Windows; here they are
// the compiler's atomic builtins with full barriers.
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
// Because the new value is returned, just one caller sees 0 when a count drops from 1 to 0, which
// lets that caller do the final cleanup.
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value from before the addition: adding 3 to 5 stores 8 and returns 5.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Target, LONG Value) {
    return __atomic_fetch_or(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Target, LONG Value) {
    return __atomic_fetch_and(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the builtin writes the value it found into Comparand; on a match Comparand
    // equals it already. Returning Comparand therefore gives the old value either way: with 7
    // stored, a Comparand of 5 changes nothing and returns 7.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// The exchange took place exactly when the result equals the Comparand passed in.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Unsigned 32-bit counters are changed through the LONG intrinsics.
inline ULONG InterlockedIncrementU(ULONG volatile* Addend) { return __atomic_add_fetch(Addend, 1u, __ATOMIC_SEQ_CST); }
inline ULONG InterlockedDecrementU(ULONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1u, __ATOMIC_SEQ_CST); }
