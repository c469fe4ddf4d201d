// Register windows. A device claims a physical range; MmMapIoSpace of part
// of it hands out an address in a reserved PROT_NONE region, so a plain
// dereference faults as a driver bug should, and the register routines turn
// the address back into (device, offset) and call the device. A window
// detached while mapped reads all ones and drops writes, as a removed card
// does on the bus.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "arena.h"
#include "bugcheck.h"
#include "control/hw_bus.h"
#include "control/process.h"
#include "host_priority.h"
#include "km/bugcheck.h"
#include "km/hal.h"
#include "km/irql.h"

namespace sim::nt {
namespace {

constexpr uint64_t kArenaPhysicalEnd = Arena::kPhysicalBase + Arena::kSize;
constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr size_t kRegionSize = size_t(16) << 30;  // address space only: nothing is ever committed
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

struct Window {
    uint64_t id;
    uint64_t base;
    uint64_t length;
    hw::MmioDevice* device;
    unsigned in_flight = 0;  // accesses calling the device now
};

struct Mapping {
    uintptr_t address;  // what MmMapIoSpace returned
    size_t length;      // bytes asked for
    uint64_t physical;  // bus address of `address`
    uint64_t window_id;
};

// The windows whose device the calling thread is inside (a device may
// detach its own window from a register access).
thread_local std::vector<uint64_t> t_inside;

bool Overlaps(uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length) {
    return a < b + b_length && b < a + a_length;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

class IoSpace {
public:
    static IoSpace& Instance() {
        static IoSpace* space = new IoSpace;  // register accesses may come during static teardown
        return *space;
    }

    bool Attach(uint64_t base, uint64_t length, hw::MmioDevice* device) {
        if (length == 0 || !device || base + length < base) return false;
        if (Overlaps(base, length, Arena::kPhysicalBase, Arena::kSize)) return false;
        std::lock_guard guard(lock_);
        for (const auto& [other_base, window] : windows_)
            if (Overlaps(base, length, other_base, window.length)) return false;
        windows_.emplace(base, Window{next_window_id_++, base, length, device});
        return true;
    }

    // Returns once no other thread is inside the device through this window.
    void Detach(uint64_t base) {
        std::unique_lock lock(lock_);
        reservations_.erase(base);
        auto it = windows_.find(base);
        if (it == windows_.end()) return;
        const uint64_t id = it->second.id;
        const auto mine = static_cast<unsigned>(std::count(t_inside.begin(), t_inside.end(), id));
        idle_.wait(lock, [&] {
            auto window = windows_.find(base);
            return window == windows_.end() || window->second.in_flight == mine;
        });
        windows_.erase(base);
    }

    // Naturally aligned, as a PCI bus places BARs.
    uint64_t Allocate(uint64_t length) {
        uint64_t size = Arena::kPageSize;
        while (size < length) size <<= 1;
        std::lock_guard guard(lock_);
        for (uint64_t base = (kArenaPhysicalEnd + size - 1) & ~(size - 1); base + size <= kFourGiB; base += size) {
            if (Taken(base, size)) continue;
            reservations_.emplace(base, size);
            return base;
        }
        return 0;
    }

    void* Map(uint64_t physical, size_t length) {
        std::lock_guard guard(lock_);
        const Window* window = WindowHolding(physical, length);
        if (!window) return nullptr;
        const size_t in_page = physical & (Arena::kPageSize - 1);
        const size_t span = ROUND_TO_PAGES(in_page + length) + Arena::kPageSize;  // a guard page after each
        if (!region_ || span > kRegionSize - next_slot_) return nullptr;          // address space never reused
        const uintptr_t address = reinterpret_cast<uintptr_t>(region_) + next_slot_ + in_page;
        next_slot_ += span;
        mappings_.emplace(address, Mapping{address, length, physical, window->id});
        return reinterpret_cast<void*>(address);
    }

    enum class Unmapping { Unmapped, NotMapped, LengthMismatch };
    // Unmaps only a mapping that starts at `address` and has `length` bytes;
    // *mapped_length is the length it was mapped with.
    Unmapping Unmap(void* address, size_t length, size_t* mapped_length) {
        std::lock_guard guard(lock_);
        auto it = mappings_.find(reinterpret_cast<uintptr_t>(address));
        if (it == mappings_.end()) return Unmapping::NotMapped;
        *mapped_length = it->second.length;
        if (it->second.length != length) return Unmapping::LengthMismatch;
        mappings_.erase(it);
        return Unmapping::Unmapped;
    }

    // One register access in progress: the device to call (null once the
    // window is gone) and the offset in its window.
    class Access {
    public:
        Access(IoSpace& space, const volatile void* address, size_t bytes) : space_(space) {
            std::lock_guard guard(space.lock_);
            const auto at = reinterpret_cast<uintptr_t>(address);
            const Mapping* mapping = space.MappingHolding(at, bytes);
            if (!mapping || at % bytes != 0) {
                // The caller bug-checks, once the lock is released.
                fault_ = !mapping ? "REGISTER_ACCESS_OUTSIDE_WINDOW" : "REGISTER_ACCESS_MISALIGNED";
                return;
            }
            const uint64_t physical = mapping->physical + (at - mapping->address);
            for (auto& [base, window] : space.windows_) {
                if (window.id != mapping->window_id) continue;
                device_ = window.device;
                window_base_ = base;
                offset_ = physical - base;
                ++window.in_flight;
                t_inside.push_back(window.id);
                window_id_ = window.id;
                break;
            }
        }
        ~Access() {
            if (!device_) return;
            t_inside.pop_back();
            std::lock_guard guard(space_.lock_);
            auto it = space_.windows_.find(window_base_);
            if (it != space_.windows_.end() && it->second.id == window_id_) --it->second.in_flight;
            space_.idle_.notify_all();
        }
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

        const char* fault() const { return fault_; }
        hw::MmioDevice* device() const { return device_; }
        uint64_t offset() const { return offset_; }

    private:
        IoSpace& space_;
        const char* fault_ = nullptr;
        hw::MmioDevice* device_ = nullptr;
        uint64_t window_base_ = 0;
        uint64_t window_id_ = 0;
        uint64_t offset_ = 0;
    };

private:
    IoSpace() {
        void* region = mmap(nullptr, kRegionSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        region_ = region == MAP_FAILED ? nullptr : static_cast<uint8_t*>(region);
    }

    // With the lock held.
    bool Taken(uint64_t base, uint64_t length) const {
        for (const auto& [other, window] : windows_)
            if (Overlaps(base, length, other, window.length)) return true;
        for (const auto& [other, other_length] : reservations_)
            if (Overlaps(base, length, other, other_length)) return true;
        return false;
    }
    const Window* WindowHolding(uint64_t physical, uint64_t length) const {
        auto it = windows_.upper_bound(physical);
        if (it == windows_.begin()) return nullptr;
        const Window& window = std::prev(it)->second;
        if (physical + length < physical || physical + length > window.base + window.length) return nullptr;
        return &window;
    }
    const Mapping* MappingHolding(uintptr_t address, size_t bytes) const {
        auto it = mappings_.upper_bound(address);
        if (it == mappings_.begin()) return nullptr;
        const Mapping& mapping = std::prev(it)->second;
        if (address + bytes < address || address + bytes > mapping.address + mapping.length) return nullptr;
        return &mapping;
    }

    PriorityInheritingMutex lock_;  // interrupt routines in the host's real-time class take it
    std::condition_variable_any idle_;
    std::map<uint64_t, Window> windows_;         // by physical base
    std::map<uint64_t, uint64_t> reservations_;  // AllocateDeviceAddress: base -> length
    std::map<uintptr_t, Mapping> mappings_;      // by kernel address
    uint64_t next_window_id_ = 1;
    uint8_t* region_ = nullptr;
    size_t next_slot_ = 0;
};

[[noreturn]] void AccessFault(const char* rule, const char* routine, const volatile void* address) {
    BugCheck(PAGE_FAULT_IN_NONPAGED_AREA, rule,
             std::string(routine) + " of " + Hex(reinterpret_cast<uintptr_t>(address)) +
                 (std::string(rule) == "REGISTER_ACCESS_MISALIGNED"
                      ? ", which is not aligned to the access size"
                      : ", which is not in a register window mapped with MmMapIoSpace"),
             reinterpret_cast<ULONG_PTR>(address));
}

uint32_t Read32(const volatile void* address, size_t bytes, const char* routine) {
    IoSpace::Access access(IoSpace::Instance(), address, bytes);
    if (access.fault()) AccessFault(access.fault(), routine, address);
    if (!access.device()) return kAllOnes;
    return access.device()->Read32(access.offset() & ~uint64_t(3));
}

// 8- and 16-bit registers are read-modify-write of their 32-bit word.
void Write(const volatile void* address, size_t bytes, uint32_t value, const char* routine) {
    IoSpace::Access access(IoSpace::Instance(), address, bytes);
    if (access.fault()) AccessFault(access.fault(), routine, address);
    if (!access.device()) return;
    const uint64_t word = access.offset() & ~uint64_t(3);
    if (bytes == 4) {
        access.device()->Write32(word, value);
        return;
    }
    const unsigned shift = unsigned(access.offset() & 3) * 8;
    const uint32_t mask = (bytes == 2 ? 0xFFFFu : 0xFFu) << shift;
    const uint32_t old = access.device()->Read32(word);
    access.device()->Write32(word, (old & ~mask) | ((value << shift) & mask));
}

uint32_t Narrow(const volatile void* address, uint32_t word, size_t bytes) {
    const unsigned shift = unsigned(reinterpret_cast<uintptr_t>(address) & 3) * 8;
    return (word >> shift) & (bytes == 2 ? 0xFFFFu : 0xFFu);
}

}  // namespace
}  // namespace sim::nt

namespace sim::hw {

bool AttachDeviceWindow(uint64_t physical_base, uint64_t length, MmioDevice* device) {
    return nt::IoSpace::Instance().Attach(physical_base, length, device);
}

void DetachDeviceWindow(uint64_t physical_base) { nt::IoSpace::Instance().Detach(physical_base); }

uint64_t AllocateDeviceAddress(uint64_t length) { return nt::IoSpace::Instance().Allocate(length); }

void* HostMemory(uint64_t bus_address, size_t length) { return sim::KernelAddressOfPhysical(bus_address, length); }

}  // namespace sim::hw

using sim::nt::IoSpace;

extern "C" {

// Only device windows are mapped; host memory through MmMapIoSpace is not
// modelled, and a range no device claims gives null (nothing answers there).
PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    (void)CacheType;  // registers are never cached here
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    const auto physical = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    if (NumberOfBytes == 0) return nullptr;
    if (sim::nt::Overlaps(physical, NumberOfBytes, sim::nt::Arena::kPhysicalBase, sim::nt::Arena::kSize))
        sim::nt::NotModelled("MmMapIoSpace of host memory (" + sim::nt::Hex(physical) + ")");
    return IoSpace::Instance().Map(physical, NumberOfBytes);
}

VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace");
    size_t length = 0;
    switch (IoSpace::Instance().Unmap(BaseAddress, NumberOfBytes, &length)) {
    case IoSpace::Unmapping::Unmapped: return;
    case IoSpace::Unmapping::NotMapped:
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "UNMAP_IO_SPACE_NOT_MAPPED",
                          "MmUnmapIoSpace of " + sim::nt::Hex(reinterpret_cast<uintptr_t>(BaseAddress)) +
                              ", which MmMapIoSpace did not return (or was unmapped)",
                          reinterpret_cast<ULONG_PTR>(BaseAddress));
    case IoSpace::Unmapping::LengthMismatch:
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "UNMAP_IO_SPACE_LENGTH_MISMATCH",
                          "MmUnmapIoSpace of " + std::to_string(NumberOfBytes) + " bytes at " +
                              sim::nt::Hex(reinterpret_cast<uintptr_t>(BaseAddress)) + ", mapped with " +
                              std::to_string(length),
                          reinterpret_cast<ULONG_PTR>(BaseAddress), NumberOfBytes, length);
    }
}

ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* Register) {
    return sim::nt::Read32(Register, 4, "READ_REGISTER_ULONG");
}

USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* Register) {
    return USHORT(sim::nt::Narrow(Register, sim::nt::Read32(Register, 2, "READ_REGISTER_USHORT"), 2));
}

UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return UCHAR(sim::nt::Narrow(Register, sim::nt::Read32(Register, 1, "READ_REGISTER_UCHAR"), 1));
}

VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    sim::nt::Write(Register, 4, Value, "WRITE_REGISTER_ULONG");
}

VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    sim::nt::Write(Register, 2, Value, "WRITE_REGISTER_USHORT");
}

VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    sim::nt::Write(Register, 1, Value, "WRITE_REGISTER_UCHAR");
}

// The buffer routines move Count words between the buffer and consecutive
// registers from Register on (a string move, both sides advancing).
VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    if (Count) sim::nt::RequireNonNull(Buffer, "READ_REGISTER_BUFFER_ULONG", "Buffer");
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = sim::nt::Read32(Register + i, 4, "READ_REGISTER_BUFFER_ULONG");
}

VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    if (Count) sim::nt::RequireNonNull(Buffer, "WRITE_REGISTER_BUFFER_ULONG", "Buffer");
    for (ULONG i = 0; i < Count; ++i) sim::nt::Write(Register + i, 4, Buffer[i], "WRITE_REGISTER_BUFFER_ULONG");
}

}  // extern "C"
