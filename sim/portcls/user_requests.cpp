// User-mode kernel-streaming requests: their buffers probed and captured
// before the framework reads them, and given back at completion.
//
// The capture lives in a pool block that the request points to from its
// first driver-context slot (the framework's own while it holds the
// request; the cancel-safe queue uses the last slot).
#include "user_requests.h"

#include <algorithm>
#include <cstring>

#include "framework.h"
#include "km/seh.h"
#include "ks.h"
#include "nt/probe.h"
#include "nt/thread.h"

namespace sim::portcls {
namespace {

constexpr ULONG kCaptureTag = Tag("PcUc");
constexpr int kCaptureSlot = 0;

struct Capture {
    ULONG code;
    PVOID user_input;  // the requestor's own buffers, restored at completion
    PVOID user_output;
    ULONG output_size;
    PVOID input;  // pool copies (property); the headers (stream)
    PVOID output;
    PMDL mdls;          // stream: the locked data of the headers, chained
    PEPROCESS process;  // the requestor's
};

// A range of the requestor: user addresses, mapped, writable when written.
NTSTATUS CheckRange(const void* address, ULONG length, bool write) {
    if (length == 0) return STATUS_SUCCESS;
    __try {
        if (write)
            ProbeForWrite(const_cast<void*>(address), length, 1);
        else
            ProbeForRead(address, length, 1);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    // A read of an unmapped page would fault inside the guarded region on
    // Windows; here the range is looked at before it is copied.
    return nt::RangeAccessible(nt::CurrentThread().Process, address, length, write) ? STATUS_SUCCESS
                                                                                    : STATUS_ACCESS_VIOLATION;
}

void FreeCapture(Capture* capture) {
    while (PMDL mdl = capture->mdls) {
        capture->mdls = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    if (capture->input) ExFreePoolWithTag(capture->input, kCaptureTag);
    if (capture->output) ExFreePoolWithTag(capture->output, kCaptureTag);
    ExFreePoolWithTag(capture, kCaptureTag);
}

// A pool copy of `length` bytes of the requestor's range (none for 0).
NTSTATUS CopyIn(const void* source, ULONG length, PVOID* copy) {
    *copy = nullptr;
    if (length == 0) return STATUS_SUCCESS;
    *copy = ExAllocatePoolWithTag(NonPagedPool, length, kCaptureTag);
    if (!*copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(*copy, source, length);
    return STATUS_SUCCESS;
}

// The property and its value: the input is only read; the value is read
// for a set and written for a get or a basic-support query. An event's
// enabling (the KSEVENT, then the KSEVENTDATA) and its disabling (the
// KSEVENTDATA) are only read.
NTSTATUS CaptureControl(Capture& capture, ULONG input_size) {
    NTSTATUS status = CheckRange(capture.user_input, input_size, false);
    if (NT_SUCCESS(status)) status = CopyIn(capture.user_input, input_size, &capture.input);
    if (!NT_SUCCESS(status)) return status;
    bool write = capture.code == IOCTL_KS_PROPERTY;
    if (write && input_size >= sizeof(KSPROPERTY))
        write = (static_cast<const KSPROPERTY*>(capture.input)->Flags & KSPROPERTY_TYPE_SET) == 0;
    status = CheckRange(capture.user_output, capture.output_size, write);
    if (NT_SUCCESS(status)) status = CopyIn(capture.user_output, capture.output_size, &capture.output);
    return status;
}

// The headers, and the data of each: locked, and reached through its
// system address. A read fills the data, a write only reads it.
NTSTATUS CaptureStream(Capture& capture, bool read) {
    const ULONG size = capture.output_size;
    if (size < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
    NTSTATUS status = CheckRange(capture.user_output, size, read);
    if (NT_SUCCESS(status)) status = CopyIn(capture.user_output, size, &capture.output);
    if (!NT_SUCCESS(status)) return status;
    auto* bytes = static_cast<UCHAR*>(capture.output);
    // The copy is what counts from here: the requestor may change its own
    // headers meanwhile.
    const ULONG stride = reinterpret_cast<const KSSTREAM_HEADER*>(bytes)->Size;
    if (stride < sizeof(KSSTREAM_HEADER) || stride % alignof(KSSTREAM_HEADER) || size % stride)
        return STATUS_INVALID_BUFFER_SIZE;
    PMDL* tail = &capture.mdls;
    for (ULONG offset = 0; offset < size; offset += stride) {
        auto* header = reinterpret_cast<KSSTREAM_HEADER*>(bytes + offset);
        if (header->Size != stride) return STATUS_INVALID_BUFFER_SIZE;
        if (!read && header->DataUsed > header->FrameExtent) return STATUS_INVALID_BUFFER_SIZE;
        const ULONG length = read ? header->FrameExtent : header->DataUsed;
        if (length == 0) {
            header->Data = nullptr;
            continue;
        }
        if (!NT_SUCCESS(status = nt::CheckUserRange(header->Data, length, 1))) return status;
        PMDL mdl = IoAllocateMdl(header->Data, length, FALSE, FALSE, nullptr);
        if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
        __try {
            MmProbeAndLockPages(mdl, UserMode, read ? IoWriteAccess : IoReadAccess);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        if (!NT_SUCCESS(status)) {
            IoFreeMdl(mdl);
            return status;
        }
        *tail = mdl;
        tail = &mdl->Next;
        header->Data = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        if (!header->Data) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CaptureUserRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& parameters = stack->Parameters.DeviceIoControl;
    const ULONG code = parameters.IoControlCode;
    const bool stream = code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM;
    if (!stream && code != IOCTL_KS_PROPERTY && code != IOCTL_KS_ENABLE_EVENT && code != IOCTL_KS_DISABLE_EVENT)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* capture = static_cast<Capture*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Capture), kCaptureTag));
    if (!capture) return STATUS_INSUFFICIENT_RESOURCES;
    *capture = {code,    parameters.Type3InputBuffer, irp->UserBuffer, parameters.OutputBufferLength, nullptr, nullptr,
                nullptr, nt::CurrentThread().Process};
    const NTSTATUS status = stream ? CaptureStream(*capture, code == IOCTL_KS_READ_STREAM)
                                   : CaptureControl(*capture, parameters.InputBufferLength);
    if (!NT_SUCCESS(status)) {
        FreeCapture(capture);
        return status;
    }
    parameters.Type3InputBuffer = capture->input;
    irp->UserBuffer = capture->output;
    irp->Tail.Overlay.DriverContext[kCaptureSlot] = capture;
    return STATUS_SUCCESS;
}

const void* RequestorInput(PIRP irp) {
    auto* capture = static_cast<Capture*>(irp->Tail.Overlay.DriverContext[kCaptureSlot]);
    if (capture && irp->RequestorMode != KernelMode) return capture->user_input;
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer;
}

const void* RequestorOutput(PIRP irp) {
    auto* capture = static_cast<Capture*>(irp->Tail.Overlay.DriverContext[kCaptureSlot]);
    if (capture && irp->RequestorMode != KernelMode) return capture->user_output;
    return irp->UserBuffer;
}

void ReleaseUserRequest(PIRP irp) {
    auto* capture = static_cast<Capture*>(irp->Tail.Overlay.DriverContext[kCaptureSlot]);
    if (!capture || irp->RequestorMode == KernelMode) return;
    irp->Tail.Overlay.DriverContext[kCaptureSlot] = nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.Type3InputBuffer = capture->user_input;
    irp->UserBuffer = capture->user_output;
    // As the I/O manager's buffered copy: into the requestor's process,
    // whatever context completes the request.
    PEPROCESS process = capture->process;
    NTSTATUS& status = irp->IoStatus.Status;
    auto writable = [&](const void* address, size_t length) {
        return nt::CheckUserRange(address, length, 1) == STATUS_SUCCESS &&
               nt::RangeAccessible(process, address, length, true);
    };
    if (NT_SUCCESS(status) && capture->output) {
        if (capture->code == IOCTL_KS_PROPERTY) {
            const ULONG length = ULONG(std::min<ULONG_PTR>(irp->IoStatus.Information, capture->output_size));
            if (length && writable(capture->user_output, length))
                std::memcpy(capture->user_output, capture->output, length);
            else if (length)
                status = STATUS_ACCESS_VIOLATION;
        } else if (capture->code == IOCTL_KS_READ_STREAM) {
            // Only what the framework filled goes back; the requestor's data
            // addresses stay its own.
            const ULONG stride = static_cast<const KSSTREAM_HEADER*>(capture->output)->Size;
            for (ULONG offset = 0; offset + stride <= capture->output_size; offset += stride) {
                const auto* filled =
                    reinterpret_cast<const KSSTREAM_HEADER*>(static_cast<UCHAR*>(capture->output) + offset);
                auto* own = reinterpret_cast<KSSTREAM_HEADER*>(static_cast<UCHAR*>(capture->user_output) + offset);
                if (!writable(&own->DataUsed, sizeof own->DataUsed)) {
                    status = STATUS_ACCESS_VIOLATION;
                    break;
                }
                own->DataUsed = filled->DataUsed;
            }
        }
    }
    // A warning (STATUS_BUFFER_OVERFLOW) keeps its count: the size the
    // value needs. An error hands back nothing.
    if ((ULONG(status) >> 30) == 3 && capture->code == IOCTL_KS_PROPERTY) irp->IoStatus.Information = 0;
    FreeCapture(capture);
}

}  // namespace sim::portcls
