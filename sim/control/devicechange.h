#pragma once
// Target-device-change reports, recorded and delivered to subscribers.
#include <cstdint>
#include <functional>
#include <vector>

#include "km/io.h"

namespace sim {

struct DeviceChangeReport {
    PDEVICE_OBJECT pdo;
    std::vector<uint8_t> bytes;  // the notification structure, Size bytes
};

// Waits until every report made so far has been delivered and completed.
void FlushDeviceChangeReports();
std::vector<DeviceChangeReport> DeviceChangeReports();
void ClearDeviceChangeReports();

using DeviceChangeSubscriber = std::function<void(const DeviceChangeReport&)>;
int SubscribeDeviceChange(DeviceChangeSubscriber subscriber);
void UnsubscribeDeviceChange(int id);

}  // namespace sim
