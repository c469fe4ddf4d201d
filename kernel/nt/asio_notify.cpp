// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Keeps no read pending: a read fails at once with STATUS_NOT_IMPLEMENTED, so a flush has nothing
// to complete and a buffer switch wakes nobody.
NTSTATUS AsioPendRead(PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(stack);
    return STATUS_NOT_IMPLEMENTED;
}

void FlushAsioReadQueue(PFILE_OBJECT file) {
    UNREFERENCED_PARAMETER(file);
}

void AsioHandleContextInit(AsioHandleContext* handle, PFILE_OBJECT file) {
    UNREFERENCED_PARAMETER(handle);
    UNREFERENCED_PARAMETER(file);
}

// AsioStart calls this holding the context's spin lock, so it must not wait or touch pageable
// memory.
ULONG CompleteAsioNotification(AsioClient* client, ULONG buffer_index) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(buffer_index);
    return 0;
}

void AsioBufferSwitchNotify(CardObject* card) {
    UNREFERENCED_PARAMETER(card);
}
