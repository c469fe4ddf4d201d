#pragma once
// The card's PCI configuration space: a type-0 header, BAR0 (register
// window) and BAR1 (second window), the interrupt pin, and the power
// management (0x40) and PCI Express (0x58) capabilities. Each byte has a
// writable mask; read-only bytes keep their value when written.
#include <array>
#include <cstdint>

#include "control/card_model.h"

namespace sim::hw::k4 {

namespace pci {
constexpr uint32_t kVendorId = 0x00;
constexpr uint32_t kDeviceId = 0x02;
constexpr uint32_t kCommand = 0x04;
constexpr uint32_t kStatus = 0x06;
constexpr uint32_t kRevision = 0x08;
constexpr uint32_t kClassCode = 0x09;  // programming interface, subclass, base class
constexpr uint32_t kCacheLineSize = 0x0C;
constexpr uint32_t kHeaderType = 0x0E;
constexpr uint32_t kBar0 = 0x10;
constexpr uint32_t kBar1 = 0x14;
constexpr uint32_t kSubsystemVendorId = 0x2C;
constexpr uint32_t kSubsystemId = 0x2E;
constexpr uint32_t kCapabilitiesPointer = 0x34;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;

constexpr uint32_t kPowerCapability = 0x40;    // id, next, PMC (0x42), PMCSR (0x44), bridge ext (0x46), data
constexpr uint32_t kExpressCapability = 0x58;  // id, next, capabilities, then device and link blocks
constexpr uint32_t kDeviceCapabilities = 0x5C;
constexpr uint32_t kDeviceControl = 0x60;
constexpr uint32_t kDeviceStatus = 0x62;
constexpr uint32_t kLinkCapabilities = 0x64;
constexpr uint32_t kLinkControl = 0x68;
constexpr uint32_t kLinkStatus = 0x6A;

constexpr uint8_t kCapabilityIdPower = 0x01;
constexpr uint8_t kCapabilityIdExpress = 0x10;

constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint16_t kCommandInterruptDisable = 0x0400;
constexpr uint16_t kStatusInterrupt = 0x0008;
constexpr uint16_t kStatusCapabilities = 0x0010;
}  // namespace pci

class PciFunction {
public:
    explicit PciFunction(const CardModelParameters& parameters);

    // After an FPGA reload: the power-on layout with `revision`, without
    // what the bus assigned (BARs, interrupt line, command all 0).
    void Reload(const CardModelParameters& parameters, uint8_t revision);
    uint8_t Revision() const { return bytes_[pci::kRevision]; }

    uint32_t Read(uint32_t offset, void* buffer, uint32_t length) const;
    uint32_t Write(uint32_t offset, const void* buffer, uint32_t length);

    // The bus's side: what it assigns and what the function reports.
    void SetBarAddress(unsigned bar, uint32_t address);
    uint32_t BarAddress(unsigned bar) const;
    void SetInterruptLine(uint8_t line) { bytes_[pci::kInterruptLine] = line; }
    void SetInterruptStatus(bool pending);
    uint16_t Command() const { return Get16(pci::kCommand); }

private:
    void Layout(const CardModelParameters& parameters, uint8_t revision, uint16_t command);
    uint16_t Get16(uint32_t offset) const { return uint16_t(bytes_[offset] | bytes_[offset + 1] << 8); }
    void Put(uint32_t offset, uint32_t value, unsigned size, uint32_t writable = 0);

    std::array<uint8_t, kPciConfigSpaceBytes> bytes_{};
    std::array<uint8_t, kPciConfigSpaceBytes> writable_{};
};

}  // namespace sim::hw::k4
