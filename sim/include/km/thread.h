#pragma once
// System threads: kernel threads of the System process, their handles and
// thread objects (waitable: signalled when the thread ends), and priorities.
#include "../ntdef.h"
#include "dispatcher.h"
#include "object.h"

typedef VOID(NTAPI KSTART_ROUTINE)(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_ALL | SYNCHRONIZE | 0xFFFF)

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

extern "C" {
extern POBJECT_TYPE* PsThreadType;

// ProcessHandle null: a thread of the System process, at PASSIVE_LEVEL. The
// handle holds a reference on the thread object. PASSIVE_LEVEL.
NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext);
// Ends the calling system thread (does not return then); other threads get
// STATUS_INVALID_PARAMETER.
NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);

// The object behind a handle with a reference taken for the caller
// (ObDereferenceObject drops it). Thread handles are modelled.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation);

// Priorities are bookkeeping here (host threads keep the host's scheduling).
KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
}
