// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Answers 0 to rate questions and rate changes, and AsioErrUnknownFunction from the handlers,
// without reading the context.
ULONG ContextCanSampleRate(AsioDeviceContext* context, ULONG rate) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(rate);
    return 0;
}

// *synced is not written, so the caller must set it beforehand. The rate returned is 0 and must
// not be used as a divisor.
ULONG ContextGetSampleRate(AsioDeviceContext* context, PULONG synced) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(synced);
    return 0;
}

// The context keeps its rate whatever value is passed.
ULONG ContextSetSampleRate(AsioDeviceContext* context, ULONG rate) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(rate);
    return 0;
}

ULONG AsioCanSampleRateHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioGetSampleRateHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioSetSampleRateHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
