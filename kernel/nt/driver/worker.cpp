// The card's worker thread and its ordered work list.
#include "nt/driver/worker.h"

#include "os/os.h"

namespace {

constexpr KPRIORITY WorkerWakeIncrement = 8;

// Equal keys keep queueing order: a new item goes before the first item
// with a greater key only.
bool RunsBefore(const void* item, const void* linked) {
    return static_cast<const WorkItem*>(linked)->Key > static_cast<const WorkItem*>(item)->Key;
}

void ReleaseItemsLeft(Worker* worker) {
    while (PVOID item = ListFirst(worker->List)) ListReleaseItem(worker->List, item);
    if (worker->EndItem) {
        ListReleaseItem(worker->List, worker->EndItem);
        worker->EndItem = nullptr;
    }
}

void FreeWorker(Worker* worker) {
    ReleaseItemsLeft(worker);
    ListDestroy(&worker->List);
    ExFreePoolWithTag(worker, TagSmall);
}

// The thread's own end: its handle is closed by the thread itself, so the
// release finds nothing to close; the thread object stays referenced by the
// worker until the release has seen the end.
void EndThread(Worker* worker) {
    if (HANDLE handle = InterlockedExchangePointer(&worker->Thread, nullptr)) ZwClose(handle);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

NTSTATUS WorkerCreate(Worker** result) {
    PAGED_CODE();
    if (!result) return STATUS_UNSUCCESSFUL;
    *result = nullptr;
    auto worker = static_cast<Worker*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Worker), TagSmall));
    if (!worker) return STATUS_NO_MEMORY;
    RtlZeroMemory(worker, sizeof(Worker));
    worker->List = ListCreate(sizeof(WorkItem));
    if (worker->List) worker->EndItem = static_cast<WorkItem*>(ListAllocItem(worker->List));
    if (!worker->List || !worker->EndItem) {
        FreeWorker(worker);
        return STATUS_NO_MEMORY;
    }
    KeInitializeEvent(&worker->Event, SynchronizationEvent, FALSE);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE thread = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, WorkerThread, worker);
    if (!NT_SUCCESS(status)) {
        FreeWorker(worker);
        return status;
    }
    // The thread runs only queued items, and nothing is queued yet: it is
    // still there when the handle is referenced.
    InterlockedExchangePointer(&worker->Thread, thread);
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr)))
        worker->ThreadObject = static_cast<PKTHREAD>(object);
    *result = worker;
    return STATUS_SUCCESS;
}

NTSTATUS WorkerQueue(Worker* worker, WorkItem* item) {
    if (!worker || !item) return STATUS_UNSUCCESSFUL;
    item->State = 1;
    if (!ListInsertOrdered(worker->List, item, RunsBefore)) return STATUS_UNSUCCESSFUL;
    KeSetEvent(&worker->Event, WorkerWakeIncrement, FALSE);
    return STATUS_SUCCESS;
}

VOID NTAPI WorkerThread(PVOID context) {
    auto worker = static_cast<Worker*>(context);
    for (;;) {
        KeWaitForSingleObject(&worker->Event, Executive, KernelMode, FALSE, nullptr);
        while (auto item = static_cast<WorkItem*>(ListFirst(worker->List))) {
            // The end item stays linked; the release frees it with the rest.
            if (!item->Callback) {
                EndThread(worker);
                return;
            }
            item->Callback(item);
            ListReleaseItem(worker->List, item);
        }
    }
}

void WorkerDestroy(Worker** slot) {
    PAGED_CODE();
    if (!slot || !*slot) return;
    Worker* worker = *slot;
    if (worker->ThreadObject || worker->Thread) {
        WorkItem* end = worker->EndItem;
        worker->EndItem = nullptr;
        end->Key = WorkKeyEnd;
        end->Callback = nullptr;
        end->Context = 0;
        WorkerQueue(worker, end);
        if (worker->ThreadObject) {
            KeWaitForSingleObject(worker->ThreadObject, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(worker->ThreadObject);
            worker->ThreadObject = nullptr;
        } else {
            // Without a thread object to wait on, the cleared handle tells.
            while (
                InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&worker->Thread), nullptr, nullptr))
                OsDelayMs(1);
        }
    }
    FreeWorker(worker);
    *slot = nullptr;
}
