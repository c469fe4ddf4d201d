#pragma once
// Inside the stand-in: the host scheduler's real-time class for the threads
// that stand for what a processor never keeps waiting behind ordinary
// threads: the card's sample clock, the interrupt entry, the deferred
// procedures, and threads the kernel raised into the real-time priority
// range (as the ASIO driver raises its notification thread while it streams).
#include <pthread.h>

namespace sim::nt {

// Levels in the host's real-time class (SCHED_FIFO); higher runs first.
enum class HostPriority {
    kOrdinary = 0,       // the host's ordinary class
    kRealTimeRange = 1,  // threads the kernel raised into the real-time priority range
    kDeferredProcedures = 2,
    kInterruptDelivery = 3,
    kSampleClock = 4,  // the card's hardware: above the interrupts it raises
};

// Puts `thread` (the caller by default) in the host class of `level`.
// Where the process may not (no privilege), or NXK4_HOST_REALTIME=0 is set
// in the environment, the thread stays as it is. Answers whether it moved.
// It also places the thread: the card's sample clock is hardware, which on
// a machine takes no processor from the host's threads, so where the
// process may run on enough processors the sample clock runs on one of
// them alone (SampleClockProcessor) and every other level keeps off it.
bool SetHostPriority(HostPriority level, pthread_t thread = pthread_self());

// The processor the sample clock runs on, kept from the stand-in's other
// threads (sim::hw::ProcessorOfRealTimeClocks), or -1.
int SampleClockProcessor();

// Takes the calling thread off the sample clock's processor without
// changing its class: for a thread that may be started from a clock step
// (the timer thread, started by the first timer set), which inherits the
// clock thread's placement.
void KeepOffSampleClockProcessor();

// The calling thread runs in the host's real-time class.
bool RunsAtHostRealTime();

// A mutex whose owner runs at the priority of the highest thread waiting
// for it, so an ordinary thread that holds it cannot keep a real-time one
// waiting behind the machine's other ordinary threads. Lockable.
class PriorityInheritingMutex {
public:
    PriorityInheritingMutex();
    ~PriorityInheritingMutex();
    PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
    PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};

}  // namespace sim::nt
