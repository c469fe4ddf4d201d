#include "nt/asio_clock.h"

// TODO: the ASIO clock layer hands a new rate to every device context whose
// master clock this is (raising its rate-changed flag) and refreshes the
// watched channel-state buffers. Until it exists no context learns of the
// change.
void RefreshChannelStates(ClockSource* clock, ULONG event, ULONG value) {
    UNREFERENCED_PARAMETER(clock);
    UNREFERENCED_PARAMETER(event);
    UNREFERENCED_PARAMETER(value);
}
