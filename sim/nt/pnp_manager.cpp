// The PnP manager: adds, starts, stops and removes the devices of the PCI
// bus through their function drivers, with the requests Windows sends and
// in its order. Runs on the calling thread at PASSIVE_LEVEL (the machine's
// PnP worker); requests to one device never overlap.
#include "pnp_manager.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bugcheck.h"
#include "io_wait.h"
#include "km/bugcheck.h"
#include "km/pool.h"
#include "registry_names.h"
#include "win32/config_manager.h"

namespace sim::nt {
namespace {

struct StartLists {
    PCM_RESOURCE_LIST raw = nullptr;
    PCM_RESOURCE_LIST translated = nullptr;
};

PnpState StateOf(PciFunctionRecord& record) {
    std::lock_guard guard(record.lock);
    return record.state;
}

void SetState(PciFunctionRecord& record, PnpState state) {
    std::lock_guard guard(record.lock);
    record.state = state;
    record.removal_taken = false;
    if (state == PnpState::kEnumerated || state == PnpState::kRemoved) record.service.clear();
}

bool HasFunctionDriver(PnpState state) {
    return state == PnpState::kAdded || state == PnpState::kStarted || state == PnpState::kRemovePending;
}

// One PnP request to the top of the device's stack. The IRP starts as
// STATUS_NOT_SUPPORTED, as Windows requires, so a stack in which nobody
// handles the request says so.
NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR minor, const StartLists* lists = nullptr) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (lists) {
        next->Parameters.StartDevice.AllocatedResources = lists->raw;
        next->Parameters.StartDevice.AllocatedResourcesTranslated = lists->translated;
    }
    const NTSTATUS status = CallDriverAndWait(top, irp, "PnP manager");
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// The start request with the bus driver's resource lists; the lists are
// the PnP manager's and are freed when the request is done (a driver that
// keeps them copies them).
NTSTATUS SendStart(PciFunctionRecord& record) {
    PciStartDescriptors descriptors = BuildStartDescriptors(record);
    StartLists lists{NewResourceList(descriptors.raw), NewResourceList(descriptors.translated)};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (lists.raw && lists.translated) status = SendRequest(record.pdo, IRP_MN_START_DEVICE, &lists);
    if (lists.raw) ExFreePoolWithTag(lists.raw, kResourceListTag);
    if (lists.translated) ExFreePoolWithTag(lists.translated, kResourceListTag);
    return status;
}

// The devices above the PDO, each with a reference so that its address
// cannot be reused while the PnP manager checks what became of it.
std::vector<PDEVICE_OBJECT> ReferenceStack(PDEVICE_OBJECT pdo) {
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT device = pdo->AttachedDevice; device; device = device->AttachedDevice) {
        ObReferenceObject(device);
        stack.push_back(device);
    }
    return stack;
}

bool StillOwnedByItsDriver(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d = device->DriverObject->DeviceObject; d; d = d->NextDevice)
        if (d == device) return true;
    return false;
}

// After a removal the function driver (and any filter) has detached and
// deleted its device: only the PDO is left. Checked after the state is
// settled, so a test that catches the bug check finds the device removed.
void CheckStackGone(PciFunctionRecord& record, const std::vector<PDEVICE_OBJECT>& stack, const char* after) {
    PDEVICE_OBJECT leaked = nullptr;
    const char* how = nullptr;
    if (record.pdo->AttachedDevice) {
        leaked = record.pdo->AttachedDevice;
        how = "is still attached above the physical device object";
    } else {
        for (PDEVICE_OBJECT device : stack) {
            if (StillOwnedByItsDriver(device)) {
                leaked = device;
                how = "was detached but never deleted";
                break;
            }
        }
    }
    for (PDEVICE_OBJECT device : stack) ObDereferenceObject(device);
    if (leaked)
        BugCheck(PNP_DETECTED_FATAL_ERROR, "PNP_FDO_LEAKED",
                 std::string("after ") + after + " of slot " + std::to_string(record.slot) + " a device " + how,
                 ULONG_PTR(record.pdo), ULONG_PTR(leaked));
}

// IRP_MN_REMOVE_DEVICE, then the stack must be down to the PDO.
NTSTATUS Remove(PciFunctionRecord& record, const char* after) {
    std::vector<PDEVICE_OBJECT> stack = ReferenceStack(record.pdo);
    const NTSTATUS status = SendRequest(record.pdo, IRP_MN_REMOVE_DEVICE);
    SetState(record, PnpState::kRemoved);
    CheckStackGone(record, stack, after);
    return status;
}

// A query answered by the driver; a refusal is followed by its cancel.
NTSTATUS Query(PciFunctionRecord& record, UCHAR query, UCHAR cancel) {
    const NTSTATUS status = SendRequest(record.pdo, query);
    if (!NT_SUCCESS(status)) SendRequest(record.pdo, cancel);
    return status;
}

// The slot's record when its device is in one of the states the request
// needs; else the request is refused with STATUS_INVALID_DEVICE_REQUEST
// (STATUS_NO_SUCH_DEVICE for an empty slot).
NTSTATUS Require(PciSlot slot, std::initializer_list<PnpState> states, PciFunctionPtr& record, const char* routine) {
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    record = FindPciFunction(slot);
    if (!record || !record->pdo) return STATUS_NO_SUCH_DEVICE;
    const PnpState state = StateOf(*record);
    for (PnpState allowed : states)
        if (state == allowed) return STATUS_SUCCESS;
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

void PnpDeviceLeavesBus(PciFunctionRecord& record) {
    PnpState state;
    {
        std::lock_guard guard(record.lock);
        state = record.state;
        // A removal that waits for files is sent now, unless a last close
        // is sending it.
        if (state == PnpState::kRemovePending && std::exchange(record.removal_taken, true)) return;
    }
    if (state == PnpState::kStarted) SendRequest(record.pdo, IRP_MN_SURPRISE_REMOVAL);
    if (HasFunctionDriver(state)) Remove(record, "the function left the bus");
}

void PnpFileOpened(PDEVICE_OBJECT device) {
    PciFunctionPtr record = FindPciFunctionOfPdo(device);
    if (!record) return;
    std::lock_guard guard(record->lock);
    ++record->open_files;
}

void PnpFileGone(PDEVICE_OBJECT device) {
    PciFunctionPtr record = FindPciFunctionOfPdo(device);
    if (!record) return;
    {
        std::lock_guard guard(record->lock);
        --record->open_files;
        if (record->open_files || record->state != PnpState::kRemovePending || record->removal_taken) return;
        record->removal_taken = true;
    }
    RequireIrqlAtMost(PASSIVE_LEVEL, "the removal after the last file of a surprise-removed device");
    Remove(*record, "the removal after the last file closed");
}

bool PnpServiceHasDevices(std::u16string_view service) {
    for (const PciFunctionPtr& record : AllPciFunctions()) {
        std::lock_guard guard(record->lock);
        if (HasFunctionDriver(record->state) && registry::NamesEqual(record->service, service)) return true;
    }
    return false;
}

}  // namespace sim::nt

namespace sim {

using nt::PciFunctionPtr;

PnpState DeviceState(PciSlot slot) {
    PciFunctionPtr record = nt::FindPciFunction(slot);
    if (!record) throw std::invalid_argument("DeviceState: no function in slot " + std::to_string(slot));
    return nt::StateOf(*record);
}

// A service that is not loaded, or whose DriverEntry registered no
// AddDevice, cannot take the device: STATUS_INVALID_DEVICE_REQUEST, as for a
// device that already has its function driver. A failed AddDevice must
// leave the stack as it found it.
NTSTATUS PnpAddDevice(PciSlot slot, std::u16string_view service) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kEnumerated, PnpState::kRemoved}, record, "PnpAddDevice");
    if (!NT_SUCCESS(status)) return status;
    PDRIVER_OBJECT driver = LoadedDriver(service);
    if (!driver || !driver->DriverExtension || !driver->DriverExtension->AddDevice)
        return STATUS_INVALID_DEVICE_REQUEST;
    status = driver->DriverExtension->AddDevice(driver, record->pdo);
    if (!NT_SUCCESS(status)) {
        if (record->pdo->AttachedDevice)
            nt::BugCheck(PNP_DETECTED_FATAL_ERROR, "PNP_FDO_LEAKED",
                         "a failed AddDevice of slot " + std::to_string(slot) + " left a device attached",
                         ULONG_PTR(record->pdo), ULONG_PTR(record->pdo->AttachedDevice));
        return status;
    }
    std::lock_guard guard(record->lock);
    record->state = PnpState::kAdded;
    record->service = std::u16string(service);
    return STATUS_SUCCESS;
}

NTSTATUS PnpStartDevice(PciSlot slot) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kAdded}, record, "PnpStartDevice");
    if (!NT_SUCCESS(status)) return status;
    status = nt::SendStart(*record);
    if (NT_SUCCESS(status)) {
        nt::SetState(*record, PnpState::kStarted);
        win32::ReportDeviceStarted(record->instance_path);
        return status;
    }
    nt::Remove(*record, "a failed start");
    return status;
}

NTSTATUS PnpQueryStopDevice(PciSlot slot) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kStarted}, record, "PnpQueryStopDevice");
    if (!NT_SUCCESS(status)) return status;
    return nt::Query(*record, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
}

// A stopped device keeps its function driver and can be started again.
NTSTATUS PnpStopDevice(PciSlot slot) {
    NTSTATUS status = PnpQueryStopDevice(slot);
    if (!NT_SUCCESS(status)) return status;
    PciFunctionPtr record = nt::FindPciFunction(slot);
    status = nt::SendRequest(record->pdo, IRP_MN_STOP_DEVICE);
    nt::SetState(*record, PnpState::kAdded);
    return status;
}

NTSTATUS PnpQueryRemoveDevice(PciSlot slot) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kAdded, PnpState::kStarted}, record, "PnpQueryRemoveDevice");
    if (!NT_SUCCESS(status)) return status;
    return nt::Query(*record, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE);
}

NTSTATUS PnpRemoveDevice(PciSlot slot) {
    NTSTATUS status = PnpQueryRemoveDevice(slot);
    if (!NT_SUCCESS(status)) return status;
    return nt::Remove(*nt::FindPciFunction(slot), "a removal");
}

NTSTATUS PnpCancelStopDevice(PciSlot slot) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kStarted}, record, "PnpCancelStopDevice");
    return NT_SUCCESS(status) ? nt::SendRequest(record->pdo, IRP_MN_CANCEL_STOP_DEVICE) : status;
}

NTSTATUS PnpCancelRemoveDevice(PciSlot slot) {
    PciFunctionPtr record;
    NTSTATUS status = nt::Require(slot, {PnpState::kAdded, PnpState::kStarted}, record, "PnpCancelRemoveDevice");
    return NT_SUCCESS(status) ? nt::SendRequest(record->pdo, IRP_MN_CANCEL_REMOVE_DEVICE) : status;
}

// A started device gets IRP_MN_SURPRISE_REMOVAL and then its removal; one
// only added has nothing running and is just removed, as on Windows.
void PnpSurpriseRemoveDevice(PciSlot slot) {
    PciFunctionPtr record;
    if (!NT_SUCCESS(nt::Require(slot, {PnpState::kAdded, PnpState::kStarted}, record, "PnpSurpriseRemoveDevice")))
        return;
    if (nt::StateOf(*record) == PnpState::kStarted) {
        nt::SendRequest(record->pdo, IRP_MN_SURPRISE_REMOVAL);
        std::lock_guard guard(record->lock);
        // The removal waits for the files still open on the device.
        if (record->open_files) {
            record->state = PnpState::kRemovePending;
            return;
        }
    }
    nt::Remove(*record, "a surprise removal");
}

// Any state with a PDO: the request goes to whatever stack there is. A
// start carries the resource lists, as the PnP manager's own does.
NTSTATUS SendPnpRequest(PciSlot slot, UCHAR minor) {
    PciFunctionPtr record;
    NTSTATUS status =
        nt::Require(slot, {PnpState::kEnumerated, PnpState::kAdded, PnpState::kStarted, PnpState::kRemoved}, record,
                    "SendPnpRequest");
    if (!NT_SUCCESS(status)) return status;
    return minor == IRP_MN_START_DEVICE ? nt::SendStart(*record) : nt::SendRequest(record->pdo, minor);
}

}  // namespace sim
