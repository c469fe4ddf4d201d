// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Answers device requests with STATUS_NOT_IMPLEMENTED and the control switch with
// AsioErrUnknownFunction. The error passed in is not looked at, so even AsioOk becomes a failure
// status.
NTSTATUS AsioErrorToStatus(ULONG error) {
    UNREFERENCED_PARAMETER(error);
    return STATUS_NOT_IMPLEMENTED;
}

// Returns the status without completing the IRP or filling its IoStatus; both stay with the
// caller.
NTSTATUS AsioDeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(stack);
    return STATUS_NOT_IMPLEMENTED;
}

ULONG AsioIoctlSwitch(AsioCall& call, ULONG index) {
    UNREFERENCED_PARAMETER(call);
    UNREFERENCED_PARAMETER(index);
    return AsioErrUnknownFunction;
}

NTSTATUS AsioDeviceDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(header);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(stack);
    return STATUS_NOT_IMPLEMENTED;
}
