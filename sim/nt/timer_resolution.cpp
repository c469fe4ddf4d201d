// The system timer resolution. Kernel-mode requests are counted together:
// the finest resolution asked for stays in force until every request is
// withdrawn, then the resolution returns to the clock tick. The machine's
// timers do not depend on it (they fire at their due time on any
// resolution); drivers and tests read what was asked.
#include <algorithm>
#include <mutex>

#include "control/dpc.h"
#include "control/time.h"
#include "km/timer.h"

namespace sim::nt {
namespace {

constexpr ULONG kMinimumResolution = 5000;                 // 0.5 ms
constexpr ULONG kMaximumResolution = sim::kTimeIncrement;  // one clock tick

struct Resolution {
    std::mutex lock;
    size_t requests = 0;
    ULONG in_force = kMaximumResolution;
};

Resolution& TheResolution() {
    static Resolution resolution;
    return resolution;
}

}  // namespace
}  // namespace sim::nt

namespace sim {

ULONG TimerResolution() {
    auto& resolution = nt::TheResolution();
    std::lock_guard guard(resolution.lock);
    return resolution.in_force;
}

size_t TimerResolutionRequests() {
    auto& resolution = nt::TheResolution();
    std::lock_guard guard(resolution.lock);
    return resolution.requests;
}

}  // namespace sim

// A withdrawal without a request is ignored, as the platform does.
extern "C" ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    auto& resolution = sim::nt::TheResolution();
    std::lock_guard guard(resolution.lock);
    if (SetResolution) {
        ++resolution.requests;
        const ULONG asked = std::clamp(DesiredTime, sim::nt::kMinimumResolution, sim::nt::kMaximumResolution);
        resolution.in_force = std::min(resolution.in_force, asked);
    } else if (resolution.requests > 0 && --resolution.requests == 0) {
        resolution.in_force = sim::nt::kMaximumResolution;
    }
    return resolution.in_force;
}
