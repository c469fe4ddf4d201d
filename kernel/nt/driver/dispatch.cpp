// The driver's top-level request dispatch and its PnP filter. The driver
// shares its card devices with the port-class framework: it serves the
// control handles of a card device and every request on its own (ASIO)
// device, and passes all else to the framework.
#include "card/card.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/control_device.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "os/os.h"

const WCHAR ControlReferenceString[] = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";
const WCHAR ControlFileName[] = u"\\{8AABA140-29B9-407a-B57B-E27237A831E4}";

volatile LONG g_UnlockedRequests = 0;

namespace {

bool IsOwnDevice(const DeviceHeader* header) {
    return header->Active != 0 && header->Kind >= 0xC210 && header->Kind <= 0xC217;
}

// A control handle carries 0 in its first context word (port-class file
// objects carry their object header there) and the driver's block in its
// second.
bool IsControlHandle(PFILE_OBJECT file) {
    return file && file->FsContext == nullptr && file->FsContext2 == g_DriverGlobals && g_DriverGlobals;
}

bool IsControlCreate(PFILE_OBJECT file) {
    if (!file) return false;
    UNICODE_STRING control;
    RtlInitUnicodeString(&control, ControlFileName);
    return RtlEqualUnicodeString(&file->FileName, &control, TRUE);
}

// The property the control panel polls while an upload request holds the
// driver mutex.
constexpr LONG UnlockedPropertyId = 66;  // the firmware-upload state

// Requests that never wait for the driver mutex: the version, and the
// upload-state query the panel polls. The two unlocked property codes
// carry any property, but only that query reads nothing the mutex guards;
// any other property sent with them waits for the mutex like the locked
// codes, so no caller can run card operations beside one that holds it.
bool IsUnlockedCode(PIRP irp, const IO_STACK_LOCATION* stack) {
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return false;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_CARD_GET_VERSION) return true;
    if (code != IOCTL_CARD_GET_PROPERTY_UNLOCKED && code != IOCTL_CARD_SET_PROPERTY_UNLOCKED) return false;
    LONG id = 0;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof id || !irp->AssociatedIrp.SystemBuffer)
        return false;
    RtlCopyMemory(&id, irp->AssociatedIrp.SystemBuffer, sizeof id);
    return id == UnlockedPropertyId;
}

bool HasOpenChannels(const CardInstance* instance) { return instance->Card && instance->Card->OpenStreams != 0; }

NTSTATUS Refuse(PIRP irp) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS DispatchOwnDevice(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack) {
    const bool locked = header->Lock && !IsUnlockedCode(irp, stack);
    if (locked)
        header->Lock(0);
    else
        InterlockedIncrement(&g_UnlockedRequests);
    irp->IoStatus.Information = 0;
    NTSTATUS status = header->Dispatch ? header->Dispatch(header, irp, stack) : STATUS_UNSUCCESSFUL;
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    }
    if (locked)
        header->Lock(1);
    else
        InterlockedDecrement(&g_UnlockedRequests);
    return status;
}

}  // namespace

void WaitForUnlockedRequests() {
    PAGED_CODE();
    while (g_UnlockedRequests != 0) OsDelayMs(1);
}

void LockDriverMutex(int operation) {
    DriverGlobals* globals = g_DriverGlobals;
    if (!globals) return;
    if (operation == 0)
        KeWaitForSingleObject(&globals->DriverMutex, Executive, KernelMode, FALSE, nullptr);
    else if (operation == 1)
        KeReleaseMutex(&globals->DriverMutex, FALSE);
}

NTSTATUS NTAPI DriverDispatch(PDEVICE_OBJECT device, PIRP irp) {
    DeviceHeader* header = DeviceHeaderOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsOwnDevice(header)) return DispatchOwnDevice(header, irp, stack);

    if (stack->MajorFunction == IRP_MJ_CREATE) {
        if (!IsControlCreate(stack->FileObject)) return PcDispatchIrp(device, irp);
        stack->FileObject->FsContext = nullptr;
        stack->FileObject->FsContext2 = g_DriverGlobals;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
        return STATUS_SUCCESS;
    }
    if (IsControlHandle(stack->FileObject)) return DispatchOwnDevice(header, irp, stack);
    return PcDispatchIrp(device, irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PAGED_CODE();
    DeviceHeader* header = DeviceHeaderOf(device);
    if (IsOwnDevice(header)) return PcDispatchIrp(device, irp);  // not a PnP device
    CardInstance* instance = header->Instance;
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!instance) break;
        if (HasOpenChannels(instance)) return Refuse(irp);
        instance->State |= InstanceRemovePending;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (instance) instance->State &= ~InstanceRemovePending;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (!instance || !(instance->State & InstanceStarted)) break;
        if (HasOpenChannels(instance)) return Refuse(irp);
        instance->State |= InstanceStopPending;
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (instance) instance->State &= ~InstanceStopPending;
        break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Also without an instance: a start that failed early leaves the
        // control interface enabled and its link to free.
        RemoveCardDevice(header, instance);
        break;
    default: break;
    }
    return PcDispatchIrp(device, irp);
}
