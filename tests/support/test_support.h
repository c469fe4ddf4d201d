#pragma once
// Helpers shared by the tests of the stand-in and of the package.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "control/bugcheck.h"
#include "wdm.h"

namespace test {

// An address whose page is not mapped: low in the address space, where the
// host's mappings (placed from the top down) do not come, so no allocation
// of a thread running meanwhile can map it again, as one could a page just
// unmapped. Null when every low page is mapped.
inline void* UnmappedPage() {
    unsigned char residency = 0;
    for (uintptr_t page = 0x10000; page < 0x10000000; page += 4096)
        if (mincore(reinterpret_cast<void*>(page), 4096, &residency) != 0 && errno == ENOMEM)
            return reinterpret_cast<void*>(page);
    return nullptr;
}

// Raises the calling thread's IRQL for the scope.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~IrqlScope() { KeLowerIrql(old_); }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL old_;
};

// Ends the program if a case runs past its bound, so a hang fails instead of
// stalling the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the test ran past %lld s; a wait never returned\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Polls until `condition` holds, for at most `limit`.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The status `action` raises, or STATUS_SUCCESS.
inline NTSTATUS RaisedStatus(const std::function<void()>& action) {
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        action();
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

// The rule of the bug check that `action` raises, or "(none)".
inline std::string BugCheckRule(const std::function<void()>& action) {
    sim::ThrowOnBugCheck throw_on_bugcheck;
    try {
        action();
    } catch (const sim::BugCheckError& error) {
        return error.rule;
    }
    return "(none)";
}

// Whether the stand-in's threads may run in the host's real-time class
// here: the platform permits it and NXK4_HOST_REALTIME=0 does not forbid it.
inline bool HostRealTimeExpected() {
    const char* setting = std::getenv("NXK4_HOST_REALTIME");
    if (setting && std::strcmp(setting, "0") == 0) return false;
    bool permitted = false;
    std::thread([&] {
        sched_param parameter{};
        parameter.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
    }).join();
    return permitted;
}

}  // namespace test
