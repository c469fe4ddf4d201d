#include "nt/asio_notify.h"

#include "wdm.h"

// TODO: the ASIO notification path completes one pended read per client
// whose cards have all switched, naming the half to fill, the sample
// position, the time and the rate. Until it exists no ASIO client is told
// of a buffer switch.
void AsioBufferSwitchNotify(CardObject* card) { UNREFERENCED_PARAMETER(card); }
