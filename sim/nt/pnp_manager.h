#pragma once
// Inside the stand-in: what the bus and the loader ask of the PnP manager.
#include <string_view>

#include "pci_bus.h"

namespace sim::nt {

// A function leaving the bus: a started device is surprise-removed, an
// added one removed. Nothing happens to a device without a function driver.
void PnpDeviceLeavesBus(PciFunctionRecord& record);

// True while a device of the service is added or started.
bool PnpServiceHasDevices(std::u16string_view service);

}  // namespace sim::nt
