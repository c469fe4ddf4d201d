#pragma once
// A function on the simulated PCI bus as its bus driver sees it: the
// 256-byte configuration space, read and written in byte ranges (as
// IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG reach it).
#include <cstdint>

namespace sim::hw {

constexpr uint32_t kPciConfigSpaceBytes = 256;

class PciDevice {
public:
    virtual ~PciDevice() = default;
    // Copies bytes [offset, offset + length) clipped to the configuration
    // space; returns the number of bytes moved. Read-only bits keep their
    // value on a write; BARs answer the sizing protocol (all ones written,
    // the size mask read back).
    virtual uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) = 0;
    virtual uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length) = 0;
};

}  // namespace sim::hw
