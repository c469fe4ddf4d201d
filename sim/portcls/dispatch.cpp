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
    // A device removed with files still open (its bus went) leaves their
    // objects to their closes, which find no adapter device any more.
    {
        std::lock_guard guard(adapter->objects_lock);
        while (!IsListEmpty(&adapter->objects)) {
            PLIST_ENTRY link = adapter->objects.Flink;
            RemoveEntryList(link);
            CONTAINING_RECORD(link, KsObject::AdapterLink, entry)->entry = LIST_ENTRY{};
        }
    }
    ReleaseAdapterObjects(*adapter);
    const NTSTATUS status = PassDown(*adapter, irp);
    PDEVICE_OBJECT fdo = adapter->fdo;
    IoDetachDevice(adapter->lower);
    *static_cast<AdapterDevice**>(fdo->DeviceExtension) = nullptr;
    FreeAdapterDevice(adapter);
    IoDeleteDevice(fdo);
    return status;
}

// The device is gone from its bus: clients no longer find its subdevices,
// nothing new opens, and every open pin stops; open files stay served
// until they close, and the PnP manager removes the device after the last.
void SurpriseRemoval(AdapterDevice& adapter) {
    {
        std::lock_guard guard(adapter.lock);
        adapter.started = false;
        adapter.removed = true;
        SetAdapterInterfacesLocked(adapter, FALSE);
    }
    // A close meanwhile waits for the walk, so every object seen stays.
    std::lock_guard guard(adapter.objects_lock);
    for (PLIST_ENTRY link = adapter.objects.Flink; link != &adapter.objects; link = link->Flink)
        CONTAINING_RECORD(link, KsObject::AdapterLink, entry)->object->SurpriseRemoved();
}

bool IsRemoved(AdapterDevice& adapter) {
    std::lock_guard guard(adapter.lock);
    return adapter.removed;
}

// A new object goes on the device's list; one that a surprise removal
// overtook while it was being opened is handled as the walk would have.
void TrackObject(AdapterDevice& adapter, PFILE_OBJECT file) {
    KsObject* object = KsObjectOf(file);
    if (!object) return;
    std::lock_guard guard(adapter.objects_lock);
    object->adapter_link.object = object;
    InsertTailList(&adapter.objects, &object->adapter_link.entry);
    if (IsRemoved(adapter)) object->SurpriseRemoved();
}

NTSTATUS DispatchPnp(AdapterDevice* adapter, PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_PNP)");
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartDevice(*adapter, irp);
    case IRP_MN_REMOVE_DEVICE: return RemoveDevice(adapter, irp);
    case IRP_MN_STOP_DEVICE: {
        // Clients no longer find the subdevices.
        std::lock_guard guard(adapter->lock);
        adapter->started = false;
        SetAdapterInterfacesLocked(*adapter, FALSE);
        break;
    }
    case IRP_MN_SURPRISE_REMOVAL: SurpriseRemoval(*adapter); break;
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
    if (IsRemoved(adapter)) return CompleteRequest(irp, STATUS_DEVICE_REMOVED);
    if (file->RelatedFileObject) {
        KsObject* parent = KsObjectOf(file->RelatedFileObject);
        const NTSTATUS status = parent ? parent->CreateChild(irp, file) : STATUS_INVALID_DEVICE_REQUEST;
        if (NT_SUCCESS(status)) TrackObject(adapter, file);
        return CompleteRequest(irp, status);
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
    if (NT_SUCCESS(status)) TrackObject(adapter, file);
    return CompleteRequest(irp, status);
}

// Requests on an open filter or pin. The buffers of a kernel-streaming
// request are the requestor's own (METHOD_NEITHER); a kernel-mode
// requestor's are trusted as they are.
NTSTATUS DispatchDeviceControl(AdapterDevice& adapter, PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_DEVICE_CONTROL)");
    KsObject* object = KsObjectOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (!object) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Open files of a removed device are only closed.
    if (IsRemoved(adapter)) return CompleteRequest(irp, STATUS_DEVICE_REMOVED);
    // A user-mode requestor's buffers are captured before the object reads
    // them (user_requests.h); the object's completion gives them back.
    if (irp->RequestorMode != KernelMode) {
        const NTSTATUS status = CaptureUserRequest(irp);
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    }
    return object->DeviceControl(irp);
}

NTSTATUS DispatchCleanupOrClose(AdapterDevice& adapter, PIRP irp, bool close) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (KsObject* object = KsObjectOf(file)) {
        if (close) {
            file->FsContext = nullptr;
            {
                std::lock_guard guard(adapter.objects_lock);
                if (object->adapter_link.entry.Flink) RemoveEntryList(&object->adapter_link.entry);
                object->adapter_link.entry = LIST_ENTRY{};
            }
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
    case IRP_MJ_DEVICE_CONTROL: return DispatchDeviceControl(*adapter, Irp);
    case IRP_MJ_CLEANUP: return DispatchCleanupOrClose(*adapter, Irp, false);
    case IRP_MJ_CLOSE: return DispatchCleanupOrClose(*adapter, Irp, true);
    case IRP_MJ_SYSTEM_CONTROL:
        // The framework has no instrumentation of its own; the bus driver
        // answers.
        return PassDown(*adapter, Irp);
    default: return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
