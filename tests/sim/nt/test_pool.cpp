// Executive pool: accounting per tag, leak report, the verifier's pool rules
// and allocation-failure injection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/bugcheck.h"
#include "control/pool.h"
#include "control/process.h"
#include "wdm.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while clang answers through __has_feature. That check is
// nested in a block of its own, because a preprocessor without __has_feature could not parse it
// within the same condition.
#define TEST_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_POOL_ASAN 1
#endif
#endif

#include "support/test_support.h"

namespace {

using test::BugCheckRule;
using test::IrqlScope;

// The tests use two tags of their own, so the counts are not disturbed by allocations under other
// tags, and a rule for one tag can be checked against the other.
constexpr ULONG kTag = sim::Tag("TPo1");
constexpr ULONG kOtherTag = sim::Tag("TPo2");

class Pool : public ::testing::Test {
protected:
    // Each test must free what it allocates, even after a bug check it provoked. Later tests rely
    // on this when they compare outstanding counts with fixed numbers.
    void TearDown() override {
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u) << sim::PoolLeakReport();
        EXPECT_EQ(sim::PoolOutstandingBlocks(kOtherTag), 0u) << sim::PoolLeakReport();
    }

    // While this lives, a bug check arrives as a sim::BugCheckError that a test can catch.
    sim::ThrowOnBugCheck throw_on_bug_check_;
    sim::PoolFaultScope faults_;
};

TEST_F(Pool, CountsAllocationsFreesAndBytesPerTag) {
    // Allocation and free counts only grow, so they are compared with their values at the start.
    // Outstanding counts need no such base, since the test before left none: 24 + 10000 gives
    // 10024 bytes.
    sim::PoolTagStats before = sim::PoolStatsFor(kTag);
    sim::PoolTagStats other_before = sim::PoolStatsFor(kOtherTag);
    void* small = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
    void* large = ExAllocatePoolWithTag(PagedPool, 10000, kTag);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
    ASSERT_TRUE(small && large && other);

    sim::PoolTagStats now = sim::PoolStatsFor(kTag);
    EXPECT_EQ(now.allocations - before.allocations, 2u);
    EXPECT_EQ(now.outstanding_blocks, 2u);
    EXPECT_EQ(now.outstanding_bytes, 10024u);
    EXPECT_EQ(sim::PoolStatsFor(kOtherTag).outstanding_bytes, 7u);

    auto blocks = sim::PoolOutstanding();
    auto found =
        std::find_if(blocks.begin(), blocks.end(), [&](const sim::PoolBlock& b) { return b.address == large; });
    ASSERT_NE(found, blocks.end());
    EXPECT_EQ(found->size, 10000u);
    EXPECT_EQ(found->tag, kTag);
    EXPECT_TRUE(found->paged);

    ExFreePoolWithTag(large, kTag);
    ExFreePool(small);  // no tag named: not checked
    ExFreePoolWithTag(other, kOtherTag);
    now = sim::PoolStatsFor(kTag);
    EXPECT_EQ(now.frees - before.frees, 2u);
    EXPECT_EQ(now.outstanding_bytes, 0u);
    EXPECT_EQ(sim::PoolStatsFor(kOtherTag).frees - other_before.frees, 1u);
}

// Blocks of mixed sizes, each filled with its own byte, freed in random
// order: a block that overlaps another or moves shows as a wrong byte.
TEST_F(Pool, BlocksAreDistinctAlignedKernelMemory) {
    // The fixed seed makes sizes and free order the same on each run.
    std::mt19937 random(7);
    struct Block {
        uint8_t* address;
        size_t size;
        uint8_t fill;
    };
    std::vector<Block> blocks;
    for (int i = 0; i < 400; ++i) {
        // Each tenth block can be up to 19999 bytes and the rest up to 2099, so both page-sized
        // and small requests occur. A size of zero is possible too.
        size_t size = i % 10 == 0 ? random() % 20000 : random() % 2100;
        auto* address = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        ASSERT_NE(address, nullptr) << "size " << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % 16, 0u) << "size " << size;
        if (size >= PAGE_SIZE) {
            EXPECT_EQ(BYTE_OFFSET(address), 0u) << "size " << size;
        }
        // A block of size zero still has to have an address in kernel memory, so at least one byte
        // is checked.
        EXPECT_TRUE(sim::IsKernelAddress(address, std::max<size_t>(size, 1))) << "size " << size;
        // Pool is not zeroed: a driver that reads before writing sees a pattern.
        if (size >= 8) {
            // At least one byte must differ from zero. Shorter blocks are left out of this check.
            EXPECT_NE(std::count(address, address + size, 0), ptrdiff_t(size)) << "size " << size;
        }
        std::memset(address, uint8_t(i), size);
        blocks.push_back({address, size, uint8_t(i)});
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    // Each pass checks all the blocks still held before it frees up to 50 from the end. Damage
    // done by one batch of frees therefore shows in the next pass; 400 blocks take eight passes.
    while (!blocks.empty()) {
        for (const auto& block : blocks) {
            auto wrong =
                std::find_if(block.address, block.address + block.size, [&](uint8_t b) { return b != block.fill; });
            ASSERT_EQ(wrong, block.address + block.size)
                << "block of " << block.size << " at " << static_cast<void*>(block.address) << " byte "
                << (wrong - block.address) << " reads " << int(*wrong);
        }
        size_t batch = std::min<size_t>(blocks.size(), 50);
        for (size_t i = 0; i < batch; ++i) ExFreePoolWithTag(blocks[blocks.size() - 1 - i].address, kTag);
        // Drops the entries just freed, so the next pass does not read them.
        blocks.resize(blocks.size() - batch);
    }
}

TEST_F(Pool, ZeroSizeGivesAMinimalBlockOfItsOwn) {
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag);
    void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(sim::PoolStatsFor(kTag).outstanding_blocks, 2u);
    ExFreePoolWithTag(first, kTag);
    ExFreePoolWithTag(second, kTag);
}

// A freed block is not handed out again at once, so a stale pointer does not
// alias the next allocation.
TEST_F(Pool, FreedBlockIsNotReusedAtOnce) {
    // The second request has the same size, type and tag as the block just freed, which is where
    // immediate reuse would be most likely.
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    ExFreePoolWithTag(first, kTag);
    void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    EXPECT_NE(first, second);
    ExFreePoolWithTag(second, kTag);
}

// A stale pointer into freed pool meets ASan in sanitizer builds, and the
// freed pattern otherwise.
TEST_F(Pool, StalePointerIntoFreedPoolIsCaught) {
    // Volatile keeps the compiler from dropping the read after the free or answering it with the
    // value stored before.
    auto* block = static_cast<volatile uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    ASSERT_NE(block, nullptr);
    block[10] = 1;
    ExFreePoolWithTag(const_cast<uint8_t*>(block), kTag);
#ifdef TEST_POOL_ASAN
    // The threadsafe style runs the test program again for the child instead of only forking,
    // which is the more dependable choice when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)block[10], "use-after-poison");
#else
    EXPECT_EQ(block[10], 0xDD);
#endif
}

// Kernel memory is a shared mapping; a child made by fork() (as a death
// test's) must get its own copy, or its frees and writes land in the parent's
// live blocks.
TEST_F(Pool, ForkedChildCannotWriteIntoItsParentsPool) {
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 64);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(10);  // a child that hangs is killed
        // Over a mapping still shared with the parent, this write would turn the parent's 0x11
        // bytes into 0x22, and the free would give up a block the parent still uses.
        std::memset(block, 0x22, 64);
        ExFreePoolWithTag(block, kTag);
        // Leaves without running exit handlers or test teardown, which belong to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(std::count(block, block + 64, 0x11), 64);
    // The block must still be live in the parent's accounting although the child freed its own
    // copy.
    ExFreePoolWithTag(block, kTag);
}

TEST_F(Pool, LeakCheckNamesTheOutstandingBlocks) {
    void* leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kTag);
    ASSERT_NE(leaked, nullptr);
    EXPECT_NE(sim::PoolLeakReport().find("TPo1 48 bytes at"), std::string::npos) << sim::PoolLeakReport();
    // Only the tags named are checked, so the block outstanding under kTag does not matter here.
    EXPECT_NO_THROW(sim::PoolCheckNoLeaks({kOtherTag}));
    // Caught by hand because the text of the error is checked as well as the name of its rule.
    try {
        sim::PoolCheckNoLeaks({kTag});
        ADD_FAILURE() << "no bug check with a block outstanding";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.rule, "POOL_LEAK_AT_UNLOAD");
        EXPECT_NE(std::string(error.what()).find("TPo1 48 bytes at"), std::string::npos) << error.what();
    }
    ExFreePoolWithTag(leaked, kTag);
    EXPECT_NO_THROW(sim::PoolCheckNoLeaks({kTag}));
}

TEST_F(Pool, VerifierRulesBugCheckByName) {
    auto allocate = [](POOL_TYPE type) { return ExAllocatePoolWithTag(type, 32, kTag); };
    struct Case {
        const char* rule;
        std::function<std::string()> run;  // returns the rule that bug-checked, cleans up after itself
    };
    // Each case leaves no block behind. Where a free is refused, the block is still allocated, so
    // the case frees it properly afterwards; otherwise the check in TearDown would fail.
    const Case cases[] = {
        {"PAGED_POOL_AT_DISPATCH",
         [&] {
             // The scope raises the IRQL for this case only and lowers it again when the lambda
             // returns.
             IrqlScope dispatch(DISPATCH_LEVEL);
             return BugCheckRule([&] { allocate(PagedPool); });
         }},
        {"POOL_ALLOCATION_ABOVE_DISPATCH",
         [&] {
             // One level above dispatch, even nonpaged pool may not be allocated.
             IrqlScope device(DISPATCH_LEVEL + 1);
             return BugCheckRule([&] { allocate(NonPagedPoolNx); });
         }},
        {"POOL_TAG_ZERO", [] { return BugCheckRule([] { ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0); }); }},
        {"DOUBLE_FREE",
         [&] {
             void* block = allocate(NonPagedPoolNx);
             ExFreePoolWithTag(block, kTag);
             return BugCheckRule([&] { ExFreePoolWithTag(block, kTag); });
         }},
        {"FREE_UNKNOWN_POOL",
         [] {
             int on_stack = 0;
             return BugCheckRule([&] { ExFreePool(&on_stack); });
         }},
        {"FREE_UNKNOWN_POOL",  // an address inside a block is not the block
         [&] {
             // The address passed below is 16 bytes in, so it is aligned as a block would be and
             // only the lookup of the block's start can refuse it.
             auto* block = static_cast<char*>(allocate(NonPagedPoolNx));
             std::string rule = BugCheckRule([&] { ExFreePoolWithTag(block + 16, kTag); });
             ExFreePoolWithTag(block, kTag);
             return rule;
         }},
        {"FREE_UNKNOWN_POOL",  // contiguous memory is not pool
         [] {
             PHYSICAL_ADDRESS highest;
             highest.QuadPart = 0xFFFFFFFF;
             void* contiguous = MmAllocateContiguousMemory(PAGE_SIZE, highest);
             std::string rule = BugCheckRule([&] { ExFreePool(contiguous); });
             MmFreeContiguousMemory(contiguous);
             return rule;
         }},
        {"FREE_WRONG_TAG",
         [&] {
             void* block = allocate(NonPagedPoolNx);
             std::string rule = BugCheckRule([&] { ExFreePoolWithTag(block, kOtherTag); });
             ExFreePoolWithTag(block, kTag);
             return rule;
         }},
        {"PAGED_FREE_AT_DISPATCH",
         [&] {
             void* block = allocate(PagedPool);
             // The inner lambda ends the IRQL scope before the proper free below. At dispatch
             // level that free would break the same rule again.
             std::string rule = [&] {
                 IrqlScope dispatch(DISPATCH_LEVEL);
                 return BugCheckRule([&] { ExFreePoolWithTag(block, kTag); });
             }();
             ExFreePoolWithTag(block, kTag);
             return rule;
         }},
        {"POOL_FREE_ABOVE_DISPATCH",
         [&] {
             void* block = allocate(NonPagedPoolNx);
             // Here too the IRQL has to be lowered before the block can be freed.
             std::string rule = [&] {
                 IrqlScope device(DISPATCH_LEVEL + 1);
                 return BugCheckRule([&] { ExFreePoolWithTag(block, kTag); });
             }();
             ExFreePoolWithTag(block, kTag);
             return rule;
         }},
        {"(none)",  // what the rules allow
         [&] {
             // BugCheckRule returns "(none)" when nothing bug-checks. Paged pool is used at APC
             // level and nonpaged pool at dispatch level, the highest levels the rules allow for
             // each.
             return BugCheckRule([&] {
                 {
                     IrqlScope apc(APC_LEVEL);
                     ExFreePoolWithTag(allocate(PagedPool), kTag);
                 }
                 IrqlScope dispatch(DISPATCH_LEVEL);
                 ExFreePoolWithTag(allocate(NonPagedPoolNx), kTag);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(c.run(), c.rule);
    }
}

// An overrun into the redzone is found when the block is freed. The overrun
// is written through a view of the page (as a bus master writing past the
// buffer would), so that ASan's poisoning of the redzone does not stop it
// first.
TEST_F(Pool, OverrunIsFoundAtFree) {
    // One size fits within a page and the other spans more than one, so the redzone is checked for
    // small and for page-aligned blocks.
    for (size_t size : {size_t(40), size_t(5000)}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        ASSERT_NE(block, nullptr);
        // The physical address of the first byte after the block, which is where the redzone
        // begins.
        ULONGLONG physical = sim::PhysicalAddressOf(block + size);
        HANDLE section;
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        PVOID view = nullptr;
        SIZE_T length = PAGE_SIZE;
        LARGE_INTEGER offset;
        // A section is mapped from a page boundary, so the address is rounded down here and its
        // remainder is used as the index into the view. With 4096-byte pages, the block of 5000
        // bytes has its redzone at byte 904 of its second page.
        offset.QuadPart = LONGLONG(physical & ~ULONGLONG(PAGE_SIZE - 1));
        ASSERT_EQ(ZwMapViewOfSection(section, ZwCurrentProcess(), &view, 0, 0, &offset, &length, ViewUnmap, 0,
                                     PAGE_READWRITE),
                  STATUS_SUCCESS);
        // Flipping all the bits changes the byte whatever it held, while a fixed value might match
        // what the redzone already contains.
        static_cast<uint8_t*>(view)[physical % PAGE_SIZE] ^= 0xFF;  // one byte past the end
        // There is no second free: the block counts as freed although the check fails, as TearDown
        // confirms.
        EXPECT_EQ(BugCheckRule([&] { ExFreePoolWithTag(block, kTag); }), "POOL_CORRUPTION");
        EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), view), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
    }
}

// Each row arms one mode, then makes allocations of the given tags; the
// pattern shows which failed ('x') and which succeeded ('.').
TEST_F(Pool, FailureInjection) {
    struct Case {
        const char* label;
        std::function<void()> arm;
        std::vector<ULONG> tags;
        const char* expected;
    };
    // In "two of one tag", the first two requests under kOtherTag fail and its third succeeds,
    // while kTag is untouched, giving "x.x.". PoolFailTag without a count fails a single request.
    // The last row arms two modes that would both hit its requests, then expects the reset to
    // cancel them.
    const Case cases[] = {
        {"third from now", [] { sim::PoolFailNth(3); }, {kTag, kTag, kTag, kTag, kTag}, "..x.."},
        {"every second", [] { sim::PoolFailEvery(2); }, {kTag, kTag, kTag, kTag, kTag, kTag}, ".x.x.x"},
        {"two of one tag", [] { sim::PoolFailTag(kOtherTag, 2); }, {kOtherTag, kTag, kOtherTag, kOtherTag}, "x.x."},
        {"contiguous memory is tag 0", [] { sim::PoolFailTag(0); }, {0, kTag, 0}, "x.."},
        {"reset",
         [] {
             sim::PoolFailEvery(1);
             sim::PoolFailTag(kTag, 5);
             sim::PoolResetFailures();
         },
         {kTag, kTag, 0},
         "..."},
    };
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the mode left by the row before, and the count of injected failures, which is
        // compared with this row's pattern alone.
        sim::PoolResetFailures();
        size_t successes_before = sim::PoolStatsFor(kTag).allocations + sim::PoolStatsFor(kOtherTag).allocations;
        c.arm();
        std::string pattern;
        size_t successes = 0;
        for (ULONG tag : c.tags) {
            void* block = tag == 0 ? MmAllocateContiguousMemory(PAGE_SIZE, highest)
                                   : ExAllocatePoolWithTag(NonPagedPoolNx, 16, tag);
            pattern += block ? '.' : 'x';
            if (!block) continue;
            if (tag == 0) {
                MmFreeContiguousMemory(block);
            } else {
                // Contiguous memory is left out, because the totals compared below cover only the
                // two pool tags.
                ++successes;
                ExFreePoolWithTag(block, tag);
            }
        }
        EXPECT_EQ(pattern, c.expected);
        EXPECT_EQ(sim::PoolInjectedFailures(), size_t(std::count(pattern.begin(), pattern.end(), 'x')));
        // A failed allocation is not counted as one.
        EXPECT_EQ(sim::PoolStatsFor(kTag).allocations + sim::PoolStatsFor(kOtherTag).allocations - successes_before,
                  successes);
    }
}

// Threads allocating and freeing at once never get overlapping blocks. A
// watchdog turns a deadlock into a failure.
TEST_F(Pool, ConcurrentAllocationsStayApart) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polling each 10 ms lets the watchdog end soon after the work is done, so a good run does
        // not wait out the 60 seconds.
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            std::fprintf(stderr, "ConcurrentAllocationsStayApart: no progress in 60 s\n");
            std::abort();
        }
    });
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop changes t while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            // Each thread has its own generator, seeded by its number, so the sequences differ and
            // no state is shared.
            std::mt19937 random{unsigned(t)};
            std::vector<std::pair<uint8_t*, size_t>> held;
            for (int i = 0; i < 3000; ++i) {
                // With fewer than 32 blocks held, two draws in three allocate and the rest free
                // the newest block. At 32 the thread can only free, which bounds the memory in
                // use.
                if (held.size() < 32 && random() % 3 != 0) {
                    size_t size = random() % 3000;
                    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
                    if (!block) continue;
                    std::memset(block, uint8_t(t + 1), size);
                    held.emplace_back(block, size);
                } else if (!held.empty()) {
                    auto [block, size] = held.back();
                    held.pop_back();
                    // Each thread fills its blocks with its own value, 1 to 4, so any other byte
                    // means that something else wrote there. The result goes into an atomic count,
                    // checked after the threads have ended.
                    if (std::count(block, block + size, uint8_t(t + 1)) != ptrdiff_t(size)) ++corrupted;
                    ExFreePoolWithTag(block, kTag);
                }
            }
            // Frees what is left, up to 32 blocks, so that TearDown finds none outstanding.
            for (auto [block, size] : held) ExFreePoolWithTag(block, kTag);
        });
    }
    for (auto& thread : threads) thread.join();
    // Set only after all the workers have been joined; set earlier, it would stop the watchdog
    // while one of them could still hang.
    done = true;
    watchdog.join();
    EXPECT_EQ(corrupted, 0);
}

}  // namespace
