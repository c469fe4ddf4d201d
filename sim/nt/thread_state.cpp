// Test view of thread objects.
#include "control/thread_state.h"

#include "km/thread.h"

namespace sim {

KPRIORITY ThreadPriority(PETHREAD thread) { return KeQueryPriorityThread(thread); }

}  // namespace sim
