// The machine's plugged DSP devices and their subscribers (the
// core-interface libraries of the processes that loaded one).
//
// A change is made and its subscribers copied under `lock_`; it is then
// delivered with `delivery_` held, so events reach every subscriber one at a
// time and in the order of the changes, and a subscriber that joins meanwhile
// either sees the device among the present ones or gets the event, never
// both. Listeners run without `lock_`, so they may read the device list.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "control/dsp_device.h"
#include "control/process.h"
#include "dsp_device.h"
#include "wdm.h"

namespace sim::hw {
namespace {

struct Subscriber {
    DspDeviceListener listener;
    PEPROCESS process;  // referenced
};

class DeviceSource {
public:
    // `apply` makes a change of the device's identity, before it is reported.
    bool Change(const std::shared_ptr<DspDevice>& device, DspDeviceEvent event, uint32_t value,
                const std::function<void()>& apply = {}) {
        if (!device) return false;
        std::lock_guard delivering(delivery_);
        std::vector<std::pair<int, Subscriber>> subscribers;
        {
            std::lock_guard guard(lock_);
            const auto plugged = std::find(devices_.begin(), devices_.end(), device);
            const bool present = plugged != devices_.end();
            switch (event) {
            case DspDeviceEvent::kPlugged:
                if (present) return false;
                devices_.push_back(device);
                break;
            case DspDeviceEvent::kUnplugged:
                if (!present) return false;
                devices_.erase(plugged);
                break;
            case DspDeviceEvent::kClockModeChanged:
                if (!present || device->ClockMode() == value) return false;
                break;
            case DspDeviceEvent::kSampleRateChanged:
                if (!present || device->SampleRate() == value) return false;
                break;
            }
            for (auto& [id, subscriber] : subscribers_) {
                ObReferenceObject(subscriber.process);
                subscribers.emplace_back(id, subscriber);
            }
        }
        if (apply) apply();
        for (auto& [id, subscriber] : subscribers) {
            if (Subscribed(id) && !ProcessHasEnded(subscriber.process)) {
                ProcessScope scope(subscriber.process);
                subscriber.listener(event, device);
            }
            ObDereferenceObject(subscriber.process);
        }
        return true;
    }

    std::vector<std::shared_ptr<DspDevice>> Devices() {
        std::lock_guard guard(lock_);
        return devices_;
    }

    int Subscribe(DspDeviceListener listener, std::vector<std::shared_ptr<DspDevice>>* present) {
        PEPROCESS process = PsGetCurrentProcess();
        ObReferenceObject(process);
        std::lock_guard guard(lock_);
        const int id = next_id_++;
        subscribers_.emplace(id, Subscriber{std::move(listener), process});
        if (present) *present = devices_;
        return id;
    }

    void Unsubscribe(int id) {
        PEPROCESS process = nullptr;
        {
            std::lock_guard guard(lock_);
            auto it = subscribers_.find(id);
            if (it == subscribers_.end()) return;
            process = it->second.process;
            subscribers_.erase(it);
        }
        // A delivery in progress on another thread ends first (on this
        // thread the lock is taken again).
        { std::lock_guard delivering(delivery_); }
        ObDereferenceObject(process);
    }

private:
    bool Subscribed(int id) {
        std::lock_guard guard(lock_);
        return subscribers_.count(id) != 0;
    }

    std::recursive_mutex delivery_;
    std::mutex lock_;
    std::vector<std::shared_ptr<DspDevice>> devices_;
    std::map<int, Subscriber> subscribers_;
    int next_id_ = 1;
};

DeviceSource& Source() {
    static DeviceSource source;
    return source;
}

}  // namespace

bool PlugDspDevice(const std::shared_ptr<DspDevice>& device) {
    return Source().Change(device, DspDeviceEvent::kPlugged, 0);
}
bool UnplugDspDevice(const std::shared_ptr<DspDevice>& device) {
    return Source().Change(device, DspDeviceEvent::kUnplugged, 0);
}
bool ChangeDspClockMode(const std::shared_ptr<DspDevice>& device, uint32_t clock_mode) {
    return Source().Change(device, DspDeviceEvent::kClockModeChanged, clock_mode,
                           [&] { device->device_->SetClockMode(clock_mode); });
}
bool ChangeDspSampleRate(const std::shared_ptr<DspDevice>& device, uint32_t rate) {
    return Source().Change(device, DspDeviceEvent::kSampleRateChanged, rate,
                           [&] { device->device_->SetSampleRate(rate); });
}
std::vector<std::shared_ptr<DspDevice>> PluggedDspDevices() { return Source().Devices(); }
void UnplugAllDspDevices() {
    for (const auto& device : Source().Devices()) UnplugDspDevice(device);
}

int SubscribeDspDevices(DspDeviceListener listener, std::vector<std::shared_ptr<DspDevice>>* present) {
    return Source().Subscribe(std::move(listener), present);
}
void UnsubscribeDspDevices(int subscription) { Source().Unsubscribe(subscription); }

}  // namespace sim::hw
