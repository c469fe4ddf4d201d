#pragma once
// Test view of kernel objects: what the object manager counts, who waits on
// a dispatcher object, and the devices the object namespace names.
#include <cstddef>
#include <string>

#include "km/dispatcher.h"
#include "km/io.h"

namespace sim {

// The object's reference count; 0 when it is not a registered object.
LONG_PTR ObjectReferenceCount(const void* object);
// The address is that of a registered kernel object.
bool IsKernelObject(const void* object);

// Threads waiting on the object now (for tests that must know a waiter is
// blocked before they signal).
size_t WaiterCount(const DISPATCHER_HEADER& object);

// The device a name in the object namespace resolves to, following symbolic
// links ("\DosDevices\X" and "\??\X" are one name); null when none.
PDEVICE_OBJECT DeviceByName(const std::u16string& name);
// The device directly below `device` in its stack, or null.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);

}  // namespace sim
