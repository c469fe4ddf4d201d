#pragma once
// Inside the stand-in: device interfaces as the PnP manager keeps them.
#include <string>
#include <vector>

#include "km/io.h"

namespace sim::nt {

// The physical device object goes away: every interface of it that is
// still enabled is disabled (its link and its "Control" key go), and its
// registrations are forgotten. The registry keys stay, as they do when a
// device is unplugged.
void ForgetDeviceInterfaces(PDEVICE_OBJECT pdo);

// The links ("\\?\...") of the registered interfaces of a class, or of
// the enabled ones only.
std::vector<std::u16string> DeviceInterfaceLinks(const GUID& class_guid, bool enabled_only);

}  // namespace sim::nt
