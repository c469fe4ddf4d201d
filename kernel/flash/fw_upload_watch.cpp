// The upload's idle watch: a kernel timer armed at the start and again at
// every data request, and one system thread that, when the timer expires,
// lets the upload end itself (FwUpld_IdleExpired). The thread is made with
// the first upload and lives until the unload; the timer's DPC only wakes
// it, since ending an upload takes the upload's mutex and frees paged pool.
#include "flash/fw_upload.h"

#include "os/os.h"

namespace {

constexpr KPRIORITY WatchWakeIncrement = 0;

KTIMER g_IdleTimer;
KDPC g_IdleDpc;
KEVENT g_WatchWake;              // synchronisation event: the timer expired, or the thread is to end
volatile LONG g_WatchReady = 0;  // 0 none, 1 being made, 2 made
volatile LONG g_WatchQuit = 0;
PKTHREAD g_WatchThread = nullptr;  // referenced, so the end can wait for the thread

VOID NTAPI IdleTimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    KeSetEvent(&g_WatchWake, WatchWakeIncrement, FALSE);
}

VOID NTAPI WatchThread(PVOID context) {
    UNREFERENCED_PARAMETER(context);
    for (;;) {
        KeWaitForSingleObject(&g_WatchWake, Executive, KernelMode, FALSE, nullptr);
        if (g_WatchQuit) return;
        FwUpld_IdleExpired();
    }
}

// The timer, its DPC and the event, once.
void InitObjects() {
    if (g_WatchReady == 2) return;
    if (InterlockedCompareExchange(&g_WatchReady, 1, 0) == 0) {
        KeInitializeTimer(&g_IdleTimer);
        KeInitializeDpc(&g_IdleDpc, IdleTimerDpc, nullptr);
        KeInitializeEvent(&g_WatchWake, SynchronizationEvent, FALSE);
        InterlockedExchange(&g_WatchReady, 2);
    }
    while (g_WatchReady != 2) OsDelayMs(1);
}

}  // namespace

NTSTATUS FwUpldWatchStart() {
    PAGED_CODE();
    InitObjects();
    if (g_WatchThread) return STATUS_SUCCESS;
    InterlockedExchange(&g_WatchQuit, 0);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE thread = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, WatchThread, nullptr);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(thread);
    if (!NT_SUCCESS(status)) {
        // A thread that cannot be waited for is told to end at once.
        InterlockedExchange(&g_WatchQuit, 1);
        KeSetEvent(&g_WatchWake, WatchWakeIncrement, FALSE);
        return status;
    }
    g_WatchThread = static_cast<PKTHREAD>(object);
    return STATUS_SUCCESS;
}

void FwUpldWatchArm() {
    InitObjects();
    LARGE_INTEGER due;
    due.QuadPart = -FwUpldIdleTimeout;
    KeSetTimer(&g_IdleTimer, due, &g_IdleDpc);
}

void FwUpldWatchDisarm() {
    if (g_WatchReady == 2) KeCancelTimer(&g_IdleTimer);
}

void FwUpldWatchEnd() {
    PAGED_CODE();
    if (g_WatchReady != 2) return;
    KeCancelTimer(&g_IdleTimer);
    KeFlushQueuedDpcs();  // a DPC of the timer has set the event by now
    if (!g_WatchThread) return;
    InterlockedExchange(&g_WatchQuit, 1);
    KeSetEvent(&g_WatchWake, WatchWakeIncrement, FALSE);
    KeWaitForSingleObject(g_WatchThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(g_WatchThread);
    g_WatchThread = nullptr;
    KeClearEvent(&g_WatchWake);
}
