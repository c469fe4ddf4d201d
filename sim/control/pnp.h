#pragma once
// The machine's side of Plug and Play: the service loader, the PCI bus with
// its bus driver, and the PnP manager that adds, starts, stops and removes
// the devices on it. Everything here runs at PASSIVE_LEVEL on the calling
// thread, which stands for the PnP manager's worker: requests to one device
// are never sent concurrently.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/pci_device.h"
#include "wdm.h"

namespace sim {

// ---- Service loader --------------------------------------------------------

// Modules named by a service's ImagePath are looked up by file name in this
// directory (the build's module folder by default: NXK4_MODULE_DIR).
void SetModuleDirectory(const std::string& directory);

// A driver linked into the calling program, used instead of loading the
// service's module (tests that look inside the driver). Null ends it.
void SetBuiltinDriver(std::u16string_view service, PDRIVER_INITIALIZE entry);

// Loads the driver of HKLM\SYSTEM\CurrentControlSet\Services\<service>:
// the module named by its ImagePath (or the builtin entry), a driver object
// "\Driver\<service>", then DriverEntry(driver, the service key's absolute
// path). A failing DriverEntry unloads the module and answers its status;
// STATUS_OBJECT_NAME_NOT_FOUND without a service key, STATUS_DRIVER_UNABLE_TO_LOAD
// when the module cannot be loaded or has no DriverEntry, STATUS_IMAGE_ALREADY_LOADED
// when it is loaded.
NTSTATUS LoadDriver(std::u16string_view service);
// Calls the driver's unload routine, deletes the driver object and unloads
// the module. STATUS_DEVICE_BUSY (nothing done) while a device the PnP
// manager added for it is still added or started; bug-checks when the unload
// routine leaves device objects behind.
NTSTATUS UnloadDriver(std::u16string_view service);
PDRIVER_OBJECT LoadedDriver(std::u16string_view service);  // null when not loaded

// ---- PCI bus ---------------------------------------------------------------

using PciSlot = uint32_t;

// What the bus driver hands out for a function at start: a memory range per
// implemented BAR (sized with the BAR protocol) and one interrupt
// (raw: the configuration interrupt line; translated: this vector, IRQL and
// affinity).
struct PciInterrupt {
    uint32_t vector;
    KIRQL irql = 8;
    KAFFINITY affinity = 1;
};

// Plugs a function into the next free slot (device numbers 0..31): the bus
// driver creates its physical device object ("\Device\NTPNP_PCI<nnnn>").
// The function must stay alive until unplugged.
PciSlot PlugPciFunction(hw::PciDevice* function, PciInterrupt interrupt);
// Takes the function off the bus. A started device is surprise-removed and
// removed first, one only added is removed; enabled device interfaces of
// the device are disabled.
void UnplugPciFunction(PciSlot slot);
PDEVICE_OBJECT PciPhysicalDevice(PciSlot slot);
// "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx&REV_xx\3&2411e6fe&0&<slot*8 in hex>".
std::u16string PciInstancePath(PciSlot slot);

// Lets a test change the descriptors a start hands out (raw and translated
// lists side by side, same order). Null ends it.
using ResourceEdit = std::function<void(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                                        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated)>;
void SetResourceEdit(PciSlot slot, ResourceEdit edit);

// ---- PnP manager -----------------------------------------------------------

enum class PnpState {
    kEnumerated,  // on the bus, no function driver
    kAdded,       // AddDevice done, not started (or stopped)
    kStarted,
    kRemovePending,  // surprise-removed; removed when the last file opened on it closes
    kRemoved,        // removed; can be added again
};
PnpState DeviceState(PciSlot slot);  // std::invalid_argument for an empty slot

// The service's AddDevice for the slot's physical device object. A request
// in the wrong state, or for a service that is not loaded or has no
// AddDevice, answers STATUS_INVALID_DEVICE_REQUEST; an empty slot
// STATUS_NO_SUCH_DEVICE (so do the requests below).
NTSTATUS PnpAddDevice(PciSlot slot, std::u16string_view service);
// IRP_MN_START_DEVICE with the raw and translated resource lists. When the
// start fails the device is removed (IRP_MN_REMOVE_DEVICE), as Windows does.
NTSTATUS PnpStartDevice(PciSlot slot);
// The query requests answer the driver's status; a refused query is followed
// by its cancel request, as Windows does.
NTSTATUS PnpQueryStopDevice(PciSlot slot);
NTSTATUS PnpStopDevice(PciSlot slot);  // query-stop, then stop when allowed
NTSTATUS PnpQueryRemoveDevice(PciSlot slot);
NTSTATUS PnpRemoveDevice(PciSlot slot);  // query-remove, then remove when allowed
NTSTATUS PnpCancelStopDevice(PciSlot slot);
NTSTATUS PnpCancelRemoveDevice(PciSlot slot);
// Surprise removal (when started), then the removal: at once when no file
// is open on the device, else (kRemovePending) when the last one closes,
// on the thread that closes it, as Windows removes a surprise-removed
// device once its handles are gone.
void PnpSurpriseRemoveDevice(PciSlot slot);
// One PnP request of the minor code sent to the top of the slot's stack,
// answered with its status (test use: a request out of the usual order).
NTSTATUS SendPnpRequest(PciSlot slot, UCHAR minor);

// Ends the bus: every function unplugged, the PCI bus driver gone. The
// machine calls it at shutdown.
void ResetPciBus();

}  // namespace sim
