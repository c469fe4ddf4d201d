#pragma once
// Inside the stand-in: the PCI bus driver's record of each plugged
// function, shared by the bus driver, its resource builder, the PnP
// manager, device properties and device interfaces.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/pnp.h"

namespace sim::nt {

// What enumeration read from configuration space when the function was
// plugged in; the identifiers and the instance path do not change after.
struct PciIdentity {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint16_t subsystem_vendor_id = 0;
    uint16_t subsystem_id = 0;
    uint8_t revision = 0;
    uint8_t base_class = 0;
    uint8_t sub_class = 0;
    uint8_t programming_interface = 0;
};

struct PciFunctionRecord {
    PciSlot slot = 0;  // the device number; every function is function 0
    hw::PciDevice* function = nullptr;
    PciInterrupt interrupt{};
    PciIdentity identity;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string pdo_name;       // "\Device\NTPNP_PCI0003"
    std::u16string instance_path;  // "PCI\VEN_...\3&2411e6fe&0&18"

    // The PnP manager's view of the device; guarded by `lock`, written only
    // by the PnP manager's (one) calling thread.
    std::mutex lock;
    PnpState state = PnpState::kEnumerated;
    std::u16string service;      // the function driver's service while added or started
    ResourceEdit edit;           // a test's change to the start's descriptors
    ULONG open_files = 0;        // file objects opened on the PDO and not yet gone
    bool removal_taken = false;  // kRemovePending: a thread is sending the removal
};
using PciFunctionPtr = std::shared_ptr<PciFunctionRecord>;

// Null for a slot with no function.
PciFunctionPtr FindPciFunction(PciSlot slot);
// Every plugged function, by slot.
std::vector<PciFunctionPtr> AllPciFunctions();
// Null when `device` is not a physical device object of the PCI bus.
PciFunctionPtr FindPciFunctionOfPdo(PDEVICE_OBJECT device);

// The descriptors a start hands out (the test's edit applied), raw and
// translated side by side.
struct PciStartDescriptors {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
};
PciStartDescriptors BuildStartDescriptors(PciFunctionRecord& record);

// The PDO's IRP_MJ_PNP dispatch.
NTSTATUS NTAPI PciDispatchPnp(PDEVICE_OBJECT device, PIRP irp);
// Power requests of a function's physical device object: a set or query of
// a device or system power state succeeds (a function's power is not
// modelled beyond its driver's view); any other request keeps its status.
NTSTATUS NTAPI PciDispatchPower(PDEVICE_OBJECT device, PIRP irp);

// The pool tag of the resource lists the PnP manager hands a start.
constexpr ULONG kResourceListTag = 'P' | 'n' << 8 | 'p' << 16 | 'R' << 24;  // "PnpR"

// A CM_RESOURCE_LIST of one full descriptor (PCIBus, bus 0) holding
// `descriptors`, from paged pool with kResourceListTag; null when the pool
// refuses.
PCM_RESOURCE_LIST NewResourceList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors);

}  // namespace sim::nt
