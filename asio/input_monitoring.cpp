// Input monitoring of the interface object: the kAsioSetInputMonitor
// selector of future(), and the requests kept until buffers claim the
// devices they name.
#include <algorithm>
#include <cstring>

#include "asio_if.h"

// Hosts ask whether the driver can monitor, and set monitoring, before they
// create buffers. Devices claimed by the buffers' channels are not claimed
// yet then, and the kernel monitors only claimed devices: the request is
// kept and made when createBuffers has claimed them.
ASIOError AsioIF::SetInputMonitor(const void* monitor) {
    static_assert(sizeof(ASIOInputMonitor) == sizeof(AsioInputMonitor));
    if (!monitor || IsBadReadPtr(monitor, sizeof(AsioInputMonitor))) return ASE_InvalidParameter;
    if (state_ == DriverInitialized && ClaimsByBuffers()) {
        AsioInputMonitor copy;
        std::memcpy(&copy, monitor, sizeof copy);
        return KeepInputMonitor(copy);
    }
    const AsioInputMonitorRequest request{client_, uint64_t(uintptr_t(monitor))};
    return FutureResult(Ioctl(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof request, nullptr, 0));
}

// Answers as the kernel does for a request it will make: a negative gain or
// pan is refused, input -1 (all) changes no route, a channel the device
// list does not have is out of range. The kernel routes per output
// channel, so the last request for an output stands for those before it.
ASIOError AsioIF::KeepInputMonitor(const AsioInputMonitor& monitor) {
    if (monitor.Gain < 0 || monitor.Pan < 0) return ASE_InvalidParameter;
    if (monitor.Input == -1) return ASE_SUCCESS;
    const uint64_t inputs = 2 * uint64_t(device_list_->InputCount), outputs = 2 * uint64_t(device_list_->OutputCount);
    if (monitor.Input < 0 || uint64_t(monitor.Input) >= inputs || monitor.Output < 0 ||
        uint64_t(monitor.Output) >= outputs)
        return FutureResult(AsioErrIndexRange);
    // Keeping it may run out of memory: future's entry answers for that.
    auto same = std::find_if(kept_monitors_.begin(), kept_monitors_.end(),
                             [&](const AsioInputMonitor& kept) { return kept.Output == monitor.Output; });
    if (same != kept_monitors_.end())
        *same = monitor;
    else
        kept_monitors_.push_back(monitor);
    return ASE_SUCCESS;
}

// After the buffers' claim: one kept request per output channel. One
// the kernel refuses now (a channel the host gave no buffer) is dropped, as
// the host was answered already.
void AsioIF::MakeKeptInputMonitors() {
    for (const AsioInputMonitor& monitor : kept_monitors_) {
        const AsioInputMonitorRequest request{client_, uint64_t(uintptr_t(&monitor))};
        Ioctl(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof request, nullptr, 0);
    }
    kept_monitors_.clear();
}
