// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Refuses to claim or release devices with AsioErrUnknownFunction. The request and its ids are not
// read, so no device record changes owner.
ULONG AsioClaimDevices(AsioClient* client, const AsioOpenContextRequest& request, const ULONG* ids) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(request);
    UNREFERENCED_PARAMETER(ids);
    return AsioErrUnknownFunction;
}

// The result is an error even for a client that holds no device.
ULONG AsioReleaseDevices(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return AsioErrUnknownFunction;
}

ULONG AsioClaimDevicesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioReleaseDevicesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
