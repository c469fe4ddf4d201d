// Device files of user processes: requests built as the I/O manager builds
// them for a user-mode caller, their completion and cancellation, and the
// close of the last handle.
#include "device_file.h"

#include <algorithm>
#include <cstring>

#include "control/pool.h"
#include "km/bugcheck.h"
#include "km/pool.h"
#include "km/seh.h"
#include "nt/bugcheck.h"
#include "nt/file_requests.h"
#include "nt/probe.h"
#include "nt/thread.h"
#include "ntstatus.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

constexpr ULONG kSystemBufferTag = sim::Tag("IoSb");

enum class Transfer { Buffered, Direct, Neither };

// The caller's range as the I/O manager checks it before it copies from or
// to it, or locks it: user addresses only, mapped, writable when written.
NTSTATUS CheckCallerRange(const void* address, ULONG length, bool write) {
    if (length == 0) return STATUS_SUCCESS;
    NTSTATUS status = nt::CheckUserRange(address, length, 1);
    if (!NT_SUCCESS(status)) return status;
    return nt::RangeAccessible(nt::CurrentThread().OwnProcess, address, length, write) ? STATUS_SUCCESS
                                                                                       : STATUS_ACCESS_VIOLATION;
}

NTSTATUS NTAPI RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<DeviceRequest*>(context);
    const IO_STATUS_BLOCK status = irp->IoStatus;
    const bool error = IsErrorStatus(status.Status);
    if (!error && request->copy_back) {
        const size_t length = std::min<ULONG_PTR>(status.Information, request->copy_back_length);
        std::memcpy(request->copy_back, request->system_buffer, length);
    }
    if (request->mdl) {
        MmUnlockPages(request->mdl);
        IoFreeMdl(request->mdl);
        request->mdl = nullptr;
        irp->MdlAddress = nullptr;
    }
    request->final = status;
    // A request that failed at once, without pending, leaves the caller's
    // OVERLAPPED and event alone: the caller has its answer from the call.
    if (request->overlapped && (!error || irp->PendingReturned)) {
        __atomic_store_n(&request->overlapped->InternalHigh, status.Information, __ATOMIC_RELAXED);
        __atomic_store_n(&request->overlapped->Internal, ULONG_PTR(ULONG(status.Status)), __ATOMIC_RELEASE);
        if (request->event) KeSetEvent(&request->event->event, IO_NO_INCREMENT, FALSE);
        if (request->completion) request->completion(status);
    }
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    // The list's reference goes with this scope; the IRP with the last one.
    std::shared_ptr<DeviceRequest> last = request->file->Finish(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Locks the caller's pages for a direct transfer.
NTSTATUS LockCallerPages(DeviceRequest& request, PVOID address, ULONG length, LOCK_OPERATION operation) {
    if (length == 0) return STATUS_SUCCESS;
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MmProbeAndLockPages(mdl, UserMode, operation);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        return status;
    }
    request.mdl = mdl;
    request.irp->MdlAddress = mdl;
    return STATUS_SUCCESS;
}

// A system buffer of `size` bytes holding a copy of the input.
NTSTATUS NewSystemBuffer(DeviceRequest& request, const void* input, ULONG input_length, ULONG size) {
    if (size == 0) return STATUS_SUCCESS;
    request.system_buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag);
    if (!request.system_buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(request.system_buffer, 0, size);
    if (input_length) std::memcpy(request.system_buffer, input, input_length);
    request.irp->AssociatedIrp.SystemBuffer = request.system_buffer;
    return STATUS_SUCCESS;
}

// Fills the device's location and the request's buffers by the transfer
// the device (reads) or the control code (device controls) asks for.
NTSTATUS PrepareBuffers(DeviceRequest& request, PDEVICE_OBJECT top, const RequestSpec& spec) {
    PIRP irp = request.irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    NTSTATUS status;
    if (spec.major == IRP_MJ_READ) {
        next->Parameters.Read.Length = spec.output_length;
        next->Parameters.Read.ByteOffset = spec.offset;
        const Transfer transfer = (top->Flags & DO_BUFFERED_IO) ? Transfer::Buffered
                                  : (top->Flags & DO_DIRECT_IO) ? Transfer::Direct
                                                                : Transfer::Neither;
        switch (transfer) {
        case Transfer::Buffered:
            if (!NT_SUCCESS(status = CheckCallerRange(spec.output, spec.output_length, true))) return status;
            if (!NT_SUCCESS(status = NewSystemBuffer(request, nullptr, 0, spec.output_length))) return status;
            request.copy_back = spec.output;
            request.copy_back_length = spec.output_length;
            return STATUS_SUCCESS;
        case Transfer::Direct: return LockCallerPages(request, spec.output, spec.output_length, IoWriteAccess);
        case Transfer::Neither: break;
        }
        irp->UserBuffer = spec.output;
        return STATUS_SUCCESS;
    }
    next->Parameters.DeviceIoControl.IoControlCode = spec.code;
    next->Parameters.DeviceIoControl.InputBufferLength = spec.input_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = spec.output_length;
    switch (METHOD_FROM_CTL_CODE(spec.code)) {
    case METHOD_BUFFERED:
        if (!NT_SUCCESS(status = CheckCallerRange(spec.input, spec.input_length, false))) return status;
        if (!NT_SUCCESS(status = CheckCallerRange(spec.output, spec.output_length, true))) return status;
        if (!NT_SUCCESS(status = NewSystemBuffer(request, spec.input, spec.input_length,
                                                 std::max(spec.input_length, spec.output_length))))
            return status;
        request.copy_back = spec.output;
        request.copy_back_length = spec.output_length;
        return STATUS_SUCCESS;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // The input goes through a system buffer, the output buffer as the
        // locked pages: read by the device (in) or written by it (out).
        if (!NT_SUCCESS(status = CheckCallerRange(spec.input, spec.input_length, false))) return status;
        if (!NT_SUCCESS(status = NewSystemBuffer(request, spec.input, spec.input_length, spec.input_length)))
            return status;
        return LockCallerPages(request, spec.output, spec.output_length,
                               METHOD_FROM_CTL_CODE(spec.code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    default:  // METHOD_NEITHER: the driver gets the caller's addresses and probes them itself
        next->Parameters.DeviceIoControl.Type3InputBuffer = spec.input;
        irp->UserBuffer = spec.output;
        return STATUS_SUCCESS;
    }
}

}  // namespace

DeviceRequest::DeviceRequest() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

DeviceRequest::~DeviceRequest() {
    if (mdl) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    if (system_buffer) ExFreePoolWithTag(system_buffer, kSystemBufferTag);
    if (irp) IoFreeIrp(irp);
    if (issuer) ObDereferenceObject(issuer);
}

DeviceFile::DeviceFile(PFILE_OBJECT file, bool overlapped, bool can_read, bool can_write)
    : file_(file), overlapped_(overlapped), can_read_(can_read), can_write_(can_write) {}

DeviceFile::~DeviceFile() {
    // A handle that was never closed (its process never ended): the file
    // object still goes, without requests the driver would not expect here.
    if (file_) ObDereferenceObject(file_);
}

bool DeviceFile::BeginUse() {
    std::lock_guard guard(lock_);
    if (closing_) return false;
    ++users_;
    return true;
}

void DeviceFile::EndUse() {
    std::lock_guard guard(lock_);
    if (--users_ == 0 && in_flight_.empty()) idle_.notify_all();
}

std::shared_ptr<DeviceRequest> DeviceFile::Finish(DeviceRequest* request) {
    std::shared_ptr<DeviceRequest> owned;
    std::lock_guard guard(lock_);
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [&](const std::shared_ptr<DeviceRequest>& entry) { return entry.get() == request; });
    if (it != in_flight_.end()) {
        owned = std::move(*it);
        in_flight_.erase(it);
    }
    if (users_ == 0 && in_flight_.empty()) idle_.notify_all();
    return owned;
}

void DeviceFile::Cancel(PKTHREAD issuer) {
    std::vector<std::shared_ptr<DeviceRequest>> chosen;
    {
        std::lock_guard guard(lock_);
        for (const auto& request : in_flight_)
            if (!issuer || request->issuer == issuer) chosen.push_back(request);
    }
    // Each IRP stays allocated while `chosen` holds its request, even if it
    // completes meanwhile.
    for (const auto& request : chosen) IoCancelIrp(request->irp);
}

std::shared_ptr<DeviceRequest> DeviceFile::FindInFlight(LPOVERLAPPED overlapped) {
    std::lock_guard guard(lock_);
    for (const auto& request : in_flight_)
        if (request->overlapped == overlapped) return request;
    return nullptr;
}

PFILE_OBJECT DeviceFile::ReferenceFileObject() const {
    std::lock_guard guard(lock_);
    if (file_) ObReferenceObject(file_);
    return file_;
}

LONGLONG DeviceFile::CurrentOffset() const {
    std::lock_guard guard(lock_);
    return file_ ? file_->CurrentByteOffset.QuadPart : 0;  // closed meanwhile: the request will be refused
}

void DeviceFile::Advance(ULONG_PTR bytes) {
    std::lock_guard guard(lock_);
    if (file_) file_->CurrentByteOffset.QuadPart += LONGLONG(bytes);
}

void DeviceFile::RunDown() { Cancel(nullptr); }

// The file object is referenced by the handle and by every request in
// flight, so IRP_MJ_CLOSE waits for the last of them, as on Windows.
void DeviceFile::Closed() {
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        closing_ = true;
    }
    nt::SendFileRequest(file_, IRP_MJ_CLEANUP, KernelMode);
    {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [&] { return users_ == 0 && in_flight_.empty(); });
    }
    nt::SendFileRequest(file_, IRP_MJ_CLOSE, KernelMode);
    PFILE_OBJECT file;
    {
        std::lock_guard guard(lock_);
        file = file_;
        file_ = nullptr;
    }
    ObDereferenceObject(file);
}

NTSTATUS DeviceFile::Issue(const RequestSpec& spec, ULONG_PTR* information) {
    *information = 0;
    if (!BeginUse()) return STATUS_INVALID_HANDLE;  // closed on another thread meanwhile
    struct Use {
        DeviceFile* file;
        ~Use() { file->EndUse(); }
    } use{this};

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file_->DeviceObject);
    struct TopReference {
        PDEVICE_OBJECT device;
        ~TopReference() { ObDereferenceObject(device); }
    } top_reference{top};

    auto request = std::make_shared<DeviceRequest>();
    request->file = shared_from_this();
    request->issuer = KeGetCurrentThread();
    ObReferenceObject(request->issuer);  // as an IRP keeps its thread: CancelIo tells threads apart by it
    request->overlapped = spec.overlapped;
    request->event = spec.event;
    request->completion = spec.completion;
    request->irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!request->irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = request->irp;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = request->issuer;
    irp->Tail.Overlay.OriginalFileObject = file_;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = spec.major;
    next->FileObject = file_;
    NTSTATUS status = PrepareBuffers(*request, top, spec);
    if (!NT_SUCCESS(status)) return status;

    if (spec.overlapped) {
        spec.overlapped->Internal = ULONG_PTR(STATUS_PENDING);
        spec.overlapped->InternalHigh = 0;
    }
    if (spec.event) KeClearEvent(&spec.event->event);
    IoSetCompletionRoutine(irp, RequestDone, request.get(), TRUE, TRUE, TRUE);
    {
        std::lock_guard guard(lock_);
        in_flight_.push_back(request);
    }
    const NTSTATUS returned = IoCallDriver(top, irp);
    if (returned == STATUS_PENDING) {
        if (!spec.wait) return STATUS_PENDING;
        KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE, nullptr);
    } else if (KeReadStateEvent(&request->done) == 0) {
        Finish(request.get());
        nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_RETURNED_WITHOUT_COMPLETION",
                     "a dispatch routine returned a status other than STATUS_PENDING without completing the "
                     "user-mode request",
                     ULONG_PTR(top), ULONG_PTR(irp), ULONG_PTR(returned));
    }
    *information = request->final.Information;
    return request->final.Status;
}

}  // namespace sim::win32
