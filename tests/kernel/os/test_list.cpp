// Spin-locked, reference-counted lists: item life, retirement, release
// callbacks, lookups, and all of it under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "control/bugcheck.h"
#include "control/pool.h"
#include "os/list.h"

namespace {

// Runs the list through a fixture that creates one list before a test and expects to destroy it
// afterwards, so a test must end with its items both retired and released. Add allocates, fills
// and links a record. Retiring a record hides it from lookups, and the release that drops its last
// reference runs the callback given at retirement. CountRelease counts those runs in the shared
// g_released and marks the record, which is how the concurrent test would recognise a record that
// was read too late.
struct Record {
    ULONG64 key;
    ULONG value;
};

// Atomic because the last release, and with it the callback, can happen on a producer thread or on
// a walker thread.
std::atomic<int> g_released{0};
void CountRelease(PVOID data) {
    ++g_released;
    static_cast<Record*>(data)->value = 0xDEAD;
}

class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        g_released = 0;
        head_ = ListCreate(sizeof(Record));
        ASSERT_NE(head_, nullptr);
    }
    void TearDown() override {
        // Answers 1 only once no item holds the list. A test that forgets one release fails here,
        // and the pool counts below then show which kind of block stayed behind.
        EXPECT_EQ(ListDestroy(&head_), 1u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LSTI")), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LST ")), 0u);
    }
    Record* Add(ULONG64 key, ULONG value = 0) {
        auto item = static_cast<Record*>(ListAllocItem(head_));
        if (!item) return nullptr;
        // The fields are filled before the insertion, because a concurrent walker can find the
        // item as soon as it is linked.
        item->key = key;
        item->value = value;
        EXPECT_EQ(ListInsertTail(head_, item), 1u);
        return item;
    }
    ListHead* head_ = nullptr;
};

TEST_F(Lists, ItemLifeFromAllocationToRelease) {
    auto item = static_cast<Record*>(ListAllocItem(head_));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->key, 0u);
    EXPECT_EQ(ListFirst(head_), nullptr) << "not linked yet";
    EXPECT_FALSE(ListRetireItem(head_, item, CountRelease)) << "only linked items retire";

    EXPECT_EQ(ListInsertTail(head_, item), 1u);
    EXPECT_EQ(ListInsertTail(head_, item), 0u) << "already linked";
    EXPECT_EQ(ListFirst(head_), item);

    EXPECT_TRUE(ListRetireItem(head_, item, CountRelease));
    EXPECT_FALSE(ListRetireItem(head_, item, CountRelease)) << "already retired";
    EXPECT_EQ(ListFirst(head_), nullptr) << "retired items are invisible";
    EXPECT_EQ(ListDestroy(&head_), 0u) << "a retired item still holds the list";
    EXPECT_NE(head_, nullptr);

    // Drops the reference that came with the allocation. Retiring did not consume it, so this is
    // the call that runs the callback.
    EXPECT_EQ(ListReleaseItem(head_, item), 1u);
    EXPECT_EQ(g_released, 1);
}

TEST_F(Lists, OwnerAndLookupReferencesEachReleasedOnceFreeTheItemOnce) {
    Record* item = Add(7);
    // The allocation gave one reference and this lookup adds a second. After retirement the first
    // release leaves one and answers 0; the second leaves none and answers 1.
    auto looked_up = static_cast<Record*>(ListFirstRef(head_));
    ASSERT_EQ(looked_up, item);
    EXPECT_TRUE(ListRetireItem(head_, item, CountRelease));
    EXPECT_EQ(ListReleaseItem(head_, item), 0u) << "the lookup's reference keeps it";
    EXPECT_EQ(g_released, 0);
    EXPECT_EQ(looked_up->key, 7u) << "still readable through the lookup reference";
    EXPECT_EQ(ListReleaseItem(head_, looked_up), 1u);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LSTI")), 0u);
}

TEST_F(Lists, WalkSkipsRetiredItems) {
    Record* a = Add(1);
    Record* b = Add(2);
    Record* c = Add(3);
    ASSERT_TRUE(ListRetireItem(head_, b, nullptr));
    EXPECT_EQ(ListFirst(head_), a);
    EXPECT_EQ(ListNext(head_, a), c);
    EXPECT_EQ(ListNext(head_, b), c) << "a retired item still knows its place";
    EXPECT_EQ(ListNext(head_, c), nullptr);
    auto next = static_cast<Record*>(ListNextRef(head_, a));
    EXPECT_EQ(next, c);
    EXPECT_EQ(ListReleaseItem(head_, next), 0u);
    // Item b was retired above, so retiring it again changes nothing, but its owner's reference is
    // still due.
    for (Record* item : {a, b, c}) {
        ListRetireItem(head_, item, nullptr);
        EXPECT_EQ(ListReleaseItem(head_, item), 1u);
    }
}

TEST_F(Lists, FindByKeyComparesTheWordAtTheOffset) {
    Add(0x1111);
    Record* b = Add(0x2222);
    ULONG64 key = 0x2222;
    EXPECT_EQ(ListFindByKey(head_, offsetof(Record, key), &key), b);
    key = 0x3333;
    EXPECT_EQ(ListFindByKey(head_, offsetof(Record, key), &key), nullptr);
    ListRetireItem(head_, b, nullptr);
    key = 0x2222;
    EXPECT_EQ(ListFindByKey(head_, offsetof(Record, key), &key), nullptr) << "retired";

    // A word that would end beyond the item data is refused before the list
    // lock is taken: holding the lock here proves it (taking it again would
    // bug-check).
    sim::ThrowOnBugCheck throw_on_bugcheck;
    KIRQL irql;
    KeAcquireSpinLock(&head_->Lock, &irql);
    // An eight-byte word at this offset ends one byte past the data: for a 16-byte record, 9 + 8 =
    // 17.
    EXPECT_EQ(ListFindByKey(head_, sizeof(Record) - 7, &key), nullptr);
    KeReleaseSpinLock(&head_->Lock, irql);

    // Retiring is what moves the loop on: ListFirst would otherwise return the same item again.
    while (auto item = ListFirst(head_)) {
        ListRetireItem(head_, item, nullptr);
        ListReleaseItem(head_, item);
    }
    // The loop above cannot reach b, since it was retired earlier, so its owner's reference is
    // dropped by hand.
    ListReleaseItem(head_, b);
}

TEST_F(Lists, NullArgumentsAnswerZero) {
    EXPECT_EQ(ListAllocItem(nullptr), nullptr);
    EXPECT_EQ(ListInsertTail(head_, nullptr), 0u);
    EXPECT_FALSE(ListRetireItem(nullptr, nullptr, nullptr));
    EXPECT_EQ(ListReleaseItem(head_, nullptr), 0u);
    EXPECT_EQ(ListFirstRef(nullptr), nullptr);
    EXPECT_EQ(ListNext(head_, nullptr), nullptr);
    EXPECT_EQ(ListFindByKey(head_, 0, nullptr), nullptr);
    EXPECT_EQ(ListDestroy(nullptr), 0u);
}

TEST_F(Lists, AllocationFailureGivesNull) {
    sim::PoolFaultScope faults;
    // The fixture's list already exists, so only new allocations fail: first an item, then a list
    // head.
    sim::PoolFailTag(sim::Tag("LSTI"));
    EXPECT_EQ(ListAllocItem(head_), nullptr);
    sim::PoolFailTag(sim::Tag("LST "));
    EXPECT_EQ(ListCreate(8), nullptr);
}

// Producers add and retire items while walkers take and drop lookup
// references: every item is released exactly once, none is freed while a
// walker holds it (the walker checks its record), and nothing leaks.
TEST_F(Lists, ConcurrentWalkersNeverSeeAFreedItem) {
    constexpr int kProducers = 3, kWalkers = 3, kItemsEach = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItemsEach; ++i) {
                // The producer number sits in the upper half, which keeps keys distinct: producer
                // 2, item 5 gives 0x200000005.
                Record* item = Add(ULONG64(p) << 32 | i, 1);
                if (!item) {
                    ++bad;
                    continue;
                }
                ListRetireItem(head_, item, CountRelease);
                ListReleaseItem(head_, item);
            }
        });
    for (int w = 0; w < kWalkers; ++w)
        threads.emplace_back([&] {
            while (!done) {
                for (auto item = static_cast<Record*>(ListFirstRef(head_)); item;) {
                    if (item->value == 0xDEAD) ++bad;
                    // The next item is referenced before the current one is released, because the
                    // walk needs the current item's place in the list.
                    auto next = static_cast<Record*>(ListNextRef(head_, item));
                    ListReleaseItem(head_, item);
                    item = next;
                }
            }
        });
    // Producers occupy the first places of the vector. The walkers are told to stop only after
    // these joins, so they run for as long as items come and go.
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    done = true;
    for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(bad, 0);
    // Exact only after both groups have joined, since a walker may hold the last reference: 3 x
    // 2000 = 6000 callbacks.
    EXPECT_EQ(g_released, kProducers * kItemsEach);
}

}  // namespace
