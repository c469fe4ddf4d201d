// DMA adapters for 32-bit PCI bus masters: common buffers are zero-filled
// contiguous arena memory below 4 GiB, whose logical address is the bus
// address the device uses. Every adapter and buffer is tracked, so a driver
// that puts an adapter with buffers still allocated is caught as the
// verifier catches it, and a forgotten adapter shows in control/dma.h.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bugcheck.h"
#include "control/dma.h"
#include "control/pool.h"
#include "km/bugcheck.h"
#include "km/dma.h"
#include "km/irql.h"
#include "km/memory.h"
#include "pool_table.h"

namespace sim::nt {
namespace {

constexpr ULONG kAdapterTag = sim::Tag("DmaA");  // counted by failure injection as an adapter allocation
constexpr LONGLONG kHighest32BitAddress = 0xFFFFFFFF;

struct CommonBuffer {
    ULONG length;
    PHYSICAL_ADDRESS logical;
    BOOLEAN cache_enabled;
};

struct Adapter {
    DMA_ADAPTER adapter;  // what the driver holds a pointer to
    PDEVICE_OBJECT physical_device;
    bool put = false;
    std::map<const void*, CommonBuffer> buffers;  // by virtual address
};

// Adapters are kept after their put, so a second put or a use after it
// reaches the checks below instead of freed memory.
struct Adapters {
    std::mutex lock;
    std::map<const DMA_ADAPTER*, std::unique_ptr<Adapter>> all;
};

Adapters& TheAdapters() {
    static Adapters* adapters = new Adapters;
    return *adapters;
}

std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// With the lock held; bug-checks (after the caller's guard unwinds) when the
// pointer is no live adapter.
Adapter& LiveAdapterLocked(PDMA_ADAPTER dma_adapter, const char* routine) {
    auto& adapters = TheAdapters();
    auto it = adapters.all.find(dma_adapter);
    if (it == adapters.all.end())
        BugCheck(DRIVER_VERIFIER_DMA_VIOLATION, "DMA_ADAPTER_UNKNOWN",
                 std::string(routine) + " of " + Address(dma_adapter) + ", which IoGetDmaAdapter did not return",
                 reinterpret_cast<ULONG_PTR>(dma_adapter));
    if (it->second->put)
        BugCheck(DRIVER_VERIFIER_DMA_VIOLATION, "DMA_ADAPTER_ALREADY_PUT",
                 std::string(routine) + " of adapter " + Address(dma_adapter) + ", which was put already",
                 reinterpret_cast<ULONG_PTR>(dma_adapter));
    return *it->second;
}

VOID NTAPI PutDmaAdapter(PDMA_ADAPTER DmaAdapter) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "PutDmaAdapter");
    auto& adapters = TheAdapters();
    std::unique_lock lock(adapters.lock);
    Adapter& adapter = LiveAdapterLocked(DmaAdapter, "PutDmaAdapter");
    if (!adapter.buffers.empty()) {
        const size_t left = adapter.buffers.size();
        lock.unlock();
        BugCheck(DRIVER_VERIFIER_DMA_VIOLATION, "DMA_ADAPTER_PUT_WITH_COMMON_BUFFERS",
                 "PutDmaAdapter of adapter " + Address(DmaAdapter) + " with " + std::to_string(left) +
                     " common buffer(s) still allocated",
                 reinterpret_cast<ULONG_PTR>(DmaAdapter), left);
    }
    adapter.put = true;
}

// PASSIVE_LEVEL. Null for a zero length or when contiguous memory below
// 4 GiB cannot be had (failure injection included).
PVOID NTAPI AllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                 BOOLEAN CacheEnabled) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "AllocateCommonBuffer");
    RequireNonNull(LogicalAddress, "AllocateCommonBuffer", "LogicalAddress");
    {
        std::lock_guard lock(TheAdapters().lock);
        LiveAdapterLocked(DmaAdapter, "AllocateCommonBuffer");
    }
    if (Length == 0) return nullptr;
    PHYSICAL_ADDRESS lowest, highest, boundary;
    lowest.QuadPart = 0;
    highest.QuadPart = kHighest32BitAddress;
    boundary.QuadPart = 0;
    void* buffer = MmAllocateContiguousMemorySpecifyCache(Length, lowest, highest, boundary,
                                                          CacheEnabled ? MmCached : MmNonCached);
    if (!buffer) return nullptr;  // zero-filled when it comes
    const PHYSICAL_ADDRESS logical = MmGetPhysicalAddress(buffer);
    {
        std::lock_guard lock(TheAdapters().lock);
        LiveAdapterLocked(DmaAdapter, "AllocateCommonBuffer")
            .buffers.emplace(buffer, CommonBuffer{Length, logical, CacheEnabled});
    }
    *LogicalAddress = logical;
    return buffer;
}

// The buffer is named by all of its allocation's values, as on Windows; a
// mismatch is the verifier's complaint.
VOID NTAPI FreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                            PVOID VirtualAddress, BOOLEAN CacheEnabled) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FreeCommonBuffer");
    {
        auto& adapters = TheAdapters();
        std::unique_lock lock(adapters.lock);
        Adapter& adapter = LiveAdapterLocked(DmaAdapter, "FreeCommonBuffer");
        auto it = adapter.buffers.find(VirtualAddress);
        if (it == adapter.buffers.end()) {
            lock.unlock();
            BugCheck(DRIVER_VERIFIER_DMA_VIOLATION, "COMMON_BUFFER_NOT_OF_ADAPTER",
                     "FreeCommonBuffer of " + Address(VirtualAddress) + ", not a common buffer of adapter " +
                         Address(DmaAdapter),
                     reinterpret_cast<ULONG_PTR>(DmaAdapter), reinterpret_cast<ULONG_PTR>(VirtualAddress));
        }
        const CommonBuffer buffer = it->second;
        if (buffer.length != Length || buffer.logical.QuadPart != LogicalAddress.QuadPart ||
            !buffer.cache_enabled != !CacheEnabled) {
            lock.unlock();
            BugCheck(DRIVER_VERIFIER_DMA_VIOLATION, "COMMON_BUFFER_MISMATCH",
                     "FreeCommonBuffer of " + Address(VirtualAddress) + " with length " + std::to_string(Length) +
                         ", logical " + std::to_string(LogicalAddress.QuadPart) + ", cached " +
                         std::to_string(CacheEnabled) + "; allocated with length " + std::to_string(buffer.length) +
                         ", logical " + std::to_string(buffer.logical.QuadPart) + ", cached " +
                         std::to_string(buffer.cache_enabled),
                     reinterpret_cast<ULONG_PTR>(VirtualAddress), Length, buffer.length);
        }
        adapter.buffers.erase(it);
    }
    MmFreeContiguousMemory(VirtualAddress);
}

// The device needs no alignment beyond a byte: transfers go to common
// buffers, which are page aligned anyway.
ULONG NTAPI GetDmaAlignment(PDMA_ADAPTER DmaAdapter) {
    std::lock_guard lock(TheAdapters().lock);
    LiveAdapterLocked(DmaAdapter, "GetDmaAlignment");
    return 1;
}

DMA_OPERATIONS g_operations = [] {
    DMA_OPERATIONS operations{};
    operations.Size = sizeof(DMA_OPERATIONS);
    operations.PutDmaAdapter = PutDmaAdapter;
    operations.AllocateCommonBuffer = AllocateCommonBuffer;
    operations.FreeCommonBuffer = FreeCommonBuffer;
    operations.GetDmaAlignment = GetDmaAlignment;
    return operations;
}();

// What the stand-in offers: a bus master on PCI with 32-bit addresses.
// Scatter/gather (its operations are not provided), 64-bit addressing and
// slave DMA are refused.
const char* Refusal(const DEVICE_DESCRIPTION& description) {
    if (description.Version > DEVICE_DESCRIPTION_VERSION2) return "an unknown description version";
    if (!description.Master) return "system (slave) DMA";
    if (description.ScatterGather) return "scatter/gather DMA";
    if (description.Dma64BitAddresses) return "64-bit addressing";
    if (!description.Dma32BitAddresses) return "addressing narrower than 32 bits";
    if (description.InterfaceType != PCIBus) return "a bus other than PCI";
    return nullptr;
}

}  // namespace
}  // namespace sim::nt

namespace sim {

size_t DmaAdaptersOutstanding() {
    auto& adapters = nt::TheAdapters();
    std::lock_guard lock(adapters.lock);
    size_t live = 0;
    for (const auto& [address, adapter] : adapters.all) live += adapter->put ? 0 : 1;
    return live;
}

size_t DmaCommonBuffersOutstanding() {
    auto& adapters = nt::TheAdapters();
    std::lock_guard lock(adapters.lock);
    size_t buffers = 0;
    for (const auto& [address, adapter] : adapters.all) buffers += adapter->buffers.size();
    return buffers;
}

}  // namespace sim

extern "C" PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                              PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDmaAdapter");
    sim::nt::RequireNonNull(PhysicalDeviceObject, "IoGetDmaAdapter", "PhysicalDeviceObject");
    sim::nt::RequireNonNull(DeviceDescription, "IoGetDmaAdapter", "DeviceDescription");
    sim::nt::RequireNonNull(NumberOfMapRegisters, "IoGetDmaAdapter", "NumberOfMapRegisters");
    if (sim::nt::Refusal(*DeviceDescription)) return nullptr;
    if (sim::nt::PoolInjectFailure(sim::nt::kAdapterTag)) return nullptr;

    auto adapter = std::make_unique<sim::nt::Adapter>();
    adapter->adapter.Version = 1;
    adapter->adapter.Size = sizeof(DMA_ADAPTER);
    adapter->adapter.DmaOperations = &sim::nt::g_operations;
    adapter->physical_device = PhysicalDeviceObject;
    PDMA_ADAPTER result = &adapter->adapter;
    {
        auto& adapters = sim::nt::TheAdapters();
        std::lock_guard lock(adapters.lock);
        adapters.all.emplace(result, std::move(adapter));
    }
    // Enough map registers for one transfer of the largest length a master
    // asks for, as a page-straddling transfer needs one more than its pages.
    *NumberOfMapRegisters = ULONG(ROUND_TO_PAGES(DeviceDescription->MaximumLength) / PAGE_SIZE) + 1;
    return result;
}
