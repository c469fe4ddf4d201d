// Register windows: MmMapIoSpace and the register routines against a fake
// device that logs every access it sees, windows that go away under a
// mapping, and the placement of device addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/hw_bus.h"
#include "control/pool.h"
#include "control/process.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::BugCheckRule;

// Upper-case digits without padding, so 0x40 gives "0x40" and 0xBEEF3344 gives "0xBEEF3344". The
// expected logs are compared as text and depend on this form.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Registers it was never written read as a pattern of their offset, so a
// read at the wrong offset shows.
class LoggingDevice : public sim::hw::MmioDevice {
public:
    // The device is only ever asked for whole 32-bit words, so narrower register accesses show up
    // here as a read of the word around them.
    uint32_t Read32(uint64_t offset) override {
        std::lock_guard guard(lock_);
        log_.push_back("R " + Hex(offset));
        auto it = registers_.find(offset);
        return it != registers_.end() ? it->second : Pattern(offset);
    }
    void Write32(uint64_t offset, uint32_t value) override {
        std::lock_guard guard(lock_);
        log_.push_back("W " + Hex(offset) + "=" + Hex(value));
        registers_[offset] = value;
    }
    // Offset 0x40 reads as 0xA5000040. Offsets in the test window stay below 0x10000, so they
    // never disturb the top byte.
    static uint32_t Pattern(uint64_t offset) { return 0xA5000000u | uint32_t(offset); }
    // Sets a register without logging, so the log holds only what the register routines did.
    void Preset(uint64_t offset, uint32_t value) {
        std::lock_guard guard(lock_);
        registers_[offset] = value;
    }
    // Empties the log as it returns it, so each check sees only the accesses since the one before.
    std::vector<std::string> TakeLog() {
        std::lock_guard guard(lock_);
        return std::exchange(log_, {});
    }

private:
    std::mutex lock_;
    // Holds only registers that were written or preset; Read32 gives the pattern for the rest.
    std::map<uint64_t, uint32_t> registers_;
    std::vector<std::string> log_;
};

constexpr uint64_t kWindowLength = 0x10000;

// Attaches a logging device at a fresh address and maps its whole window for each test. Extra
// mappings a test makes are its own to unmap.
class RegisterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = sim::hw::AllocateDeviceAddress(kWindowLength);
        ASSERT_NE(base_, 0u);
        ASSERT_TRUE(sim::hw::AttachDeviceWindow(base_, kWindowLength, &device_));
        registers_ = static_cast<volatile UCHAR*>(Map(base_, kWindowLength));
        ASSERT_NE(registers_, nullptr);
    }
    void TearDown() override {
        // The length must match the one mapped. The pointer is null if SetUp stopped early, and
        // then there is nothing to unmap.
        if (registers_) MmUnmapIoSpace(const_cast<UCHAR*>(registers_), kWindowLength);
        sim::hw::DetachDeviceWindow(base_);
    }
    // Returns null when no attached window covers the whole range, so callers have to check the
    // result.
    static PVOID Map(uint64_t physical, SIZE_T length) {
        PHYSICAL_ADDRESS address;
        address.QuadPart = LONGLONG(physical);
        return MmMapIoSpace(address, length, MmNonCached);
    }
    // Takes a byte offset, not an index, and does not check alignment; the misuse test relies on
    // that to form bad addresses.
    volatile ULONG* Ulong(size_t offset) { return reinterpret_cast<volatile ULONG*>(registers_ + offset); }
    volatile USHORT* Ushort(size_t offset) { return reinterpret_cast<volatile USHORT*>(registers_ + offset); }

    LoggingDevice device_;
    uint64_t base_ = 0;
    volatile UCHAR* registers_ = nullptr;
};

TEST_F(RegisterWindow, RoutinesReachTheDeviceAtTheirOffsets) {
    struct Row {
        const char* label;
        std::function<ULONG()> access;  // returns what was read (0 for writes)
        ULONG read;
        std::vector<std::string> log;
    };
    // The word is little-endian, so its upper half at 0x4A is 0x1122 and byte 0x49 is 0x33. The
    // rows share this register and must keep their order: the USHORT write makes it 0xBEEF3344,
    // and the UCHAR write then makes that 0xBEEF335A.
    device_.Preset(0x48, 0x11223344);
    // Starts with values that match no register pattern, so a buffer read that stored nothing
    // would show.
    ULONG buffer[3] = {7, 8, 9};
    // clang-format off
    const std::vector<Row> rows = {
        {"ULONG read", [&] { return READ_REGISTER_ULONG(Ulong(0x40)); }, LoggingDevice::Pattern(0x40), {"R 0x40"}},
        {"ULONG write", [&] { WRITE_REGISTER_ULONG(Ulong(0x44), 0x12345678); return ULONG(0); }, 0,
         {"W 0x44=0x12345678"}},
        {"USHORT read of the upper half", [&] { return ULONG(READ_REGISTER_USHORT(Ushort(0x4A))); }, 0x1122,
         {"R 0x48"}},
        {"UCHAR read of byte 1", [&] { return ULONG(READ_REGISTER_UCHAR(registers_ + 0x49)); }, 0x33, {"R 0x48"}},
        {"USHORT write merges into its word",
         [&] { WRITE_REGISTER_USHORT(Ushort(0x4A), 0xBEEF); return ULONG(0); }, 0,
         {"R 0x48", "W 0x48=0xBEEF3344"}},
        {"UCHAR write merges into its word", [&] { WRITE_REGISTER_UCHAR(registers_ + 0x48, 0x5A); return ULONG(0); },
         0, {"R 0x48", "W 0x48=0xBEEF335A"}},
        {"buffer read walks consecutive registers",
         [&] { READ_REGISTER_BUFFER_ULONG(Ulong(0x100), buffer, 3); return buffer[2]; },
         LoggingDevice::Pattern(0x108), {"R 0x100", "R 0x104", "R 0x108"}},
        {"buffer write walks consecutive registers",
         [&] {
             ULONG values[2] = {1, 2};
             WRITE_REGISTER_BUFFER_ULONG(Ulong(0x200), values, 2);
             return ULONG(0);
         },
         0, {"W 0x200=0x1", "W 0x204=0x2"}},
        {"the last word of the window", [&] { return READ_REGISTER_ULONG(Ulong(kWindowLength - 4)); },
         LoggingDevice::Pattern(kWindowLength - 4), {"R 0xFFFC"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The access runs here, and must do so before the log is taken on the next line.
        EXPECT_EQ(row.access(), row.read);
        EXPECT_EQ(device_.TakeLog(), row.log);
    }
}

// A mapping of part of a window keeps the physical address's offset in its
// page, and reaches only what it mapped.
TEST_F(RegisterWindow, PartialMappingKeepsItsOffsetAndItsBounds) {
    // Covers just two registers, 0x1004 and 0x1008.
    auto* part = static_cast<volatile ULONG*>(Map(base_ + 0x1004, 8));
    ASSERT_NE(part, nullptr);
    // Mapping works in pages, and 0x1004 lies 4 bytes into its page, so the returned address must
    // too.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(part) & (PAGE_SIZE - 1), 4u);
    // One ULONG past 0x1004 is register 0x1008.
    EXPECT_EQ(READ_REGISTER_ULONG(part + 1), LoggingDevice::Pattern(0x1008));
    EXPECT_EQ(device_.TakeLog(), std::vector<std::string>{"R 0x1008"});
    // Register 0x100C exists in the window, but this mapping ends before it, so the bounds are
    // those of the mapping.
    EXPECT_EQ(BugCheckRule([&] { READ_REGISTER_ULONG(part + 2); }), "REGISTER_ACCESS_OUTSIDE_WINDOW");
    MmUnmapIoSpace(const_cast<ULONG*>(part), 8);
    EXPECT_TRUE(device_.TakeLog().empty());
}

TEST_F(RegisterWindow, MisuseBugChecks) {
    ULONG plain = 0;
    // A second mapping of the same window, removed at once, gives an address that used to be valid
    // while registers_ stays mapped.
    auto* stale = static_cast<volatile ULONG*>(Map(base_, 0x100));
    ASSERT_NE(stale, nullptr);
    MmUnmapIoSpace(const_cast<ULONG*>(stale), 0x100);
    struct Row {
        const char* label;
        std::function<void()> action;
        const char* rule;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"register read of ordinary memory", [&] { READ_REGISTER_ULONG(&plain); }, "REGISTER_ACCESS_OUTSIDE_WINDOW"},
        {"register write after the unmap", [&] { WRITE_REGISTER_ULONG(stale, 1); }, "REGISTER_ACCESS_OUTSIDE_WINDOW"},
        {"ULONG read at an odd offset", [&] { READ_REGISTER_ULONG(Ulong(0x42)); }, "REGISTER_ACCESS_MISALIGNED"},
        {"USHORT write at an odd offset", [&] { WRITE_REGISTER_USHORT(Ushort(0x43), 1); },
         "REGISTER_ACCESS_MISALIGNED"},
        {"unmap of an address never mapped", [&] { MmUnmapIoSpace(&plain, 4); }, "UNMAP_IO_SPACE_NOT_MAPPED"},
        {"unmap twice", [&] { MmUnmapIoSpace(const_cast<ULONG*>(stale), 0x100); }, "UNMAP_IO_SPACE_NOT_MAPPED"},
        {"unmap with another length", [&] { MmUnmapIoSpace(const_cast<UCHAR*>(registers_), 0x1000); },
         "UNMAP_IO_SPACE_LENGTH_MISMATCH"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BugCheckRule(row.action), row.rule);
    }
    // Each refused access must be stopped before it reaches the device.
    EXPECT_TRUE(device_.TakeLog().empty());
    EXPECT_EQ(READ_REGISTER_ULONG(Ulong(0)), LoggingDevice::Pattern(0));  // the refused unmap left it mapped
}

TEST_F(RegisterWindow, MappingOutsideAnyWindowGivesNull) {
    struct Row {
        const char* label;
        uint64_t physical;
        SIZE_T length;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"no bytes", base_, 0},
        {"past the window's end", base_ + kWindowLength - 4, 8},
        {"a range no device claims", base_ + kWindowLength, 4},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Map(row.physical, row.length), nullptr);
    }
}

TEST_F(RegisterWindow, PlainDereferenceOfAWindowAddressFaults) {
    // In this style the child process starts the test program afresh, which avoids forking a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pointer is to volatile, so the read can't be dropped even though its value is discarded.
    // Window addresses work only through the register routines.
    EXPECT_DEATH((void)*Ulong(0x40), "");
}

// A card taken off the bus under a live mapping: reads are all ones and
// writes go nowhere, as on a PCI bus with nothing to answer.
TEST_F(RegisterWindow, DetachedWindowReadsAllOnes) {
    // The mapping in registers_ is left in place, so the accesses below go through an address
    // whose device is gone.
    sim::hw::DetachDeviceWindow(base_);
    EXPECT_EQ(READ_REGISTER_ULONG(Ulong(0x40)), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_USHORT(Ushort(0x42)), 0xFFFFu);
    EXPECT_EQ(READ_REGISTER_UCHAR(registers_ + 0x41), 0xFFu);
    WRITE_REGISTER_ULONG(Ulong(0x44), 5);
    // A byte write normally reads its word and writes it back; with the window detached, neither
    // may reach the device.
    WRITE_REGISTER_UCHAR(registers_ + 0x45, 5);
    EXPECT_TRUE(device_.TakeLog().empty());

    // A new device at the same address does not revive the old mapping.
    LoggingDevice successor;
    ASSERT_TRUE(sim::hw::AttachDeviceWindow(base_, kWindowLength, &successor));
    // A mapping belongs to the attachment it was made for, so the new device must see nothing from
    // it.
    EXPECT_EQ(READ_REGISTER_ULONG(Ulong(0x40)), 0xFFFFFFFFu);
    EXPECT_TRUE(successor.TakeLog().empty());
}

// Detaching must not let the device go while a register access is inside
// it; a device may detach its own window from within an access.
TEST_F(RegisterWindow, DetachWaitsForAnAccessInsideTheDevice) {
    // A detach that never returned would block the joins below for good.
    test::Watchdog watchdog(30s);
    struct SlowDevice : sim::hw::MmioDevice {
        // The test drives the device through these: entered says that an access is inside, release
        // lets it leave, and returned says that it is about to.
        std::atomic<bool> entered{false}, release{false}, returned{false};
        uint32_t Read32(uint64_t) override {
            entered = true;
            while (!release) std::this_thread::sleep_for(1ms);
            // Set after the wait, so the detaching thread can tell whether the access was let
            // through first.
            returned = true;
            return 1;
        }
        void Write32(uint64_t, uint32_t) override {}
    } slow;
    // A window of its own, apart from the fixture's, since the device behind it has to block.
    const uint64_t base = sim::hw::AllocateDeviceAddress(PAGE_SIZE);
    ASSERT_TRUE(sim::hw::AttachDeviceWindow(base, PAGE_SIZE, &slow));
    auto* registers = static_cast<volatile ULONG*>(Map(base, PAGE_SIZE));
    ASSERT_NE(registers, nullptr);

    // Stays inside Read32 until release is set. The detach must not start before that, hence the
    // wait on entered that follows.
    std::thread reader([&] { EXPECT_EQ(READ_REGISTER_ULONG(registers), 1u); });
    while (!slow.entered) std::this_thread::sleep_for(1ms);
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        sim::hw::DetachDeviceWindow(base);
        detached = true;
        // Checked right after the detach returns: by then the access must have finished its work
        // in the device.
        EXPECT_TRUE(slow.returned);
    });
    // Gives the other thread time to reach the detach. If it is slow to start, the check below
    // still passes, so a busy machine can't cause a false failure.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(detached);
    slow.release = true;
    reader.join();
    detacher.join();
    // The mapping outlives its window and still has to be unmapped.
    MmUnmapIoSpace(const_cast<ULONG*>(registers), PAGE_SIZE);

    struct SelfRemovingDevice : sim::hw::MmioDevice {
        uint64_t base = 0;
        uint32_t Read32(uint64_t) override {
            // Here the detach is called from inside the very access it would wait for, so waiting
            // for that one would never end.
            sim::hw::DetachDeviceWindow(base);
            return 2;
        }
        void Write32(uint64_t, uint32_t) override {}
    } self_removing;
    // The device needs its address before the first read, as that read detaches the window.
    self_removing.base = sim::hw::AllocateDeviceAddress(PAGE_SIZE);
    ASSERT_TRUE(sim::hw::AttachDeviceWindow(self_removing.base, PAGE_SIZE, &self_removing));
    registers = static_cast<volatile ULONG*>(Map(self_removing.base, PAGE_SIZE));
    ASSERT_NE(registers, nullptr);
    // The read that removed the window still delivers its value; only the next one sees an empty
    // bus.
    EXPECT_EQ(READ_REGISTER_ULONG(registers), 2u);
    EXPECT_EQ(READ_REGISTER_ULONG(registers), 0xFFFFFFFFu);
    MmUnmapIoSpace(const_cast<ULONG*>(registers), PAGE_SIZE);
}

TEST(DeviceAddresses, AllocatedLikeBarsAndClaimedOnce) {
    // Smaller than a page, yet the result must be page-aligned and have a page to itself.
    const uint64_t small = sim::hw::AllocateDeviceAddress(0x100);
    const uint64_t large = sim::hw::AllocateDeviceAddress(0x9000);  // a BAR of 0x10000
    for (uint64_t base : {small, large}) {
        SCOPED_TRACE(Hex(base));
        EXPECT_NE(base, 0u);
        EXPECT_EQ(base % PAGE_SIZE, 0u);
        // Keeps the address within reach of a 32-bit BAR.
        EXPECT_LT(base, uint64_t(1) << 32);
        EXPECT_EQ(sim::KernelAddressOfPhysical(base, 1), nullptr);  // not host memory
        EXPECT_EQ(sim::hw::HostMemory(base, 4), nullptr);
    }
    // A BAR is aligned to its own size, here the rounded 0x10000 and not the 0x9000 asked for.
    EXPECT_EQ(large % 0x10000, 0u);
    // Either range may come first, but they must not overlap, counting the rounded sizes.
    EXPECT_TRUE(small + PAGE_SIZE <= large || large + 0x10000 <= small);

    LoggingDevice device;
    // Gives a physical address known to belong to host memory, which a device window must not
    // claim.
    void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, 64, sim::Tag("TIsp"));
    ASSERT_NE(pool, nullptr);
    struct Row {
        const char* label;
        uint64_t base;
        uint64_t length;
        sim::hw::MmioDevice* device;
        bool attached;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"its own reservation", large, 0x10000, &device, true},
        {"overlapping an attached window", large + 0x8000, 0x10000, &device, false},
        {"over the kernel arena", sim::PhysicalAddressOf(pool), PAGE_SIZE, &device, false},
        {"no bytes", small, 0, &device, false},
        {"no device", small, PAGE_SIZE, nullptr, false},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(sim::hw::AttachDeviceWindow(row.base, row.length, row.device), row.attached);
    }
    sim::hw::DetachDeviceWindow(large);
    sim::hw::DetachDeviceWindow(small);
    // Freed only after the rows, which use its physical address.
    ExFreePoolWithTag(pool, sim::Tag("TIsp"));
}

}  // namespace
