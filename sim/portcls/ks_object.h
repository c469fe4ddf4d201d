#pragma once
// Inside the port-class stand-in: the kernel-streaming objects a file
// object of an adapter device stands for (a filter, a pin), and the
// requests they answer.
//
// Contract with dispatch.cpp: a create of a subdevice's name opens its
// filter; a create relative to a filter's file object opens a pin below it;
// the new object is the file object's FsContext until IRP_MJ_CLOSE. Device
// controls and the cleanup of the file object go to that object. Requests
// run at PASSIVE_LEVEL in the requestor's context.
#include "framework.h"
#include "user_requests.h"

namespace sim::portcls {

class KsObject {
public:
    virtual ~KsObject() = default;
    // A device control on the object's file: completes the request, or
    // pends it and answers STATUS_PENDING.
    virtual NTSTATUS DeviceControl(PIRP irp) = 0;
    // A create relative to the object's file; `file` is the new file object.
    // Answers the status (the caller completes the request).
    virtual NTSTATUS CreateChild(PIRP irp, PFILE_OBJECT file) {
        UNREFERENCED_PARAMETER(irp);
        UNREFERENCED_PARAMETER(file);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The last handle of the file went: pended requests end.
    virtual void Cleanup() {}
    // The file object goes: drops the file's hold on the object.
    virtual void Close() = 0;
    // The device was surprise-removed: a pin stops its stream and ends
    // what its client had queued with STATUS_DEVICE_REMOVED. The object
    // stays until its file closes. PASSIVE_LEVEL.
    virtual void SurpriseRemoved() {}

    // On the adapter device's list of open objects (dispatch.cpp); the
    // entry is null while the object is on no list.
    struct AdapterLink {
        LIST_ENTRY entry;
        KsObject* object;
    } adapter_link{};
};

inline KsObject* KsObjectOf(PFILE_OBJECT file) { return file ? static_cast<KsObject*>(file->FsContext) : nullptr; }

// The buffers of a METHOD_NEITHER request as its driver sees them.
struct KsBuffers {
    PVOID input;
    ULONG input_size;
    PVOID output;
    ULONG output_size;
};
inline KsBuffers BuffersOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {stack->Parameters.DeviceIoControl.Type3InputBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
            irp->UserBuffer, stack->Parameters.DeviceIoControl.OutputBufferLength};
}

// Completes the request with the status and the byte count; a user-mode
// request's captures go back first (which may turn the status into an
// access violation).
inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    ReleaseUserRequest(irp);
    status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace sim::portcls
