// Events of user mode (their waits are in waits.cpp).
#include <memory>

#include "event_object.h"
#include "nt/process_handles.h"
#include "ntstatus.h"
#include "user_mode.h"
#include "windows.h"

using namespace sim::win32;

namespace {

// Creates, sets and resets the events that a process holds by handle. Creation wraps a kernel
// event in a shared object and puts it in the calling process's handle table; setting and
// resetting look the handle up there again and act on the kernel event inside. Only unnamed events
// are made, and a lookup that finds no event ends in ERROR_INVALID_HANDLE.
std::shared_ptr<EventObject> EventOf(const char* routine, HANDLE handle) {
    return sim::nt::LookupProcessHandleAs<EventObject>(CallingProcess(routine), handle);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    if (lpName) {
        CallingProcess("CreateEventA");
        Fail(ERROR_NOT_SUPPORTED);  // named events: see CreateEventW
        return nullptr;
    }
    // Only a null name gets here, so no text needs converting.
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, nullptr);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    (void)lpEventAttributes;
    PEPROCESS process = CallingProcess("CreateEventW");
    // TODO: named events (shared between processes) come with the object
    // namespace of user mode.
    if (lpName) {
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = sim::nt::InsertProcessHandle(process, std::make_shared<EventObject>(bManualReset, bInitialState));
    if (!handle) Fail(ERROR_ACCESS_DENIED);
    return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    // The shared pointer keeps the event alive through the call, even if another thread closes the
    // handle meanwhile.
    auto event = EventOf("SetEvent", hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    KeSetEvent(&event->event, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = EventOf("ResetEvent", hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    KeClearEvent(&event->event);
    return TRUE;
}

}  // extern "C"
