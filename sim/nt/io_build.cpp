// Requests the I/O manager builds for a kernel caller, completed into the
// caller's status block and event.
#include <cstdlib>
#include <cstring>

#include "bugcheck.h"
#include "io_irp.h"
#include "ntstatus.h"

namespace {

// Does the part both builders share. The event and status block are stored as pointers, not
// copied, so the caller must keep them alive until the request completes.
PIRP NewRequest(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK status_block, const char* routine) {
    sim::nt::RequireNonNull(device, routine, "DeviceObject");
    // One stack location for each layer: a device attached above a single other has StackSize 2
    // and gets two.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    irp->UserEvent = event;
    irp->UserIosb = status_block;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}

// A buffer the size of the larger transfer, holding a copy of the input.
PVOID NewSystemBuffer(const void* input, ULONG input_length, ULONG output_length) {
    // One buffer serves both directions. With 16 bytes in and 64 out it is 64 bytes long, the
    // input in the first 16 and zeros in the other 48.
    const ULONG size = input_length > output_length ? input_length : output_length;
    // Null also means that there is nothing to transfer, so callers look at the lengths before
    // they treat it as a failed allocation.
    if (size == 0) return nullptr;
    void* buffer = std::calloc(1, size);
    if (buffer && input && input_length) std::memcpy(buffer, input, input_length);
    return buffer;
}

}  // namespace

extern "C" {

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    // The transfer method is the low two bits of the control code.
    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
        sim::nt::NotModelled("IoBuildDeviceIoControlRequest (METHOD_IN_DIRECT / METHOD_OUT_DIRECT)");
    PIRP irp = NewRequest(DeviceObject, Event, IoStatusBlock, "IoBuildDeviceIoControlRequest");
    if (!irp) return nullptr;
    // The next location, not the current one, is filled in: it becomes current for the target
    // driver when the IRP is sent.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    sim::nt::BuiltRequest request;
    if (method == METHOD_BUFFERED) {
        request.system_buffer = NewSystemBuffer(InputBuffer, InputBufferLength, OutputBufferLength);
        if (!request.system_buffer && (InputBufferLength || OutputBufferLength)) {
            IoFreeIrp(irp);
            return nullptr;
        }
        // The IRP carries only the system buffer here, so the caller's output address and size are
        // recorded in the request.
        request.output_buffer = OutputBuffer;
        request.output_length = OutputBufferLength;
        irp->AssociatedIrp.SystemBuffer = request.system_buffer;
    } else {  // METHOD_NEITHER: the driver sees the caller's addresses
        // Nothing is copied for this method, so both caller buffers must stay valid while the
        // driver works on them.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    // Comes last, when no failure exit remains: the exits above free an IRP that has not been
    // adopted yet.
    sim::nt::AdoptBuiltRequest(irp, request);
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    const bool transfer = MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE;
    if (!transfer && MajorFunction != IRP_MJ_PNP && MajorFunction != IRP_MJ_POWER &&
        MajorFunction != IRP_MJ_FLUSH_BUFFERS && MajorFunction != IRP_MJ_SHUTDOWN)
        sim::nt::NotModelled(
            "IoBuildSynchronousFsdRequest (a major function other than read, write, PnP, power, "
            "flush or shutdown)");
    // NewRequest makes the same check, but Flags is read before that call.
    sim::nt::RequireNonNull(DeviceObject, "IoBuildSynchronousFsdRequest", "DeviceObject");
    if (transfer && (DeviceObject->Flags & DO_DIRECT_IO))
        sim::nt::NotModelled("IoBuildSynchronousFsdRequest (a direct-I/O device)");
    PIRP irp = NewRequest(DeviceObject, Event, IoStatusBlock, "IoBuildSynchronousFsdRequest");
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = UCHAR(MajorFunction);
    sim::nt::BuiltRequest request;
    // For the other major functions Buffer, Length and StartingOffset are ignored.
    if (transfer) {
        // Writes go through Parameters.Read as well: the Read and Write members of the union lay
        // out Length and ByteOffset alike.
        next->Parameters.Read.Length = Length;
        if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            const bool read = MajorFunction == IRP_MJ_READ;
            // A write of 512 bytes copies all 512 in; a read passes null and starts from zeros, so
            // the caller's old contents do not reach the driver.
            request.system_buffer = NewSystemBuffer(read ? nullptr : Buffer, Length, Length);
            // A transfer of length zero has no buffer and still succeeds.
            if (!request.system_buffer && Length) {
                IoFreeIrp(irp);
                return nullptr;
            }
            // Only a read has data to bring back to the caller, so a write leaves the output
            // fields unset.
            if (read) {
                request.output_buffer = Buffer;
                request.output_length = Length;
            }
            irp->AssociatedIrp.SystemBuffer = request.system_buffer;
        } else {
            // With neither buffered nor direct I/O the driver gets the caller's address as it is.
            irp->UserBuffer = Buffer;
        }
    }
    sim::nt::AdoptBuiltRequest(irp, request);
    return irp;
}

}  // extern "C"
