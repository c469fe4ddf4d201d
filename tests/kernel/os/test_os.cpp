// OS-service layer: time, delays, strings, contiguous memory, caller buffers
// and views of kernel memory in user processes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pool.h"
#include "control/process.h"
#include "control/time.h"
#include "os/os.h"

#include "support/test_support.h"

namespace {

using test::IrqlScope;

// Checks the OS-service layer against a simulated clock, pool and set of processes. The time and
// delay tests place a manual clock at chosen readings, some close to where a 32-bit millisecond
// count wraps, and compare the nanoseconds that pass. The memory tests watch pointers being
// cleared and pool blocks being returned. The buffer and view tests enter a process through a
// scope, because locking and mapping act on the current process, and follow a view through release
// by its owner, by another process and after the owner has ended.
constexpr uint64_t kMs = 1000000;  // ns

class OsTime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OsInitTime()); }
    // Initialises the time again because one test overwrites g_PerformanceFrequency, which would
    // otherwise leak into later tests.
    void TearDown() override { OsInitTime(); }
};

TEST_F(OsTime, NanosecondsFromTheCounterAtTenMegahertz) {
    // The expected values below rest on this frequency: one count lasts 100 ns, so counter 15
    // means 1500 ns.
    ASSERT_EQ(g_PerformanceFrequency, 10000000u);
    struct Case {
        uint64_t counter;
        ULONGLONG ns;
    } cases[] = {
        {15, 1500},
        {10000001, 1000000100},
        // Ten thousand days of uptime: counter x 10^9 would not fit in 64 bits.
        {10000ull * 86400 * 10000000, 10000ull * 86400 * 1000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        // The manual clock is set in nanoseconds, hence the factor of 100 from counter to clock.
        sim::ManualClockScope clock(c.counter * 100);
        EXPECT_EQ(OsGetTimeNs(), c.ns);
    }
}

TEST_F(OsTime, OddFrequencyScalesWholeSecondsAndRemainderApart) {
    sim::ManualClockScope clock(uint64_t(1) << 62);  // counter 2^62 / 100
    g_PerformanceFrequency = 3579545;                // an ACPI timer's frequency
    ULONGLONG c = (uint64_t(1) << 62) / 100;
    // Multiplying the counter directly would overflow: it is about 4.6 x 10^16, and times 10^9
    // that is far beyond 64 bits. The remainder stays below 3579545, so its product stays below
    // 3.6 x 10^15.
    ULONGLONG expected = (c / 3579545) * 1000000000ull + (c % 3579545) * 1000000000ull / 3579545;
    EXPECT_EQ(OsGetTimeNs(), expected);
}

TEST(OsDelay, PassiveDelayWaitsItsIntervalEvenBeyondTheSigned32BitProduct) {
    // In units of 100 ns, 214749 ms is 2,147,490,000, just above the signed 32-bit limit of
    // 2,147,483,647. One millisecond less would still fit.
    for (ULONG ms : {1u, 250u, 214749u, 300000u}) {
        SCOPED_TRACE(ms);
        sim::ManualClockScope clock(1000 * kMs);
        uint64_t start = sim::NowNs();
        OsDelayMs(ms);
        EXPECT_EQ(sim::NowNs() - start, ms * kMs);
    }
}

TEST(OsDelay, DispatchLevelDelaySurvivesTheMillisecondWrap) {
    // Millisecond time is tick count x 15.625 ms, truncated to 32 bits.
    constexpr uint64_t kWrapNs = (uint64_t(1) << 32) * kMs;
    // Starting 5 ms before the wrap, a 40 ms delay has its target 35 ms after it. Starting 60 ms
    // before, a 100 ms delay crosses the wrap midway.
    struct Case {
        const char* label;
        uint64_t start_ns;
        ULONG ms;
    } cases[] = {
        {"far from the wrap", 5000 * kMs, 40},
        {"target beyond the wrap", kWrapNs - 5 * kMs, 40},
        {"wrap during the wait", kWrapNs - 60 * kMs, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A delay that polls the time can end only if the clock moves, so each reading advances it
        // by 0.25 ms.
        sim::ManualClockScope clock(c.start_ns, kMs / 4);  // every reading moves time on
        IrqlScope dispatch(DISPATCH_LEVEL);
        uint64_t start = sim::NowNs();
        OsDelayMs(c.ms);
        uint64_t waited = sim::NowNs() - start;
        // A 40 ms delay may thus take from 24 to 72 ms. The subtraction is unsigned, so cases here
        // must ask for at least 16 ms.
        EXPECT_GE(waited, (c.ms - 16) * kMs);  // tick granularity: 15.625 ms
        EXPECT_LE(waited, (c.ms + 32) * kMs);
    }
}

TEST(OsDelay, ZeroReturnsAtOnceAtAnyLevel) {
    for (KIRQL irql : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        // This clock has no step, so a change in its reading could come only from the delay
        // itself.
        sim::ManualClockScope clock(7 * kMs);
        IrqlScope level(irql);
        OsDelayMs(0);
        EXPECT_EQ(sim::NowNs(), 7 * kMs) << "at IRQL " << int(irql);
    }
}

TEST(OsMemory, StringBufferHoldsNBytes) {
    UNICODE_STRING s;
    ASSERT_EQ(OsStringAlloc(&s, 255), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 255);
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("str4")), 1u);
    // The text has 16 characters, or 32 bytes, and so fits in the 255 bytes.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"csrc0_csrcSynced"), STATUS_SUCCESS);
    OsStringFree(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("str4")), 0u);

    sim::PoolFaultScope faults;
    sim::PoolFailTag(sim::Tag("str4"));
    // A failed allocation must leave the string empty, so that a later free or append does not act
    // on a buffer that never existed.
    EXPECT_EQ(OsStringAlloc(&s, 16), STATUS_NO_MEMORY);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0);
}

TEST(OsMemory, ZeroedAndContiguousBlocks) {
    auto block = static_cast<UCHAR*>(OsAllocZeroed(100));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(OsFreePtrChecked(&block), 1u);
    EXPECT_EQ(block, nullptr);
    // The first call cleared the pointer, so freeing again finds nothing and answers 0.
    EXPECT_EQ(OsFreePtrChecked(&block), 0u);

    auto area = static_cast<UCHAR*>(OsAllocContiguous(3 * PAGE_SIZE));
    ASSERT_NE(area, nullptr);
    for (int i = 0; i < 3 * PAGE_SIZE; ++i) ASSERT_EQ(area[i], 0) << i;
    ULONGLONG bus = MmGetPhysicalAddress(area).QuadPart;
    EXPECT_NE(bus, 0u);
    EXPECT_LE(bus + 3 * PAGE_SIZE - 1, 0xFFFFFFFFull);  // a 32-bit bus master reaches all of it
    EXPECT_EQ(OsFreeContiguous(&area), 1u);
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(OsFreeContiguous(&area), 0u);
}

TEST(OsMemory, MutexIsRecursiveForItsOwner) {
    PKMUTEX mutex = OsMutexCreate();
    ASSERT_NE(mutex, nullptr);
    // The state of a mutex is 1 when free and falls by one with each wait of its owner. Two waits
    // take it to -1, and two releases bring it back to 1.
    OsMutexWait(mutex);
    OsMutexWait(mutex);
    KeReleaseMutex(mutex, FALSE);
    KeReleaseMutex(mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(mutex), 1);
    OsMutexWait(nullptr);
    OsMutexFree(&mutex);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("THRP")), 0u);
}

class OsUserBuffer : public ::testing::Test {
protected:
    void SetUp() override { process_ = sim::CreateProcess("host.exe"); }
    void TearDown() override { sim::EndProcess(process_); }
    PEPROCESS process_ = nullptr;
};

TEST_F(OsUserBuffer, LockedBufferIsTheCallersMemory) {
    sim::ProcessScope in_host(process_);
    // 1025 words are 4100 bytes, more than one 4096-byte page. The last word, at byte 4096,
    // therefore shows that the lock covers a further page.
    std::vector<ULONG> user(1025, 0);
    PMDL mdl = nullptr;
    auto system = static_cast<ULONG*>(OsLockUserBuffer(user.data(), 4100, &mdl));
    ASSERT_NE(system, nullptr);
    ASSERT_NE(mdl, nullptr);
    system[1024] = 0xA5A5A5A5;
    EXPECT_EQ(user[1024], 0xA5A5A5A5u);
    // The unlock clears the pointer it is given, so it gets a copy of type PVOID.
    PVOID address = system;
    EXPECT_EQ(OsUnlockUserBuffer(&address, mdl), 1u);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(OsUnlockUserBuffer(&address, nullptr), 0u);
}

TEST_F(OsUserBuffer, RefusedBuffersLeaveNothingLocked) {
    sim::ProcessScope in_host(process_);
    auto kernel = OsAllocZeroed(64);
    auto kernel_area = OsAllocContiguous(PAGE_SIZE);
    ProcessMapping* read_only = OsMapToProcess(kernel_area, PAGE_SIZE, PAGE_READONLY);
    ASSERT_NE(read_only, nullptr);
    std::vector<UCHAR> user(64);
    // Counted after the setup allocations, so that a difference at the end can come only from the
    // refused locks.
    size_t before = sim::PoolOutstanding().size();

    // The wrapping range starts at 0xFFFFFFFFFFFFFFEF, and adding 64 gives 0x2F. A check that
    // compared only the end address would take it for a low user address.
    struct Case {
        const char* label;
        PVOID address;
        ULONG length;
        KIRQL irql;
    } cases[] = {
        {"null address", nullptr, 64, PASSIVE_LEVEL},
        {"kernel address", kernel, 64, PASSIVE_LEVEL},
        {"wrapping range", reinterpret_cast<PVOID>(~ULONG_PTR(0) - 16), 64, PASSIVE_LEVEL},
        {"read-only view", reinterpret_cast<PVOID>(read_only->UserAddress), 64, PASSIVE_LEVEL},
        {"at DISPATCH_LEVEL", user.data(), 64, DISPATCH_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PMDL mdl = nullptr;
        IrqlScope level(c.irql);
        EXPECT_EQ(OsLockUserBuffer(c.address, c.length, &mdl), nullptr);
        EXPECT_EQ(mdl, nullptr);
    }
    EXPECT_EQ(sim::PoolOutstanding().size(), before);
    // The view goes before the memory it shows, which is freed on the next line.
    OsReleaseProcessMapping(&read_only);
    OsFreeContiguous(&kernel_area);
    OsFreePtr(&kernel);
}

class OsProcessViews : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = sim::CreateProcess("host.exe");
        other_ = sim::CreateProcess("panel.exe");
        area_ = static_cast<ULONG*>(OsAllocContiguous(2 * PAGE_SIZE));
        ASSERT_NE(area_, nullptr);
    }
    void TearDown() override {
        // A test must have released its mappings by now, or a process would keep a view of freed
        // pages.
        OsFreeContiguous(&area_);
        sim::EndProcess(host_);
        sim::EndProcess(other_);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("UNI ")), 0u);
    }
    PEPROCESS host_ = nullptr;
    PEPROCESS other_ = nullptr;
    ULONG* area_ = nullptr;
};

TEST_F(OsProcessViews, ViewSharesTheKernelPagesAtAnotherAddress) {
    sim::ProcessScope in_host(host_);
    ProcessMapping* mapping = OsMapToProcess(area_, 2 * PAGE_SIZE, PAGE_READWRITE);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->Owner, host_);
    auto user = reinterpret_cast<ULONG*>(mapping->UserAddress);
    EXPECT_FALSE(sim::IsKernelAddress(user));
    // Word 1000 lies at byte 4000 in the first page and word 1500 at byte 6000 in the second.
    // Together the writes check both pages and both directions.
    area_[1000] = 0x12345678;
    EXPECT_EQ(user[1000], 0x12345678u);
    user[1500] = 0xCAFEF00D;
    EXPECT_EQ(area_[1500], 0xCAFEF00Du);
    EXPECT_EQ(sim::ProcessViews(host_).size(), 1u);
    EXPECT_TRUE(sim::ProcessViews(other_).empty());

    EXPECT_EQ(OsReleaseProcessMapping(&mapping), 1u);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_TRUE(sim::ProcessViews(host_).empty());
    EXPECT_EQ(OsReleaseProcessMapping(&mapping), 0u);
    EXPECT_EQ(OsReleaseProcessMapping(nullptr), 0u);
}

TEST_F(OsProcessViews, ViewKeepsTheOffsetWithinItsPage) {
    sim::ProcessScope in_host(host_);
    PUCHAR inside = reinterpret_cast<PUCHAR>(area_) + 0x123;
    ULONG64 user = OsMapPhysicalView(inside, 100, PAGE_READONLY);
    ASSERT_NE(user, 0u);
    // Mapping works in whole pages, so the low 12 bits of the address must carry over for the view
    // to start at the requested byte.
    EXPECT_EQ(user & (PAGE_SIZE - 1), 0x123u);
    inside[5] = 0x5A;
    EXPECT_EQ(reinterpret_cast<PUCHAR>(user)[5], 0x5A);
    EXPECT_EQ(OsUnmapPhysicalView(&user), 1u);
    EXPECT_EQ(user, 0u);
    EXPECT_EQ(OsUnmapPhysicalView(&user), 1u);  // nothing mapped
    EXPECT_TRUE(sim::ProcessViews(host_).empty());
}

// Releasing a mapping from another process must still remove the owner's
// view: the memory behind it is freed right after, and a live read-write
// view of freed memory would hand it to the owner.
TEST_F(OsProcessViews, ReleaseFromAnotherProcessUnmapsTheOwnersView) {
    ProcessMapping* mapping;
    {
        // The process that is current during the call becomes the owner of the view, so the scope
        // closes before the other process enters.
        sim::ProcessScope in_host(host_);
        mapping = OsMapToProcess(area_, 2 * PAGE_SIZE, PAGE_READWRITE);
        ASSERT_NE(mapping, nullptr);
    }
    sim::ProcessScope in_other(other_);
    EXPECT_EQ(OsReleaseProcessMapping(&mapping), 1u);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_TRUE(sim::ProcessViews(host_).empty());
    // Removing the owner's view must not leave the caller running in the owner's address space.
    EXPECT_EQ(PsGetCurrentProcess(), other_);
}

TEST_F(OsProcessViews, ReleaseAfterTheOwnerEnded) {
    PEPROCESS gone = sim::CreateProcess("crashed.exe");
    ProcessMapping* mapping;
    {
        sim::ProcessScope in_gone(gone);
        mapping = OsMapToProcess(area_, PAGE_SIZE, PAGE_READWRITE);
        ASSERT_NE(mapping, nullptr);
    }
    sim::EndProcess(gone);  // the mapping's reference keeps the object
    EXPECT_TRUE(sim::ProcessViews(gone).empty());
    // The view went with its process, yet the mapping record still has to be released, and doing
    // so answers 1.
    EXPECT_EQ(OsReleaseProcessMapping(&mapping), 1u);
}

}  // namespace
