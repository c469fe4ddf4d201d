// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

// Accepts a card's registration with the result 1 but records nothing, so removal has nothing to
// undo; lookups and list calls answer AsioErrUnknownFunction.
ULONG RegisterCardAsioDevices(CardObject* card) {
    UNREFERENCED_PARAMETER(card);
    return 1;
}

void RemoveCardAsioDevices(CardObject* card) {
    UNREFERENCED_PARAMETER(card);
}

// Writes neither *record nor *slot, so a caller must initialise both and check the result first,
// as OwnDevice does when it returns on a code other than AsioOk.
ULONG FindClientDevice(AsioClient* client, ULONG channel, bool use_slots, ULONG input, AsioDeviceRecord** record,                        AsioDeviceSlot** slot) {
    UNREFERENCED_PARAMETER(client);
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(use_slots);
    UNREFERENCED_PARAMETER(input);
    UNREFERENCED_PARAMETER(record);
    UNREFERENCED_PARAMETER(slot);
    return AsioErrUnknownFunction;
}

ULONG AsioGetDeviceListHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}

void AsioReleaseDeviceList(AsioClient* client) {
    UNREFERENCED_PARAMETER(client);
}

ULONG AsioGetBufferSizeListHandler(AsioCall& call) {
    UNREFERENCED_PARAMETER(call);
    return AsioErrUnknownFunction;
}
