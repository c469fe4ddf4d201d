// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Gives empty results for clock enumeration and selection: no entries are built, there is no
// master clock, and the handlers answer AsioErrUnknownFunction.
ULONG BuildClockEntries(AsioDeviceContext* context) {
    UNREFERENCED_PARAMETER(context);
    return 0;
}

// Frees nothing, in step with BuildClockEntries, which allocates nothing; a repeated call has no
// effect.
void FreeClockEntries(AsioDeviceContext* context) {
    UNREFERENCED_PARAMETER(context);
}

ULONG BuildClockSourceList(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
    return AsioErrUnknownFunction;
}

void FreeClockSourceList(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
}

// The channel array is not walked, so the result is 0 for a count of 0 as well.
LONG SetupContextClocks(AsioDeviceContext* context, LONG preferred, ULONG count, Channel* const* channels) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(preferred);
    UNREFERENCED_PARAMETER(count);
    UNREFERENCED_PARAMETER(channels);
    return 0;
}

// Null for each context, so a caller must test it before use.
ClockSource* AsioContextGetMasterClock(AsioDeviceContext* context) {
    UNREFERENCED_PARAMETER(context);
    return nullptr;
}

ULONG AsioGetClockSourcesHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

ULONG AsioSetClockSourceHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
