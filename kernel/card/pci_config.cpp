// The card's PCI configuration space through its bus driver, and the
// registry overrides of its configuration registers.
#include "card/pci_config.h"

#include "card/card.h"
#include "nt/driver/driver_globals.h"
#include "os/os.h"
#include "settings/registry.h"

const PciCfgRow PciCfgTable[PciCfgRowCount] = {
    {0x00, 256, 1, 0, "pcicfg_Common", nullptr},
    {0x00, 4, 1, 0, "pcicfg_VenDev", nullptr},
    {0x04, 2, 0, 0, "pcicfg_Command", nullptr},
    {0x06, 2, 1, 0, "pcicfg_Status", nullptr},
    {0x10, 4, 0, 0, "pcicfg_BAR0", nullptr},
    {0x14, 4, 0, 0, "pcicfg_BAR1", nullptr},
    {0x3C, 1, 0, 0, "pcicfg_IntLine", nullptr},
    {0x42, 2, 0, 0, "pcicfg_PowerCaps", u"pcicfg_PowerCaps"},
    {0x44, 2, 0, 0, "pcicfg_PowerStatusControl", u"pcicfg_PowerStatusControl"},
    {0x46, 1, 0, 0, "pcicfg_PowerStatusControlBR", u"pcicfg_PowerStatusControlBR"},
    {0x5C, 4, 0, 0, "pcicfg_DeviceCaps", u"pcicfg_DeviceCaps"},
    {0x60, 2, 0, 0, "pcicfg_DeviceControl", u"pcicfg_DeviceControl"},
    {0x62, 2, 0, 0, "pcicfg_DeviceStatus", u"pcicfg_DeviceStatus"},
    {0x64, 4, 0, 0, "pcicfg_LinkCaps", u"pcicfg_LinkCaps"},
    {0x68, 2, 0, 0, "pcicfg_LinkCtrl", u"pcicfg_LinkCtrl"},
    {0x6A, 2, 0, 0, "pcicfg_LinkStatus", u"pcicfg_LinkStatus"},
};

namespace {

constexpr ULONG NoOverride = 0xFFFFFFFF;

// The first failure of a series of requests is the one reported.
void Keep(NTSTATUS* first, NTSTATUS status) {
    if (NT_SUCCESS(*first) && !NT_SUCCESS(status)) *first = status;
}

}  // namespace

// The bus driver completes configuration requests at once or later; either
// way the request's status is the answer. Windows requires a PnP request to
// start as STATUS_NOT_SUPPORTED, so a stack in which nobody handles it says
// so.
NTSTATUS PciCfg_Access(PDEVICE_OBJECT device, ULONG direction, PVOID buffer, ULONG offset, ULONG length) {
    PAGED_CODE();
    if (!device || !buffer || (direction != PciCfgRead && direction != PciCfgWrite)) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &io_status);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = direction == PciCfgRead ? IRP_MN_READ_CONFIG : IRP_MN_WRITE_CONFIG;
    stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    stack->Parameters.ReadWriteConfig.Buffer = buffer;
    stack->Parameters.ReadWriteConfig.Offset = offset;
    stack->Parameters.ReadWriteConfig.Length = length;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io_status.Status;
    }
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PciCfg_ApplyRegistryOverrides(PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    NTSTATUS first = STATUS_SUCCESS;
    const DriverGlobals* globals = g_DriverGlobals;
    PCWSTR parameters = globals ? globals->ParametersPath.Buffer : nullptr;
    for (const PciCfgRow& row : PciCfgTable) {
        if (row.ReadOnly || !row.ValueName || !parameters) continue;
        ULONG value = NoOverride;
        if (!RegQueryDword(parameters, row.ValueName, &value) || value == NoOverride) continue;
        UCHAR bytes[4];  // the value's low `size` bytes, lowest first as configuration space holds them
        for (ULONG i = 0; i < sizeof bytes; ++i) bytes[i] = UCHAR(value >> (8 * i));
        Keep(&first, PciCfg_Access(pdo, PciCfgWrite, bytes, row.Offset, row.Size));
    }

    // Whatever the registry said: no ASPM, common clock. A link control that
    // cannot be read is not written, so no guess reaches the register.
    const PciCfgRow& link = PciCfgTable[pcicfg_LinkCtrl];
    USHORT control = 0;
    NTSTATUS status = PciCfg_Access(pdo, PciCfgRead, &control, link.Offset, link.Size);
    Keep(&first, status);
    if (!NT_SUCCESS(status)) return first;
    control = USHORT((control & ~PciLinkCtrlAspmMask) | PciLinkCtrlCommonClock);
    Keep(&first, PciCfg_Access(pdo, PciCfgWrite, &control, link.Offset, link.Size));
    Keep(&first, PciCfg_Access(pdo, PciCfgRead, &control, link.Offset, link.Size));
    return first;
}

NTSTATUS PciCfg_Touch(PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    NTSTATUS first = STATUS_SUCCESS;
    for (const PciCfgRow& row : PciCfgTable) {
        if (row.Size > sizeof(ULONG)) continue;
        ULONG dropped = 0;
        Keep(&first, PciCfg_Access(pdo, PciCfgRead, &dropped, row.Offset, row.Size));
    }
    return first;
}

void PciCfgFreeSaved(CardObject* card) {
    if (card) OsFreePtr(&card->SavedPciConfig);
}
