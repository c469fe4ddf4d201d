// The host's real-time class for the stand-in's hardware-side threads.
// Those threads wait, compute and take blocking locks; a spin lock's
// spinner in the real-time class sleeps now and then (spinlock.cpp), so it
// cannot keep an ordinary owner off its processor.
#include "host_priority.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace sim::nt {
namespace {
bool Allowed() {
    const char* setting = std::getenv("NXK4_HOST_REALTIME");
    return !setting || std::strcmp(setting, "0") != 0;
}
}  // namespace

bool SetHostPriority(HostPriority level, pthread_t thread) {
    static const bool allowed = Allowed();
    if (!allowed) return false;
    sched_param parameter{};
    parameter.sched_priority = static_cast<int>(level);
    const int policy = level == HostPriority::kOrdinary ? SCHED_OTHER : SCHED_FIFO;
    return pthread_setschedparam(thread, policy, &parameter) == 0;
}

bool RunsAtHostRealTime() { return sched_getscheduler(0) == SCHED_FIFO; }

PriorityInheritingMutex::PriorityInheritingMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

PriorityInheritingMutex::~PriorityInheritingMutex() { pthread_mutex_destroy(&mutex_); }

void PriorityInheritingMutex::lock() {
    if (pthread_mutex_lock(&mutex_) != 0) std::abort();  // only a corrupted mutex fails
}

bool PriorityInheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void PriorityInheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace sim::nt
