// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Makes no device context: creation gives null, destruction does nothing, and open and close
// answer AsioErrUnknownFunction.
AsioDeviceContext* CreateAsioDeviceContext(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return nullptr;
}

// Takes a PVOID, so the compiler does not check that the pointer is an AsioDeviceContext.
void DestroyAsioDeviceContext(PVOID context) {
    UNREFERENCED_PARAMETER(context);
}

ULONG AsioCloseContext(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return AsioErrUnknownFunction;
}

ULONG AsioOpenContextHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioCloseContextHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
