// The card object's life on the card model: building and releasing it
// (also with every allocation failing in turn), numbering across cards,
// starting, the interrupt check, and power transitions.
#include <gtest/gtest.h>

#include <string>

#include "channel/channel.h"
#include "channel/stream.h"
#include "clock/clock.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "midi/midi.h"
#include "settings/registry.h"
#include "shared/card_init_code.h"
#include "support/test_support.h"

namespace {

using sim::hw::CardFault;

// Keeps the low byte of each wide character, so the result is right for plain ASCII names only.
// The loop reads the first character at once, so `text` must be a terminated string and not null.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; *text; ++text) out += char(*text);
    return out;
}

// The tests compare this count before and after a step, so blocks that were already alive do not
// matter and only a difference counts as a leak.
size_t OutstandingBlocks() { return sim::PoolOutstanding().size(); }

class CardLife : public ::testing::Test {
protected:
    // Runs once per test, so a setting written by one test does not reach the next. Tests that
    // loop over cases have to reset the registry themselves in each round.
    void SetUp() override { sim::RegReset(); }
};

TEST_F(CardLife, BuildsOnTheModelAndReleasesEverything) {
    size_t before = OutstandingBlocks();
    {
        test::DriverGround ground;
        // A second baseline, taken with the ground alive. The inner scope destroys the card first,
        // so a leak of the card shows against this count and a leak of the ground against
        // `before`.
        size_t ground_blocks = OutstandingBlocks();
        {
            test::ModelCard card(ground, 0);
            ASSERT_EQ(card.Build(), 1u);
            CardObject* object = card.card();
            EXPECT_EQ(object->Kind, ULONG(KindCard));
            EXPECT_EQ(object->Self, object);
            EXPECT_EQ(object->Initialised, 1u);
            EXPECT_EQ(g_CardObjectCount, 1);
            EXPECT_EQ(card.product().BID, card.model.Parameters().fpga_build) << "register 63";
            EXPECT_EQ(CardSettingsEntry(0)->ProductInfo.BID, card.model.Parameters().fpga_build);
            ASSERT_NE(object->StereoGroup, nullptr);
            EXPECT_EQ(object->StereoGroup->PairCount[DirectionInput], 64u);
            EXPECT_EQ(object->StereoGroup->PairCount[DirectionOutput], 64u);
            EXPECT_EQ(object->ClockSourceCount, 6u);
            for (ULONG i = 0; i < CardHandlerEntries; ++i) EXPECT_NE(object->Handlers[i], nullptr);
            EXPECT_EQ(Narrow(object->MidiIn[0]->Name), "Nixora K4 Midi In 1");
            EXPECT_EQ(object->MidiIn[2]->HardwarePort, 0u);
            EXPECT_EQ(object->MidiOut[3]->DataReg, 57u);
        }
        EXPECT_EQ(g_CardObjectCount, 0);
        EXPECT_EQ(OutstandingBlocks(), ground_blocks) << sim::PoolLeakReport();
    }
    EXPECT_EQ(OutstandingBlocks(), before) << sim::PoolLeakReport();
}

// Fails the first allocation of a build, then the second and so on, until a build gets through
// with no failure injected. If a build made 50 allocations, rounds 1 to 50 would each lose one and
// round 51 would end the loop.
TEST_F(CardLife, EveryAllocationFailureIsSurvived) {
    test::DriverGround ground;
    size_t baseline = OutstandingBlocks();
    bool built = false;
    for (size_t n = 1; n < 400 && !built; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        test::ModelCard card(ground, 0);
        // Taken after the ModelCard exists and before the build, so it includes the blocks the
        // fixture itself holds and the release has to come back to exactly this number.
        size_t with_card = OutstandingBlocks();
        {
            sim::PoolFaultScope faults;
            sim::PoolFailNth(n);
            // A failure the card object cannot do without fails the build;
            // one it can (a settings name that could not be built keeps its
            // default) does not. Either way the release leaves nothing.
            ULONG result = card.Build();
            // No injected failure means n lies past the last allocation of the build, and only
            // then must the build succeed. In the other rounds the result is left unchecked, since
            // either outcome is allowed.
            if (sim::PoolInjectedFailures() == 0) {
                EXPECT_EQ(result, 1u);
                built = true;
            }
        }
        // Released by hand while the ModelCard is still alive, so the count can be compared with
        // `with_card`. It has to cope with whatever a failed build left behind, and it clears the
        // pointer it is given by address.
        ReleaseOsIndependent(&card.instance.Card);
        EXPECT_EQ(card.instance.Card, nullptr);
        EXPECT_EQ(OutstandingBlocks(), with_card) << sim::PoolLeakReport();
        EXPECT_EQ(g_CardObjectCount, 0);
    }
    // Reaching the limit of 400 without a whole build would mean the later allocations were never
    // tried.
    EXPECT_TRUE(built) << "no run without an injected failure";
    EXPECT_EQ(OutstandingBlocks(), baseline);
}

TEST_F(CardLife, SecondCardNumbersItsChannelsAfterTheFirst) {
    test::DriverGround ground;
    test::ModelCard first(ground, 0);
    test::ModelCard second(ground, 1);
    ASSERT_EQ(first.Build(), 1u);
    ASSERT_EQ(second.Build(), 1u);
    CardObject* card = second.card();
    // The first card has 64 input and 64 output pairs, so the second starts at stereo number 64 +
    // 64 = 128 and mono number 2 * 128 = 256.
    EXPECT_EQ(card->MonoBase, 256u);
    EXPECT_EQ(card->StereoBase, 128u);
    EXPECT_EQ(card->Prev, first.card());
    EXPECT_EQ(first.card()->Next, card);
    Channel* out0 = CardGetChannel(card, DirectionOutput, 0);
    ASSERT_NE(out0, nullptr);
    // Names count per direction, unlike the bases above: the first card's 64 output pairs take 1
    // to 128, so this one is 129-130. Index 1 on the first card is likewise 3-4.
    EXPECT_EQ(Narrow(out0->Name), "DAW Out 129-130");
    EXPECT_EQ(Narrow(CardGetChannel(first.card(), DirectionInput, 1)->Name), "DAW In   3-4");
    EXPECT_EQ(g_CardObjectCount, 2);
}

TEST_F(CardLife, FewerDmaChannelsGiveFewerPairs) {
    test::DriverGround ground;
    auto parameters = test::SteppedCard();
    parameters.dma_channel_count = 64;
    test::ModelCard card(ground, 0, parameters);
    // The key path comes from the ModelCard, so the setting can only be written once that exists,
    // and it must be there before Build. Model and setting both say 64 here.
    sim::RegSetDword(card.KeyPathUtf8(), "DmaMaxChannels", 64);
    ASSERT_EQ(card.Build(), 1u);
    EXPECT_EQ(card.card()->Dma.ChannelCount, 64u);
    // 64 DMA channels shared by two directions, with two channels to a pair, give 64 / 2 / 2 = 16
    // pairs each way.
    EXPECT_EQ(card.card()->StereoGroup->PairCount[DirectionInput], 16u);
    EXPECT_EQ(card.card()->StereoGroup->PairCount[DirectionOutput], 16u);
}

TEST_F(CardLife, StartCardConfiguresTheDmaOrReportsHardwareErrors) {
    struct Case {
        const char* label;
        bool errors;
        bool ignore_errors;
        LONG expected;
        // Cases that leave this out take the stepped card's own value. The last case sets 3.6e12
        // ns, which is an hour, so the devices cannot become ready within the 5 ms wait.
        uint64_t onboard_settle_ns = test::SteppedCard().onboard_settle_ns;
    } cases[] = {
        {"clean card", false, false, ic_Ok},
        {"hardware error bits", true, false, ic_PciBusErrors},
        {"hardware error bits ignored", true, true, ic_Ok},
        // The bus start-up waits 5 ms for the on-board devices: a start
        // that fails there is a failed start, never a code of 0.
        {"on-board devices not ready after the bus start-up", false, false, ic_PciBusErrors, 3'600'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp ran only once for the whole loop; without this the IgnoreHwErrors of one case
        // would still be set in the next.
        sim::RegReset();
        test::DriverGround ground;
        sim::hw::CardModelParameters parameters = test::SteppedCard();
        parameters.onboard_settle_ns = c.onboard_settle_ns;
        test::ModelCard card(ground, 0, parameters);
        if (c.ignore_errors) sim::RegSetDword(card.KeyPathUtf8(), "IgnoreHwErrors", 1);
        ASSERT_EQ(card.Build(), 1u);
        sim::hw::CardFaultScope faults(card.model);
        // Set after the build, so it is StartCard that meets the error bits.
        if (c.errors) card.model.SetHardwareErrorBits(0x2);
        EXPECT_EQ(StartCard(card.card()), c.expected);
        if (c.expected == ic_Ok) {
            EXPECT_EQ(card.card()->DmaConfigured, 1u);
            EXPECT_EQ(card.card()->Dma.BlockCount, 16u);
            EXPECT_EQ(card.card()->ClockSources[ClockInternal]->CurrentRate, 48000u) << "the default rate";
        }
    }
}

TEST_F(CardLife, StartingAStartedCardTouchesNothing) {
    test::DriverGround ground;
    test::ModelCard card(ground, 0);
    ASSERT_EQ(card.Build(), 1u);
    ASSERT_EQ(StartCard(card.card()), ic_Ok);
    // The test sets the flag itself, because it is this flag that is meant to make the second
    // StartCard return early.
    card.card()->Started = 1;
    sim::hw::CardFaultScope faults(card.model);
    card.model.SetFault(CardFault::kRemoved);  // any register access would read all ones
    EXPECT_EQ(StartCard(card.card()), ic_Ok);
    EXPECT_EQ(StartCard(nullptr), ic_InternalPointer);
}

// The interrupt check runs the engine for 500 ms of real time on a card
// whose sample clock runs in real time.
class CardInterruptCheck : public CardLife {
protected:
    // Default parameters let the sample clock run in real time, while the SteppedCard ones serve
    // as the clock that stands still.
    static sim::hw::CardModelParameters RealTimeCard() { return {}; }
};

TEST_F(CardInterruptCheck, CountsTheInterruptsOfHalfASecond) {
    struct Case {
        const char* label;
        std::optional<CardFault> fault;
        bool clock_runs;
        LONG expected;
    } cases[] = {
        {"interrupts arrive", std::nullopt, true, ic_Ok},
        // The start marker comes, but no block interrupt follows it.
        {"sample clock stands still", std::nullopt, false, ic_IrqLost},
        // Not even the start marker: the engine's start itself fails.
        {"interrupts lost", CardFault::kLostInterrupts, true, ic_DmaNotReady},
        {"DMA never ready", CardFault::kDmaNeverReady, true, ic_DmaNotReady},
    };
    test::Watchdog watchdog(std::chrono::seconds(60));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::RegReset();
        test::DriverGround ground;
        test::ModelCard card(ground, 0, c.clock_runs ? RealTimeCard() : test::SteppedCard());
        ASSERT_EQ(card.Build(), 1u);
        ASSERT_EQ(StartCard(card.card()), ic_Ok);
        ASSERT_EQ(card.ConnectInterrupt(), STATUS_SUCCESS);
        // Faults come after the start and the interrupt connection, both of which must succeed, so
        // the expected code can only come from the check itself.
        sim::hw::CardFaultScope faults(card.model);
        if (c.fault) card.model.SetFault(*c.fault);
        EXPECT_EQ(CardCheckInterrupt(card.card()), c.expected);
        // Holds for the failing cases too: whichever way the check ends, the run count and the
        // model must both show a stopped engine.
        EXPECT_EQ(card.card()->Dma.DmaRunCount, 0) << "the engine is stopped again";
        EXPECT_FALSE(card.model.Statistics().dma_running);
    }
}

TEST_F(CardInterruptCheck, DuringAResumeItReturnsAtOnce) {
    test::DriverGround ground;
    test::ModelCard card(ground, 0, RealTimeCard());
    ASSERT_EQ(card.Build(), 1u);
    ASSERT_EQ(StartCard(card.card()), ic_Ok);
    card.card()->Dma.ResumeHold = 1;
    EXPECT_EQ(CardCheckInterrupt(card.card()), ic_Ok);
    // The ic_Ok alone could also come from a full check, so the count of engine starts proves that
    // none was run.
    EXPECT_EQ(card.model.Statistics().dma_starts, 0u);
    card.card()->Dma.ResumeHold = 0;
}

TEST_F(CardInterruptCheck, PowerCycleKeepsTheEngineRunningAsBefore) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    test::DriverGround ground;
    test::ModelCard card(ground, 0, RealTimeCard());
    ASSERT_EQ(card.Build(), 1u);
    ASSERT_EQ(StartCard(card.card()), ic_Ok);
    ASSERT_EQ(card.ConnectInterrupt(), STATUS_SUCCESS);
    CardObject* object = card.card();
    ASSERT_EQ(DmaEngineStart(object), 1u);
    // Started twice so that the power cycle has a count of 2 to preserve, which a plain on/off
    // state would not reveal.
    ASSERT_EQ(DmaEngineStart(object), 1u);

    object->Dma.SuspendHold = 1;
    CardPowerDown(object);
    object->Dma.SuspendHold = 0;
    // The count keeps the outstanding starts while the run bit is off, so after power-up the
    // engine can run again without its users starting it anew.
    EXPECT_EQ(object->Dma.DmaRunCount, 2);
    EXPECT_EQ(CardShadowValue(object, DmaControlReg) & 1, 0u) << "run bit off";

    object->Dma.ResumeHold = 1;
    EXPECT_EQ(CardPowerUp(object), 1u);
    object->Dma.ResumeHold = 0;
    EXPECT_EQ(object->Dma.DmaRunCount, 2);
    EXPECT_EQ(CardShadowValue(object, DmaControlReg) & 1, 1u) << "run bit on again";
    // Looks at the two lowest bits together: bit 0 must be set and bit 1 clear, so a value of 3,
    // ready but still in setup, would fail.
    EXPECT_EQ(CardReadReg(object, CardCtrlReg) & 3, 1u) << "ready, not being set up";

    // Each start needs its own stop; after the first one the count is still 1.
    DmaEngineStop(object);
    DmaEngineStop(object);
    EXPECT_EQ(object->Dma.DmaRunCount, 0);
}

}  // namespace
