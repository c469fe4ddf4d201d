// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Answers channel queries with fixed results: the sample type is 0 for each channel and the
// handlers return AsioErrUnknownFunction. Output parameters are left unwritten.
LONG AsioSampleTypeOf(Channel* channel, PULONG bytes_per_sample) {
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(bytes_per_sample);
    return 0;
}

// Neither count is written and no result says so: the caller's variables keep their earlier values
// and must be initialised before the call.
void AsioGetChannelCounts(AsioClient* client, PULONG inputs, PULONG outputs) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(inputs);
    UNREFERENCED_PARAMETER(outputs);
}

ULONG AsioGetChannelsHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioGetLatenciesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioGetSamplePositionHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioGetChannelInfoHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
