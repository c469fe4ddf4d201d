// What the driver writes into the card's MADI and clock device and its
// clock registers, seen through what the card then does: the frame its MADI
// outputs send, how its receivers recover their clock, whether a super
// clock reaches it through the word-clock input, and the crystal its
// internal clock runs from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "clock/clock_states.h"
#include "kernel/card_model_fixture.h"

namespace {

using test::CardStage;
using test::OneCard;
using test::RegistryDword;

TClkSrcStates States(CardObject* card) {
    TClkSrcStates states;
    std::memset(&states, 0, sizeof states);
    ULONG length = 0;
    EXPECT_EQ(ClockGetStates(card, &states, sizeof states, &length), 1u);
    return states;
}

// The card's MADI output 1 cabled into its own input 1: what the driver's
// sender configuration puts on the cable is what the input reports.
TEST(MadiDevice, TheSenderConfigurationIsTheFrameTheCableCarries) {
    struct Row {
        const char* label;
        uint32_t channel_mode;  // MadiOutputChnMode_Out1: 1 56 channels, 2 64
        ULONG channels;
    };
    const Row rows[] = {{"56-channel mode", 1, 56}, {"64-channel mode", 2, 64}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard card(CardStage::kStarted, {{"MadiOutputChnMode_Out1", row.channel_mode}});
        ASSERT_TRUE(card.Ready());
        sim::hw::CardModel::ConnectMadi(card.Model(), sim::hw::kMadiPort1, card.Model(), sim::hw::kMadiPort1);
        test::PollClockSource(card.card, ClockMadi1, int(ClockDebouncePolls) + 1);
        const TClkSrcStates states = States(card.card);
        ASSERT_EQ(states.States[ClockMadi1].Locked, 1u);
        EXPECT_EQ(states.States[ClockMadi1].Detail[DetailMadiChannels], row.channels);
        EXPECT_EQ(states.States[ClockMadi1].Detail[DetailMadiFrame], 48u);
    }
}

// An input at 44.1 kHz into a card at 48 kHz: with the external clock
// recovery the receiver runs from the card's clock and is out of sync; with
// the internal one it recovers the input's own clock.
TEST(MadiDevice, TheClockRecoveryDecidesWhetherAForeignRateIsInSync) {
    struct Row {
        const char* label;
        uint32_t recovery;  // MadiInputClockRecovery: 1 internal, 2 external
        ULONG in_sync;
    };
    const Row rows[] = {{"internal recovery", _mcr_INT, 1}, {"external recovery", _mcr_EXT, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard card(CardStage::kStarted, {{"MadiInputClockRecovery", row.recovery}});
        ASSERT_TRUE(card.Ready());
        ASSERT_EQ(card.Model().SampleRateHz(), 48000u) << "the default rate";
        card.Model().PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter(44100));
        States(card.card);  // a read: the next poll takes the second receiver bit
        test::PollClockSource(card.card, ClockMadi2);
        const TClkSrcStates states = States(card.card);
        EXPECT_EQ(states.States[ClockMadi2].Detail[DetailMadiLock], 1u);
        EXPECT_EQ(states.States[ClockMadi2].Detail[DetailMadiStatus], row.in_sync);
    }
}

// A super clock of 256 x 48 kHz reaches the card only through a terminated
// word-clock input.
TEST(MadiDevice, ASuperClockLocksOnlyThroughATerminatedInput) {
    struct Row {
        const char* label;
        uint32_t terminated;
        ULONG locked;
    };
    const Row rows[] = {{"terminated", 1, 1}, {"unterminated", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard card(CardStage::kStarted, {{"WcTerm", row.terminated}, {"WcMode", uint32_t(_wcmSC256)}});
        ASSERT_TRUE(card.Ready());
        card.Model().PlugWordClock(256 * 48000);
        test::PollClockSource(card.card, ClockWordClock, int(ClockDebouncePolls) + 1);
        const TClkSrcStates states = States(card.card);
        EXPECT_EQ(states.States[ClockWordClock].Locked, row.locked);
        EXPECT_EQ(states.States[ClockWordClock].Detail[DetailWcTerm], row.terminated);
    }
}

// The internal source's rate picks the crystal family the driver writes; the
// card then runs from that crystal at exactly the rate, or from its
// oscillator for a rate of neither family.
TEST(MadiDevice, TheInternalRateRunsTheCardFromItsFamilysCrystal) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    for (ULONG rate : {44100u, 88200u, 50000u, 96000u, 48000u, 176400u, 44100u}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ASSERT_EQ(ClockSetRate(card.card->ClockSources[ClockInternal], rate), 1u);
        EXPECT_EQ(card.Model().SampleRateHz(), rate);
    }
}

}  // namespace
