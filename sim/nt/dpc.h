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

// While one lives, DPCs this thread queues are its own: they wait for
// DrainThisThreadsDpcs on this thread instead of going to the DPC thread
// (a thread that took an interrupt drains what its routines queued, as the
// processor that took it). `here` false keeps what an outer one decided.
class DpcsToThisThread {
public:
    explicit DpcsToThisThread(bool here);
    ~DpcsToThisThread();
    DpcsToThisThread(const DpcsToThisThread&) = delete;
    DpcsToThisThread& operator=(const DpcsToThisThread&) = delete;

private:
    bool previous_;
};

// Runs this thread's own queued DPCs in order, each at DISPATCH_LEVEL with
// the DPC thread's checks, until none is left; DPCs they queue are this
// thread's too. One whose object is running on another thread goes to the
// DPC thread, which runs it after that run.
void DrainThisThreadsDpcs();

}  // namespace sim::nt
