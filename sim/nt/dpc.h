#pragma once
// Inside the stand-in: the DPC queue as the timer machinery and the test
// control use it.
#include <chrono>

#include "km/dpc.h"

namespace sim::nt {

// KeInsertQueueDpc without its argument checks (the timer thread queues the
// DPC of an expired timer, which KeSetTimer checked). Takes the DPC queue's
// own lock, which is taken after the dispatcher lock, never before it.
bool InsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);

// Bug-checks DPC_NOT_INITIALIZED for a DPC that KeInitializeDpc did not
// prepare (zeroed memory, for one).
void RequireInitializedDpc(const KDPC* dpc, const char* routine);

// Waits until the queue is empty and no DPC runs; false when the host's
// clock passes `deadline` first (the machine's clock may stand still).
bool WaitDpcQueueIdle(std::chrono::steady_clock::time_point deadline);

}  // namespace sim::nt
