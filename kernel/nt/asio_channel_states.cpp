// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Refuses channel state queries with AsioErrUnknownFunction. The caller's table is left unwritten,
// so its contents mean nothing after the call.
ULONG AsioGetChannelStates(AsioClient* client, AsioChannelStateTable* table) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(table);
    return AsioErrUnknownFunction;
}

// Returns 0, unlike its handler, which answers AsioErrUnknownFunction; the user address is neither
// probed nor kept.
ULONG AsioWatchChannelStates(AsioDeviceContext* context, ULONG64 user_address) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(user_address);
    return 0;
}

ULONG AsioGetChannelStatesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioWatchChannelStatesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
