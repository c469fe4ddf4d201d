// Memory manager: contiguous memory and bus addresses, processes and
// attachment, user views of kernel pages (sections and locked pages), MDLs,
// and probing of user ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/bugcheck.h"
#include "control/pool.h"
#include "control/process.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using test::BugCheckRule;
using test::IrqlScope;
using test::RaisedStatus;

// Blocks the tests allocate themselves carry this tag. UserViews::TearDown expects none of them
// outstanding, so a test there that allocates with kTag must also free.
constexpr ULONG kTag = sim::Tag("TMe1");
// IoAllocateMdl's allocations are counted under this tag, which lets a test count MDLs or make
// their allocation fail.
constexpr ULONG kMdlTag = sim::Tag("Mdl ");
// An inclusive limit: the last byte of a block may sit at this address, so checks compare physical
// + length - 1 with it.
constexpr ULONGLONG kBelow4GiB = 0xFFFFFFFF;

PHYSICAL_ADDRESS Physical(ULONGLONG value) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(value);
    return address;
}

// Asks the host kernel through mincore, which fails for an unmapped page, so the address is never
// touched and may be stale. mincore wants a page-aligned address, hence PAGE_ALIGN; the residency
// byte is required but ignored. Only the one page holding the address is examined.
bool Mapped(const void* address) {
    unsigned char residency;
    return mincore(PAGE_ALIGN(address), PAGE_SIZE, &residency) == 0;
}

class Memory : public ::testing::Test {
protected:
    // Turns a bug check into a thrown sim::BugCheckError for the length of one test, so a broken
    // rule can be caught and named instead of ending the run.
    sim::ThrowOnBugCheck throw_on_bug_check_;
    sim::PoolFaultScope faults_;
};

// ---- Contiguous memory and bus addresses ----

TEST_F(Memory, ContiguousMemoryIsZeroedContiguousAndBelow4GiB) {
    for (int round = 0; round < 2; ++round) {  // the second round gets memory the first one dirtied
        // One byte, exactly one page, a size just over a page boundary, and 1 MiB. With 4096-byte
        // pages the third is 12293 bytes, which rounds up to four pages, 16384 bytes.
        for (size_t size : {size_t(1), size_t(PAGE_SIZE), size_t(3 * PAGE_SIZE + 5), size_t(1) << 20}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " bytes");
            auto* block = static_cast<uint8_t*>(MmAllocateContiguousMemory(size, Physical(kBelow4GiB)));
            ASSERT_NE(block, nullptr);
            size_t rounded = ROUND_TO_PAGES(size);
            EXPECT_EQ(BYTE_OFFSET(block), 0u);
            EXPECT_TRUE(sim::IsKernelAddress(block, size));
            // Counts zeros over the rounded length, not the requested one, because the caller also
            // gets the tail of the last page.
            EXPECT_EQ(std::count(block, block + rounded, 0), ptrdiff_t(rounded));
            ULONGLONG physical = ULONGLONG(MmGetPhysicalAddress(block).QuadPart);
            // Zero is the answer for an address outside kernel memory, as the checks after the
            // loop show, so a real block must never report it.
            EXPECT_NE(physical, 0u);
            EXPECT_EQ(physical, sim::PhysicalAddressOf(block));
            EXPECT_LE(physical + rounded - 1, kBelow4GiB);
            // The last byte must be exactly size - 1 above the first on the bus, which is what
            // contiguous means for a block of several pages.
            EXPECT_EQ(ULONGLONG(MmGetPhysicalAddress(block + size - 1).QuadPart), physical + size - 1);
            EXPECT_EQ(sim::KernelAddressOfPhysical(physical, size), block);
            // Dirties the tail as well, so a block reused in the second round shows up if any part
            // of its pages was not zeroed again.
            std::memset(block, 0xAB, rounded);
            MmFreeContiguousMemory(block);
        }
    }
    // kTag is a constant in the test program's own image, not in simulated kernel memory, so it
    // has no bus address.
    EXPECT_EQ(sim::PhysicalAddressOf(&kTag), 0u);
    EXPECT_EQ(MmGetPhysicalAddress(const_cast<ULONG*>(&kTag)).QuadPart, 0);
    EXPECT_EQ(sim::KernelAddressOfPhysical(0x1000, 16), nullptr);
}

TEST_F(Memory, ContiguousMemoryHonoursTheCallersLimits) {
    // Kernel memory starts at bus address 0x10000000, so a highest address of 0x00FFFFFF leaves no
    // room for even one page and the call returns null. A size of zero gives null too.
    EXPECT_EQ(MmAllocateContiguousMemory(PAGE_SIZE, Physical(0x00FFFFFF)), nullptr);
    EXPECT_EQ(MmAllocateContiguousMemory(0, Physical(kBelow4GiB)), nullptr);

    // Here the lower limit matters as well: the whole page must lie between 0x40000000 and
    // 0x4FFFFFFF. The boundary argument of zero asks for no boundary.
    void* high = MmAllocateContiguousMemorySpecifyCache(PAGE_SIZE, Physical(0x40000000), Physical(0x4FFFFFFF),
                                                        Physical(0), MmNonCached);
    ASSERT_NE(high, nullptr);
    ULONGLONG high_physical = sim::PhysicalAddressOf(high);
    EXPECT_GE(high_physical, 0x40000000u);
    EXPECT_LE(high_physical + PAGE_SIZE - 1, 0x4FFFFFFFu);
    MmFreeContiguousMemory(high);

    // Blocks are kept until the loop ends, so each round has to find new room and the boundary
    // rule is tried from different starting points.
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(MmAllocateContiguousMemory(3 * PAGE_SIZE, Physical(kBelow4GiB)));  // shifts the next start
        // Asks for 32 KiB that must not cross a multiple of 64 KiB. The three-page block before it
        // moves the next free address by 0x3000, which is not a multiple of 0x8000, so plain
        // packing would sooner or later cross one.
        void* block = MmAllocateContiguousMemorySpecifyCache(0x8000, Physical(0), Physical(kBelow4GiB),
                                                             Physical(0x10000), MmCached);
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
        ULONGLONG first = sim::PhysicalAddressOf(block);
        // First and last byte must fall in the same 64 KiB slot. A start of 0x8000 ends at 0xFFFF
        // and both divide to 0; a start of 0x9000 would end at 0x10FFF, giving 0 and 1.
        EXPECT_EQ(first / 0x10000, (first + 0x7FFF) / 0x10000) << std::hex << "at 0x" << first;
    }
    for (void* block : blocks) MmFreeContiguousMemory(block);
}

// MmAllocateContiguousMemory takes no tag, so its blocks are booked under tag 0 and the leak check
// must be asked about that tag to see them.
TEST_F(Memory, ContiguousMemoryIsTrackedAsTagZero) {
    // Counts are compared with this starting value, so blocks already outstanding under tag 0 do
    // not disturb the test.
    size_t before = sim::PoolOutstandingBlocks(0);
    void* block = MmAllocateContiguousMemory(2 * PAGE_SIZE, Physical(kBelow4GiB));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sim::PoolOutstandingBlocks(0), before + 1);
    try {
        // Expected to throw; the ADD_FAILURE after it runs only if the check returned normally
        // with the block still allocated.
        sim::PoolCheckNoLeaks({0});
        ADD_FAILURE() << "no bug check with contiguous memory outstanding";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.rule, "POOL_LEAK_AT_UNLOAD");
        // Two pages of 4096 bytes are reported as 8192.
        EXPECT_NE(std::string(error.what()).find("contiguous 8192 bytes"), std::string::npos) << error.what();
    }
    MmFreeContiguousMemory(block);
    EXPECT_EQ(sim::PoolOutstandingBlocks(0), before);

    void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
    // Kept only for its address. No contiguous allocation should be added between this free and
    // the last case: a block handed out again at the same address would make the second free a
    // valid one.
    void* freed = MmAllocateContiguousMemory(PAGE_SIZE, Physical(kBelow4GiB));
    MmFreeContiguousMemory(freed);
    int on_stack = 0;
    struct Case {
        const char* label;
        void* address;
        const char* rule;
    } cases[] = {
        {"not allocated", &on_stack, "FREE_UNKNOWN_CONTIGUOUS"},
        {"a pool block", pool, "FREE_UNKNOWN_CONTIGUOUS"},
        {"freed before", freed, "DOUBLE_FREE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(BugCheckRule([&] { MmFreeContiguousMemory(c.address); }), c.rule);
    }
    // The refused MmFreeContiguousMemory must have left the pool block allocated, so it is still
    // released here by its own routine.
    ExFreePoolWithTag(pool, kTag);
}

// ---- Processes, attachment and object references ----

TEST_F(Memory, ProcessesAndTheCurrentProcess) {
    PEPROCESS system = sim::SystemProcess();
    EXPECT_EQ(PsGetProcessId(system), reinterpret_cast<HANDLE>(4));
    EXPECT_EQ(sim::ProcessName(system), "System");
    EXPECT_EQ(PsGetCurrentProcess(), system);

    PEPROCESS app = sim::CreateProcess("app");
    PEPROCESS other = sim::CreateProcess("other");
    // Process ids are HANDLEs, that is pointers, so they are converted to integers before the
    // arithmetic. Ids are multiples of 4, and 4 itself is taken by the system process.
    auto id = [](PEPROCESS p) { return reinterpret_cast<ULONG_PTR>(PsGetProcessId(p)); };
    EXPECT_EQ(id(app) % 4, 0u);
    EXPECT_NE(id(app), id(other));
    EXPECT_NE(id(app), 4u);
    {
        // Makes app current until the block closes; the check after the block expects the system
        // process to be current again.
        sim::ProcessScope scope(app);
        EXPECT_EQ(PsGetCurrentProcess(), app);
        EXPECT_EQ(IoGetCurrentProcess(), app);
        EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(app));

        // Each attach saves the process it replaces in its own KAPC_STATE. The nesting goes app,
        // other, system, and must be undone in reverse, inner before outer.
        KAPC_STATE outer, inner;
        KeStackAttachProcess(other, &outer);
        EXPECT_EQ(PsGetCurrentProcess(), other);
        EXPECT_EQ(IoGetCurrentProcess(), other);
        KeStackAttachProcess(system, &inner);
        EXPECT_EQ(PsGetCurrentProcess(), system);
        // Detaching with the outer state while the inner attachment is active breaks that order.
        // The refused call changes nothing, since the correct detaches right after it still
        // succeed.
        EXPECT_EQ(BugCheckRule([&] { KeUnstackDetachProcess(&outer); }), "INVALID_PROCESS_DETACH_ATTEMPT");
        KeUnstackDetachProcess(&inner);
        EXPECT_EQ(PsGetCurrentProcess(), other);
        KeUnstackDetachProcess(&outer);
        EXPECT_EQ(PsGetCurrentProcess(), app);
        // The outer state was already used to detach and nothing is attached any more, so using it
        // again is a bug check.
        EXPECT_EQ(BugCheckRule([&] { KeUnstackDetachProcess(&outer); }), "INVALID_PROCESS_DETACH_ATTEMPT");
    }
    EXPECT_EQ(PsGetCurrentProcess(), system);
    sim::EndProcess(app);
    sim::EndProcess(other);
}

// Follows the reference count: creation holds one, ObReferenceObject returns 2, EndProcess gives
// up the creation reference, and the last dereference returns 0 and deletes the object. Between
// the end and the deletion, its name and ended state can still be read.
TEST_F(Memory, AnEndedProcessLivesWhileReferenced) {
    PEPROCESS process = sim::CreateProcess("short-lived");
    EXPECT_EQ(ObReferenceObject(process), 2);
    sim::EndProcess(process);
    EXPECT_TRUE(sim::ProcessHasEnded(process));
    EXPECT_EQ(sim::ProcessName(process), "short-lived");
    EXPECT_EQ(ObDereferenceObject(process), 0);
    // Deleted now: the object manager no longer knows the address.
    EXPECT_EQ(BugCheckRule([&] { ObReferenceObject(process); }), "OB_UNKNOWN_OBJECT");
    int not_an_object = 0;
    EXPECT_EQ(BugCheckRule([&] { ObDereferenceObject(&not_an_object); }), "OB_UNKNOWN_OBJECT");
    // The system process may not be ended; trying is a bug check of its own.
    EXPECT_EQ(BugCheckRule([] { sim::EndProcess(sim::SystemProcess()); }), "END_SYSTEM_PROCESS");
}

// ---- User views ----

// Two processes and two pages of contiguous kernel memory, viewed through
// the physical-memory section or through an MDL.
class UserViews : public Memory {
protected:
    // Two pages, 8192 bytes, so that a check of the last byte reaches past the first page of a
    // mapping.
    static constexpr size_t kLength = 2 * PAGE_SIZE;

    void SetUp() override {
        app_ = sim::CreateProcess("app");
        other_ = sim::CreateProcess("other");
        ObReferenceObject(app_);  // so a test may end them and still look at them
        ObReferenceObject(other_);
        kernel_ = static_cast<uint8_t*>(MmAllocateContiguousMemory(kLength, Physical(kBelow4GiB)));
        ASSERT_NE(kernel_, nullptr);
        physical_ = sim::PhysicalAddressOf(kernel_);
        // Full access on the handle lets tests map both read-only and read-write views; the
        // refusal of a weaker handle is tried separately in SectionViewRequests.
        section_ = OpenPhysicalMemory(SECTION_ALL_ACCESS);
        ASSERT_NE(section_, nullptr);
    }

    // The order matters. MDLs are unlocked before they are freed, because IoFreeMdl bug checks on
    // a locked one. The processes end next, which removes views a test left mapped, and only then
    // are the section handle and the kernel pages behind those views released. The pool count
    // comes last.
    void TearDown() override {
        for (PMDL mdl : mdls_) {
            if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        for (PEPROCESS process : {app_, other_}) {
            // A test may have ended a process already. Its creation reference is then gone and
            // only the one taken in SetUp remains; ending it twice would drop one reference too
            // many.
            if (!sim::ProcessHasEnded(process)) sim::EndProcess(process);
            ObDereferenceObject(process);
        }
        EXPECT_EQ(ZwClose(section_), STATUS_SUCCESS);
        MmFreeContiguousMemory(kernel_);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u) << sim::PoolLeakReport();
    }

    // The caller owns the returned handle and must close it with ZwClose. A failed open is
    // recorded as a test failure and returns null.
    static HANDLE OpenPhysicalMemory(ACCESS_MASK access) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE section = nullptr;
        EXPECT_EQ(ZwOpenSection(&section, access, &attributes), STATUS_SUCCESS);
        return section;
    }

    // Maps into whichever process is current, so callers choose the target with ProcessScope or an
    // attach. The size is both input and output: on success it holds the length actually mapped.
    // The view pointer is cleared first because a non-null value would be taken as the requested
    // base address.
    NTSTATUS MapSection(HANDLE section, ULONGLONG physical, SIZE_T* size, ULONG protection, void** view) {
        LARGE_INTEGER offset;
        // Offsets into the physical-memory section are bus addresses, so the address is passed on
        // unchanged.
        offset.QuadPart = LONGLONG(physical);
        *view = nullptr;
        return ZwMapViewOfSection(section, ZwCurrentProcess(), view, 0, 0, &offset, size, ViewUnmap, 0, protection);
    }

    // Maps the whole test buffer into the current process. The view stays until the test unmaps it
    // or the process ends.
    uint8_t* SectionView(bool read_only) {
        void* view = nullptr;
        SIZE_T size = kLength;
        EXPECT_EQ(MapSection(section_, physical_, &size, read_only ? PAGE_READONLY : PAGE_READWRITE, &view),
                  STATUS_SUCCESS);
        return static_cast<uint8_t*>(view);
    }

    // The fixture owns each MDL made here and frees it in TearDown, so a test must not free one
    // successfully itself. It may leave one locked, since TearDown unlocks it first.
    PMDL Mdl(void* address, ULONG length) {
        PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
        EXPECT_NE(mdl, nullptr);
        mdls_.push_back(mdl);
        return mdl;
    }

    // Describes the kernel buffer with a new MDL and maps that to user mode.
    // MmBuildMdlForNonPagedPool has to come first, as an MDL neither built nor locked is refused
    // with MDL_NOT_LOCKED. The MDL ends up last in mdls_, where a test that must unmap the view
    // can find it.
    uint8_t* LockedPagesView(bool read_only) {
        PMDL mdl = Mdl(kernel_, kLength);
        MmBuildMdlForNonPagedPool(mdl);
        // The no-write request travels as a flag combined with the priority value; there is no
        // separate protection argument.
        ULONG priority = NormalPagePriority | (read_only ? MdlMappingNoWrite : 0);
        return static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, priority));
    }

    // Pairs a label with a pointer to a fixture method, so a test can run the same checks on both
    // kinds of view through (this->*mapper.map)(read_only).
    struct Mapper {
        const char* label;
        uint8_t* (UserViews::*map)(bool read_only);
    };
    std::vector<Mapper> Mappers() {
        return {{"section view", &UserViews::SectionView}, {"locked pages view", &UserViews::LockedPagesView}};
    }

    PEPROCESS app_ = nullptr;
    PEPROCESS other_ = nullptr;
    uint8_t* kernel_ = nullptr;
    // Bus address of the first byte of kernel_; both pages follow it without a gap.
    ULONGLONG physical_ = 0;
    HANDLE section_ = nullptr;
    std::vector<PMDL> mdls_;
};

TEST_F(UserViews, ReadWriteViewSharesBytesWithTheKernelAddress) {
    sim::ProcessScope scope(app_);
    for (const auto& mapper : Mappers()) {
        SCOPED_TRACE(mapper.label);
        uint8_t* user = (this->*mapper.map)(false);
        ASSERT_NE(user, nullptr);
        EXPECT_NE(user, kernel_);
        EXPECT_FALSE(sim::IsKernelAddress(user, kLength));
        // Writes through one address and reads through the other, in both directions. The second
        // write is to byte 8191, so the second page is shown to be shared too.
        kernel_[100] = 0x5A;
        EXPECT_EQ(user[100], 0x5A);
        user[kLength - 1] = 0xA5;
        EXPECT_EQ(kernel_[kLength - 1], 0xA5);
        // Translating a user address in the view gives the bus address of the page behind it, at
        // the same offset, not one belonging to the view.
        EXPECT_EQ(ULONGLONG(MmGetPhysicalAddress(user + 5).QuadPart), physical_ + 5);
    }
}

TEST_F(UserViews, ReadOnlyViewFaultsOnWrite) {
    // In this style the death test's child process starts the test program afresh and runs this
    // test up to the dying statement, instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::ProcessScope scope(app_);
    for (const auto& mapper : Mappers()) {
        SCOPED_TRACE(mapper.label);
        // volatile keeps the compiler from dropping the store whose fault is being tested, or from
        // reusing an earlier read of the byte.
        volatile uint8_t* user = (this->*mapper.map)(true);
        ASSERT_NE(user, nullptr);
        kernel_[7] = 0x77;
        EXPECT_EQ(user[7], 0x77);
        EXPECT_DEATH(user[7] = 0, "");
        EXPECT_EQ(kernel_[7], 0x77);
    }
}

TEST_F(UserViews, ViewsBelongToTheirProcessAndGoWithIt) {
    uint8_t* view;
    {
        sim::ProcessScope scope(app_);
        view = SectionView(false);
    }
    // The list is asked for by process, so app_ need not be current here.
    auto views = sim::ProcessViews(app_);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].address, view);
    EXPECT_EQ(views[0].length, kLength);
    EXPECT_EQ(views[0].protection, ULONG(PAGE_READWRITE));
    EXPECT_EQ(views[0].physical, physical_);
    EXPECT_TRUE(sim::ProcessViews(other_).empty());
    {
        sim::ProcessScope scope(other_);
        // The address is mapped, but in app_. Unmapping looks only at the views of the current
        // process, so other_ gets an error and the view survives.
        EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), view), STATUS_NOT_MAPPED_VIEW);
    }
    sim::EndProcess(app_);
    EXPECT_TRUE(sim::ProcessHasEnded(app_));
    EXPECT_TRUE(sim::ProcessViews(app_).empty());
    EXPECT_FALSE(Mapped(view));

    // An ended process gets no new views.
    sim::ProcessScope scope(app_);
    void* late = nullptr;
    SIZE_T size = PAGE_SIZE;
    EXPECT_EQ(MapSection(section_, physical_, &size, PAGE_READWRITE, &late), STATUS_PROCESS_IS_TERMINATING);
    PMDL mdl = Mdl(kernel_, PAGE_SIZE);
    MmBuildMdlForNonPagedPool(mdl);
    // The MDL is built first, so the failure comes from the ended process and not from
    // MDL_NOT_LOCKED. A user-mode mapping reports failure by raising a status, not by returning
    // null, unlike the status returned for the section view above.
    EXPECT_EQ(RaisedStatus([&] { MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, 0); }),
              STATUS_ACCESS_VIOLATION);
}

// ZwCurrentProcess() means the process attached to at the moment of the call, for mapping and
// unmapping alike. After the detach, the same unmap searches the views of app_ and finds nothing;
// it works again once other_ is attached.
TEST_F(UserViews, AttachedCallsMapIntoTheAttachedProcess) {
    sim::ProcessScope scope(app_);
    KAPC_STATE state;
    KeStackAttachProcess(other_, &state);
    uint8_t* view = SectionView(false);
    KeUnstackDetachProcess(&state);
    EXPECT_EQ(sim::ProcessViews(other_).size(), 1u);
    EXPECT_TRUE(sim::ProcessViews(app_).empty());
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), view), STATUS_NOT_MAPPED_VIEW);
    KeStackAttachProcess(other_, &state);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), view + 100), STATUS_SUCCESS);  // any address in the view
    KeUnstackDetachProcess(&state);
    EXPECT_TRUE(sim::ProcessViews(other_).empty());
}

TEST_F(UserViews, EachViewIsUnmappedByTheRoutineThatMadeIt) {
    sim::ProcessScope scope(app_);
    uint8_t* section_view = SectionView(false);
    uint8_t* locked_view = LockedPagesView(false);
    PMDL mdl = mdls_.back();
    // Each unmap routine knows only the views its own partner made. Both crossed calls are
    // refused, by bug check here and by status below, and the count of 2 shows that neither
    // removed a view.
    EXPECT_EQ(BugCheckRule([&] { MmUnmapLockedPages(section_view, mdl); }), "UNMAP_NOT_MAPPED");
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), locked_view), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(sim::ProcessViews(app_).size(), 2u);

    MmUnmapLockedPages(locked_view, mdl);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), section_view), STATUS_SUCCESS);
    EXPECT_TRUE(sim::ProcessViews(app_).empty());
    EXPECT_FALSE(Mapped(section_view));
    // A second unmap fails in the manner of its routine: an error status for a section view, a bug
    // check for a locked-pages view.
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), section_view), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(BugCheckRule([&] { MmUnmapLockedPages(locked_view, mdl); }), "UNMAP_NOT_MAPPED");
}

TEST_F(UserViews, SectionViewRequests) {
    // A second handle with read access only, so the same request can be tried with enough rights
    // and with too few. TearDown does not know of it, so the test closes it.
    HANDLE read_only = OpenPhysicalMemory(SECTION_MAP_READ);
    struct Case {
        const char* label;
        HANDLE section;
        ULONGLONG physical;
        SIZE_T size;
        ULONG protection;
        NTSTATUS expected;
        // Looked at only after a successful mapping, which is why the failing cases hold 0. A
        // request for 5000 bytes comes back as two pages, 8192.
        SIZE_T expected_size;
    };
    const Case cases[] = {
        {"size rounds up to pages", section_, physical_, 5000, PAGE_READWRITE, STATUS_SUCCESS, 2 * PAGE_SIZE},
        {"uncached", section_, physical_, PAGE_SIZE, PAGE_READWRITE | PAGE_NOCACHE, STATUS_SUCCESS, PAGE_SIZE},
        {"read-only handle, read-only view", read_only, physical_, PAGE_SIZE, PAGE_READONLY, STATUS_SUCCESS, PAGE_SIZE},
        {"read-only handle, read-write view", read_only, physical_, PAGE_SIZE, PAGE_READWRITE, STATUS_ACCESS_DENIED, 0},
        {"misaligned offset", section_, physical_ + 8, PAGE_SIZE, PAGE_READWRITE, STATUS_MAPPED_ALIGNMENT, 0},
        {"offset outside kernel memory", section_, 0x1000, PAGE_SIZE, PAGE_READWRITE, STATUS_INVALID_PARAMETER, 0},
        {"zero size", section_, physical_, 0, PAGE_READWRITE, STATUS_INVALID_VIEW_SIZE, 0},
        {"larger than kernel memory", section_, physical_, SIZE_T(1) << 40, PAGE_READWRITE, STATUS_INVALID_VIEW_SIZE,
         0},
        {"no access", section_, physical_, PAGE_SIZE, PAGE_NOACCESS, STATUS_INVALID_PAGE_PROTECTION, 0},
        {"not a handle", reinterpret_cast<HANDLE>(0x1234), physical_, PAGE_SIZE, PAGE_READWRITE, STATUS_INVALID_HANDLE,
         0},
    };
    sim::ProcessScope scope(app_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Copied afresh for each case because the mapping call writes the rounded length back
        // through the pointer.
        SIZE_T size = c.size;
        void* view = nullptr;
        NTSTATUS status = MapSection(c.section, c.physical, &size, c.protection, &view);
        EXPECT_EQ(status, c.expected) << std::hex << "status 0x" << ULONG(status);
        if (!NT_SUCCESS(status)) continue;
        EXPECT_EQ(size, c.expected_size);
        EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), view), STATUS_SUCCESS);
    }
    EXPECT_EQ(ZwClose(read_only), STATUS_SUCCESS);
}

TEST_F(UserViews, OnlyPhysicalMemoryIsASection) {
    struct Case {
        const char16_t* name;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {u"\\Device\\PhysicalMemory", STATUS_SUCCESS},
        {u"\\DEVICE\\physicalmemory", STATUS_SUCCESS},
        {u"\\Device\\PhysicalMemor", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\PhysicalMemoryX", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\BaseNamedObjects\\Shared", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // UNICODE_STRING needs a writable buffer, so the literal is copied into a string that
        // outlives the open call.
        std::u16string text(c.name);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        // Both lengths are in bytes and leave out the terminator: the 22 characters of the first
        // name give 44. Since the length is exact, a name one character shorter or longer must not
        // match.
        UNICODE_STRING name{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES attributes;
        // The case-insensitive flag is given for each name, and the second case relies on it.
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE section = nullptr;
        NTSTATUS status = ZwOpenSection(&section, SECTION_MAP_READ, &attributes);
        EXPECT_EQ(status, c.expected) << std::hex << "status 0x" << ULONG(status);
        if (!NT_SUCCESS(status)) continue;
        EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(section), STATUS_INVALID_HANDLE);
    }
}

// ---- MDLs ----

TEST_F(UserViews, MdlDescribesItsRangeAndIsPool) {
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 3 * PAGE_SIZE, kTag));
    size_t mdls_before = sim::PoolOutstandingBlocks(kMdlTag);
    // 0x123 is 291, so the range ends 5291 bytes into the buffer and spans two pages. StartVa is
    // the page base and ByteOffset the rest, so comparing StartVa with the buffer also needs the
    // pool block to start on a page boundary.
    PMDL mdl = Mdl(buffer + 0x123, 5000);
    EXPECT_EQ(mdl->StartVa, buffer);
    EXPECT_EQ(mdl->ByteOffset, 0x123u);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 0x123);
    EXPECT_EQ(sim::PoolOutstandingBlocks(kMdlTag), mdls_before + 1);
    EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr);
    // Makes the next MDL allocation fail, and IoAllocateMdl passes that on as null. The MDLs
    // allocated further down must succeed, so the failure has to be used up by that single call.
    sim::PoolFailTag(kMdlTag);
    EXPECT_EQ(IoAllocateMdl(buffer, 16, FALSE, FALSE, nullptr), nullptr);

    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->MappedSystemVa, buffer + 0x123);
    // Nonpaged pool already has a system address, so building the MDL records it and this call
    // returns it without making a new mapping.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 0x123);

    void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTag);
    std::vector<uint8_t> heap(64);
    // Paged pool and ordinary heap memory are both refused, as the build step takes no lock and
    // depends on pages that stay resident.
    EXPECT_EQ(BugCheckRule([&] { MmBuildMdlForNonPagedPool(Mdl(paged, 64)); }), "MDL_NOT_NONPAGED_POOL");
    EXPECT_EQ(BugCheckRule([&] { MmBuildMdlForNonPagedPool(Mdl(heap.data(), 64)); }), "MDL_NOT_NONPAGED_POOL");
    ExFreePoolWithTag(paged, kTag);
    ExFreePoolWithTag(buffer, kTag);
}

TEST_F(UserViews, LockedPagesMapIntoTheCurrentProcessAtTheirByteOffset) {
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag));
    std::memset(buffer, 0x3C, 100);
    PMDL mdl = Mdl(buffer, 100);
    MmBuildMdlForNonPagedPool(mdl);
    sim::ProcessScope scope(app_);
    auto* user = static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(user, nullptr);
    // Views are made of whole pages, so the returned address must carry the buffer's offset within
    // its page to point at the same bytes.
    EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(buffer));
    EXPECT_EQ(std::count(user, user + 100, 0x3C), 100);
    ASSERT_EQ(sim::ProcessViews(app_).size(), 1u);
    EXPECT_EQ(sim::ProcessViews(app_)[0].protection, ULONG(PAGE_READWRITE));
    MmUnmapLockedPages(user, mdl);
    EXPECT_TRUE(sim::ProcessViews(app_).empty());

    EXPECT_EQ(BugCheckRule([&] {
                  // Raised inside the lambda, so the scope ends with the failing call and the rest
                  // of the test runs at the old IRQL.
                  IrqlScope dispatch(DISPATCH_LEVEL);
                  MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
              }),
              "IRQL_NOT_LESS_OR_EQUAL");
    PMDL unlocked = Mdl(buffer, 100);
    EXPECT_EQ(BugCheckRule([&] { MmMapLockedPagesSpecifyCache(unlocked, UserMode, MmCached, nullptr, FALSE, 0); }),
              "MDL_NOT_LOCKED");
    // Memory that is not kernel memory has no pages to give a view of.
    std::vector<uint8_t> heap(64);
    PMDL outside = Mdl(heap.data(), 64);
    // Locking heap memory succeeds, so the mapping gets past the MDL_NOT_LOCKED check and fails
    // for the memory itself.
    MmProbeAndLockPages(outside, UserMode, IoReadAccess);
    EXPECT_EQ(RaisedStatus([&] { MmMapLockedPagesSpecifyCache(outside, UserMode, MmCached, nullptr, FALSE, 0); }),
              STATUS_ACCESS_VIOLATION);
    ExFreePoolWithTag(buffer, kTag);
}

TEST_F(UserViews, SystemAddressOfAUserViewIsTheKernelAddress) {
    sim::ProcessScope scope(app_);
    uint8_t* view = SectionView(false);
    PMDL mdl = Mdl(view + 16, 64);
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    EXPECT_EQ(mdl->Process, app_);
    // The view and kernel_ share pages, so the system address leads back to the original kernel
    // address at the same offset of 16, not to the user view.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), kernel_ + 16);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Unlocking also ends the system mapping, so both flags are cleared and the system address
    // must not be used afterwards.
    MmUnlockPages(mdl);
    EXPECT_FALSE(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED));

    std::vector<uint8_t> heap(64);
    PMDL plain = Mdl(heap.data(), 64);
    MmProbeAndLockPages(plain, UserMode, IoWriteAccess);
    void* system = MmGetSystemAddressForMdlSafe(plain, NormalPagePriority);
    // Heap memory has no separate kernel address in the simulation, so the same pointer comes
    // back. It still counts as mapped until MmUnmapLockedPages clears the flag, and the pages stay
    // locked until TearDown.
    EXPECT_EQ(system, heap.data());
    MmUnmapLockedPages(system, plain);
    EXPECT_FALSE(plain->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
}

TEST_F(UserViews, ProbeAndLockChecksTheAccessAsked) {
    sim::ProcessScope scope(app_);
    // Two views of the same pages with different protection: the access check has to go by the
    // view addressed, not by the pages behind it.
    uint8_t* read_only = SectionView(true);
    uint8_t* read_write = SectionView(false);
    std::vector<uint8_t> heap(256);
    void* unmapped = test::UnmappedPage();
    ASSERT_NE(unmapped, nullptr);
    struct Case {
        const char* label;
        void* address;
        ULONG length;
        KPROCESSOR_MODE mode;
        LOCK_OPERATION operation;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"read-only view, read", read_only + 8, 64, UserMode, IoReadAccess, STATUS_SUCCESS},
        {"read-only view, write", read_only + 8, 64, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {"read-only view, modify", read_only, ULONG(kLength), UserMode, IoModifyAccess, STATUS_ACCESS_VIOLATION},
        {"read-write view, write", read_write, ULONG(kLength), UserMode, IoWriteAccess, STATUS_SUCCESS},
        {"user memory, write", heap.data(), 256, UserMode, IoWriteAccess, STATUS_SUCCESS},
        {"unmapped, read", unmapped, 16, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel memory from user mode", kernel_, 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel memory from kernel mode", kernel_, 64, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        {"null from user mode", nullptr, 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PMDL mdl = Mdl(c.address, c.length);
        // A failed probe raises its status; STATUS_SUCCESS stands for a call that raised nothing.
        NTSTATUS status = RaisedStatus([&] { MmProbeAndLockPages(mdl, c.mode, c.operation); });
        EXPECT_EQ(status, c.expected) << std::hex << "status 0x" << ULONG(status);
        // A refused probe must leave the MDL unlocked, or TearDown would unlock pages that were
        // never locked.
        EXPECT_EQ(bool(mdl->MdlFlags & MDL_PAGES_LOCKED), NT_SUCCESS(status));
        if (NT_SUCCESS(status) && c.mode == UserMode) {
            EXPECT_EQ(mdl->Process, app_);
        }
    }

    PMDL mdl = Mdl(heap.data(), 16);
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    EXPECT_EQ(BugCheckRule([&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }), "MDL_ALREADY_LOCKED");
    // The refused free leaves the MDL whole and locked, so the unlock after it is valid. The
    // second unlock then finds no lock to release.
    EXPECT_EQ(BugCheckRule([&] { IoFreeMdl(mdl); }), "MDL_FREED_WHILE_LOCKED");
    MmUnlockPages(mdl);
    EXPECT_EQ(BugCheckRule([&] { MmUnlockPages(mdl); }), "MDL_NOT_LOCKED");
}

// ---- Probes ----

TEST_F(UserViews, ProbeRules) {
    sim::ProcessScope scope(app_);
    uint8_t* read_only = SectionView(true);
    // The fixed alignment makes user + 2 misaligned for a 4-byte probe on each run.
    alignas(16) uint8_t user[64] = {};
    // Bus address 0x10000000 is the first page of kernel memory.
    auto* kernel_start = static_cast<uint8_t*>(sim::KernelAddressOfPhysical(0x10000000, 1));
    void* unmapped = test::UnmappedPage();
    ASSERT_NE(unmapped, nullptr);
    auto at = [](uintptr_t address) { return reinterpret_cast<void*>(address); };
    struct Case {
        const char* label;
        void* address;
        SIZE_T length;
        ULONG alignment;
        // Expected results of ProbeForRead and ProbeForWrite. They differ only for the read-only
        // view and the unmapped page.
        NTSTATUS read;
        NTSTATUS write;
    };
    // The wrapping case adds 2^64 - 1 to a real address, so the end falls below the start. The
    // case that runs into kernel memory starts 16 bytes below it with length 32, so only its
    // second half is forbidden. A zero length passes whatever the address, even null or a
    // misaligned kernel address.
    const Case cases[] = {
        {"user memory", user, sizeof user, 8, STATUS_SUCCESS, STATUS_SUCCESS},
        {"null", nullptr, 4, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"wraps", user, ~SIZE_T(0), 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"kernel half", at(0xFFFF800000001000), 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"kernel memory", kernel_, 16, 4, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"runs into kernel memory", kernel_start - 16, 32, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"misaligned", user + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {"zero length at null", nullptr, 0, 4, STATUS_SUCCESS, STATUS_SUCCESS},
        {"zero length in kernel memory", kernel_ + 1, 0, 4, STATUS_SUCCESS, STATUS_SUCCESS},
        {"read-only view", read_only, 64, 4, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        // ProbeForRead does not touch the pages; ProbeForWrite does.
        {"unmapped page", unmapped, 16, 1, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NTSTATUS read = RaisedStatus([&] { ProbeForRead(c.address, c.length, c.alignment); });
        NTSTATUS write = RaisedStatus([&] { ProbeForWrite(c.address, c.length, c.alignment); });
        EXPECT_EQ(read, c.read) << std::hex << "ProbeForRead raised 0x" << ULONG(read);
        EXPECT_EQ(write, c.write) << std::hex << "ProbeForWrite raised 0x" << ULONG(write);
    }
}

}  // namespace
