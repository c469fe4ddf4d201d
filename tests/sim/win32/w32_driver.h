#pragma once
// A small kernel driver for the user-mode tests: three named devices with
// DOS links, one per transfer kind of reads (buffered, direct, neither). It
// records what reaches it, queues reads (and one control code) in a
// cancel-safe queue, completes its queued requests when the test says so,
// and flushes a file's queued requests at its cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "km/csq.h"
#include "nt/io_manager.h"
#include "wdm.h"

namespace w32test {

constexpr ULONG Code(ULONG function, ULONG method, ULONG access = FILE_ANY_ACCESS) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
}
// Copies the input to the output, each byte plus one.
constexpr ULONG kEchoNeither = Code(0x900, METHOD_NEITHER);
constexpr ULONG kEchoBuffered = Code(0x901, METHOD_BUFFERED);
// Completes with the status the input holds and writes 4 bytes of output.
constexpr ULONG kCompleteWith = Code(0x902, METHOD_BUFFERED);
// Queued like a read.
constexpr ULONG kPendControl = Code(0x903, METHOD_NEITHER);
constexpr ULONG kNeedsWrite = Code(0x904, METHOD_NEITHER, FILE_WRITE_ACCESS);
// References the calling thread and raises its priority, as a driver keeps
// the thread it notifies.
constexpr ULONG kRememberThread = Code(0x905, METHOD_NEITHER);
constexpr KPRIORITY kRememberedPriority = 25;
// Copies the input (a system buffer) into the output (locked pages), each byte plus one.
constexpr ULONG kEchoOutDirect = Code(0x906, METHOD_OUT_DIRECT);

// A request as it reached the driver.
struct Seen {
    std::string what;  // "create", "cleanup", "close", "read", "control"
    KPROCESSOR_MODE mode;
    PEPROCESS process;
    PFILE_OBJECT file;
    PVOID system_buffer;
    PVOID user_buffer;
    PVOID type3_input;
    PMDL mdl;
};

class Driver {
public:
    Driver() {
        self_ = this;
        driver_ = sim::nt::CreateDriverObject(u"w32test");
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL})
            driver_->MajorFunction[major] = Dispatch;
        Add(u"W32Buffered", DO_BUFFERED_IO);
        Add(u"W32Direct", DO_DIRECT_IO);
        Add(u"W32Neither", 0);
        IoCsqInitialize(&csq_, Insert, Remove, Peek, Acquire, Release, CompleteCanceled);
    }
    ~Driver() {
        for (const auto& name : links_) {
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, name.c_str());
            IoDeleteSymbolicLink(&link);
        }
        while (driver_->DeviceObject) IoDeleteDevice(driver_->DeviceObject);
        sim::nt::DeleteDriverObject(driver_);
        self_ = nullptr;
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    std::vector<Seen> seen() {
        std::lock_guard guard(log_lock_);
        return seen_;
    }
    // What reached the driver, in order, with the queue's own events
    // ("cancelled" for a request its cancel routine handed back, "flushed"
    // for one completed at cleanup).
    std::vector<std::string> log() {
        std::lock_guard guard(log_lock_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard guard(log_lock_);
        seen_.clear();
        log_.clear();
    }
    size_t Queued() {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        size_t count = queue_.size();
        KeReleaseSpinLock(&lock_, irql);
        return count;
    }
    // Completes the oldest queued request: `bytes` bytes of `fill` into a
    // read's buffer (its system buffer or locked pages). Any IRQL up to
    // DISPATCH_LEVEL, as from a deferred procedure. False when none is queued.
    bool CompleteNext(NTSTATUS status, ULONG bytes, UCHAR fill) {
        PIRP irp = IoCsqRemoveNextIrp(&csq_, nullptr);
        if (!irp) return false;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (NT_SUCCESS(status) && stack->MajorFunction == IRP_MJ_READ && bytes) {
            void* buffer = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                           : irp->AssociatedIrp.SystemBuffer;
            std::memset(buffer, fill, std::min(bytes, stack->Parameters.Read.Length));
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = NT_SUCCESS(status) ? bytes : 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }

    bool pend_reads = true;        // false: reads complete at once with their buffer filled with 0x5A
    bool flush_at_cleanup = true;  // false: queued requests outlive the cleanup
    NTSTATUS create_status = STATUS_SUCCESS;
    PETHREAD remembered = nullptr;  // kRememberThread, referenced

private:
    void Add(const std::u16string& name, ULONG transfer) {
        std::u16string device_name = u"\\Device\\" + name;
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, device_name.c_str());
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver_, 0, &text, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags |= transfer;
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        links_.push_back(u"\\DosDevices\\" + name);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, links_.back().c_str());
        ASSERT_EQ(IoCreateSymbolicLink(&link, &text), STATUS_SUCCESS);
    }

    void Record(const std::string& what, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        std::lock_guard guard(log_lock_);
        seen_.push_back({what, irp->RequestorMode, PsGetCurrentProcess(), stack->FileObject,
                         irp->AssociatedIrp.SystemBuffer, irp->UserBuffer,
                         stack->Parameters.DeviceIoControl.Type3InputBuffer, irp->MdlAddress});
        log_.push_back(what);
    }
    void Note(const std::string& what) {
        std::lock_guard guard(log_lock_);
        log_.push_back(what);
    }

    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        Driver& self = *self_;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: self.Record("create", irp); return Complete(irp, self.create_status);
        case IRP_MJ_CLEANUP:
            self.Record("cleanup", irp);
            if (self.flush_at_cleanup) {
                while (PIRP queued = IoCsqRemoveNextIrp(&self.csq_, stack->FileObject)) {
                    self.Note("flushed");
                    Complete(queued, STATUS_CANCELLED);
                }
            }
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE: self.Record("close", irp); return Complete(irp, STATUS_SUCCESS);
        case IRP_MJ_READ:
            self.Record("read", irp);
            if (self.pend_reads) {
                IoCsqInsertIrp(&self.csq_, irp, nullptr);
                return STATUS_PENDING;
            }
            return self.ReadNow(device, irp, stack->Parameters.Read.Length);
        default: self.Record("control", irp); return self.Control(irp, stack);
        }
    }

    NTSTATUS ReadNow(PDEVICE_OBJECT device, PIRP irp, ULONG length) {
        void* buffer = irp->UserBuffer;
        if (device->Flags & DO_BUFFERED_IO) buffer = irp->AssociatedIrp.SystemBuffer;
        if (device->Flags & DO_DIRECT_IO) buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            if (!(device->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) && irp->RequestorMode != KernelMode)
                ProbeForWrite(buffer, length, 1);
            std::memset(buffer, 0x5A, length);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
    }

    NTSTATUS Control(PIRP irp, PIO_STACK_LOCATION stack) {
        const auto& parameters = stack->Parameters.DeviceIoControl;
        switch (parameters.IoControlCode) {
        case kEchoNeither: {
            auto* in = static_cast<const UCHAR*>(parameters.Type3InputBuffer);
            auto* out = static_cast<UCHAR*>(irp->UserBuffer);
            const ULONG length = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
            NTSTATUS status = STATUS_SUCCESS;
            __try {
                if (irp->RequestorMode != KernelMode) {
                    ProbeForRead(in, parameters.InputBufferLength, 1);
                    ProbeForWrite(out, parameters.OutputBufferLength, 1);
                }
                for (ULONG i = 0; i < length; ++i) out[i] = UCHAR(in[i] + 1);
            } __except (EXCEPTION_EXECUTE_HANDLER) {
                status = GetExceptionCode();
            }
            return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
        }
        case kEchoBuffered: {
            auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            for (ULONG i = 0; i < parameters.InputBufferLength; ++i) buffer[i] = UCHAR(buffer[i] + 1);
            return Complete(irp, STATUS_SUCCESS, std::min(parameters.InputBufferLength, parameters.OutputBufferLength));
        }
        case kEchoOutDirect: {
            auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            const ULONG length = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
            for (ULONG i = 0; i < length; ++i) out[i] = UCHAR(in[i] + 1);
            return Complete(irp, STATUS_SUCCESS, length);
        }
        case kCompleteWith: {
            NTSTATUS status;
            std::memcpy(&status, irp->AssociatedIrp.SystemBuffer, sizeof status);
            std::memset(irp->AssociatedIrp.SystemBuffer, 0xC3, 4);
            return Complete(irp, status, 4);
        }
        case kPendControl: IoCsqInsertIrp(&csq_, irp, nullptr); return STATUS_PENDING;
        case kRememberThread:
            remembered = PsGetCurrentThread();
            ObReferenceObject(remembered);
            KeSetPriorityThread(remembered, kRememberedPriority);
            return Complete(irp, STATUS_SUCCESS);
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    // The queue's callbacks: requests in arrival order, peeked by file.
    static Driver& Of(PIO_CSQ csq) { return *CONTAINING_RECORD(csq, QueueHeader, csq)->owner; }
    static VOID NTAPI Insert(PIO_CSQ csq, PIRP irp) { Of(csq).queue_.push_back(irp); }
    static VOID NTAPI Remove(PIO_CSQ csq, PIRP irp) {
        auto& queue = Of(csq).queue_;
        queue.erase(std::find(queue.begin(), queue.end(), irp));
    }
    static PIRP NTAPI Peek(PIO_CSQ csq, PIRP irp, PVOID file) {
        auto& queue = Of(csq).queue_;
        auto it = irp ? std::find(queue.begin(), queue.end(), irp) + 1 : queue.begin();
        for (; it != queue.end(); ++it)
            if (!file || IoGetCurrentIrpStackLocation(*it)->FileObject == file) return *it;
        return nullptr;
    }
    static VOID NTAPI Acquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&Of(csq).lock_, irql); }
    static VOID NTAPI Release(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&Of(csq).lock_, irql); }
    static VOID NTAPI CompleteCanceled(PIO_CSQ csq, PIRP irp) {
        Of(csq).Note("cancelled");
        Complete(irp, STATUS_CANCELLED);
    }

    static inline Driver* self_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::u16string> links_;
    struct QueueHeader {
        IO_CSQ csq;
        Driver* owner;
    } queue_header_{{}, this};
    IO_CSQ& csq_ = queue_header_.csq;
    KSPIN_LOCK lock_ = 0;
    std::deque<PIRP> queue_;
    std::mutex log_lock_;
    std::vector<Seen> seen_;
    std::vector<std::string> log_;
};

}  // namespace w32test
