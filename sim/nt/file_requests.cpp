// Requests from files: open by name, device control, cleanup and close.
#include "file_requests.h"

#include "bugcheck.h"
#include "control/files.h"
#include "io_manager.h"
#include "io_wait.h"

namespace sim::nt {

// Tries the whole path first, then cuts at one backslash after another from the right, so the
// deepest matching name wins. If only \Device\Foo is known, \Device\Foo\a\b fails twice before it
// matches, and the file name is \a\b with its leading backslash. A path that is itself a device
// name gives an empty file name. The loop stops at the leading backslash, which is offset 0.
NTSTATUS ResolveDevicePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* file_name) {
    *device = nullptr;
    file_name->clear();
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::u16string name(path);
    if (name.starts_with(u"\\\\?\\")) name[1] = u'?';
    for (size_t end = name.size(); end > 0; end = name.rfind(u'\\', end - 1)) {
        if (PDEVICE_OBJECT found = LookupDeviceByName(name.substr(0, end))) {
            *device = found;
            *file_name = name.substr(end);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Takes the top of the stack by reference and holds it until the request is done, because the
// stack size and the call both depend on that device. The request is freed here after the wait,
// unlike the one DeviceIoControlFile sends.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, KPROCESSOR_MODE mode) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    const NTSTATUS status = CallDriverAndWait(top, irp, "file request");
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

}  // namespace sim::nt

namespace sim {

NTSTATUS OpenDeviceFile(std::u16string_view path, PFILE_OBJECT* file) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "OpenDeviceFile");
    nt::RequireNonNull(file, "OpenDeviceFile", "file");
    *file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string file_name;
    NTSTATUS status = nt::ResolveDevicePath(path, &device, &file_name);
    if (!NT_SUCCESS(status)) return status;
    PFILE_OBJECT opened = nt::CreateFileObject(device, file_name);
    // The create request must succeed before the caller sees the file object; on failure the
    // reference is dropped and *file stays null.
    status = nt::SendFileRequest(opened, IRP_MJ_CREATE, KernelMode);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(opened);
        return status;
    }
    *file = opened;
    return status;
}

NTSTATUS OpenRelatedDeviceFile(PFILE_OBJECT related, std::u16string_view name, PFILE_OBJECT* file) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "OpenRelatedDeviceFile");
    nt::RequireNonNull(file, "OpenRelatedDeviceFile", "file");
    *file = nullptr;
    if (!related) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT opened = nt::CreateRelatedFileObject(related, std::u16string(name));
    const NTSTATUS status = nt::SendFileRequest(opened, IRP_MJ_CREATE, KernelMode);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(opened);
        return status;
    }
    *file = opened;
    return status;
}

// Sends close even when cleanup failed, and drops the file reference in either case, so the caller
// must not use the file afterwards. A cleanup failure is returned ahead of the status of close.
NTSTATUS CloseDeviceFile(PFILE_OBJECT file) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "CloseDeviceFile");
    if (!file) return STATUS_INVALID_HANDLE;
    const NTSTATUS cleanup = nt::SendFileRequest(file, IRP_MJ_CLEANUP, KernelMode);
    const NTSTATUS close = nt::SendFileRequest(file, IRP_MJ_CLOSE, KernelMode);
    ObDereferenceObject(file);
    return NT_SUCCESS(cleanup) ? close : cleanup;
}

NTSTATUS DeviceIoControlFile(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_bytes, void* out, ULONG out_bytes,
                             ULONG_PTR* information) {
    nt::RequireIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControlFile");
    if (information) *information = 0;
    if (!file) return STATUS_INVALID_HANDLE;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    // The event and the status block live on this stack frame, so the function may not return
    // while the request is pending.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    // The input is only read: copied into the system buffer, or handed to
    // the driver as the requestor's own address for METHOD_NEITHER.
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, const_cast<void*>(in), in_bytes, out, out_bytes, FALSE, &done,
                                             &io_status);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The build call is not given the file, so it is set here in both places, before the driver
    // sees the request.
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS status = IoCallDriver(top, irp);  // the I/O manager frees the request at its completion
    // Only a pending request is waited for, and its final status then comes from the status block;
    // any other status is already the result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io_status.Status;
    }
    ObDereferenceObject(top);
    if (information) *information = io_status.Information;
    return status;
}

}  // namespace sim
