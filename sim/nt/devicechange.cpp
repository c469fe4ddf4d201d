// Target-device-change reports. The report is copied at once (the caller may
// reuse its notification after the call returns on Windows too, once the
// callback has run; copying earlier is within that contract) and handed to
// one worker thread, which logs it, delivers it to the subscribers in the
// order reports were made, and then runs the caller's completion callback,
// at PASSIVE_LEVEL, as the PnP manager's worker does.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bugcheck.h"
#include "control/devicechange.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "ntstatus.h"

namespace sim {
namespace {

constexpr auto kFlushTimeout = std::chrono::seconds(10);

struct PendingReport {
    DeviceChangeReport report;
    PDEVICE_CHANGE_COMPLETE_CALLBACK callback;
    PVOID context;
};

class DeviceChangeWorker {
public:
    ~DeviceChangeWorker() {
        // Reports not yet started when the process ends are dropped with it.
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Submit(PendingReport pending) {
        std::lock_guard guard(lock_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        queue_.push_back(std::move(pending));
        ++submitted_;
        wake_.notify_all();
    }

    void Flush() {
        std::unique_lock guard(lock_);
        if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
            throw std::logic_error("FlushDeviceChangeReports called from a device-change subscriber or callback");
        const uint64_t target = submitted_;
        if (!done_.wait_for(guard, kFlushTimeout, [&] { return completed_ >= target; }))
            throw std::runtime_error("FlushDeviceChangeReports: reports still not completed after 10 s");
    }

    std::vector<DeviceChangeReport> Log() {
        std::lock_guard guard(lock_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard guard(lock_);
        log_.clear();
    }

    int Subscribe(DeviceChangeSubscriber subscriber) {
        std::lock_guard guard(lock_);
        subscribers_.emplace(next_id_, std::move(subscriber));
        return next_id_++;
    }
    void Unsubscribe(int id) {
        std::lock_guard guard(lock_);
        subscribers_.erase(id);
    }

private:
    void Run() {
        std::unique_lock guard(lock_);
        while (true) {
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            PendingReport pending = std::move(queue_.front());
            queue_.pop_front();
            log_.push_back(pending.report);
            auto subscribers = subscribers_;  // a subscriber may (un)subscribe
            guard.unlock();
            for (auto& [id, subscriber] : subscribers) subscriber(pending.report);
            if (pending.callback) pending.callback(pending.context);
            guard.lock();
            ++completed_;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<PendingReport> queue_;
    std::vector<DeviceChangeReport> log_;
    std::map<int, DeviceChangeSubscriber> subscribers_;
    int next_id_ = 1;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

DeviceChangeWorker& Worker() {
    static DeviceChangeWorker worker;
    return worker;
}

}  // namespace

void FlushDeviceChangeReports() { Worker().Flush(); }
std::vector<DeviceChangeReport> DeviceChangeReports() { return Worker().Log(); }
void ClearDeviceChangeReports() { Worker().ClearLog(); }
int SubscribeDeviceChange(DeviceChangeSubscriber subscriber) { return Worker().Subscribe(std::move(subscriber)); }
void UnsubscribeDeviceChange(int id) { Worker().Unsubscribe(id); }

}  // namespace sim

extern "C" NTSTATUS NTAPI IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject,
                                                                 PVOID NotificationStructure,
                                                                 PDEVICE_CHANGE_COMPLETE_CALLBACK Callback,
                                                                 PVOID Context) {
    // The asynchronous report is the one a driver may make from a DPC.
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoReportTargetDeviceChangeAsynchronous");
    if (PhysicalDeviceObject == nullptr)
        sim::nt::BugCheck(PNP_DETECTED_FATAL_ERROR, "PNP_DETECTED_FATAL_ERROR",
                          "IoReportTargetDeviceChangeAsynchronous without a physical device object", 0x2);
    auto* notification = static_cast<const TARGET_DEVICE_CUSTOM_NOTIFICATION*>(NotificationStructure);
    if (notification == nullptr || notification->Version != 1 ||
        notification->Size < offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer))
        return STATUS_INVALID_PARAMETER;
    sim::DeviceChangeReport report{PhysicalDeviceObject, std::vector<uint8_t>(notification->Size)};
    std::memcpy(report.bytes.data(), notification, notification->Size);
    sim::Worker().Submit({std::move(report), Callback, Context});
    return STATUS_SUCCESS;
}
