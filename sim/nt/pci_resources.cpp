// What the PCI bus driver hands a start: a range per implemented BAR, sized
// with the BAR protocol, and the function's interrupt, as raw (bus-relative)
// and translated (system) descriptors.
#include <cstring>

#include "bugcheck.h"
#include "km/pnp.h"
#include "km/pool.h"
#include "pci_bus.h"

namespace sim::nt {
namespace {

constexpr uint32_t kFirstBar = 0x10;
constexpr uint32_t kBarCount = 6;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarMemoryTypeMask = 0x6;
constexpr uint32_t kBarMemory64 = 0x4;

uint32_t Read32(hw::PciDevice& function, uint32_t offset) {
    uint32_t value = 0;
    function.ReadConfig(offset, &value, sizeof value);
    return value;
}
void Write32(hw::PciDevice& function, uint32_t offset, uint32_t value) {
    function.WriteConfig(offset, &value, sizeof value);
}

// The BAR protocol: save, write all ones, read the size mask, restore.
uint32_t SizeMask(hw::PciDevice& function, uint32_t offset, uint32_t* saved) {
    *saved = Read32(function, offset);
    Write32(function, offset, 0xFFFFFFFF);
    const uint32_t mask = Read32(function, offset);
    Write32(function, offset, *saved);
    return mask;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Range(UCHAR type, USHORT flags, uint64_t start, uint64_t length) {
    if (length > 0xFFFFFFFFull) NotModelled("PCI bus: a BAR of 4 GiB or more");
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = type;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Generic.Start.QuadPart = LONGLONG(start);
    d.u.Generic.Length = ULONG(length);
    return d;
}

// Memory and I/O ranges are the same before and after translation on this
// machine (one root bus, identity-mapped).
void AddBars(hw::PciDevice& function, PciStartDescriptors& out) {
    for (uint32_t bar = 0; bar < kBarCount; ++bar) {
        const uint32_t offset = kFirstBar + 4 * bar;
        uint32_t saved = 0;
        const uint32_t mask = SizeMask(function, offset, &saved);
        if (mask == 0 || mask == 0xFFFFFFFF) continue;  // not implemented (all ones: no function answers)
        CM_PARTIAL_RESOURCE_DESCRIPTOR d;
        if (saved & kBarIoSpace) {
            uint32_t address_mask = mask & ~0x3u;
            if ((address_mask >> 16) == 0) address_mask |= 0xFFFF0000;  // a 16-bit I/O decoder
            d = Range(CmResourceTypePort, CM_RESOURCE_PORT_IO, saved & ~0x3u, uint64_t(~address_mask) + 1);
        } else {
            uint64_t address = saved & ~0xFu;
            uint64_t address_mask = 0xFFFFFFFF00000000ull | (mask & ~0xFu);
            if ((saved & kBarMemoryTypeMask) == kBarMemory64 && bar + 1 < kBarCount) {
                uint32_t saved_high = 0;
                const uint32_t mask_high = SizeMask(function, offset + 4, &saved_high);
                address |= uint64_t(saved_high) << 32;
                address_mask = uint64_t(mask_high) << 32 | (mask & ~0xFu);
                ++bar;  // the upper half is not a BAR of its own
            }
            d = Range(CmResourceTypeMemory, CM_RESOURCE_MEMORY_READ_WRITE, address, ~address_mask + 1);
        }
        out.raw.push_back(d);
        out.translated.push_back(d);
    }
}

// Raw: the line of configuration space; translated: the vector, IRQL and
// affinity the machine wired the line to. A function without an interrupt
// pin has no interrupt.
void AddInterrupt(hw::PciDevice& function, const PciInterrupt& interrupt, PciStartDescriptors& out) {
    uint8_t line = 0, pin = 0;
    function.ReadConfig(kInterruptLine, &line, 1);
    function.ReadConfig(kInterruptPin, &pin, 1);
    if (pin == 0) return;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Level = line;
    d.u.Interrupt.Vector = line;
    d.u.Interrupt.Affinity = interrupt.affinity;
    out.raw.push_back(d);
    d.u.Interrupt.Level = interrupt.irql;
    d.u.Interrupt.Vector = interrupt.vector;
    out.translated.push_back(d);
}

}  // namespace

PciStartDescriptors BuildStartDescriptors(PciFunctionRecord& record) {
    PciStartDescriptors out;
    AddBars(*record.function, out);
    AddInterrupt(*record.function, record.interrupt, out);
    ResourceEdit edit;
    {
        std::lock_guard guard(record.lock);
        edit = record.edit;
    }
    if (edit) edit(out.raw, out.translated);
    return out;
}

PCM_RESOURCE_LIST NewResourceList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    constexpr size_t kHeader = offsetof(CM_RESOURCE_LIST, List) +
                               offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                               offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    static_assert(kHeader == 20);
    size_t bytes = kHeader + descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    if (bytes < sizeof(CM_RESOURCE_LIST)) bytes = sizeof(CM_RESOURCE_LIST);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, kResourceListTag));
    if (!list) return nullptr;
    std::memset(list, 0, bytes);
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = PCIBus;
    full.BusNumber = 0;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = ULONG(descriptors.size());
    if (!descriptors.empty())
        std::memcpy(full.PartialResourceList.PartialDescriptors, descriptors.data(),
                    descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return list;
}

}  // namespace sim::nt
