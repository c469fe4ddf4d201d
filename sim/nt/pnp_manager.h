#pragma once
// Inside the stand-in: what the bus and the loader ask of the PnP manager.
#include <string_view>

#include "pci_bus.h"

namespace sim::nt {

// A function leaving the bus: a started device is surprise-removed, an
// added one (or one whose removal waits for its files) removed at once.
// Nothing happens to a device without a function driver.
void PnpDeviceLeavesBus(PciFunctionRecord& record);

// A file object was made on `device` / went (its last reference). The
// last file of a device whose removal waits for it sends the removal,
// from the caller's context (PASSIVE_LEVEL). Nothing for a device that is
// not a PDO of the bus.
void PnpFileOpened(PDEVICE_OBJECT device);
void PnpFileGone(PDEVICE_OBJECT device);

// True while a device of the service is added or started (or its removal
// waits for its files).
bool PnpServiceHasDevices(std::u16string_view service);

}  // namespace sim::nt
