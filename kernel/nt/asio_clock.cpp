// TODO: placeholder until this part of the ASIO layer is written.
#include "nt/asio.h"
#include "nt/asio_clock.h"
#include "nt/asio_notify.h"
#include "nt/driver.h"

void RefreshChannelStates(ClockSource* clock, ULONG event, ULONG value) {
    UNREFERENCED_PARAMETER(clock);
    UNREFERENCED_PARAMETER(event);
    UNREFERENCED_PARAMETER(value);
}
