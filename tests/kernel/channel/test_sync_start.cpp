// The synchronous start of cards on one sync bus: the start-stop mode the
// settings give a card sets or clears its sync-bus start bit, and two cards
// in _SyncBus mode whose engines are started one after the other start on
// the same sample of their shared clock.
#include <gtest/gtest.h>

#include <memory>

#include "clock/clock_rate.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "shared/card_init_code.h"

namespace {

class SyncStart : public ::testing::Test {
protected:
    void SetUp() override { sim::RegReset(); }
};

TEST_F(SyncStart, CardsInSyncBusModeStartOnTheSameSample) {
    struct Row {
        const char* label;
        TStartStopMode mode;
        bool together;
    };
    const Row rows[] = {
        {"_SyncBus: the first waits for the second", _SyncBus, true},
        {"_Synchron: each starts on its own", _Synchron, false},
        {"_Autonom: each starts on its own", _Autonom, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::RegReset();
        test::DriverGround ground;
        sim::hw::CardModelParameters parameters = test::SteppedCard();
        parameters.clock = std::make_shared<sim::hw::SampleClock>(sim::hw::ClockMode::kStepped);
        parameters.sync_bus = sim::hw::MakeSyncBus();
        test::ModelCard first(ground, 0, parameters);
        test::ModelCard second(ground, 1, parameters);
        for (test::ModelCard* card : {&first, &second}) {
            sim::RegSetDword(card->KeyPathUtf8(), "cnt0_StartStopMode", uint32_t(row.mode));
            ASSERT_EQ(card->Build(), 1u);
            ASSERT_EQ(card->Start(), ic_Ok);
            EXPECT_EQ(card->card()->Transport->StartStopMode, row.mode);
        }
        sim::hw::SampleClock& clock = *parameters.clock;

        ASSERT_EQ(DmaEngineStart(first.card()), 1u);
        clock.RunSamples(1000);
        EXPECT_EQ(first.model.Statistics().dma_running, !row.together);
        ASSERT_EQ(DmaEngineStart(second.card()), 1u);
        clock.RunSamples(1000);
        const sim::hw::CardStatistics a = first.model.Statistics(), b = second.model.Statistics();
        ASSERT_TRUE(a.dma_running);
        ASSERT_TRUE(b.dma_running);
        EXPECT_EQ(a.dma_start_frame == b.dma_start_frame, row.together);
        EXPECT_EQ(a.ring_position == b.ring_position, row.together);
        for (test::ModelCard* card : {&first, &second}) DmaEngineStop(card->card());

        // A later mode other than _SyncBus takes the card off the bus's start.
        TransportSetStartStopMode(first.card(), _Autonom);
        ASSERT_EQ(DmaEngineStart(first.card()), 1u);
        clock.RunSamples(100);
        EXPECT_TRUE(first.model.Statistics().dma_running) << "starts alone";
        DmaEngineStop(first.card());
    }
}

}  // namespace
