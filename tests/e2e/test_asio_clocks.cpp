// Clock entries, clock selection and the sample rate of ASIO device
// contexts on machines with one and two cards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asio_device_requests.h"
#include "channel/channel.h"
#include "channel/stream.h"
#include "clock/clock.h"
#include "control/card_model.h"
#include "dma/dma.h"
#include "machine_fixture.h"
#include "nt/asio/asio_clock.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace {

using test::AsioHandle;
using test::AsioId;
using test::DriverMachine;

// Checks how an ASIO context lists and selects clock sources, keeps or applies a sample rate, and
// chooses the way its cards start. Each test plugs simulated cards, opens contexts through
// AsioHandle, sends requests, and then compares three places: the context's own settings, the
// driver's card objects, and the simulated hardware. The order of requests carries the meaning,
// since a rate set before a claim is merely remembered while one set afterwards reaches the card.
// Scopes end handles on purpose, so that what follows sees the cards after the client has gone.
class AsioClocks : public testing::Test {
protected:
    // ASSERT macros return from the enclosing function, so a failure here ends Boot and not the
    // test that called it. The card index in the message tells which start failed.
    void Boot(size_t cards) {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        for (size_t i = 0; i < cards; ++i) ASSERT_EQ(m_.PlugAndStart(), STATUS_SUCCESS) << "card " << i;
    }
    static CardObject* CardNumbered(ULONG number) { return DriverMachine::InstanceNumbered(number)->Card; }

    // The capacity goes out twice, as the request's word and as the size of the output buffer. The
    // vector is then cut to the bytes reported back, so its size is the number of records written:
    // a capacity of 2 on a machine with nine entries gives 2.
    static std::vector<AsioClockSourceRecord> ClockSources(const AsioHandle& handle, ULONG capacity = 16) {
        std::vector<AsioClockSourceRecord> records(capacity);
        ULONG bytes = 0;
        EXPECT_EQ(handle.CallWord(IOCTL_ASIO_GET_CLOCK_SOURCES, capacity, records.data(),
                                  ULONG(records.size() * sizeof(AsioClockSourceRecord)), &bytes),
                  AsioOk);
        records.resize(bytes / sizeof(AsioClockSourceRecord));
        return records;
    }
    // Starts from 0 so that a request that writes nothing cannot pass for a real rate in the
    // caller's comparison.
    static ULONG Rate(const AsioHandle& handle) {
        ULONG rate = 0;
        EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof rate), AsioOk);
        return rate;
    }

    // Gives null for an id without a record. Callers that use the result directly must pass ids of
    // cards that are plugged in.
    static Channel* RecordWithIdChannel(ULONG id) {
        AsioDeviceRecord* record = test::RecordWithId(id);
        return record ? record->Pair : nullptr;
    }

    DriverMachine m_;
};

// Two cards: the unsynced Internal and the sync bus once, each card's
// synced sources with its card prefix, the TDM bus never.
const std::vector<std::string> kTwoCardEntries = {
    "Nixora Manager Clock Setup",
    "Internal",
    "SyncBus",
    "Card 1 Word/Super-Clock",
    "Card 1 MADI Input 1",
    "Card 1 MADI Input 2",
    "Card 2 Word/Super-Clock",
    "Card 2 MADI Input 1",
    "Card 2 MADI Input 2",
};

TEST_F(AsioClocks, TwoCardsListTheSyncBusAndOneUnsyncedEntryOnce) {
    Boot(2);
    AsioHandle handle;
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    const auto records = ClockSources(handle);
    ASSERT_EQ(records.size(), kTwoCardEntries.size());
    // An entry's Index equals its place in the list, and the tests below rely on that when they
    // send a position as the clock to select. Entry 0 is current because this context was opened
    // without a clock preference.
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(kTwoCardEntries[i]);
        EXPECT_EQ(records[i].Index, LONG(i));
        EXPECT_EQ(records[i].AssociatedChannel, -1);
        EXPECT_EQ(records[i].AssociatedGroup, -1);
        EXPECT_EQ(records[i].IsCurrentSource, i == 0 ? 1 : 0);
        EXPECT_EQ(std::string(records[i].Name), kTwoCardEntries[i]);
    }
    EXPECT_EQ(ClockSources(handle, 2).size(), 2u) << "as many as the output holds";

    ULONG reply[2];
    struct Row {
        const char* label;
        ULONG index;
        ULONG error;
    } rows[] = {
        {"the current entry again", 0, AsioErrClockNotSelected},
        {"past the list", ULONG(kTwoCardEntries.size()), AsioErrIndexRange},
    };
    // Entry 0 is refused here because it is already selected, and the same index is accepted later
    // in this file once another entry is current. The list has nine entries, 0 to 8, so index 9 is
    // the first one out of range.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(handle.CallWord(IOCTL_ASIO_SET_CLOCK_SOURCE, row.index, reply, sizeof reply), row.error);
    }
}

TEST_F(AsioClocks, AWordClockEntryMakesItsCardSyncBusMasterInATwoCardContext) {
    Boot(2);
    AsioHandle handle;
    // Input pair 0 of the first card and output pair 0 of the second: one device on each is enough
    // to make both cards members.
    ASSERT_EQ(handle.OpenContext({AsioId(0, 0, 0), AsioId(1, 1, 0)}), AsioOk);
    AsioDeviceContext* context = handle.Client()->Context;
    ASSERT_TRUE(context);
    EXPECT_EQ(context->MemberCount, 2u);
    EXPECT_EQ(context->ChannelCount, 2u);
    EXPECT_EQ(context->SyncBusRole, 1u) << "two member cards start from the sync bus";
    EXPECT_EQ(context->Settings[0].CounterCfg[0].StartStopMode, _SyncBus);

    // Position in kTwoCardEntries. The name check on the next line stops the test if the list's
    // order changes, before a different clock gets selected.
    const ULONG card2_word_clock = 6;
    ASSERT_EQ(ClockSources(handle)[card2_word_clock].Name, std::string("Card 2 Word/Super-Clock"));
    ULONG reply[2] = {};
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_SET_CLOCK_SOURCE, card2_word_clock, reply, sizeof reply), AsioOk);
    EXPECT_EQ(ClockSources(handle)[card2_word_clock].IsCurrentSource, 1);

    // Settings has one element per member card, here in card order. The expectations on it show
    // what the context decided, and those on CardNumbered further down show that the decision
    // reached the driver's cards.
    const TCardConfig& first = context->Settings[0];
    const TCardConfig& second = context->Settings[1];
    EXPECT_TRUE(second.SyncBusMaster);
    EXPECT_EQ(second.SyncBusClock, ULONG(ClockWordClock));
    EXPECT_TRUE(second.ClkSrcCfg[ClockWordClock].Synced);
    EXPECT_EQ(second.ClkNodeCfg[0].idPrefCsrc, LONG(ClockWordClock));
    EXPECT_EQ(second.ClkNodeCfg[0].ClockSwitchMode, _csmNoAuto);
    EXPECT_FALSE(first.SyncBusMaster);
    EXPECT_EQ(first.ClkNodeCfg[0].idPrefCsrc, LONG(ClockSyncBus)) << "the other card follows the sync bus";
    EXPECT_TRUE(CardNumbered(1)->Clock.SyncBusMaster) << "applied to the card";
    EXPECT_FALSE(CardNumbered(0)->Clock.SyncBusMaster);
    EXPECT_EQ(AsioContextGetMasterClock(context), CardNumbered(1)->ClockSources[ClockWordClock]);

    // Back to the control panel's settings.
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_SET_CLOCK_SOURCE, 0, reply, sizeof reply), AsioOk);
    // Compared with the settings table instead of a fixed value, so the test holds whichever
    // master setting the table carries.
    EXPECT_EQ(context->Settings[1].SyncBusMaster, CardSettingsTable[1].SyncBusMaster);
    EXPECT_EQ(bool(CardNumbered(1)->Clock.SyncBusMaster), bool(CardSettingsTable[1].SyncBusMaster));
}

// Two cards cabled to one sync bus (and so one sample clock): a context on
// both starts them from the sync bus, so the engine started first waits for
// the second and both start on the same sample. Once the context is gone
// the cards start on their own again.
TEST_F(AsioClocks, ATwoCardContextStartsBothCardsOnTheSameSample) {
    ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
    sim::hw::CardModelParameters parameters;
    // Boot gives its cards default parameters, so this test plugs them itself. Passing the same
    // parameters for both puts them on one sample clock and one sync bus, without which their
    // start frames could not be compared.
    parameters.clock = std::make_shared<sim::hw::SampleClock>(sim::hw::ClockMode::kRealTime);
    parameters.sync_bus = sim::hw::MakeSyncBus();
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(m_.PlugAndStart(parameters), STATUS_SUCCESS) << "card " << i;
    sim::hw::CardModel& first = m_.machine.Card(0);
    sim::hw::CardModel& second = m_.machine.Card(1);
    {
        AsioHandle handle;
        ASSERT_EQ(handle.OpenContext({AsioId(0, 0, 0), AsioId(1, 1, 0)}), AsioOk);
        for (ULONG number : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "card " << number);
            EXPECT_EQ(CardNumbered(number)->Transport->StartStopMode, _SyncBus);
            EXPECT_EQ(CardNumbered(number)->Clock.SyncStartOwner, nullptr) << "a sync-bus start has no owner";
        }

        ASSERT_EQ(DmaEngineStart(CardNumbered(0)), 1u);
        // Waits for either outcome, held or running. If the first card wrongly ran at once, the
        // wait would still end and the two expectations below would name the problem, instead of a
        // timeout.
        ASSERT_TRUE(test::Eventually([&] {
            const sim::hw::CardStatistics s = first.Statistics();
            return s.dma_start_held || s.dma_running;
        }));
        EXPECT_TRUE(first.Statistics().dma_start_held) << "the first card waits for the second";
        EXPECT_FALSE(first.Statistics().dma_running);
        ASSERT_EQ(DmaEngineStart(CardNumbered(1)), 1u);
        ASSERT_TRUE(
            test::Eventually([&] { return first.Statistics().dma_running && second.Statistics().dma_running; }));
        // Frame numbers are comparable because both cards count the same sample clock; equality
        // means that the second start released the first card on that very sample.
        EXPECT_EQ(first.Statistics().dma_start_frame, second.Statistics().dma_start_frame);
        DmaEngineStop(CardNumbered(0));
        DmaEngineStop(CardNumbered(1));
        EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
    }
    // With the context closed, the transport is back on the start mode from the card's settings,
    // not the sync bus mode the context had imposed.
    EXPECT_EQ(CardNumbered(0)->Transport->StartStopMode, CardSettingsTable[0].CounterCfg[0].StartStopMode);
    // Only the first card is started this time. Were it still in the sync bus mode it would be
    // held as before, because the second engine is stopped.
    ASSERT_EQ(DmaEngineStart(CardNumbered(0)), 1u);
    EXPECT_TRUE(test::Eventually([&] { return first.Statistics().dma_running; })) << "starts alone";
    DmaEngineStop(CardNumbered(0));
}

// A context that has every pair of a card, on a machine of two cards where
// it does not span both, starts that card with its channels (_Synchron) and
// owns the card's synchronous start until it goes.
TEST_F(AsioClocks, AContextThatHasAWholeCardOwnsItsSynchronousStart) {
    Boot(2);
    // Two directions of 64 pairs make 128 ids, every pair of the second card. The first card
    // contributes none, so the context has a single member although the machine has two cards.
    std::vector<ULONG> ids;
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG pair = 0; pair < 64; ++pair) ids.push_back(AsioId(1, direction, pair));
    {
        AsioHandle handle;
        ASSERT_EQ(handle.OpenContext(ids), AsioOk);
        AsioDeviceContext* context = handle.Client()->Context;
        ASSERT_TRUE(context);
        EXPECT_EQ(CardNumbered(1)->Transport->StartStopMode, _Synchron);
        EXPECT_EQ(CardNumbered(1)->Clock.SyncStartOwner, context);
        EXPECT_EQ(CardNumbered(0)->Clock.SyncStartOwner, nullptr);
        EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
        // Checked while the handle is still open: closing the context is enough to give up the
        // ownership.
        EXPECT_EQ(CardNumbered(1)->Clock.SyncStartOwner, nullptr) << "the context is gone";
    }
}

TEST_F(AsioClocks, RatesAreRememberedWithoutChannelsAndSetOnTheClaimedCard) {
    Boot(1);
    AsioHandle handle;
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    AsioDeviceContext* context = handle.Client()->Context;
    ASSERT_TRUE(context);

    // A value the call would not produce, so the 0 expected below must have been written by it.
    // The 9 in the loop serves the same purpose.
    ULONG synced = 7;
    EXPECT_EQ(ContextGetSampleRate(context, &synced), 44100u) << "no rate and no clock";
    EXPECT_EQ(synced, 0u);
    // A rate that cannot be used is reported in the answer word, not as an error: for 0 Hz the
    // request succeeds and writes 0.
    struct Row {
        ULONG rate;
        ULONG can;
    } rows[] = {{48000, 1}, {192000, 1}, {0, 0}};
    for (const Row& row : rows) {
        ULONG can = 9;
        EXPECT_EQ(handle.CallWord(IOCTL_ASIO_CAN_SAMPLE_RATE, row.rate, &can, sizeof can), AsioOk);
        EXPECT_EQ(can, row.can) << row.rate << " Hz without channels";
    }
    // No device is claimed yet, so the rate has no card to go to. It is kept with the state
    // RateRemembered, and a later rate simply replaces it, as 88200 does below.
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 96000, nullptr, 0), AsioOk);
    EXPECT_EQ(handle.Client()->RateState, ULONG(RateRemembered));
    EXPECT_EQ(Rate(handle), 96000u);
    EXPECT_EQ(ContextSetSampleRate(context, 88200), 1u);
    EXPECT_EQ(ContextGetSampleRate(context, nullptr), 88200u) << "only remembered";

    ASSERT_EQ(handle.Claim({AsioId(0, 0, 0), AsioId(0, 1, 0)}), AsioOk);
    // The same request as before now has claimed channels behind it, so the state becomes
    // RateApplied and the simulated hardware itself reports 48000.
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 48000, nullptr, 0), AsioOk);
    EXPECT_EQ(handle.Client()->RateState, ULONG(RateApplied));
    EXPECT_EQ(Rate(handle), 48000u);
    EXPECT_EQ(ContextGetSampleRate(context, nullptr), 48000u);
    EXPECT_EQ(m_.machine.Card(0).SampleRateHz(), 48000u) << "the card runs at it";
    // A refusal must not disturb the running rate, hence the second reading of 48000.
    EXPECT_EQ(handle.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 1000000, nullptr, 0), AsioErrRateRefused);
    EXPECT_EQ(Rate(handle), 48000u);

    // A rate event of the master clock is kept for the next notification;
    // one of another clock is not.
    ClockSource* master = AsioContextGetMasterClock(context);
    ASSERT_TRUE(master);
    CardObject* card = CardNumbered(0);
    // Picks a MADI source that is certainly not the master: input 2 when the master is input 1,
    // otherwise input 1. Using the master by accident would set RateChanged and spoil the negative
    // check.
    ClockSource* other = card->ClockSources[master == card->ClockSources[ClockMadi1] ? ClockMadi2 : ClockMadi1];
    RefreshChannelStates(other, ClockChangeRate, 44100);
    EXPECT_EQ(context->RateChanged, 0u);
    RefreshChannelStates(master, ClockChangeRate, 96000);
    EXPECT_EQ(context->RateChanged, 1u);
    EXPECT_EQ(context->NewRate, 96000u);
}

// A rate a host set before its claim is the rate it streams at, or its
// claim fails and the host no longer hears of that rate: here another host
// took the clock at 88.2 kHz in between.
TEST_F(AsioClocks, ARateSetBeforeTheClaimIsTheClaimsRateOrTheClaimFails) {
    Boot(1);
    AsioHandle host, other;
    ASSERT_EQ(host.OpenContext(), AsioOk);
    ASSERT_EQ(host.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 96000, nullptr, 0), AsioOk);
    // The 96000 set beforehand competes with the stored preference of 44100 passed along with the
    // claim. The hardware reading shows which of them the card took.
    ASSERT_EQ(host.Claim({AsioId(0, 0, 0), AsioId(0, 1, 0)}, -1, 44100), AsioOk);
    EXPECT_EQ(Rate(host), 96000u) << "the rate set wins over the stored preference";
    EXPECT_EQ(m_.machine.Card(0).SampleRateHz(), 96000u);
    ASSERT_EQ(host.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);

    // Now the host remembers 48000 without holding a device, while the other client claims pair 1
    // and brings the card to 88200.
    ASSERT_EQ(host.OpenContext(), AsioOk);
    ASSERT_EQ(host.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 48000, nullptr, 0), AsioOk);
    ASSERT_EQ(other.OpenContext(), AsioOk);
    ASSERT_EQ(other.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, 88200, nullptr, 0), AsioOk);
    ASSERT_EQ(other.Claim({AsioId(0, 0, 1), AsioId(0, 1, 1)}), AsioOk);
    ASSERT_EQ(Rate(other), 88200u);
    // Pair 0 is free in both directions, so the refusal comes from the rate and not from
    // ownership: the card cannot go to 48000 under the other client's open channels.
    EXPECT_EQ(host.Claim({AsioId(0, 0, 0), AsioId(0, 1, 0)}), AsioErrChannelsOpen);
    EXPECT_NE(Rate(host), 48000u) << "the host is not left with a rate the card does not run";
    // The failed claim leaves the client without slots, as if it had not been tried.
    EXPECT_EQ(host.Client()->InputSlotCount + host.Client()->OutputSlotCount, 0u);
}

// A context that prefers MADI input 1 and then switches to Internal moves
// its channels' users to Internal; closing it leaves no user on any source,
// so the next host claims at a rate of its own.
TEST_F(AsioClocks, ChannelsFollowTheirUsersToASwitchedSourceAndLeaveNoneBehind) {
    Boot(1);
    CardObject* card = CardNumbered(0);
    const std::vector<ULONG> ids = {AsioId(0, 0, 0), AsioId(0, 1, 0), AsioId(0, 1, 1)};
    {
        AsioHandle first;
        std::vector<AsioClockSourceRecord> records;
        ASSERT_EQ(first.OpenContext(), AsioOk);
        records = ClockSources(first);
        ASSERT_EQ(first.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
        // Indexes are looked up by name, since an entry's position depends on the cards present.
        // With one card the names carry no card prefix. The -1 start values make a missing entry
        // fail the assertions below.
        LONG madi1 = -1, internal = -1;
        for (const AsioClockSourceRecord& r : records) {
            if (std::string(r.Name) == "MADI Input 1") madi1 = r.Index;
            if (std::string(r.Name) == "Internal") internal = r.Index;
        }
        ASSERT_GE(madi1, 0);
        ASSERT_GE(internal, 0);

        ASSERT_EQ(first.OpenContext(ids, madi1), AsioOk);
        // The precondition for the rest: unless the domain really starts on MADI input 1, the
        // switch to Internal would move nothing and prove nothing.
        ASSERT_EQ(card->Domain->Current, card->ClockSources[ClockMadi1]);
        ULONG reply[2] = {};
        ASSERT_EQ(first.CallWord(IOCTL_ASIO_SET_CLOCK_SOURCE, ULONG(internal), reply, sizeof reply), AsioOk);
        ASSERT_EQ(card->Domain->Current, card->ClockSources[ClockInternal]);
        for (ULONG i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "channel " << i);
            EXPECT_EQ(RecordWithIdChannel(ids[i])->Source, card->Domain->Current)
                << "the channel names its users' source";
        }
        ASSERT_EQ(first.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
    }
    // Goes through every source, not just the two used above, so a user that ended up on a third
    // one would show as well.
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        SCOPED_TRACE(testing::Message() << "source " << id);
        EXPECT_EQ(card->ClockSources[id]->Users, 0u);
    }
    EXPECT_EQ(card->Domain->Users, 0u);

    struct Row {
        const char* label;
        ULONG rate;
    } rows[] = {{"another rate", 48000}, {"yet another", 96000}};
    // Users left on a source could hold the clock at its old rate and make these claims fail, as
    // in the test before. Each handle ends with its pass of the loop, so the second row also
    // starts with the devices free.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        AsioHandle next;
        ASSERT_EQ(next.OpenContext(), AsioOk);
        ASSERT_EQ(next.CallWord(IOCTL_ASIO_SET_SAMPLE_RATE, row.rate, nullptr, 0), AsioOk);
        EXPECT_EQ(next.Claim(ids), AsioOk);
        EXPECT_EQ(Rate(next), row.rate);
    }
}

}  // namespace
