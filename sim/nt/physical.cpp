// The physical-memory map: bus address = kPhysicalBase + offset in the
// kernel arena. Devices reach kernel memory (DMA) through it.
#include "arena.h"
#include "control/pool.h"
#include "control/process.h"
#include "km/memory.h"
#include "thread.h"
#include "view.h"

namespace sim {

bool IsKernelAddress(const void* address, size_t length) { return nt::Arena::Instance().Touches(address, length); }

ULONGLONG PhysicalAddressOf(const void* kernel_address) {
    auto& arena = nt::Arena::Instance();
    if (!arena.Contains(kernel_address, 1)) return 0;
    return nt::Arena::kPhysicalBase + arena.OffsetOf(kernel_address);
}

void* KernelAddressOfPhysical(ULONGLONG physical, size_t length) {
    using nt::Arena;
    length = length == 0 ? 1 : length;
    if (physical < Arena::kPhysicalBase) return nullptr;
    ULONGLONG offset = physical - Arena::kPhysicalBase;
    if (offset >= Arena::kSize || length > Arena::kSize - offset) return nullptr;
    return Arena::Instance().Base() + offset;
}

}  // namespace sim

extern "C" PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress) {
    // A user address of the current process translates through its view.
    const void* kernel = BaseAddress;
    if (!sim::nt::Arena::Instance().Contains(BaseAddress, 1))
        kernel = sim::nt::KernelAddressOfView(sim::nt::CurrentThread().Process, BaseAddress);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = kernel ? LONGLONG(sim::PhysicalAddressOf(kernel)) : 0;
    return physical;
}
