/*
 * Declares the routine that stops the system on a fatal kernel error, and codes for its first
 * argument; four pointer-sized parameters carry the details of the stop.
 */
#pragma once
#include "../ntdef.h"

/* Control does not come back to the caller, so the compiler may drop code placed after a call. */
extern "C" [[noreturn]] VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                                ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                                                ULONG_PTR BugCheckParameter4);

#define DRIVER_VERIFIER_DETECTED_VIOLATION 0xC4
#define IRQL_NOT_LESS_OR_EQUAL 0x0A
#define BAD_POOL_CALLER 0xC2
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0xCE
#define SPIN_LOCK_NOT_OWNED 0x10
#define SPIN_LOCK_ALREADY_OWNED 0x0F
#define MUTEX_LEVEL_NUMBER_VIOLATION 0x0D
#define THREAD_NOT_MUTEX_OWNER 0x11
#define IRQL_GT_ZERO_AT_SYSTEM_SERVICE 0x4A
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x44
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS 0xCB
#define PAGE_FAULT_IN_NONPAGED_AREA 0x50
