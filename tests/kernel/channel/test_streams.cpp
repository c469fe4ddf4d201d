// Channel streams on the card model: the transport's states, the counted
// enable bits, start and stop in the transport modes, the multichannel
// layout, and samples through the rings to and from the MADI ports.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "channel/card_layout.h"
#include "channel/channel_ring.h"
#include "channel/stream.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "kernel/ring_bench.h"
#include "settings/settings.h"
#include "shared/card_init_code.h"
#include "support/test_support.h"

namespace {

using test::CardStage;
using test::OneCard;

// Given to the watchdog of each test that starts a channel. The tests without one only create,
// open or prepare channels, or work on values set by hand.
constexpr auto kBound = std::chrono::seconds(30);

// The transport mode of the card's counter, as the registry sets it.
std::vector<test::RegistryDword> InMode(TStartStopMode mode) { return {{"cnt0_StartStopMode", uint32_t(mode)}}; }

// Opens a 4-byte integer stereo stream and hands back ChannelOpen's code, 1 on success. The rate
// ChannelOpen writes back is dropped, so a test that checks it calls ChannelOpen directly with its
// own variable.
LONG Open(Channel* channel, ULONG rate = 48000) {
    const ChannelOpenRequest request = test::StereoOpenRequest(4, rate);
    ULONG in_out = rate;
    return ChannelOpen(channel, &request, &in_out);
}

// Gives each ring word a value that names its place: the tag in the top byte, the sample index in
// the low 24 bits. The right side starts one ring length after the left and uses the next tag, so
// with tag 0x11 sample 5 is 0x11000005 on the left and 0x12000005 on the right. Keep tags below
// 0xFF, or the right side's tag is shifted out and becomes 0.
void FillRing(Channel* channel, ULONG tag) {
    const ULONG length = ChannelRingLength(channel);
    for (ULONG i = 0; i < length; ++i) {
        channel->RingAddress[i] = tag << 24 | i;                 // left
        channel->RingAddress[length + i] = (tag + 1) << 24 | i;  // right
    }
}

// ---- construction ----

TEST(ChannelsCreate, PairsCarryTheirDmaChannelsEnableBitsAndNames) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    struct Row {
        ULONG direction, k;
        ULONG dma_index, enable_reg, enable_mask;
        const char16_t* name;
    };
    // Each pair takes two DMA channels and two neighbouring enable bits, 32 bits to a register;
    // outputs start at DMA channel 128. Input pair 20 has DMA index 40, so it sits in register 12
    // + 1 at bits 8 and 9, mask 0x300. Output pair 63 has index 128 + 126 = 254, register 8 + 3
    // and bits 30 and 31.
    const Row rows[] = {
        {DirectionInput, 0, 0, 12, 0x3, u"DAW In   1-2"},
        {DirectionInput, 20, 40, 13, 0x300, u"DAW In  41-42"},
        {DirectionOutput, 0, 128, 8, 0x3, u"DAW Out   1-2"},
        {DirectionOutput, 63, 254, 11, 0xC0000000, u"DAW Out 127-128"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "direction " << row.direction << " pair " << row.k);
        Channel* channel = CardGetChannel(fixture.card, row.direction, row.k);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->DmaIndex, row.dma_index);
        EXPECT_EQ(channel->EnableReg, row.enable_reg);
        EXPECT_EQ(channel->EnableMask, row.enable_mask);
        EXPECT_EQ(std::u16string(channel->Name), std::u16string(row.name));
        EXPECT_EQ(channel->Volume[0], 0x8000);
        EXPECT_EQ(channel->Volume[1], 0x8000);
        EXPECT_EQ(channel->Transport, fixture.card->Transport);
        if (row.direction == DirectionOutput) {
            EXPECT_EQ(channel->Routes[0].SourceType, 1u);
            EXPECT_EQ(channel->RouteSlots, nullptr);
            EXPECT_EQ(channel->RequestedClock, ClockAnySource);
        } else {
            // Fatal rather than expected, because the slots are read on the next lines. Outputs
            // have no slot array; an input's first and last slots must both start at -1.
            ASSERT_NE(channel->RouteSlots, nullptr);
            EXPECT_EQ(channel->RouteSlots[0], -1);
            EXPECT_EQ(channel->RouteSlots[RouteSlotCount - 1], -1);
            EXPECT_EQ(channel->RequestedClock, ULONG(ClockInternal));
        }
    }
    // Playback and record pairs share one transport, so 64 pairs in each direction make 128
    // members.
    EXPECT_EQ(fixture.card->Transport->MemberCount, 128u);
    EXPECT_EQ(fixture.card->StereoTotals[DirectionOutput], 64u);
}

TEST(ChannelsCreate, NamesCountFromTheCardsStereoBase) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* first = fixture.Output(0);
    // Pair 0 is named from the base plus 1 and plus 2, hence 129-130. ChannelInit runs here a
    // second time on a channel that is already a transport member, which is what the member count
    // below relies on.
    fixture.card->StereoBase = 128;  // behind a card with 256 DMA channels
    ChannelInit(first);
    EXPECT_EQ(std::u16string(first->Name), std::u16string(u"DAW Out 129-130"));
    EXPECT_EQ(fixture.card->Transport->MemberCount, 128u) << "a member is entered once";
}

TEST(MixerGetPair, CountsOutputPairsOnly) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    // With 64 output pairs the last valid index is 63. Index 64 and a null card both answer null
    // instead of reaching into the input pairs or the card.
    EXPECT_EQ(MixerGetPair(fixture.card, 0), fixture.Output(0));
    EXPECT_EQ(MixerGetPair(fixture.card, 63), fixture.Output(63));
    EXPECT_EQ(MixerGetPair(fixture.card, 64), nullptr);
    EXPECT_EQ(MixerGetPair(nullptr, 0), nullptr);
}

// ---- the transport's states and the enable bits ----

TEST(ChannelLifecycle, WalksTheTransportThroughItsStates) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    CardObject* card = fixture.card;
    DmaTransport* transport = fixture.card->Transport;
    Channel* output = fixture.Output(3);

    // Opening attaches the stream to the transport and takes a user of the clock, but leaves the
    // transport idle; only a prepare moves it on.
    ASSERT_EQ(Open(output), 1);
    EXPECT_EQ(transport->State, LONG(TransportIdle));
    EXPECT_EQ(transport->AttachedCount, 1u);
    EXPECT_EQ(card->OpenStreams, 1u);
    ULONG rate = 44100;
    // The second open asks for another rate on purpose: the refusal must overwrite the caller's
    // 44100 with the rate in force.
    const ChannelOpenRequest again = test::StereoOpenRequest(4, 44100);
    EXPECT_EQ(ChannelOpen(output, &again, &rate), ChannelAlreadyOpen);
    EXPECT_EQ(rate, card->Domain->Current->CurrentRate) << "the current clock's rate comes back";

    // The first prepare silences the other outputs' rings; the channel's
    // own ring keeps what its stream staged there.
    Channel* other = fixture.Output(4);
    ASSERT_EQ(Open(other), 1);
    // Both rings are filled before the prepare and with different tags, so word 5 shows what
    // happened to each: 0x11000005 if the ring was kept, 0 if it was silenced.
    FillRing(output, 0x11);
    FillRing(other, 0x22);
    EXPECT_EQ(ChannelPrepare(output), 1);
    EXPECT_EQ(transport->State, LONG(TransportPrepared));
    EXPECT_EQ(other->RingAddress[5], 0u) << "the first prepare silences the other output's ring";
    EXPECT_EQ(output->RingAddress[5], 0x11u << 24 | 5) << "the prepared channel keeps its ring";
    EXPECT_EQ(ChannelClose(other), 1);
    // Pair 3 owns bits 6 and 7, so the register reads 0xC0. The other output was opened and closed
    // without a prepare, so it neither added bits nor took any away.
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0x3u << 6);

    EXPECT_EQ(ChannelStart(output), 1);
    EXPECT_EQ(transport->State, LONG(TransportRunning));
    EXPECT_EQ(card->Dma.DmaRunCount, 1);
    EXPECT_EQ(fixture.CardRegister(DmaControlReg), DmaControlRun | DmaControlIrqEnable);
    fixture.Model().RunSamples(8);
    EXPECT_TRUE(fixture.Model().Statistics().dma_running);

    EXPECT_EQ(ChannelStop(output), 1);
    // A stop goes back one state only. The channel stays prepared, with its enable bits set, until
    // it is unprepared.
    EXPECT_EQ(transport->State, LONG(TransportPrepared));
    EXPECT_EQ(fixture.CardRegister(DmaControlReg) & DmaControlRun, 0u);
    EXPECT_EQ(output->Stopped, 1u);

    // Put in by hand so that the zero expected after the unprepare proves a reset and not a
    // position that never moved.
    card->Dma.HardwarePosition = 96;
    ChannelUnprepare(output);
    EXPECT_EQ(transport->State, LONG(TransportIdle));
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0u);
    EXPECT_EQ(fixture.CardRegister(DmaControlReg), 0u) << "the last unprepare disables interrupts";
    EXPECT_EQ(card->Dma.FirstInterrupt, 0);
    EXPECT_EQ(card->Dma.HardwarePosition, 0);

    EXPECT_EQ(ChannelClose(output), 1);
    EXPECT_EQ(card->OpenStreams, 0u);
    EXPECT_EQ(transport->AttachedCount, 0u);
    // The close also gives back the user that the open took on the clock source; a user left
    // behind would keep the rate held for later opens.
    EXPECT_EQ(card->Domain->Current->Users, 0u);
}

TEST(ChannelLifecycle, CloseOfARunningChannelStopsAndUnpreparesIt) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* input = fixture.Input(1);
    ASSERT_EQ(Open(input), 1);
    ChannelPrepare(input);
    ASSERT_EQ(ChannelStart(input), 1);
    // Closed straight from running, with no stop or unprepare by the caller. The checks below look
    // at what those two calls would have undone: the run count, the enable bits and the
    // transport's state.
    EXPECT_EQ(ChannelClose(input), 1);
    EXPECT_EQ(fixture.card->Transport->State, LONG(TransportIdle));
    EXPECT_EQ(fixture.card->Dma.DmaRunCount, 0);
    EXPECT_EQ(fixture.CardRegister(InputEnableReg0), 0u);
    EXPECT_EQ(input->Open, 0u);
}

TEST(ChannelEnableCount, SharedRegistersKeepEachPairsBits) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* out0 = fixture.Output(0);
    Channel* out1 = fixture.Output(1);
    Channel* out10 = fixture.Output(10);
    for (Channel* channel : {out0, out1, out10}) ASSERT_EQ(Open(channel), 1);
    // The clock mode narrows what may be set: pair 10 is masked off.
    fixture.card->Registers[OutputEnableReg0].Mask = 0x0000FFFF;

    ChannelPrepare(out0);
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0x3u);
    ChannelPrepare(out1);
    ChannelPrepare(out10);
    // Pairs 0 and 1 give 0x3 | 0xC = 0xF. Pair 10 owns bits 20 and 21, outside the mask, so its
    // 0x300000 appears only in the requested value, 0x30000F.
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0xFu);
    EXPECT_EQ(fixture.card->Registers[OutputEnableReg0].Requested, 0x30000Fu) << "requested keeps the masked bits";
    ChannelUnprepare(out0);
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0xCu);
    ChannelUnprepare(out0);  // not prepared: nothing
    // The surplus unprepare must stop at a count of 0 and must not touch pair 1, whose bits 0xC
    // share the register.
    EXPECT_EQ(out0->EnableCount, 0);
    EXPECT_EQ(fixture.CardRegister(OutputEnableReg0), 0xCu);
    ChannelUnprepare(out1);
    ChannelUnprepare(out10);
    // Read from the requested value because the card's register could not show whether pair 10's
    // masked bits were dropped as well.
    EXPECT_EQ(fixture.card->Registers[OutputEnableReg0].Requested, 0u);
    for (Channel* channel : {out0, out1, out10}) ChannelClose(channel);
}

// In the synchronised modes an ASIO context's channels stop together with
// the transport. A stop there once also stopped a running pair of another
// owner (a WDM stream's stop ended the ASIO context's audio, an ASIO stop
// the stream's): a pair that is not the context's now stops alone, and the
// transport keeps running for the others.
TEST(ChannelStop, AutonomousChannelsStopAloneAnAsioContextsTogetherAndNoOtherOwnersPair) {
    test::Watchdog watchdog(kBound);
    struct Row {
        const char* label;
        TStartStopMode mode;
        bool a_asio, b_asio;  // whose the two pairs are
        LONG stop_result;     // of a's stop, with both running
        bool engine_runs;
        ULONG other_stopped;
    };
    // A stop answers 1 when it halts the engine and 0 when the engine runs on for the other pair.
    // Both pairs stop together only when the mode is not autonomous and both belong to ASIO; each
    // remaining row changes one of those conditions and expects b to keep running.
    const Row rows[] = {
        {"autonomous", _Autonom, true, true, 0, true, 0},
        {"synchronised ASIO context", _Synchron, true, true, 1, false, 1},
        {"sync-bus ASIO context", _SyncBus, true, true, 1, false, 1},
        {"sync bus: a WDM stream stops beside ASIO", _SyncBus, false, true, 0, true, 0},
        {"synchronised: ASIO stops beside a WDM stream", _Synchron, true, false, 0, true, 0},
        {"synchronised: two WDM streams", _Synchron, false, false, 0, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row needs its own card, since the mode is written to the registry before the card
        // object is built.
        OneCard fixture(CardStage::kConnected, InMode(row.mode));
        ASSERT_TRUE(fixture.Ready());
        Channel* a = fixture.Output(0);
        Channel* b = fixture.Output(1);
        for (Channel* channel : {a, b}) {
            ASSERT_EQ(Open(channel), 1);
            // Ownership is a plain field here, set by hand after the open, so the two pairs can
            // have different owners without an ASIO context.
            channel->AsioOwned = channel == a ? row.a_asio : row.b_asio;
            ChannelPrepare(channel);
        }
        EXPECT_EQ(ChannelStart(a), 1);
        EXPECT_EQ(ChannelStart(b), 0) << "joins the running transport";
        EXPECT_EQ(ChannelStop(a), row.stop_result);
        EXPECT_EQ((fixture.CardRegister(DmaControlReg) & DmaControlRun) != 0, row.engine_runs);
        EXPECT_EQ(fixture.card->Transport->State, LONG(row.engine_runs ? TransportRunning : TransportPrepared));
        EXPECT_EQ(a->Stopped, 1u);
        EXPECT_EQ(b->Stopped, row.other_stopped);
        // In the rows where a's stop already took b down, this is a second stop of a stopped
        // channel. The counts below must still end at exactly 0, so its answer, which differs
        // between rows, is not checked.
        ChannelStop(b);
        EXPECT_EQ(fixture.card->Transport->State, LONG(TransportPrepared));
        EXPECT_EQ(fixture.card->Dma.DmaRunCount, 0);
        EXPECT_EQ(fixture.card->Transport->RunningCount, 0u);
        for (Channel* channel : {a, b}) {
            channel->AsioOwned = 0;
            ChannelClose(channel);
        }
    }
}

// The per-channel fields that a start may change, taken before and after a failed one. The
// defaulted comparison covers every field, the ring pointer by address, so a field added here is
// compared without further code.
struct MemberState {
    ULONG stopped, serviced, realign, prepared, started;
    PULONG ring_pointer;
    LONG pending;
    bool operator==(const MemberState&) const = default;
};

// Fills the record by position. The first five fields have the same type, so a changed order in
// one place and not in the other would still compile and compare the wrong things under each name.
MemberState StateOf(const Channel* channel) {
    return {channel->Stopped, channel->Serviced,    channel->Realign, channel->Prepared,
            channel->Started, channel->RingPointer, channel->Pending};
}

// ChannelStart ignored a failed engine start and answered success, leaving
// a stream that never got an interrupt; now the start is undone and answers
// ic_DmaNotReady.
TEST(ChannelStart, FailedEngineStartIsUndone) {
    test::Watchdog watchdog(kBound);
    // Both modes are needed because they undo different amounts: a synchronised start touches
    // every prepared member, an autonomous one only the channel being started.
    for (TStartStopMode mode : {_Synchron, _Autonom}) {
        SCOPED_TRACE(testing::Message() << "StartStopMode " << mode);
        OneCard fixture(CardStage::kConnected, InMode(mode));
        ASSERT_TRUE(fixture.Ready());
        CardObject* card = fixture.card;
        DmaTransport* transport = fixture.card->Transport;
        Channel* starting = fixture.Output(0);
        Channel* stopped_output = fixture.Output(1);
        Channel* input = fixture.Input(0);
        for (Channel* channel : {starting, stopped_output, input}) {
            ASSERT_EQ(Open(channel), 1);
            ChannelPrepare(channel);
        }
        // One output that ran and stopped, then the transport went idle, so
        // the next start waits for the DMA to become ready.
        ASSERT_EQ(ChannelStart(stopped_output), 1);
        ChannelStop(stopped_output);
        // All three are unprepared before any is prepared again. Doing both steps channel by
        // channel would leave the others prepared, and the transport would never pass through
        // idle.
        for (Channel* channel : {starting, stopped_output, input}) ChannelUnprepare(channel);
        for (Channel* channel : {starting, stopped_output, input}) ChannelPrepare(channel);

        // Taken after the second prepare, so it holds the state the failed start has to restore,
        // including that of the two channels that were not asked to start.
        const MemberState before[] = {StateOf(starting), StateOf(stopped_output), StateOf(input)};
        {
            // The inner block ends the fault scope before the second start further down, which
            // needs the DMA to become ready.
            sim::hw::CardFaultScope fault(fixture.Model());
            fixture.Model().SetFault(sim::hw::CardFault::kDmaNeverReady);
            EXPECT_EQ(ChannelStart(starting), ic_DmaNotReady);
        }
        // Undone means back to prepared, not idle: the three channels are still prepared. The
        // control register must read 0, so the interrupt enable bit goes along with the run bit.
        EXPECT_EQ(transport->State, LONG(TransportPrepared));
        EXPECT_EQ(transport->RunningCount, 0u);
        EXPECT_EQ(card->Dma.DmaRunCount, 0);
        EXPECT_EQ(card->Dma.Running, 0u);
        EXPECT_EQ(card->Dma.FirstInterrupt, 0);
        EXPECT_EQ(fixture.CardRegister(DmaControlReg), 0u);
        EXPECT_TRUE(StateOf(starting) == before[0]);
        EXPECT_TRUE(StateOf(stopped_output) == before[1]) << "realign " << stopped_output->Realign;
        EXPECT_TRUE(StateOf(input) == before[2]) << "stopped " << input->Stopped << ", serviced " << input->Serviced;

        EXPECT_EQ(ChannelStart(starting), 1) << "with the DMA ready the start succeeds";
        EXPECT_EQ(transport->State, LONG(TransportRunning));
        // Only the output was started by name. The input's Stopped flag therefore tells the modes
        // apart: still 1 when autonomous, 0 when the start carried every member along.
        EXPECT_EQ(input->Stopped, mode == _Autonom ? 1u : 0u) << "a synchronised transport starts every member";
        for (Channel* channel : {starting, stopped_output, input}) ChannelClose(channel);
        EXPECT_EQ(card->Dma.DmaRunCount, 0);
    }
}

// ---- clocks and formats ----

TEST(ChannelOpen, ASecondRateIsARateConflictUnlessTheCallerTakesAny) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    ASSERT_EQ(Open(fixture.Output(0)), 1);
    ASSERT_EQ(Open(fixture.Output(1)), 1);
    const ChannelOpenRequest other_rate = test::StereoOpenRequest(4, 44100);

    // The open reads this variable as well as the request. A rate other than 0 insists on that
    // rate, so 44100 against the 48000 in force is refused and 48000 is written back.
    ULONG in_out = 44100;
    EXPECT_EQ(ChannelOpen(fixture.Output(2), &other_rate, &in_out), ChannelRateConflict);
    EXPECT_EQ(in_out, 48000u);
    EXPECT_EQ(fixture.Output(2)->Open, 0u);

    // Zero says the caller takes whatever rate is running, so the same request for 44100 now
    // succeeds at 48000.
    in_out = 0;
    EXPECT_EQ(ChannelOpen(fixture.Output(2), &other_rate, &in_out), 1);
    EXPECT_EQ(in_out, 48000u) << "it joins at the rate in force";
    // Two first opens and the joined one make 3; the refused open must not have left a user
    // behind.
    EXPECT_EQ(fixture.card->Domain->Current->Users, 3u);
    for (ULONG k = 0; k < 3; ++k) ChannelClose(fixture.Output(k));
}

TEST(ChannelOpen, NoConverterForTheSampleWidth) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    struct Row {
        const char* label;
        ULONG pair, bytes, converter_optional;
        LONG result;
    };
    // ConverterOptional excuses a missing converter for a later pair but not for pair 0, which is
    // why the same 5-byte width passes on pair 1 and fails on pair 0 with the flag set.
    const Row rows[] = {
        {"5 bytes", 0, 5, 0, ChannelNoConverter},
        {"5 bytes, a later pair of a block", 1, 5, 1, 1},
        {"5 bytes, first pair", 0, 5, 1, ChannelNoConverter},
        {"3 bytes", 2, 3, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Channel* channel = fixture.Output(row.pair);
        ChannelOpenRequest request = test::StereoOpenRequest(row.bytes);
        request.ConverterOptional = row.converter_optional;
        ULONG rate = 48000;
        EXPECT_EQ(ChannelOpen(channel, &request, &rate), row.result);
        EXPECT_EQ(channel->Open, row.result == 1 ? 1u : 0u);
        // Also runs after a refused open, so here it is called on channels that are not open. Pair
        // 0 is used again by a later row.
        ChannelClose(channel);
    }
}

TEST(ChannelIsFormatSupported, ChecksTagWidthChannelsAndRate) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    // Fixes the upper end of the range for the rows and for the range query below: 384000 lies
    // above it, 96000 within.
    fixture.card->ClockSources[ClockInternal]->MaxRate = 212000;
    struct Row {
        const char* label;
        ChannelFormat format;
        ULONG supported;
    };
    // Each refused row breaks a single condition, so a failure points at one check. The last field
    // set to 1 switches the checks off, which lets a format through that is wrong in every other
    // field.
    const Row rows[] = {
        {"tag 0x92, 2 x 16 bits at 48 kHz", {0x92, 2, 48000, 2, 4, 0, 0}, 1},
        {"PCM, 1 x 24 bits at 96 kHz", {1, 1, 96000, 3, 3, 0, 0}, 1},
        {"float tag", {3, 2, 48000, 4, 8, 0, 0}, 0},
        {"5 bytes", {1, 2, 48000, 5, 10, 0, 0}, 0},
        {"3 channels on a stereo pair", {1, 3, 48000, 2, 6, 0, 0}, 0},
        {"below the group's rates", {1, 2, 22050, 2, 4, 0, 0}, 0},
        {"above the source's range", {1, 2, 384000, 2, 4, 0, 0}, 0},
        {"unchecked", {3, 9, 1, 9, 9, 0, 1}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ChannelIsFormatSupported(fixture.Output(0), &row.format), row.supported);
    }
    ULONG low = 0, high = 0;
    // The lower end comes from the group's rates and the upper end from the clock source's maximum
    // set above.
    ChannelGetRateRange(fixture.Output(0), &low, &high);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 212000u);
}

// ---- positions ----

TEST(TransportSnapshotPosition, AdvanceSinceTheLastPass) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    DmaTransport* transport = fixture.card->Transport;  // ring of 256 samples
    struct Row {
        const char* label;
        LONG hardware;
        ULONG last_pass;
        ULONG advance;
    };
    // The advance is the distance from the last pass taken round the 256-sample ring: from 200 to
    // 8 it is 8 - 200 + 256 = 64. Equal positions count as no movement, not as a whole ring.
    const Row rows[] = {
        {"half a ring on", 128, 0, 128},
        {"across the ring end", 8, 200, 64},
        {"no movement", 128, 128, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fixture.card->Dma.HardwarePosition = row.hardware;
        transport->LastPassPosition = row.last_pass;
        // Outside a pass every call reads the position afresh, so the rows do not see each other's
        // snapshot.
        transport->SnapshotInProgress = 0;
        ULONG advance = 999;
        EXPECT_EQ(TransportSnapshotPosition(transport, DirectionOutput, &advance), ULONG(row.hardware));
        EXPECT_EQ(advance, row.advance);
    }
    // Within one pass the first snapshot stands.
    transport->SnapshotInProgress = 1;
    // Both valid flags are cleared so that the first call in this pass has to take the snapshot
    // and the advance itself.
    transport->SnapshotValid = 0;
    transport->AdvanceValid = 0;
    fixture.card->Dma.HardwarePosition = 128;
    transport->LastPassPosition = 0;
    ULONG first = 0, second = 0;
    TransportSnapshotPosition(transport, DirectionOutput, &first);
    // The position moves between the two calls. The second call, though for the other direction,
    // must still answer 128 and the same advance, so that both directions work from one position.
    fixture.card->Dma.HardwarePosition = 0;
    EXPECT_EQ(TransportSnapshotPosition(transport, DirectionInput, &second), 128u);
    EXPECT_EQ(second, first);
    transport->SnapshotInProgress = 0;
}

// ---- the multichannel layout ----

TEST(CardLayoutMultichannel, TakesTheConfiguredRunOfPairs) {
    struct Row {
        const char* label;
        ULONG max_channels;
        ULONG first, count;
        ULONG result;
        ULONG want_first, want_pairs, want_count;
    };
    // First counts pairs and count counts channels. Sixteen channels from pair 60 want 8 pairs and
    // get the 4 that are left, while the stored count stays 16. A run as long as the whole card
    // starts at pair 0 instead. The count 0x80000001 doubled in 32 bits would wrap to 2, so it has
    // to be limited to 128 first.
    const Row rows[] = {
        {"pairs 60 to 63 of 64", 256, 60, 16, 1, 60, 4, 16},
        {"a whole slice", 256, 0, 128, 1, 0, 64, 128},
        {"past the slice: moved back", 256, 60, 128, 1, 0, 64, 128},
        {"a first pair that does not exist", 256, 64, 4, 0, 0, 0, 0},
        {"a first pair from registry garbage", 256, 0xFFFFFFFF, 4, 0, 0, 0, 0},
        {"registry count bounded before it is doubled", 256, 0, 0x80000001, 1, 0, 64, 128},
        {"128 channels", 128, 20, 40, 1, 20, 12, 40},
        {"128 channels, moved back", 128, 30, 64, 1, 0, 32, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto parameters = test::SteppedCard();
        parameters.dma_channel_count = row.max_channels;
        // The channel count is given twice, to the model and to the driver through the registry,
        // so that both agree on how many pairs exist.
        OneCard fixture(CardStage::kConnected, {{"DmaMaxChannels", row.max_channels}}, parameters);
        ASSERT_TRUE(fixture.Ready());
        TCardConfig* entry = CardSettingsEntry(fixture.card->CardNumber);
        ASSERT_NE(entry, nullptr);
        // The layout reads this separate record and writes what it settled on into the card's own
        // entry. The entry's run is zeroed first, so the values checked later can only have come
        // from the layout.
        TCardConfig record{};
        record.PciCfg = fixture.Settings().PciCfg;
        record.MultiChnCfg[0] = {row.first, row.count};
        entry->MultiChnCfg[0] = {0, 0};

        ASSERT_EQ(CardLayoutMultichannel(fixture.card, &record), row.result);
        // A refused run has no group to look at; the rest applies to accepted rows only.
        if (!row.result) continue;
        StreamGroup* group = fixture.card->MultiGroup;
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->Kind, ULONG(KindMultichannelGroup));
        EXPECT_EQ(group->PairCount[DirectionOutput], row.want_pairs);
        EXPECT_EQ(group->PairCount[DirectionInput], row.want_pairs);
        EXPECT_EQ(group->Pairs[DirectionOutput][0], fixture.Output(row.want_first));
        EXPECT_EQ(group->FirstDmaChannel, 2 * row.want_first);
        EXPECT_EQ(fixture.Output(row.want_first)->MultiGroup, group);
        EXPECT_EQ(entry->MultiChnCfg[0].First, row.want_first);
        EXPECT_EQ(entry->MultiChnCfg[0].Count, row.want_count);
        EXPECT_EQ(group->Limits[DirectionOutput].Rate.Min, 44100u);

        // Laid out again: the old members are let go.
        record.MultiChnCfg[0] = {row.want_first + 1 < 64 ? row.want_first + 1 : 0, 1};
        // Moves the run one pair on, with a count of one channel. A single channel still takes a
        // whole pair, hence the pair count of 1 below.
        ASSERT_EQ(CardLayoutMultichannel(fixture.card, &record), 1u);
        EXPECT_EQ(group->PairCount[DirectionOutput], 1u);
        if (row.want_first + 1 < fixture.card->StereoGroup->PairCount[DirectionOutput]) {
            EXPECT_EQ(fixture.Output(row.want_first)->MultiGroup, nullptr);
        }
    }
}

// ---- the rings and the converters ----

using test::RingBench;

TEST(ChannelConverters, MapClientSamplesToDmaWords) {
    struct Row {
        const char* label;
        ULONG direction, layout, bytes;
        std::vector<UCHAR> client;  // one sample, little-endian
        ULONG word;
    };
    // Layout 1 puts the sample at the top of the word, layout 0 eight bits lower: 16-bit -1 gives
    // 0xFFFF0000 or 0x00FFFF00, and a 32-bit sample loses its lowest byte in layout 0. Eight-bit
    // samples are unsigned around 0x80, so 0x00 becomes 0x80000000, and on input the top byte 0x12
    // becomes 0x12 + 0x80 = 0x92.
    const Row rows[] = {
        {"8-bit 0x80, layout 1", DirectionOutput, 1, 1, {0x80}, 0x00000000},
        {"8-bit 0x80, layout 0", DirectionOutput, 0, 1, {0x80}, 0x00000000},
        {"8-bit 0x00, layout 1", DirectionOutput, 1, 1, {0x00}, 0x80000000},
        {"16-bit -1, layout 1", DirectionOutput, 1, 2, {0xFF, 0xFF}, 0xFFFF0000},
        {"16-bit -1, layout 0", DirectionOutput, 0, 2, {0xFF, 0xFF}, 0x00FFFF00},
        {"24-bit, layout 1", DirectionOutput, 1, 3, {0x56, 0x34, 0x12}, 0x12345600},
        {"32-bit, layout 0", DirectionOutput, 0, 4, {0x78, 0x56, 0x34, 0x12}, 0x00123456},
        {"input 16-bit, layout 1", DirectionInput, 1, 2, {0x34, 0x12}, 0x12345678},
        {"input 24-bit, layout 1", DirectionInput, 1, 3, {0x56, 0x34, 0x12}, 0x12345678},
        {"input 32-bit, layout 1", DirectionInput, 1, 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"input 8-bit, layout 1", DirectionInput, 1, 1, {0x92}, 0x12345678},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RingBench bench(row.direction, row.layout);
        ChannelOpenRequest request = test::StereoOpenRequest(row.bytes);
        ASSERT_EQ(ChannelSelectConverter(&bench.channel, &request), 1u);
        // Starts as zeros, and no input row expects zeros, so a converter that writes nothing is
        // caught.
        std::vector<UCHAR> client(row.bytes, 0);
        if (row.direction == DirectionOutput)
            client = row.client;
        else
            bench.ring[0] = row.word;
        PUCHAR cursor = client.data();
        bench.channel.Converter(&bench.channel, &cursor, 1);
        // The converter advances both sides itself, the client cursor by one sample's bytes and
        // the ring pointer by one word, so that the next call continues where this one ended.
        EXPECT_EQ(cursor, client.data() + row.bytes);
        EXPECT_EQ(bench.channel.RingPointer, bench.ring + 1);
        if (row.direction == DirectionOutput)
            EXPECT_EQ(bench.ring[0], row.word);
        else
            EXPECT_EQ(client, row.client);
    }
    RingBench bench(DirectionOutput, 1);
    ChannelOpenRequest odd = test::StereoOpenRequest(5);
    // A width without a converter answers 0 and leaves the pointer null.
    EXPECT_EQ(ChannelSelectConverter(&bench.channel, &odd), 0u);
    EXPECT_EQ(bench.channel.Converter, nullptr);
}

TEST(ChannelConverters, StereoFramesWrapAtTheRingEnd) {
    RingBench bench(DirectionOutput, 1, 2);
    // Starts on the last word of the left ring. The pointer and ToRingEnd describe the same place
    // and must be set together: one frame fits, then the other two wrap to the start.
    bench.channel.RingPointer = bench.ring + RingBench::kLength - 1;
    bench.channel.ToRingEnd = 1;
    bench.channel.Pending = 3;
    ChannelOpenRequest request = test::StereoOpenRequest(2);
    ASSERT_EQ(ChannelSelectConverter(&bench.channel, &request), 1u);
    const USHORT client[] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};  // L R L R L R
    PUCHAR cursor = reinterpret_cast<PUCHAR>(const_cast<USHORT*>(client));
    bench.channel.Converter(&bench.channel, &cursor, 3);
    const ULONG L = RingBench::kLength;
    EXPECT_EQ(bench.ring[L - 1], 0x11110000u);
    EXPECT_EQ(bench.ring[2 * L - 1], 0x22220000u) << "the right side lies one ring on";
    EXPECT_EQ(bench.ring[0], 0x33330000u);
    EXPECT_EQ(bench.ring[L + 1], 0x66660000u);
    // Two frames were written after the wrap, so the pointer stands at word 2 with L - 2 words to
    // go, and the three pending frames are used up.
    EXPECT_EQ(bench.channel.RingPointer, bench.ring + 2);
    EXPECT_EQ(bench.channel.ToRingEnd, L - 2);
    EXPECT_EQ(bench.channel.Pending, 0);
}

TEST(RingFillSilence, SilencesBothRingsAcrossTheEnd) {
    RingBench bench(DirectionOutput, 1, 2);
    const ULONG L = RingBench::kLength;
    for (ULONG& word : bench.ring) word = 0xABCD;
    // Eight samples from L - 4 cover the last four words and the first four. Only the left address
    // is given; the right ring has to be silenced at the same places.
    RingFillSilence(&bench.channel, bench.ring + L - 4, 8);
    for (ULONG i = 0; i < 2 * L; ++i) {
        // Folds the right ring onto the left, so one condition serves both.
        const ULONG at = i % L;
        const bool silenced = at >= L - 4 || at < 4;
        ASSERT_EQ(bench.ring[i], silenced ? 0u : 0xABCDu) << "word " << i;
    }
}

// ---- samples through the rings ----

TEST(ChannelSamples, OutputRingReachesItsMadiChannelsInOrder) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* output = fixture.Output(5);  // playback channels 10 and 11: MADI output 1
    ASSERT_EQ(Open(output), 1);
    ChannelPrepare(output);
    FillRing(output, 0x0A);
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    // Attached before the start, so that frame 0 of the capture is word 0 of the ring.
    fixture.Model().CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    ASSERT_EQ(ChannelStart(output), 1);

    const ULONG length = ChannelRingLength(output);
    // Two ring lengths, so the second half of the capture shows that playback wraps to the first
    // word without a gap or a repeat.
    fixture.Model().RunSamples(2 * length);
    const std::vector<uint32_t> left = capture->Channel(10);
    const std::vector<uint32_t> right = capture->Channel(11);
    // Fatal, because the loop below indexes up to twice the ring length.
    ASSERT_GE(left.size(), 2 * length);
    ASSERT_GE(right.size(), 2 * length);
    for (ULONG i = 0; i < 2 * length; ++i) {
        ASSERT_EQ(left[i], 0x0A000000u | (i % length)) << "frame " << i;
        ASSERT_EQ(right[i], 0x0B000000u | (i % length)) << "frame " << i;
    }
    // The channels on either side of the pair were never opened and must carry silence; a word
    // here would mean the pair landed one channel off.
    for (uint32_t neighbour : {9u, 12u}) {
        const std::vector<uint32_t> words = capture->Channel(neighbour);
        for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i], 0u) << "channel " << neighbour << " frame " << i;
    }
    fixture.Model().ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    ChannelClose(output);
}

TEST(ChannelSamples, MadiInputReachesItsInputRing) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* input = fixture.Input(36);  // record channels 72 and 73: MADI input 2, channels 8 and 9
    fixture.Model().PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter());
    ASSERT_EQ(Open(input), 1);
    ChannelPrepare(input);
    ASSERT_EQ(ChannelStart(input), 1);

    const ULONG length = ChannelRingLength(input);
    // Exactly one ring length: each word is written, and a longer run would begin to overwrite the
    // first ones.
    fixture.Model().RunSamples(length);
    const PULONG left = input->RingAddress;
    const PULONG right = input->RingAddress + length;
    // The generator's count when recording began is not known beforehand, so it is read from the
    // low 24 bits of the first word. Every later sample, and the right side, must then follow on
    // from it.
    const ULONG first_frame = left[0] & 0xFFFFFF;
    for (ULONG i = 0; i < length; ++i) {
        ASSERT_EQ(left[i], sim::hw::MadiGenerator::CounterWord(8, first_frame + i)) << "sample " << i;
        ASSERT_EQ(right[i], sim::hw::MadiGenerator::CounterWord(9, first_frame + i)) << "sample " << i;
    }
    ChannelClose(input);
    fixture.Model().UnplugMadiInput(sim::hw::kMadiPort2);
}

TEST(ChannelSamples, DmaLoopbackRecordsWhatThePlaybackPairPlays) {
    test::Watchdog watchdog(kBound);
    // The loopback is a service switch of the registry, carried into the
    // card when it starts.
    OneCard fixture(CardStage::kConnected, {{"DmaLoopback", 1}});
    ASSERT_TRUE(fixture.Ready());
    // Checks that the registry value reached the card object; without the switch the comparison at
    // the end would say nothing about the loopback.
    ASSERT_EQ(fixture.card->DmaLoopback, TBool32(TRUE));
    Channel* output = fixture.Output(2);
    Channel* input = fixture.Input(2);
    for (Channel* channel : {output, input}) {
        ASSERT_EQ(Open(channel), 1);
        ChannelPrepare(channel);
    }
    FillRing(output, 0x20);
    EXPECT_EQ(ChannelStart(output), 1);
    // Answers 0 because the output has already started the transport and the input only joins it.
    EXPECT_EQ(ChannelStart(input), 0);

    const ULONG length = ChannelRingLength(input);
    fixture.Model().RunSamples(length);
    // Compares word for word at the same index over both sides, so a shift between playback and
    // record positions fails as surely as a wrong sample.
    for (ULONG i = 0; i < 2 * length; ++i) ASSERT_EQ(input->RingAddress[i], output->RingAddress[i]) << "word " << i;
    for (Channel* channel : {output, input}) ChannelClose(channel);
}

}  // namespace
