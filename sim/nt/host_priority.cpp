// The host's real-time class for the stand-in's hardware-side threads.
// Those threads wait, compute and take blocking locks; a spin lock's
// spinner in the real-time class sleeps now and then (spinlock.cpp), so it
// cannot keep an ordinary owner off its processor.
#include "host_priority.h"

#include "control/sample_clock.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sim::nt {
namespace {
bool Allowed() {
    const char* setting = std::getenv("NXK4_HOST_REALTIME");
    return !setting || std::strcmp(setting, "0") != 0;
}

// The processors the process may run on (its first thread's).
cpu_set_t ProcessProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) CPU_ZERO(&set);
    return set;
}

int ChooseSampleClockProcessor() {
    if (!Allowed()) return -1;
    const cpu_set_t set = ProcessProcessors();
    const int count = CPU_COUNT(&set);
    if (count < sim::hw::kProcessorsToSpareOneForClocks) return -1;
    int wanted = int(getpid() % count);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set) && wanted-- == 0) return cpu;
    return -1;
}

// The sample clock on its processor alone; any other level on the
// process's processors but that one.
void PlaceHostThread(HostPriority level, pthread_t thread) {
    const int clock = SampleClockProcessor();
    if (clock < 0) return;
    cpu_set_t set;
    if (level == HostPriority::kSampleClock) {
        CPU_ZERO(&set);
        CPU_SET(clock, &set);
    } else {
        static const cpu_set_t others = [clock] {
            cpu_set_t all = ProcessProcessors();
            CPU_CLR(clock, &all);
            return all;
        }();
        set = others;
    }
    pthread_setaffinity_np(thread, sizeof set, &set);
}
}  // namespace

int SampleClockProcessor() {
    static const int processor = ChooseSampleClockProcessor();
    return processor;
}

void KeepOffSampleClockProcessor() { PlaceHostThread(HostPriority::kOrdinary, pthread_self()); }

bool SetHostPriority(HostPriority level, pthread_t thread) {
    static const bool allowed = Allowed();
    if (!allowed) return false;
    PlaceHostThread(level, thread);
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
