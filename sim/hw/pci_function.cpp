// The card's configuration space: identifiers from the build settings and
// the model's parameters, BARs that answer the sizing protocol, and the
// capability chain 0x40 (power management) -> 0x58 (PCI Express) -> end.
#include <algorithm>
#include <cstring>

#include "k4_registers.h"
#include "pci_function.h"

namespace sim::hw::k4 {

using namespace pci;

// Memory space and bus mastering are on, as the bus leaves a function it
// has assigned.
PciFunction::PciFunction(const CardModelParameters& parameters) {
    Layout(parameters, parameters.revision, kCommandMemorySpace | kCommandBusMaster);
}

void PciFunction::Reload(const CardModelParameters& parameters, uint8_t revision) {
    bytes_.fill(0);
    writable_.fill(0);
    Layout(parameters, revision, 0);
}

void PciFunction::Layout(const CardModelParameters& parameters, uint8_t revision, uint16_t command) {
    Put(kVendorId, parameters.vendor_id, 2);
    Put(kDeviceId, parameters.device_id, 2);
    // Memory space, bus mastering, parity and SERR response and INTx
    // disable are writable.
    Put(kCommand, command, 2, 0x0547);
    Put(pci::kStatus, kStatusCapabilities, 2);
    Put(kRevision, revision, 1);
    Put(kClassCode, 0x040100, 3);  // multimedia controller, audio device
    Put(kCacheLineSize, 0, 1, 0xFF);
    Put(kHeaderType, 0x00, 1);
    // 32-bit non-prefetchable memory BARs: the address bits above the size
    // are writable, so writing all ones reads back the size mask.
    Put(kBar0, 0, 4, uint32_t(~(kRegisterWindowBytes - 1)));
    if (parameters.second_window) Put(kBar1, 0, 4, uint32_t(~(kSecondWindowBytes - 1)));
    Put(kSubsystemVendorId, parameters.vendor_id, 2);
    Put(kSubsystemId, parameters.device_id, 2);
    Put(kCapabilitiesPointer, kPowerCapability, 1);
    Put(kInterruptLine, 0, 1, 0xFF);
    Put(kInterruptPin, 1, 1);  // INTA#

    // Power management, version 3 (PCI PM 1.2), D0 and D3hot; PMCSR's power
    // state field is writable, No_Soft_Reset set.
    Put(kPowerCapability, kCapabilityIdPower, 1);
    Put(kPowerCapability + 1, kExpressCapability, 1);
    Put(kPowerCapability + 2, 0x0003, 2);
    Put(kPowerCapability + 4, 0x0008, 2, 0x0003);

    // PCI Express version 2, endpoint; 256-byte payload; x1 at 2.5 GT/s with
    // L0s and L1 support; the slot's reference clock.
    Put(kExpressCapability, kCapabilityIdExpress, 1);
    Put(kExpressCapability + 1, 0x00, 1);
    Put(kExpressCapability + 2, 0x0002, 2);
    Put(kDeviceCapabilities, 0x00008001, 4);
    Put(kDeviceControl, 0x2810, 2, 0x7FFF);
    Put(kDeviceStatus, 0x0000, 2);
    Put(kLinkCapabilities, 0x00000C11, 4);
    Put(kLinkControl, 0x0000, 2, 0x01CB);  // ASPM control, RCB, common clock, extended synch, clock PM
    Put(kLinkStatus, 0x1011, 2);
}

void PciFunction::Put(uint32_t offset, uint32_t value, unsigned size, uint32_t writable) {
    for (unsigned i = 0; i < size; ++i) {
        bytes_[offset + i] = uint8_t(value >> (8 * i));
        writable_[offset + i] = uint8_t(writable >> (8 * i));
    }
}

uint32_t PciFunction::Read(uint32_t offset, void* buffer, uint32_t length) const {
    if (offset >= kPciConfigSpaceBytes) return 0;
    uint32_t count = std::min(length, kPciConfigSpaceBytes - offset);
    std::memcpy(buffer, &bytes_[offset], count);
    return count;
}

uint32_t PciFunction::Write(uint32_t offset, const void* buffer, uint32_t length) {
    if (offset >= kPciConfigSpaceBytes) return 0;
    uint32_t count = std::min(length, kPciConfigSpaceBytes - offset);
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t mask = writable_[offset + i];
        bytes_[offset + i] = uint8_t((bytes_[offset + i] & ~mask) | (in[i] & mask));
    }
    return count;
}

void PciFunction::SetBarAddress(unsigned bar, uint32_t address) {
    uint32_t offset = bar == 0 ? kBar0 : kBar1;
    uint32_t mask = 0;
    for (unsigned i = 0; i < 4; ++i) mask |= uint32_t(writable_[offset + i]) << (8 * i);
    Put(offset, address & mask, 4, mask);
}

uint32_t PciFunction::BarAddress(unsigned bar) const {
    uint32_t offset = bar == 0 ? kBar0 : kBar1;
    uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) value |= uint32_t(bytes_[offset + i]) << (8 * i);
    return value & ~0xFu;
}

void PciFunction::SetInterruptStatus(bool pending) {
    uint16_t status = Get16(pci::kStatus);
    status = pending ? status | kStatusInterrupt : status & ~kStatusInterrupt;
    bytes_[pci::kStatus] = uint8_t(status);
    bytes_[pci::kStatus + 1] = uint8_t(status >> 8);
}

}  // namespace sim::hw::k4
