#pragma once
// Inside the stand-in: device interfaces as the PnP manager keeps them.
#include "km/io.h"

namespace sim::nt {

// The physical device object goes away: every interface of it that is
// still enabled is disabled (its link and its "Control" key go), and its
// registrations are forgotten. The registry keys stay, as they do when a
// device is unplugged.
void ForgetDeviceInterfaces(PDEVICE_OBJECT pdo);

}  // namespace sim::nt
