// Resource list objects: copies of the lists, counts and searches by type
// over the first full descriptor, and every failure path.
#include <cstring>

#include "portcls_fixture.h"

namespace pctest {
namespace {

class ResourceLists : public ::testing::Test {
protected:
    // Runs after each test of the fixture, so a test that does not release its list fails here.
    void TearDown() override { EXPECT_EQ(sim::PoolLeakReport(), ""); }

    // A second full descriptor that searches must not see.
    ResourceListBuffer raw_{{{Memory(0xF0000000, 0x9000), Interrupt(11, 11)}, {Memory(0xF8000000, 0x100)}}};
    // Both lists describe the same resources in the same order but with different values: memory
    // at 0xE0000000 against 0xF0000000, vector 0x51 against 11. A search in the wrong list
    // therefore returns a visibly wrong value. Their counts have to match, or PcNewResourceList
    // refuses the pair.
    ResourceListBuffer translated_{{{Memory(0xE0000000, 0x9000), Interrupt(8, 0x51)}, {Memory(0xE8000000, 0x100)}}};
};

TEST_F(ResourceLists, CopiesBothListsWhole) {
    PRESOURCELIST list = nullptr;
    ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, translated_.List(), raw_.List()), STATUS_SUCCESS);
    // These address checks give the comparisons below their meaning: if the object kept the
    // caller's pointer, memcmp would compare a buffer with itself and pass.
    ASSERT_NE(list->TranslatedList(), translated_.List());
    ASSERT_NE(list->UntranslatedList(), raw_.List());
    EXPECT_EQ(std::memcmp(list->TranslatedList(), translated_.List(), translated_.Size()), 0);
    EXPECT_EQ(std::memcmp(list->UntranslatedList(), raw_.List(), raw_.Size()), 0);
    EXPECT_TRUE(sim::IsKernelAddress(list->TranslatedList(), translated_.Size()));
    // Later changes to the caller's lists do not reach the copies.
    translated_.List()->List[0].PartialResourceList.PartialDescriptors[0].u.Memory.Start.QuadPart = 0;
    // The start address in the caller's list has just been set to 0, so reading 0xE0000000 shows
    // that the search runs over the copy.
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeMemory, 0)->u.Memory.Start.QuadPart, 0xE0000000);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceLists, CountsAndFindsOverTheFirstFullDescriptor) {
    PRESOURCELIST list = nullptr;
    ASSERT_EQ(PcNewResourceList(&list, nullptr, PagedPool, translated_.List(), raw_.List()), STATUS_SUCCESS);
    // The memory range and the interrupt of the first full descriptor make 2; counting on into the
    // second one would give 3.
    EXPECT_EQ(list->NumberOfEntries(), 2u);
    struct Case {
        CM_RESOURCE_TYPE type;
        ULONG count;
        LONGLONG translated_first;  // start or vector of the first entry
        LONGLONG raw_first;
    } cases[] = {
        {CmResourceTypeMemory, 1, 0xE0000000, 0xF0000000},
        {CmResourceTypeInterrupt, 1, 0x51, 11},
        {CmResourceTypePort, 0, -1, -1},
        {CmResourceTypeDma, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(list->NumberOfEntriesOfType(c.type), c.count);
        // Reduces a search result to one number that a row can state: -1 for no entry, otherwise
        // the memory start or the interrupt vector. Whatever is not memory is read as an
        // interrupt, so a row for another type that does have entries would need a branch of its
        // own.
        auto value = [&](PCM_PARTIAL_RESOURCE_DESCRIPTOR entry) -> LONGLONG {
            if (!entry) return -1;
            return c.type == CmResourceTypeMemory ? entry->u.Memory.Start.QuadPart : entry->u.Interrupt.Vector;
        };
        EXPECT_EQ(value(list->FindTranslatedEntry(c.type, 0)), c.translated_first);
        EXPECT_EQ(value(list->FindUntranslatedEntry(c.type, 0)), c.raw_first);
        // The index counts from 0 within a type, so c.count is the first one past the end: 1 for
        // memory, 0 for ports. Memory index 1 would find the range at 0xE8000000 if the search ran
        // on into the second full descriptor.
        EXPECT_EQ(list->FindTranslatedEntry(c.type, c.count), nullptr);
        EXPECT_EQ(list->FindUntranslatedEntry(c.type, c.count), nullptr);
    }
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceLists, QueryInterface) {
    PRESOURCELIST list = nullptr;
    ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, nullptr, nullptr), STATUS_SUCCESS);
    struct Case {
        const GUID* id;
        bool answered;
    } cases[] = {{&IID_IUnknown, true}, {&IID_IResourceList, true}, {&IID_IPort, false}};
    for (const Case& c : cases) {
        PVOID object = this;
        EXPECT_EQ(list->QueryInterface(*c.id, &object), c.answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(object, c.answered ? static_cast<PVOID>(list) : nullptr);
        if (c.answered) {
            // A granted query adds one reference to the creator's. Releasing it brings the list
            // back to 1, so the next row starts from the same count.
            EXPECT_EQ(list->Release(), 1u);
        }
    }
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceLists, ADeviceWithoutResourcesHasAnEmptyList) {
    PRESOURCELIST list = nullptr;
    // Two null lists are accepted together; one null list beside a real one is refused, as the
    // next test shows.
    ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(list->NumberOfEntries(), 0u);
    EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeMemory), 0u);
    EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeMemory, 0), nullptr);
    EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeMemory, 0), nullptr);
    // Null, not a pointer to a list of zero entries, so a caller has to check before reading
    // through it. The counting and searching methods cope with the missing list themselves.
    EXPECT_EQ(list->TranslatedList(), nullptr);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceLists, RefusesListsThatDoNotMatch) {
    // One full descriptor with one entry, against two full descriptors with three entries in raw_.
    ResourceListBuffer shorter{{{Memory(0xE0000000, 0x9000)}}};
    struct Case {
        const char* label;
        PCM_RESOURCE_LIST translated;
        PCM_RESOURCE_LIST raw;
    } cases[] = {
        {"only translated", translated_.List(), nullptr},
        {"only raw", nullptr, raw_.List()},
        {"different counts", shorter.List(), raw_.List()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Non-null and never dereferenced, so that the check for null proves the failing call
        // cleared it.
        PRESOURCELIST list = reinterpret_cast<PRESOURCELIST>(this);
        EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, c.translated, c.raw), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(list, nullptr);
    }
    // Two null lists are valid arguments, so only the missing out pointer can cause this refusal.
    EXPECT_EQ(PcNewResourceList(nullptr, nullptr, NonPagedPool, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ResourceLists, EveryAllocationFailureLeavesNothing) {
    // Creating a list with both copies must make at least three allocations. With fewer, the fault
    // set for the third would not be reached, the call would succeed and the status check would
    // fail.
    for (size_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        sim::PoolFaultScope faults;
        sim::PoolFailNth(nth);
        PRESOURCELIST list = reinterpret_cast<PRESOURCELIST>(this);
        EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, translated_.List(), raw_.List()),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(list, nullptr);
        // Checked inside the loop, so that a leak is tied to its allocation number. When the third
        // allocation fails, the two before it must already have been given back.
        EXPECT_EQ(sim::PoolLeakReport(), "");
    }
}

}  // namespace
}  // namespace pctest
