// The control device's request handler.
#include "nt/control_device.h"

// TODO: the control device's I/O controls (version, card properties,
// handler-table functions) come with the control device; until then a
// control handle opens and closes but serves no request.
NTSTATUS ControlIoctlDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(header);
    UNREFERENCED_PARAMETER(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
