#pragma once
// The listener every control of an instance carries: it reports the
// control's change to the instance's clients (event 3 with the control, its
// type id, its value and its client reference).
#include "kvo_control.h"

// `instance` is the owning instance record.
void notify_control_changed(void* instance, kvo_control* control);
