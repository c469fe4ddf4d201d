#pragma once
// How device models meet the kernel stand-in: register windows at physical
// addresses, level-sensitive interrupt lines, and bus-master access to host
// memory by bus address. The card model (sim/hw) is the main user.
#include <cstddef>
#include <cstdint>

namespace sim::hw {

// A device's register window. Offsets are bytes from the window's base;
// accesses are naturally aligned 8-, 16- or 32-bit words. Called on the
// accessing thread, with no stand-in lock held.
class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual uint32_t Read32(uint64_t offset) = 0;
    virtual void Write32(uint64_t offset, uint32_t value) = 0;
};

// Claims [physical_base, physical_base + length) for a device; false when it
// overlaps another window or the kernel arena. MmMapIoSpace of any part of
// the range gives a kernel address whose register accesses reach the device.
bool AttachDeviceWindow(uint64_t physical_base, uint64_t length, MmioDevice* device);
void DetachDeviceWindow(uint64_t physical_base);
// A free physical range for a window of `length` bytes (page aligned, below
// 4 GiB, above the kernel arena), as a PCI bus assigns BARs.
uint64_t AllocateDeviceAddress(uint64_t length);

// Level-sensitive interrupt lines by vector. While a line is asserted and an
// interrupt is connected to it, the connected service routines are called at
// the interrupt's IRQL: by the interrupt-delivery thread, or by the raising
// thread itself (InterruptRaisingScope).
void SetInterruptLine(uint32_t vector, bool asserted);
bool InterruptLineAsserted(uint32_t vector);

// A device model raises its lines inside this scope to have them taken as a
// processor takes an interrupt: once the thread's outermost scope ends (the
// model has settled its lines and released its locks), the thread runs the
// service routines itself, at their synchronize level holding their lock,
// and then the DPCs they queued, at DISPATCH_LEVEL, if it came from below
// DISPATCH_LEVEL. A thread at or above an interrupt's level, or holding its
// lock, leaves the interrupt to the delivery thread, as does every raise
// outside a scope (its caller may hold locks a service routine needs).
class InterruptRaisingScope {
public:
    InterruptRaisingScope();
    ~InterruptRaisingScope();
    InterruptRaisingScope(const InterruptRaisingScope&) = delete;
    InterruptRaisingScope& operator=(const InterruptRaisingScope&) = delete;
};

// Bus-master access: the host memory behind a bus address range, or null
// when the range is not host memory (not in the kernel arena).
void* HostMemory(uint64_t bus_address, size_t length);

}  // namespace sim::hw
