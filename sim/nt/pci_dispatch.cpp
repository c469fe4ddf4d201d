// The PCI bus driver's answer to PnP requests that reach a physical device
// object: configuration-space reads and writes, and the state requests of
// the device's life, which the bus side has nothing to refuse.
#include "bugcheck.h"
#include "km/pnp.h"
#include "pci_bus.h"

namespace sim::nt {
namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A request must lie inside the 256 bytes of configuration space. One that
// runs past the end moves nothing and fails: a partial transfer reported as
// success would leave the caller's buffer part stale. Length 0 moves
// nothing and succeeds. Only configuration space (WhichSpace 0) exists.
NTSTATUS ReadWriteConfig(PciFunctionRecord& record, PIRP irp, bool write) {
    const auto& request = IoGetCurrentIrpStackLocation(irp)->Parameters.ReadWriteConfig;
    if (request.WhichSpace != PCI_WHICHSPACE_CONFIG) return Complete(irp, STATUS_NOT_SUPPORTED);
    if (request.Length == 0) return Complete(irp, STATUS_SUCCESS);
    if (!request.Buffer || request.Offset >= hw::kPciConfigSpaceBytes ||
        request.Length > hw::kPciConfigSpaceBytes - request.Offset)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    const uint32_t moved = write ? record.function->WriteConfig(request.Offset, request.Buffer, request.Length)
                                 : record.function->ReadConfig(request.Offset, request.Buffer, request.Length);
    return Complete(irp, STATUS_SUCCESS, moved);
}

}  // namespace

// Configuration requests at IRQL <= DISPATCH_LEVEL, the requests of the
// device's life at PASSIVE_LEVEL. The function stays plugged while a
// request is in flight: unplugging removes the device stack first.
NTSTATUS NTAPI PciDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const bool config = minor == IRP_MN_READ_CONFIG || minor == IRP_MN_WRITE_CONFIG;
    RequireIrqlAtMost(config ? DISPATCH_LEVEL : PASSIVE_LEVEL, "PCI bus IRP_MJ_PNP");
    PciFunctionPtr record = FindPciFunctionOfPdo(device);
    if (!record) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    switch (minor) {
    case IRP_MN_READ_CONFIG: return ReadWriteConfig(*record, irp, false);
    case IRP_MN_WRITE_CONFIG: return ReadWriteConfig(*record, irp, true);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: return Complete(irp, STATUS_SUCCESS);
    default: {
        // A request the bus driver does not handle keeps the status it came
        // with (STATUS_NOT_SUPPORTED unless a driver above answered it).
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS NTAPI PciDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "PCI bus IRP_MJ_POWER");
    if (!FindPciFunctionOfPdo(device)) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) return Complete(irp, STATUS_SUCCESS);
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace sim::nt
