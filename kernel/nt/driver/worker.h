#pragma once
// The card's worker: one system thread per card that runs queued work items
// in key order (lowest first; equal keys in queueing order). Clock
// supervision and the firmware programming job run on it.
//
// Contract: WorkerCreate and WorkerDestroy run at PASSIVE_LEVEL (card
// creation and release); WorkerQueue may be called at or below
// DISPATCH_LEVEL (the periodic timer posts from its DPC). Items are taken
// from the worker's list (ListAllocItem on Worker::List) by the poster and
// freed by the worker after they ran. An item whose callback is null ends
// the thread; items queued after it never run.
#include "os/list.h"
#include "wdm.h"

struct WorkItem;
typedef void (*WorkCallback)(WorkItem* item);

// The data of a work-list item.
struct WorkItem {
    ULONG State;  // 1 once queued
    LONG Key;     // order key, ascending
    WorkCallback Callback;
    ULONG64 Context;  // the card object for card work
};
static_assert(sizeof(WorkItem) == 24, "a work item is 24 bytes of list data");

struct Worker {
    KEVENT Event;           // synchronisation event: items are waiting
    HANDLE Thread;          // the system thread's handle; cleared (and closed) when the thread ends
    PKTHREAD ThreadObject;  // referenced, so the worker's release can wait for the end
    ListHead* List;         // WorkItem data
    WorkItem* EndItem;      // made with the worker, so that its release cannot fail to end the thread
};

constexpr LONG WorkKeyEnd = -1;

// STATUS_NO_MEMORY when the worker or its list cannot be had; the thread
// creation's status when it fails (nothing is left behind).
NTSTATUS WorkerCreate(Worker** worker);
// 0 (STATUS_SUCCESS) when queued; STATUS_UNSUCCESSFUL for a null argument
// or an item that could not be linked (an item already queued stays where
// it is).
NTSTATUS WorkerQueue(Worker* worker, WorkItem* item);
// Ends the thread with an end item (key -1, ahead of everything waiting),
// waits for it, releases the items left and frees the worker.
void WorkerDestroy(Worker** worker);
// The thread's start routine; never returns.
VOID NTAPI WorkerThread(PVOID context);
