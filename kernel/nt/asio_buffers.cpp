// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Answers the buffer calls with AsioErrUnknownFunction. Neither the client nor the call is read,
// so a null client gets the same answer, and no slot or streaming channel changes.
ULONG AsioDisposeBuffers(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return AsioErrUnknownFunction;
}

ULONG AsioCreateBuffersHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioDisposeBuffersHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioGetBufferSizeHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
