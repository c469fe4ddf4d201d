// The framework's handling of the requests on an adapter device: Plug and
// Play, power, creates of its subdevices' filters and pins, and the
// kernel-streaming requests on them.
#include "ks_object.h"
#include "port_wavecyclic.h"

namespace sim::portcls {
namespace {

// The lower devices start first; the adapter's start routine then gets the
// resources they were given.
NTSTATUS StartDevice(AdapterDevice& adapter, PIRP irp) {
    NTSTATUS status = ForwardAndWait(adapter, irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PRESOURCELIST resources = nullptr;
    status =
        PcNewResourceList(&resources, nullptr, NonPagedPool, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                          stack->Parameters.StartDevice.AllocatedResources);
    if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    {
        std::lock_guard guard(adapter.lock);
        adapter.start_called = true;
    }
    status = adapter.start_device(adapter.fdo, irp, resources);
    // The adapter took its own reference if it keeps the list.
    resources->Release();
    {
        std::lock_guard guard(adapter.lock);
        adapter.started = NT_SUCCESS(status);
        // A restart after a stop offers the subdevices still registered.
        if (adapter.started) SetAdapterInterfacesLocked(adapter, TRUE);
    }
    return CompleteRequest(irp, status);
}

// Subdevices go before the lower devices see the removal, so nothing of the
// adapter's runs on a device its bus driver has already removed; the
// functional device object goes after.
NTSTATUS RemoveDevice(AdapterDevice* adapter, PIRP irp) {
    ForgetAdapterDevice(adapter);
    ReleaseAdapterObjects(*adapter);
    const NTSTATUS status = PassDown(*adapter, irp);
    PDEVICE_OBJECT fdo = adapter->fdo;
    IoDetachDevice(adapter->lower);
    *static_cast<AdapterDevice**>(fdo->DeviceExtension) = nullptr;
    FreeAdapterDevice(adapter);
    IoDeleteDevice(fdo);
    return status;
}

NTSTATUS DispatchPnp(AdapterDevice* adapter, PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_PNP)");
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartDevice(*adapter, irp);
    case IRP_MN_REMOVE_DEVICE: return RemoveDevice(adapter, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
        // Clients no longer find the subdevices.
        std::lock_guard guard(adapter->lock);
        adapter->started = false;
        SetAdapterInterfacesLocked(*adapter, FALSE);
        break;
    }
    default: break;
    }
    // Queries, cancels and configuration-space requests are the bus
    // driver's to answer.
    return PassDown(*adapter, irp);
}

// A create names a subdevice by its file name, "\<name>", and opens its
// filter; a create relative to an open filter opens an object below it (a
// pin).
NTSTATUS DispatchCreate(AdapterDevice& adapter, PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_CREATE)");
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file) return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    if (file->RelatedFileObject) {
        KsObject* parent = KsObjectOf(file->RelatedFileObject);
        return CompleteRequest(irp, parent ? parent->CreateChild(irp, file) : STATUS_INVALID_DEVICE_REQUEST);
    }
    UNICODE_STRING name = file->FileName;
    if (name.Length < sizeof(WCHAR) || name.Buffer[0] != u'\\')
        return CompleteRequest(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    name.Buffer += 1;
    name.Length = USHORT(name.Length - sizeof(WCHAR));
    name.MaximumLength = name.Length;
    PUNKNOWN subdevice = ReferenceSubdevice(adapter, &name);
    if (!subdevice) return CompleteRequest(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    PVOID found = nullptr;
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    if (NT_SUCCESS(subdevice->QueryInterface(IID_IPortWaveCyclic, &found)) && found) {
        auto* port = static_cast<PortWaveCyclic*>(static_cast<IPortWaveCyclic*>(found));
        status = port->OpenFilter(file);
        port->Release();
    }
    // TODO: the MIDI port's filter (and any other subdevice) answers
    // STATUS_NOT_IMPLEMENTED until MIDI pins are opened by requests.
    subdevice->Release();
    return CompleteRequest(irp, status);
}

// Requests on an open filter or pin. The buffers of a kernel-streaming
// request are the requestor's own (METHOD_NEITHER); a kernel-mode
// requestor's are trusted as they are.
NTSTATUS DispatchDeviceControl(PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_DEVICE_CONTROL)");
    KsObject* object = KsObjectOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (!object) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    // A user-mode requestor's buffers are captured before the object reads
    // them (user_requests.h); the object's completion gives them back.
    // TODO: events of user-mode clients (KSEVENTDATA with an event handle)
    // are not offered; their enabling answers STATUS_NOT_SUPPORTED.
    if (irp->RequestorMode != KernelMode) {
        const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_KS_ENABLE_EVENT || code == IOCTL_KS_DISABLE_EVENT)
            return CompleteRequest(irp, STATUS_NOT_SUPPORTED);
        const NTSTATUS status = CaptureUserRequest(irp);
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    }
    return object->DeviceControl(irp);
}

NTSTATUS DispatchCleanupOrClose(PIRP irp, bool close) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (KsObject* object = KsObjectOf(file)) {
        if (close) {
            file->FsContext = nullptr;
            object->Close();
        } else {
            object->Cleanup();
        }
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(AdapterDevice& adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter.lower, irp);
}

NTSTATUS ForwardAndWait(AdapterDevice& adapter, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(adapter.lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    using namespace sim::portcls;
    sim::nt::RequireNonNull(DeviceObject, "PcDispatchIrp", "DeviceObject");
    sim::nt::RequireNonNull(Irp, "PcDispatchIrp", "Irp");
    AdapterDevice* adapter = FindAdapterDevice(DeviceObject);
    if (!adapter) return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP: return DispatchPnp(adapter, Irp);
    case IRP_MJ_POWER: return DispatchPower(*adapter, Irp);
    case IRP_MJ_CREATE: return DispatchCreate(*adapter, Irp);
    case IRP_MJ_DEVICE_CONTROL: return DispatchDeviceControl(Irp);
    case IRP_MJ_CLEANUP: return DispatchCleanupOrClose(Irp, false);
    case IRP_MJ_CLOSE: return DispatchCleanupOrClose(Irp, true);
    case IRP_MJ_SYSTEM_CONTROL:
        // The framework has no instrumentation of its own; the bus driver
        // answers.
        return PassDown(*adapter, Irp);
    default: return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
