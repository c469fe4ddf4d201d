#pragma once
// Inside the stand-in: what the PnP side reports to user mode's
// configuration manager. Both only queue the event (callers may hold locks
// of their own); nothing is queued while no one is registered.
#include <string>

#include "guiddef.h"

namespace sim::win32 {

// An interface was enabled (arrival) or disabled; `link` in the user-mode form.
void ReportInterfaceChange(const GUID& class_guid, const std::u16string& link, bool arrival);
// A device instance ("PCI\VEN_...") started.
void ReportDeviceStarted(const std::u16string& instance_path);

}  // namespace sim::win32
