#include "control_events.h"

// TODO: the client registry of the instance registry builds the event-3
// record and calls every registered client; until it exists no client can
// be registered, so there is no one to tell.
void notify_control_changed(void*, kvo_control*) {}
