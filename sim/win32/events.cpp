// Events of user mode and waits on them.
#include <memory>

#include "event_object.h"
#include "nt/process_handles.h"
#include "ntstatus.h"
#include "user_mode.h"
#include "windows.h"

using namespace sim::win32;

namespace {

std::shared_ptr<EventObject> EventOf(const char* routine, HANDLE handle) {
    return sim::nt::LookupProcessHandleAs<EventObject>(CallingProcess(routine), handle);
}

}  // namespace

extern "C" {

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

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    PEPROCESS process = CallingProcess("WaitForSingleObject");
    auto object = sim::nt::LookupProcessHandle(process, hHandle);
    if (!object) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto event = std::dynamic_pointer_cast<EventObject>(object);
    // TODO: waits on files (signalled when their requests complete) come
    // with the whole user-mode I/O layer.
    if (!event) {
        Fail(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(dwMilliseconds) * 10000;
    const NTSTATUS status = KeWaitForSingleObject(&event->event, UserRequest, UserMode, FALSE,
                                                  dwMilliseconds == INFINITE ? nullptr : &timeout);
    return status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

}  // extern "C"
