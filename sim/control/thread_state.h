#pragma once
// Test view of kernel thread objects: what drivers set on them.
#include "km/dispatcher.h"

namespace sim {

// The priority last set with KeSetPriorityThread (8 for a thread nobody set).
KPRIORITY ThreadPriority(PETHREAD thread);

}  // namespace sim
