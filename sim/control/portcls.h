#pragma once
// Test and machine view of the port-class framework: what it knows of an
// adapter device, and the device power request the power manager sends.
// On a device that is not an adapter device the queries answer false,
// nothing, 0 or PowerDeviceUnspecified.
#include <string>
#include <vector>

#include "wdm.h"

namespace sim::portcls {

// A live adapter device made by PcAddAdapterDevice (and not yet removed).
bool IsAdapterDevice(PDEVICE_OBJECT device);
// The adapter's start routine has been called (whatever it answered).
bool StartRoutineCalled(PDEVICE_OBJECT fdo);
// The last start succeeded and no stop or surprise removal came since.
bool IsStarted(PDEVICE_OBJECT fdo);
// Registered subdevice names, in registration order.
std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo);
ULONG MaxObjects(PDEVICE_OBJECT fdo);
bool HasPowerManagement(PDEVICE_OBJECT fdo);
// The device power state the framework last set (D0 at first).
DEVICE_POWER_STATE DevicePower(PDEVICE_OBJECT fdo);

// Sends IRP_MN_SET_POWER of the device power state to the top of the
// device's stack and waits for it; its final status. PASSIVE_LEVEL.
NTSTATUS SetDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

}  // namespace sim::portcls
