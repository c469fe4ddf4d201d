// Cards on one sync bus and one stepped sample clock, driven through their
// register windows: the sync-bus start bit holds a card's engine until every
// card of the bus in that mode has its run bit set, and then they start on
// the same frame.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/hw_bus.h"
#include "control/process.h"
#include "wdm.h"

namespace {

using sim::hw::CardModel;
using sim::hw::CardModelParameters;

// Register numbers and bits as the driver knows them.
enum : uint32_t {
    kDmaAddressReg = 1,
    kDmaBlockCountReg = 4,
    kDmaControlReg = 33,
    kTuningReg = 34,
    kDomainSelectReg = 36,
    kDmaModeReg = 43,
    kSyncBusReg = 49,
};
constexpr uint32_t kRun = 0x1, kConfigured = 0x2, kSyncBusStart = 0x1;
constexpr uint32_t kBlocks = 16;

uint32_t TuningWord(double rate) { return uint32_t(std::llround(rate * 4294967296.0 / 5'000'000.0)); }

class SyncBusStart : public ::testing::Test {
protected:
    // `on_bus` cards share the test's clock and bus; the others have a line
    // of their own on the same clock.
    void Build(size_t count, size_t on_bus) {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFF;
        for (size_t i = 0; i < count; ++i) {
            CardModelParameters parameters;
            parameters.dma_ready_delay_ns = 0;
            parameters.clock = clock_;
            if (i < on_bus) parameters.sync_bus = bus_;
            cards_.push_back(std::make_unique<CardModel>(parameters));
            areas_.push_back(MmAllocateContiguousMemory(256 * kBlocks * 64, highest));
            ASSERT_TRUE(areas_.back());
            for (uint64_t offset : {0x0004, 0x1004, 0x2004}) cards_.back()->SecondWindow()->Write32(offset, 1);
            Write(i, kDmaAddressReg, uint32_t(sim::PhysicalAddressOf(areas_.back())));
            Write(i, kDmaBlockCountReg, kBlocks);
            Write(i, kDmaModeReg, kConfigured);
            Write(i, kTuningReg, TuningWord(48000));
            Write(i, kDomainSelectReg, 1);
        }
    }
    ~SyncBusStart() override {
        cards_.clear();
        for (void* area : areas_) MmFreeContiguousMemory(area);
    }
    void Write(size_t card, uint32_t reg, uint32_t value) { cards_[card]->RegisterWindow().Write32(4 * reg, value); }
    sim::hw::CardStatistics Stats(size_t card) { return cards_[card]->Statistics(); }

    std::shared_ptr<sim::hw::SampleClock> clock_ = std::make_shared<sim::hw::SampleClock>(sim::hw::ClockMode::kStepped);
    std::shared_ptr<sim::hw::SyncBusLine> bus_ = sim::hw::MakeSyncBus();
    std::vector<std::unique_ptr<CardModel>> cards_;
    std::vector<void*> areas_;
};

// Card 0's run bit is set, frames pass, then card 1's: with the start bit
// both wait for the second and start together; without it each starts on
// its own run bit.
TEST_F(SyncBusStart, CardsInSyncBusStartModeStartOnTheSameFrame) {
    struct Row {
        const char* label;
        bool start_bit[2];
        size_t on_bus;
        bool first_waits;  // card 0 holds its start until card 1 runs
    };
    const Row rows[] = {
        {"both in sync-bus start mode", {true, true}, 2, true},
        {"neither in sync-bus start mode", {false, false}, 2, false},
        {"only the second in sync-bus start mode", {false, true}, 2, false},
        {"each on a bus of its own", {true, true}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        cards_.clear();
        Build(2, row.on_bus);
        for (size_t i = 0; i < 2; ++i) Write(i, kSyncBusReg, row.start_bit[i] ? kSyncBusStart : 0);
        Write(0, kDmaControlReg, kRun);
        clock_->RunSamples(1000);
        EXPECT_EQ(Stats(0).dma_running, !row.first_waits);
        EXPECT_EQ(Stats(0).dma_start_held, row.first_waits);
        Write(1, kDmaControlReg, kRun);
        clock_->RunSamples(1000);
        ASSERT_TRUE(Stats(0).dma_running);
        ASSERT_TRUE(Stats(1).dma_running);
        EXPECT_FALSE(Stats(0).dma_start_held);
        EXPECT_EQ(Stats(0).dma_start_frame == Stats(1).dma_start_frame, row.first_waits);
        EXPECT_EQ(Stats(0).ring_position == Stats(1).ring_position, row.first_waits);
    }
}

// A card alone in sync-bus start mode is its whole bus: it starts at once
// (a block later); a card of the bus that is not in the mode holds no one.
TEST_F(SyncBusStart, ACardAloneInTheModeStartsWithoutWaiting) {
    Build(2, 2);
    Write(0, kSyncBusReg, kSyncBusStart);
    Write(0, kDmaControlReg, kRun);
    clock_->RunSamples(100);
    EXPECT_TRUE(Stats(0).dma_running);
    EXPECT_LE(Stats(0).dma_start_frame, 32u);
}

// A held card whose partner leaves the bus (its card goes) starts alone.
TEST_F(SyncBusStart, APartnerThatGoesNoLongerHoldsTheStart) {
    Build(2, 2);
    for (size_t i = 0; i < 2; ++i) Write(i, kSyncBusReg, kSyncBusStart);
    Write(0, kDmaControlReg, kRun);
    clock_->RunSamples(100);
    ASSERT_TRUE(Stats(0).dma_start_held);
    cards_.pop_back();
    clock_->RunSamples(100);
    EXPECT_TRUE(Stats(0).dma_running);
}

TEST(SyncBusStartParameters, ABusWithoutASharedClockIsRefused) {
    CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    parameters.sync_bus = sim::hw::MakeSyncBus();
    EXPECT_THROW(CardModel card(parameters), std::invalid_argument);
}

}  // namespace
