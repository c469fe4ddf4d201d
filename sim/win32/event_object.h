#pragma once
// Inside the user-mode layer: an event a process holds through a handle.
#include "km/dispatcher.h"
#include "nt/process_handles.h"

namespace sim::win32 {

struct EventObject : nt::ProcessObject {
    EventObject(bool manual_reset, bool signalled) {
        KeInitializeEvent(&event, manual_reset ? NotificationEvent : SynchronizationEvent, signalled);
    }
    const char* TypeName() const override { return "Event"; }
    KEVENT event;
};

}  // namespace sim::win32
