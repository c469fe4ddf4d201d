// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Answers stop, start, output-ready and input monitor calls with AsioErrUnknownFunction. No
// channel is touched and no lock is taken, and a null client gets the same answer as a valid one.
ULONG AsioStop(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return AsioErrUnknownFunction;
}

ULONG AsioStartHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioStopHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioOutputReadyHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioSetInputMonitorHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
