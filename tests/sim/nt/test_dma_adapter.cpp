// DMA adapters of a 32-bit PCI bus master: what the adapter offers, what
// is refused, common buffers as the device sees them (bus addresses through
// HostMemory), and the verifier's complaints about their life cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/dma.h"
#include "control/hw_bus.h"
#include "control/pool.h"
#include "control/process.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using test::BugCheckRule;

// A description that is accepted as it stands. The refusal test changes one field at a time, so a
// null adapter can be put down to that field.
DEVICE_DESCRIPTION BusMaster32() {
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = FALSE;
    description.Dma32BitAddresses = TRUE;
    description.Dma64BitAddresses = FALSE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0x10000;
    return description;
}

class DmaAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts are compared with this starting value, so the checks do not assume that the
        // process has no other adapters.
        adapters_before_ = sim::DmaAdaptersOutstanding();
        adapter_ = Get(BusMaster32());
        ASSERT_NE(adapter_, nullptr);
    }
    void TearDown() override {
        // Buffers go before the adapter, because putting an adapter that still has common buffers
        // is itself a bug check. The free must repeat the length and both addresses of the
        // allocation.
        for (const auto& buffer : buffers_)
            adapter_->DmaOperations->FreeCommonBuffer(adapter_, buffer.length, buffer.logical, buffer.address, FALSE);
        // The adapter is null when SetUp failed to get one; TearDown still runs in that case.
        if (adapter_) adapter_->DmaOperations->PutDmaAdapter(adapter_);
        EXPECT_EQ(sim::DmaAdaptersOutstanding(), adapters_before_);
    }
    PDMA_ADAPTER Get(DEVICE_DESCRIPTION description) {
        // Reset before each request so that a value left by an earlier adapter cannot be mistaken
        // for an answer.
        map_registers_ = 0;
        return IoGetDmaAdapter(&pdo_, &description, &map_registers_);
    }
    struct Buffer {
        void* address;
        ULONG length;
        PHYSICAL_ADDRESS logical;
    };
    // Freed at the end of the case.
    Buffer Allocate(ULONG length) {
        Buffer buffer{nullptr, length, {}};
        buffer.address = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, length, &buffer.logical, FALSE);
        // A failed allocation is not listed, so TearDown does not try to free a null address.
        if (buffer.address) buffers_.push_back(buffer);
        return buffer;
    }

    DEVICE_OBJECT pdo_{};
    PDMA_ADAPTER adapter_ = nullptr;
    ULONG map_registers_ = 0;
    size_t adapters_before_ = 0;
    std::vector<Buffer> buffers_;
};

TEST_F(DmaAdapter, OffersCommonBuffersOnly) {
    EXPECT_EQ(adapter_->Size, sizeof(DMA_ADAPTER));
    const DMA_OPERATIONS& operations = *adapter_->DmaOperations;
    EXPECT_EQ(operations.Size, sizeof(DMA_OPERATIONS));
    EXPECT_NE(operations.PutDmaAdapter, nullptr);
    EXPECT_NE(operations.AllocateCommonBuffer, nullptr);
    EXPECT_NE(operations.FreeCommonBuffer, nullptr);
    ASSERT_NE(operations.GetDmaAlignment, nullptr);
    EXPECT_EQ(operations.GetDmaAlignment(adapter_), 1u);
    // The operations this adapter lacks are null entries in the table, so a caller can test for
    // them before use.
    for (PVOID missing :
         {operations.AllocateAdapterChannel, operations.FlushAdapterBuffers, operations.FreeAdapterChannel,
          operations.FreeMapRegisters, operations.MapTransfer, operations.ReadDmaCounter,
          operations.GetScatterGatherList, operations.PutScatterGatherList, operations.CalculateScatterGatherList,
          operations.BuildScatterGatherList, operations.BuildMdlFromScatterGatherList})
        EXPECT_EQ(missing, nullptr);
    // 0x10000 bytes are 16 pages of 4096 bytes, plus one, which gives 17: a transfer that does not
    // start on a page boundary touches one page more.
    EXPECT_EQ(map_registers_, 0x10000u / PAGE_SIZE + 1);
    EXPECT_EQ(sim::DmaAdaptersOutstanding(), adapters_before_ + 1);
}

TEST_F(DmaAdapter, RefusesWhatIsNotABusMasterWith32BitAddresses) {
    struct Row {
        const char* label;
        std::function<void(DEVICE_DESCRIPTION&)> change;
    };
    const std::vector<Row> rows = {
        {"slave DMA", [](auto& d) { d.Master = FALSE; }},
        {"scatter/gather", [](auto& d) { d.ScatterGather = TRUE; }},
        {"64-bit addresses", [](auto& d) { d.Dma64BitAddresses = TRUE; }},
        {"no 32-bit addresses", [](auto& d) { d.Dma32BitAddresses = FALSE; }},
        {"an ISA device", [](auto& d) { d.InterfaceType = Isa; }},
        {"an unknown description version", [](auto& d) { d.Version = 3; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        DEVICE_DESCRIPTION description = BusMaster32();
        row.change(description);
        EXPECT_EQ(Get(description), nullptr);
    }
    // The one adapter counted is the one from SetUp; the refused requests left none behind.
    EXPECT_EQ(sim::DmaAdaptersOutstanding(), adapters_before_ + 1);
}

// The device reaches a common buffer by its logical address: the bytes
// the driver sees are the bytes behind that bus address.
TEST_F(DmaAdapter, CommonBuffersAreZeroedContiguousAndBelow4GiB) {
    // The lengths cover a single byte, exactly one page, a partly used second page, and 0x10003
    // bytes. The last is 3 more than the description's MaximumLength, which thus does not limit
    // common buffers.
    for (ULONG length : {1u, 4096u, 5000u, 0x10003u}) {
        SCOPED_TRACE(length);
        Buffer buffer = Allocate(length);
        ASSERT_NE(buffer.address, nullptr);
        auto* bytes = static_cast<UCHAR*>(buffer.address);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % PAGE_SIZE, 0u);
        const auto logical = uint64_t(buffer.logical.QuadPart);
        // The sum is the address just past the end, so it may equal 4 GiB while the last byte
        // still lies below it.
        EXPECT_LE(logical + length, uint64_t(1) << 32);
        EXPECT_EQ(logical, uint64_t(MmGetPhysicalAddress(bytes).QuadPart));
        // Checking the last byte as well as the first shows that the physical addresses advance by
        // the same distance as the virtual ones, for example 4999 for a length of 5000.
        EXPECT_EQ(logical + length - 1, uint64_t(MmGetPhysicalAddress(bytes + length - 1).QuadPart));
        // Counting gives one check per buffer instead of one for each of up to 65,539 bytes.
        size_t nonzero = 0;
        for (ULONG i = 0; i < length; ++i) nonzero += bytes[i] != 0;
        EXPECT_EQ(nonzero, 0u);

        auto* device_view = static_cast<UCHAR*>(sim::hw::HostMemory(logical, length));
        // The device gets the very same pointer and not a copy, which is why the write below is
        // visible to the driver at once.
        EXPECT_EQ(device_view, bytes);
        device_view[length - 1] = 0x5A;  // the card writes a sample
        EXPECT_EQ(bytes[length - 1], 0x5A);
    }
    // The four buffers stay allocated together until TearDown, so the count equals the length of
    // the list.
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), buffers_.size());
    EXPECT_EQ(sim::hw::HostMemory(0x1000, 4), nullptr);  // below host memory
}

TEST_F(DmaAdapter, AllocationFailsUnderPoolFaultsAndForNoBytes) {
    sim::PoolFaultScope faults;
    sim::PoolFailNth(1);
    EXPECT_EQ(Allocate(PAGE_SIZE).address, nullptr);
    EXPECT_EQ(Allocate(0).address, nullptr);
    // The fault is now tied to a pool tag, and the adapter itself can no longer be created. The
    // adapter from SetUp already exists and is not affected.
    sim::PoolFailTag(sim::Tag("DmaA"));
    EXPECT_EQ(Get(BusMaster32()), nullptr);
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 0u);
}

TEST_F(DmaAdapter, VerifierComplaints) {
    Buffer kept = Allocate(PAGE_SIZE);
    ASSERT_NE(kept.address, nullptr);
    PDMA_ADAPTER other = Get(BusMaster32());
    ASSERT_NE(other, nullptr);
    PHYSICAL_ADDRESS elsewhere;
    // One page past the real logical address: a plausible, page-aligned value that belongs to a
    // different place.
    elsewhere.QuadPart = kept.logical.QuadPart + PAGE_SIZE;
    // An int is smaller than a DMA_ADAPTER, so this address cannot be read as one without running
    // past the object.
    int not_an_adapter = 0;
    auto* stranger = reinterpret_cast<PDMA_ADAPTER>(&not_an_adapter);
    const DMA_OPERATIONS& operations = *adapter_->DmaOperations;
    struct Row {
        const char* label;
        std::function<void()> action;
        const char* rule;
    };
    // Each action is wrong in one respect and right in the others, so the expected rule points at
    // that one argument or state.
    const std::vector<Row> rows = {
        {"put with a common buffer left", [&] { operations.PutDmaAdapter(adapter_); },
         "DMA_ADAPTER_PUT_WITH_COMMON_BUFFERS"},
        {"free with another length",
         [&] { operations.FreeCommonBuffer(adapter_, 2 * PAGE_SIZE, kept.logical, kept.address, FALSE); },
         "COMMON_BUFFER_MISMATCH"},
        {"free with another logical address",
         [&] { operations.FreeCommonBuffer(adapter_, kept.length, elsewhere, kept.address, FALSE); },
         "COMMON_BUFFER_MISMATCH"},
        {"free through another adapter",
         [&] { operations.FreeCommonBuffer(other, kept.length, kept.logical, kept.address, FALSE); },
         "COMMON_BUFFER_NOT_OF_ADAPTER"},
        {"allocation on what is no adapter",
         [&] {
             PHYSICAL_ADDRESS logical;
             operations.AllocateCommonBuffer(stranger, PAGE_SIZE, &logical, FALSE);
         },
         "DMA_ADAPTER_UNKNOWN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BugCheckRule(row.action), row.rule);
    }
    // The buffer is still outstanding after the refused frees, so TearDown can release it with its
    // original values.
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 1u);  // the refusals changed nothing

    // Calls go through the table of adapter_, which lives until TearDown. From here on, other is
    // used just as a value to be recognised as already put, which is a different rule from an
    // unknown adapter.
    operations.PutDmaAdapter(other);
    EXPECT_EQ(BugCheckRule([&] { operations.PutDmaAdapter(other); }), "DMA_ADAPTER_ALREADY_PUT");
    EXPECT_EQ(BugCheckRule([&] {
                  PHYSICAL_ADDRESS logical;
                  operations.AllocateCommonBuffer(other, PAGE_SIZE, &logical, FALSE);
              }),
              "DMA_ADAPTER_ALREADY_PUT");
}

}  // namespace
