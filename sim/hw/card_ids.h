#pragma once
// PCI identifiers of the Nixora K4 card (made-up values). The card model
// answers with them; the driver's build settings must carry the same values.
// Plain macros so a build script or a C translation unit can read them too.
#define NXK4_PCI_VENDOR_ID 0x1D1F
#define NXK4_PCI_DEVICE_ID_A 0x4B34
#define NXK4_PCI_DEVICE_ID_B 0x4B35
#define NXK4_PCI_REVISION_DEFAULT 0x09

#ifdef __cplusplus
#include <cstdint>

namespace sim::hw {
constexpr uint16_t kCardPciVendorId = NXK4_PCI_VENDOR_ID;
constexpr uint16_t kCardPciDeviceIdA = NXK4_PCI_DEVICE_ID_A;
constexpr uint16_t kCardPciDeviceIdB = NXK4_PCI_DEVICE_ID_B;
constexpr uint8_t kCardPciRevisionDefault = NXK4_PCI_REVISION_DEFAULT;
}  // namespace sim::hw
#endif
