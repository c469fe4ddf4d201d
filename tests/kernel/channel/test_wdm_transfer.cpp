// The WDM buffer transfer on a card built on the card model: the sample
// converters, the copy of what the hardware moved between a client's cyclic
// buffer and the rings, the input lead, the silence behind output channels,
// and the channels the service leaves alone. Passes are driven by hand, as
// the deferred procedure takes them, so each case places the hardware.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "channel/channel_ring.h"
#include "channel/sample_convert.h"
#include "channel/stream.h"
#include "channel/wdm_transfer.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "kernel/ring_bench.h"
#include "nt/driver/interrupt.h"
#include "control/xstate.h"
#include "support/test_support.h"

namespace {

using test::OneCard;

constexpr auto kBound = std::chrono::seconds(30);

// ---- the converters ----

using test::RingBench;

TEST(WdmConverters, EveryWidthAndLayoutMapsItsEdgeSamples) {
    struct Row {
        const char* label;
        ULONG direction, layout, bytes;
        ChannelConverter expected;
        std::vector<UCHAR> client;  // one sample, little-endian
        ULONG word;
    };
    const Row rows[] = {
        {"out 8, L0, silence", DirectionOutput, 0, 1, ConvOut8To24, {0x80}, 0x00000000},
        {"out 8, L0, most negative", DirectionOutput, 0, 1, ConvOut8To24, {0x00}, 0x00800000},
        {"out 8, L0, most positive", DirectionOutput, 0, 1, ConvOut8To24, {0xFF}, 0x007F0000},
        {"out 8, L1, silence", DirectionOutput, 1, 1, ConvOut8To32, {0x80}, 0x00000000},
        {"out 8, L1, most negative", DirectionOutput, 1, 1, ConvOut8To32, {0x00}, 0x80000000},
        {"out 16, L0, -1 not sign-extended", DirectionOutput, 0, 2, ConvOut16To24, {0xFF, 0xFF}, 0x00FFFF00},
        {"out 16, L1, -1", DirectionOutput, 1, 2, ConvOut16To32, {0xFF, 0xFF}, 0xFFFF0000},
        {"out 24, L0", DirectionOutput, 0, 3, ConvOut24To24, {0x56, 0x34, 0x92}, 0x00923456},
        {"out 24, L1", DirectionOutput, 1, 3, ConvOut24To32, {0x56, 0x34, 0x92}, 0x92345600},
        {"out 32, L0, logical shift", DirectionOutput, 0, 4, ConvOut32To24, {0x78, 0x56, 0x34, 0x92}, 0x00923456},
        {"out 32, L1", DirectionOutput, 1, 4, ConvOut32To32, {0x78, 0x56, 0x34, 0x92}, 0x92345678},
        {"in 8, L0", DirectionInput, 0, 1, ConvIn24To8, {0x92}, 0xFF123456},
        {"in 8, L1", DirectionInput, 1, 1, ConvIn32To8, {0x92}, 0x12345678},
        {"in 16, L0, high byte ignored", DirectionInput, 0, 2, ConvIn24To16, {0x34, 0x12}, 0xFF123456},
        {"in 16, L1", DirectionInput, 1, 2, ConvIn32To16, {0x34, 0x12}, 0x12345678},
        {"in 24, L0", DirectionInput, 0, 3, ConvIn24To24, {0x56, 0x34, 0x12}, 0xFF123456},
        {"in 24, L1", DirectionInput, 1, 3, ConvIn32To24, {0x56, 0x34, 0x12}, 0x12345678},
        {"in 32, L0", DirectionInput, 0, 4, ConvIn24To32, {0x00, 0x56, 0x34, 0x12}, 0x00123456},
        {"in 32, L1", DirectionInput, 1, 4, ConvIn32To32, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RingBench bench(row.direction, row.layout);
        ASSERT_EQ(bench.Select(row.bytes), row.expected);
        std::vector<UCHAR> client(row.bytes, 0xEE);
        if (row.direction == DirectionOutput)
            client = row.client;
        else
            bench.ring[0] = row.word;
        bench.channel.Pending = 1;
        PUCHAR cursor = client.data();
        bench.channel.Converter(&bench.channel, &cursor, 1);
        EXPECT_EQ(cursor, client.data() + row.bytes);
        EXPECT_EQ(bench.channel.RingPointer, bench.ring + 1);
        EXPECT_EQ(bench.channel.Pending, 0);
        if (row.direction == DirectionOutput)
            EXPECT_EQ(bench.ring[0], row.word) << std::hex << bench.ring[0];
        else
            EXPECT_EQ(client, row.client);
    }
    RingBench bench(DirectionOutput, 1);
    for (ULONG bytes : {0u, 5u}) {
        EXPECT_EQ(bench.Select(bytes), nullptr) << bytes << " bytes";
        EXPECT_EQ(bench.channel.Converter, nullptr);
    }
}

// The 8-bit layout-0 converter gave (u + 128) << 16, so silence (0x80) set
// bit 24, outside the right-aligned 24-bit sample.
TEST(WdmConverters, RightAlignedOutputsNeverSetBits24To31) {
    struct Row {
        ULONG bytes;
        ULONG samples;  // every pattern below this, spread over the width
    };
    for (const Row row : {Row{1, 0x100}, Row{2, 0x10000}, Row{3, 0x10000}, Row{4, 0x10000}}) {
        SCOPED_TRACE(testing::Message() << row.bytes << " bytes");
        RingBench bench(DirectionOutput, 0);
        ASSERT_NE(bench.Select(row.bytes), nullptr);
        const ULONG spread = row.bytes <= 2 ? 1 : (row.bytes == 3 ? 0x101 : 0x10001);
        for (ULONG u = 0; u < row.samples; ++u) {
            const ULONG pattern = u * spread | (row.bytes == 4 ? 0xFF : 0);
            UCHAR client[4] = {UCHAR(pattern), UCHAR(pattern >> 8), UCHAR(pattern >> 16), UCHAR(pattern >> 24)};
            PUCHAR cursor = client;
            bench.channel.RingPointer = bench.ring;
            bench.channel.Converter(&bench.channel, &cursor, 1);
            ASSERT_EQ(bench.ring[0] & 0xFF000000u, 0u) << "sample 0x" << std::hex << pattern;
        }
    }
}

// What a converter writes, its partner of the same layout and width reads
// back unchanged.
TEST(WdmConverters, OutputThenInputGivesTheClientSampleBack) {
    for (ULONG layout : {0u, 1u}) {
        for (ULONG bytes : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << ", " << bytes << " bytes");
            RingBench out(DirectionOutput, layout);
            RingBench in(DirectionInput, layout);
            ASSERT_NE(out.Select(bytes), nullptr);
            ASSERT_NE(in.Select(bytes), nullptr);
            for (ULONG u = 0; u < (1u << (8 * bytes)); ++u) {
                const UCHAR sample[2] = {UCHAR(u), UCHAR(u >> 8)};
                UCHAR back[2] = {0, 0};
                PUCHAR cursor = const_cast<PUCHAR>(sample);
                out.channel.RingPointer = out.ring;
                out.channel.Converter(&out.channel, &cursor, 1);
                in.ring[0] = out.ring[0];
                in.channel.RingPointer = in.ring;
                cursor = back;
                in.channel.Converter(&in.channel, &cursor, 1);
                ASSERT_EQ(std::memcmp(back, sample, bytes), 0) << "sample 0x" << std::hex << u;
            }
        }
    }
}

// The converters' code path for the scope of a test, and the one in use
// back after it.
class ConvertPathScope {
public:
    ConvertPathScope() : saved_(ConvertPathInUse()) {}
    ~ConvertPathScope() { ConvertUsePath(saved_); }
    ConvertPathScope(const ConvertPathScope&) = delete;
    ConvertPathScope& operator=(const ConvertPathScope&) = delete;

private:
    ULONG saved_;
};

// Many frames in one call (whole blocks, two at a time, one, then single
// frames) move exactly what as many one-frame calls move, by every code
// path the processor runs: from any place in the ring, split at its end
// with an odd count, and over more frames than the ring holds.
TEST(WdmConverters, OneCallOfManyFramesMovesWhatFrameByFrameCallsMove) {
    struct Span {
        const char* label;
        ULONG offset, frames;
    };
    const Span spans[] = {
        {"the whole ring", 0, RingBench::kLength},
        {"odd count inside the ring", 5, 37},
        {"odd count split at the ring end", 50, 29},
        {"more frames than the ring", 61, 2 * RingBench::kLength + 23},
    };
    const char* const path_names[ConvertPathCount] = {"plain", "SSE2", "SSSE3", "AVX2"};
    ConvertPathScope scope;
    for (ULONG path = 0; path < ConvertPathCount; ++path) {
        if (!ConvertUsePath(path)) {
            std::printf("the processor lacks the %s path; not run\n", path_names[path]);
            continue;
        }
        ASSERT_EQ(ConvertPathInUse(), path);
        for (ULONG direction : {DirectionOutput, DirectionInput})
            for (ULONG layout : {0u, 1u})
                for (ULONG bytes = 1; bytes <= 4; ++bytes)
                    for (ULONG sides : {1u, 2u})
                        for (const Span& span : spans) {
                            SCOPED_TRACE(testing::Message()
                                         << path_names[path] << ", " << (direction == DirectionOutput ? "out" : "in")
                                         << ", layout " << layout << ", " << bytes << " bytes, " << sides << " sides, "
                                         << span.label);
                            RingBench one(direction, layout, sides), many(direction, layout, sides);
                            ASSERT_NE(one.Select(bytes), nullptr);
                            ASSERT_NE(many.Select(bytes), nullptr);
                            std::vector<UCHAR> client[2];
                            ULONG seed = 0x9E3779B9u;
                            const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
                            client[0].resize(size_t(span.frames) * sides * bytes);
                            for (UCHAR& byte : client[0]) byte = UCHAR(next() >> 24);
                            for (ULONG& word : one.ring) word = next();
                            std::memcpy(many.ring, one.ring, sizeof one.ring);
                            client[1] = client[0];
                            RingBench* benches[2] = {&one, &many};
                            for (RingBench* bench : benches) {
                                bench->channel.RingPointer = bench->ring + span.offset;
                                bench->channel.ToRingEnd = RingBench::kLength - span.offset;
                                bench->channel.Pending = LONG(span.frames);
                            }
                            // As a pass converts: in a batch, which on the AVX2
                            // path saves the AVX state.
                            PUCHAR cursor[2] = {client[0].data(), client[1].data()};
                            ConvertBatch batch{};
                            ConvertInBatch(&batch, &one.channel, &cursor[0], span.frames);
                            for (ULONG f = 0; f < span.frames; ++f)
                                ConvertInBatch(&batch, &many.channel, &cursor[1], 1);
                            ConvertBatchEnd(&batch);
                            EXPECT_EQ(cursor[0], client[0].data() + client[0].size());
                            EXPECT_EQ(cursor[1], client[1].data() + client[1].size());
                            EXPECT_EQ(one.channel.RingPointer - one.ring, many.channel.RingPointer - many.ring);
                            EXPECT_EQ(one.channel.ToRingEnd, many.channel.ToRingEnd);
                            EXPECT_EQ(one.channel.Pending, 0);
                            EXPECT_EQ(many.channel.Pending, 0);
                            for (ULONG i = 0; i < 2 * RingBench::kLength; ++i)
                                ASSERT_EQ(one.ring[i], many.ring[i]) << "ring word " << i;
                            EXPECT_EQ(client[0], client[1]);
                        }
    }
}

// A pair of a wider client frame (a multichannel stream's) moves its own
// one or two samples of every frame, ClientOffset bytes in, by every path,
// as a pair with frames of its own moves them, and leaves the other
// channels' client bytes as they were.
TEST(WdmConverters, APairOfAWiderFrameMovesOnlyItsOwnChannels) {
    struct Place {
        const char* label;
        ULONG channels;  // of the client frame
        ULONG first;     // the pair's first channel
        ULONG sides;
    };
    const Place places[] = {
        {"first pair of 6", 6, 0, 2},
        {"third pair of 6", 6, 4, 2},
        {"middle pair of 5", 5, 2, 2},
        {"last pair of 5, one channel", 5, 4, 1},
    };
    constexpr ULONG kFrames = 2 * RingBench::kLength + 21;  // across the ring end, odd
    const char* const path_names[ConvertPathCount] = {"plain", "SSE2", "SSSE3", "AVX2"};
    ConvertPathScope scope;
    for (ULONG path = 0; path < ConvertPathCount; ++path) {
        if (!ConvertUsePath(path)) continue;
        for (ULONG direction : {DirectionOutput, DirectionInput})
            for (ULONG bytes = 1; bytes <= 4; ++bytes)
                for (const Place& place : places) {
                    SCOPED_TRACE(testing::Message()
                                 << path_names[path] << ", " << (direction == DirectionOutput ? "out" : "in") << ", "
                                 << bytes << " bytes, " << place.label);
                    RingBench wide(direction, 1, 2), own(direction, 1, place.sides);
                    ASSERT_NE(wide.Select(bytes), nullptr);
                    ASSERT_NE(own.Select(bytes), nullptr);
                    wide.channel.ClientStride = place.channels * bytes;
                    wide.channel.ClientOffset = place.first * bytes;
                    wide.channel.ClientChannels = place.sides;
                    ULONG seed = 0x2545F491u;
                    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
                    std::vector<UCHAR> frames(size_t(kFrames) * place.channels * bytes);
                    for (UCHAR& byte : frames) byte = UCHAR(next() >> 24);
                    // The pair's own samples, frame after frame.
                    std::vector<UCHAR> samples(size_t(kFrames) * place.sides * bytes);
                    for (ULONG f = 0; f < kFrames; ++f)
                        std::memcpy(&samples[size_t(f) * place.sides * bytes],
                                    &frames[(size_t(f) * place.channels + place.first) * bytes], place.sides * bytes);
                    for (ULONG& word : wide.ring) word = next();
                    std::memcpy(own.ring, wide.ring, sizeof wide.ring);
                    const std::vector<UCHAR> frames_before = frames;
                    for (RingBench* bench : {&wide, &own}) {
                        bench->channel.RingPointer = bench->ring + 9;
                        bench->channel.Pending = LONG(kFrames);
                    }
                    PUCHAR cursor[2] = {frames.data(), samples.data()};
                    ConvertBatch batch{};
                    ConvertInBatch(&batch, &wide.channel, &cursor[0], kFrames);
                    ConvertInBatch(&batch, &own.channel, &cursor[1], kFrames);
                    ConvertBatchEnd(&batch);
                    EXPECT_EQ(cursor[0], frames.data() + frames.size());
                    EXPECT_EQ(wide.channel.RingPointer - wide.ring, own.channel.RingPointer - own.ring);
                    for (ULONG i = 0; i < 2 * RingBench::kLength; ++i)
                        ASSERT_EQ(wide.ring[i], own.ring[i]) << "ring word " << i;
                    for (ULONG f = 0; f < kFrames; ++f)
                        for (ULONG c = 0; c < place.channels; ++c) {
                            const size_t at = (size_t(f) * place.channels + c) * bytes;
                            const bool its_own = c >= place.first && c < place.first + place.sides;
                            const UCHAR* expected =
                                its_own && direction == DirectionInput
                                    ? &samples[(size_t(f) * place.sides + (c - place.first)) * bytes]
                                    : &frames_before[at];
                            ASSERT_EQ(std::memcmp(&frames[at], expected, bytes), 0)
                                << "frame " << f << ", channel " << c;
                        }
                }
    }
}

// A path the processor lacks is refused and the one in use stays; the
// choice at driver entry takes the fastest the processor has, and AVX2 only
// when the system also saves the AVX state.
TEST(WdmConverters, APathTheProcessorLacksIsRefused) {
    ConvertPathScope scope;
    ASSERT_EQ(ConvertUsePath(ConvertPathPlain), 1u);
    EXPECT_EQ(ConvertUsePath(ConvertPathCount), 0u);
    EXPECT_EQ(ConvertPathInUse(), ULONG(ConvertPathPlain));
    const bool shuffles = ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) != FALSE;
    const bool wide = ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE &&
                      RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == XSTATE_MASK_AVX;
    EXPECT_EQ(ConvertUsePath(ConvertPathSsse3), shuffles ? 1u : 0u);
    ConvertChoosePath();
    const ULONG fastest = wide ? ConvertPathAvx2 : shuffles ? ConvertPathSsse3 : ConvertPathSse2;
    EXPECT_EQ(ConvertPathInUse(), fastest);
    {
        sim::XStateFaultScope fault(sim::XStateFault::kAvxNotEnabled);
        EXPECT_EQ(ConvertUsePath(ConvertPathAvx2), 0u);
        ConvertChoosePath();
        EXPECT_EQ(ConvertPathInUse(), ULONG(shuffles ? ConvertPathSsse3 : ConvertPathSse2));
    }
}

// ---- the transfer on a card ----

constexpr ULONG kClientFrames = 100;  // not a divisor of the ring: the buffer wraps at odd places

// A 16-bit stereo client buffer: frame f holds 0x1000 + f (left) and
// 0x8000 + f (right).
struct ClientBuffer {
    ClientBuffer() : samples(2 * kClientFrames) {
        for (ULONG f = 0; f < kClientFrames; ++f) {
            samples[2 * f] = USHORT(0x1000 + f);
            samples[2 * f + 1] = USHORT(0x8000 + f);
        }
    }
    void AttachTo(Channel* channel, ULONG first_frame = 0) {
        channel->ClientBase = reinterpret_cast<PUCHAR>(samples.data());
        channel->ClientSize = ULONG(samples.size() * sizeof(USHORT));
        channel->ClientCursor = channel->ClientBase + 4 * first_frame;
    }
    ULONG CursorFrame(const Channel* channel) const { return ULONG(channel->ClientCursor - channel->ClientBase) / 4; }
    std::vector<USHORT> samples;
};

LONG Open(Channel* channel, ULONG bytes) {
    const ChannelOpenRequest request = test::StereoOpenRequest(bytes);
    ULONG rate = request.Rate;
    return ChannelOpen(channel, &request, &rate);
}

// One pass of the deferred procedure with the hardware at `position`.
void Pass(CardObject* card, ULONG position) {
    DmaTransport* transport = card->Transport;
    CardLockAcquire(card);
    transport->SnapshotInProgress = 1;
    transport->SnapshotValid = 0;
    transport->AdvanceValid = 0;
    InterlockedExchange(&card->Dma.HardwarePosition, LONG(position));
    ULONG advance = 0;
    TransportSnapshotPosition(transport, DirectionOutput, &advance);
    CardServiceWdmStreams(card);
    transport->SnapshotInProgress = 0;
    transport->LastPassPosition = transport->SnapshotPosition;
    CardLockRelease(card);
}

// `count` ring samples from `offset` hold the client frames from `frame` on.
void ExpectClientFrames(const Channel* channel, ULONG offset, ULONG count, ULONG frame) {
    const ULONG length = ChannelRingLength(channel);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = (offset + i) % length;
        const ULONG f = (frame + i) % kClientFrames;
        ASSERT_EQ(channel->RingAddress[at], (0x1000 + f) << 16) << "left word " << at;
        ASSERT_EQ(channel->RingAddress[length + at], (0x8000 + f) << 16) << "right word " << at;
    }
}

void ExpectSilence(const Channel* channel, ULONG offset, ULONG count) {
    const ULONG length = ChannelRingLength(channel);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = (offset + i) % length;
        ASSERT_EQ(channel->RingAddress[at], 0u) << "left word " << at;
        ASSERT_EQ(channel->RingAddress[length + at], 0u) << "right word " << at;
    }
}

void FillRing(Channel* channel, ULONG word) {
    for (ULONG i = 0; i < 2 * ChannelRingLength(channel); ++i) channel->RingAddress[i] = word;
}

// Outputs prepared and started on a running transport, each restarting at
// the hardware position before its first copy.
void StartRunning(Channel* first, std::initializer_list<Channel*> channels) {
    for (Channel* channel : channels) {
        ASSERT_EQ(Open(channel, 2), 1);
        ChannelPrepare(channel);
    }
    ASSERT_EQ(ChannelStart(first), 1);
    for (Channel* channel : channels) {
        if (channel != first) {
            ASSERT_EQ(ChannelStart(channel), 0);
        }
        channel->Realign = 1;
    }
}

TEST(OutChannelTransfer, CopiesWhatTheHardwareMovedAcrossTheRingAndClientEnds) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* output = fixture.Output(4);
    ClientBuffer client;
    StartRunning(output, {output});
    client.AttachTo(output);
    const ULONG L = ChannelRingLength(output);  // 256

    // Realigned at the hardware: the card fetched the half it plays as it
    // entered it, so the copy fills the other half (across the client
    // buffer's end) and ends at the hardware position.
    Pass(fixture.card, L / 2);
    ExpectClientFrames(output, 0, L / 2, 0);
    ExpectSilence(output, L / 2, L / 2);
    EXPECT_EQ(output->RingPointer, output->RingAddress + L / 2);
    EXPECT_EQ(output->ToRingEnd, L / 2);
    EXPECT_EQ(output->Pending, 0);
    EXPECT_EQ(output->Realign, 0u);
    EXPECT_EQ(client.CursorFrame(output), (L / 2) % kClientFrames);
    EXPECT_EQ(output->SilenceOwed, L / 2) << "half a ring of client data is owed silence";
    EXPECT_EQ(output->SilencePointer, output->RingAddress);

    // Half a ring on: the copy ends exactly at the ring's end.
    Pass(fixture.card, 0);
    ExpectClientFrames(output, L / 2, L / 2, L / 2);
    EXPECT_EQ(output->RingPointer, output->RingAddress);
    EXPECT_EQ(output->ToRingEnd, L);
    EXPECT_EQ(output->SampleCounter, ULONGLONG(L));
    EXPECT_EQ(client.CursorFrame(output), L % kClientFrames);
    EXPECT_EQ(output->SilenceOwed, L) << "a whole ring of client data is owed silence";
    EXPECT_EQ(output->SilencePointer, output->RingPointer);

    // No movement, no copy.
    Pass(fixture.card, 0);
    EXPECT_EQ(output->SampleCounter, ULONGLONG(L));
    EXPECT_EQ(output->RingPointer, output->RingAddress);
    ChannelClose(output);
}

// An ASIO host's buffer size changes the block count while a wave stream
// plays. The ring held a whole ring of client frames ahead of the hardware,
// and the client's cursor stood past them; they once stayed behind in the
// old ring, and the card went on from the client's next frames without them.
TEST(DmaReconfigure, APlayingOutputPlaysWhatItsOldRingHeldThenTheClientsNextFrames) {
    test::Watchdog watchdog(kBound);
    struct Row {
        const char* label;
        ULONG passes;  // half passes before the change: the hardware at 0 or half a ring
    };
    const Row rows[] = {{"hardware at the ring's start", 2}, {"hardware half a ring in", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        Channel* output = fixture.Output(4);
        Channel* follower = fixture.Output(5);  // the second pair of a multichannel stream
        ClientBuffer client;
        StartRunning(output, {output, follower});
        StreamGroup multi{};
        multi.PairCount[DirectionOutput] = 2;
        multi.Pairs[DirectionOutput][0] = output;
        multi.Pairs[DirectionOutput][1] = follower;
        output->MultiGroup = &multi;
        follower->Leader = output;
        for (Channel* channel : {output, follower}) client.AttachTo(channel);
        const ULONG L = ChannelRingLength(output);
        for (ULONG pass = 1; pass <= row.passes; ++pass) Pass(fixture.card, pass % 2 ? L / 2 : 0);
        ASSERT_EQ(output->Pending, 0);
        const ULONG staged = (client.CursorFrame(output) + kClientFrames - L % kClientFrames) % kClientFrames;
        const ULONG next = client.CursorFrame(output);

        ULONG blocks = 8 * fixture.card->Dma.BlockCount;
        ASSERT_EQ(DmaReconfigure(fixture.card, &blocks), 1u);
        const ULONG L2 = ChannelRingLength(output);
        ASSERT_EQ(L2, 8 * L);
        // The engine starts again at the new ring's start and plays the
        // frames the old ring held from the hardware on, then the client's.
        for (Channel* channel : {output, follower}) {
            ExpectClientFrames(channel, 0, L, staged);
            ExpectClientFrames(channel, L, L2 - L, next);
        }
        EXPECT_EQ(output->RingPointer, output->RingAddress) << "a whole ring ahead of the hardware";
        EXPECT_EQ(output->Pending, 0);
        EXPECT_EQ(output->Realign, 0u);
        EXPECT_EQ(output->SilenceOwed, L2);

        // The next half: measured from the new ring's start, copied where
        // the card fetches it a half later.
        Pass(fixture.card, L2 / 2);
        for (Channel* channel : {output, follower}) {
            ExpectClientFrames(channel, 0, L2 / 2, next + L2 - L);
            EXPECT_EQ(channel->RingPointer, channel->RingAddress + L2 / 2);
        }
        output->MultiGroup = nullptr;
        follower->Leader = nullptr;
        for (Channel* channel : {output, follower}) ChannelClose(channel);
    }
}

// The AVX2 twin of a converter, watched: how often it ran, and whether the
// calling thread held the AVX state saved each time.
struct WatchedTwin {
    static void Run(Channel* channel, PUCHAR* cursor, ULONG frames) {
        ++calls;
        if (sim::XStateSavesHolding(XSTATE_MASK_AVX) == 0) ++unsaved;
        twin(channel, cursor, frames);
    }
    static inline ChannelConverter twin = nullptr;
    static inline ULONG calls = 0;
    static inline ULONG unsaved = 0;
};

// A pass converts on the AVX2 path only inside the save of the AVX state
// it made (one for the pass, restored at its end); when the save fails the
// pass converts the same samples by the other paths.
TEST(CardServiceWdmStreams, ConvertsByAvx2OnlyInsideTheSaveOfThePass) {
    test::Watchdog watchdog(kBound);
    ConvertPathScope scope;
    if (!ConvertUsePath(ConvertPathAvx2)) GTEST_SKIP() << "the processor or the system lacks AVX2";
    struct Row {
        const char* label;
        sim::XStateFault fault;
        bool twin_runs;
    };
    for (const Row& row :
         {Row{"save made", sim::XStateFault::kNone, true}, Row{"save fails", sim::XStateFault::kSaveFails, false}}) {
        SCOPED_TRACE(row.label);
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        Channel* output = fixture.Output(4);
        ClientBuffer client;
        StartRunning(output, {output});
        client.AttachTo(output);
        ASSERT_NE(output->ExtendedConverter, nullptr);
        WatchedTwin::twin = output->ExtendedConverter;
        WatchedTwin::calls = WatchedTwin::unsaved = 0;
        output->ExtendedConverter = WatchedTwin::Run;
        const ULONG L = ChannelRingLength(output);
        {
            sim::XStateFaultScope fault(row.fault);
            Pass(fixture.card, L / 2);
            Pass(fixture.card, 0);
        }
        // The ring holds client frames 0 to L from its start.
        ExpectClientFrames(output, 0, L, 0);
        EXPECT_EQ(WatchedTwin::calls > 0, row.twin_runs) << WatchedTwin::calls << " calls";
        EXPECT_EQ(WatchedTwin::unsaved, 0u);
        EXPECT_EQ(sim::XStateSavesHolding(XSTATE_MASK_AVX), 0u) << "a pass left its save unrestored";
        ChannelClose(output);
    }
}

TEST(ChannelStartTransfer, LeadOnAnIdleTransportOrTheHardwarePositionOnAPreparedOne) {
    test::Watchdog watchdog(kBound);
    struct Row {
        const char* label;
        bool transport_prepared;
        ULONG hardware;
        ULONG lead;
        ULONG first_copied;  // ring offset of client frame 0
    };
    const Row rows[] = {
        {"idle", false, 0, OutputStartLeadSamples, OutputStartLeadSamples},
        {"prepared", true, 200, 0, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        Channel* other = fixture.Output(0);
        Channel* output = fixture.Output(1);
        if (row.transport_prepared) {
            ASSERT_EQ(Open(other, 2), 1);
            ChannelPrepare(other);
        }
        ASSERT_EQ(Open(output, 2), 1);
        const ULONG L = ChannelRingLength(output);
        FillRing(output, 0);
        ClientBuffer client;
        client.AttachTo(output);
        fixture.card->Dma.HardwarePosition = LONG(row.hardware);

        EXPECT_EQ(ChannelStartTransfer(output), row.lead);
        const ULONG copied = L - row.lead;
        ExpectClientFrames(output, row.first_copied, copied, 0);
        ExpectSilence(output, 0, row.lead);
        EXPECT_EQ(output->RingPointer, output->RingAddress + (row.first_copied + copied) % L)
            << "ends where the copy stopped, wrapped";
        EXPECT_EQ(output->Pending, 0);
        EXPECT_EQ(client.CursorFrame(output), copied % kClientFrames);

        // Prepared or owned by the ASIO layer: the stream does not place it.
        output->Prepared = 1;
        EXPECT_EQ(ChannelStartTransfer(output), 0u);
        output->Prepared = 0;
        output->AsioOwned = 1;
        EXPECT_EQ(ChannelStartTransfer(output), 0u);
        output->AsioOwned = 0;
        ChannelClose(output);
        if (row.transport_prepared) ChannelClose(other);
    }
}

// A stream stages its first frames on an idle transport before it
// prepares its pair. The transport's first prepare silences the other
// outputs' rings; it once silenced the staged frames too, and the card's
// output began a ring into the stream.
TEST(ChannelStartTransfer, FramesStagedOnAnIdleTransportSurviveItsFirstPrepare) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* other = fixture.Output(0);
    Channel* output = fixture.Output(1);
    for (Channel* channel : {other, output}) {
        ASSERT_EQ(Open(channel, 2), 1);
        FillRing(channel, 0x5555);
    }
    const ULONG L = ChannelRingLength(output);
    ClientBuffer client;
    client.AttachTo(output);
    ChannelTransferPending(output, L);
    ASSERT_EQ(ChannelStartTransfer(output), OutputStartLeadSamples);
    ASSERT_EQ(fixture.card->Transport->PreparedCount, 0u);
    EXPECT_EQ(ChannelPrepare(output), 1) << "the transport's first prepare";
    ExpectSilence(output, 0, OutputStartLeadSamples);
    ExpectClientFrames(output, OutputStartLeadSamples, L - OutputStartLeadSamples, 0);
    ExpectSilence(other, 0, L);
    for (Channel* channel : {other, output}) ChannelClose(channel);
}

TEST(ChannelTransferPending, SilencesWhatIsOwedAtTheSilencePointerAndMovesIt) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* output = fixture.Output(2);
    ASSERT_EQ(Open(output, 2), 1);
    const ULONG L = ChannelRingLength(output);
    FillRing(output, 0xABCD);
    output->SilencePointer = output->RingAddress + L - 4;
    output->SilenceOwed = 12;

    EXPECT_EQ(ChannelTransferPending(output, 8), 8u);
    ExpectSilence(output, L - 4, 8);
    EXPECT_EQ(output->RingAddress[4], 0xABCDu);
    EXPECT_EQ(output->RingAddress[L - 5], 0xABCDu);
    EXPECT_EQ(output->SilencePointer, output->RingAddress + 4) << "wrapped past the ring end";
    EXPECT_EQ(output->SilenceOwed, 4u);

    EXPECT_EQ(ChannelTransferPending(output, 1000), 4u) << "no more than is owed";
    ExpectSilence(output, 4, 4);
    EXPECT_EQ(output->RingAddress[8], 0xABCDu);
    EXPECT_EQ(ChannelTransferPending(output, 10), 0u);

    output->SilenceOwed = 10;
    output->AsioOwned = 1;
    EXPECT_EQ(ChannelTransferPending(output, 10), 0u) << "the ASIO layer owns the ring";
    EXPECT_EQ(output->RingAddress[8], 0xABCDu);
    output->AsioOwned = 0;
    ChannelClose(output);
}

TEST(InChannelTransfer, CopiesNothingForTheFirst18SamplesThenWhatTheHardwareRecorded) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    Channel* input = fixture.Input(3);
    ASSERT_EQ(Open(input, 2), 1);
    ChannelPrepare(input);
    ASSERT_EQ(ChannelStart(input), 1);
    // The ring as it moves, back at the lead (as after a rewind).
    InChannelRewind(input);
    EXPECT_EQ(input->Pending, -InputLeadSamples);
    const ULONG L = ChannelRingLength(input);
    for (ULONG i = 0; i < L; ++i) {
        input->RingAddress[i] = (0x1000 + i) << 16;
        input->RingAddress[L + i] = (0x8000 + i) << 16;
    }
    std::vector<USHORT> client(2 * kClientFrames, 0xEEEE);
    input->ClientBase = reinterpret_cast<PUCHAR>(client.data());
    input->ClientCursor = input->ClientBase;
    input->ClientSize = ULONG(client.size() * sizeof(USHORT));

    Pass(fixture.card, 10);
    EXPECT_EQ(input->Pending, 10 - InputLeadSamples);
    EXPECT_EQ(input->ClientCursor, input->ClientBase);
    EXPECT_EQ(client[0], 0xEEEE);

    Pass(fixture.card, 20);
    EXPECT_EQ(input->Pending, 0);
    EXPECT_EQ(input->SampleCounter, 20u);
    EXPECT_EQ(client[0], 0x1000 + InputLeadSamples);
    EXPECT_EQ(client[1], 0x8000 + InputLeadSamples);
    EXPECT_EQ(client[3], 0x8000 + InputLeadSamples + 1);
    EXPECT_EQ(client[4], 0xEEEE);

    // Across the client buffer's end: 118 samples recorded from word 20 on,
    // the last 100 of them in the buffer.
    Pass(fixture.card, 138);
    for (ULONG i = 118 - kClientFrames; i < 118; ++i) {
        const ULONG f = (2 + i) % kClientFrames;
        ASSERT_EQ(client[2 * f], 0x1000 + 20 + i) << "frame " << f;
        ASSERT_EQ(client[2 * f + 1], 0x8000 + 20 + i) << "frame " << f;
    }
    EXPECT_EQ(input->ClientCursor, input->ClientBase + 4 * 20);
    ChannelClose(input);
}

// An output that does not play while the transport runs for another plays
// silence: in every start/stop mode, since in the synchronised ones a WDM
// stream's pair also stops alone beside others still running.
TEST(CardServiceWdmStreams, StoppedAndUnpreparedOutputsOnARunningTransportPlaySilence) {
    test::Watchdog watchdog(kBound);
    for (TStartStopMode mode : {_Autonom, _Synchron, _SyncBus}) {
        SCOPED_TRACE(testing::Message() << "StartStopMode " << mode);
        OneCard fixture(test::CardStage::kConnected, {{"cnt0_StartStopMode", uint32_t(mode)}});
        ASSERT_TRUE(fixture.Ready());
        ASSERT_EQ(fixture.card->Transport->StartStopMode, mode);
        Channel* playing = fixture.Output(0);
        Channel* stopped = fixture.Output(1);
        Channel* unprepared = fixture.Output(2);
        ClientBuffer client;
        StartRunning(playing, {playing, stopped});
        for (Channel* channel : {playing, stopped}) client.AttachTo(channel);
        const ULONG L = ChannelRingLength(playing);
        ASSERT_EQ(Open(unprepared, 2), 1);
        FillRing(unprepared, 0x5555);

        Pass(fixture.card, L / 2);
        ExpectClientFrames(stopped, 0, L / 2, 0);
        ASSERT_EQ(ChannelStop(stopped), 0) << "the transport runs on for the other channel";
        ASSERT_EQ(stopped->Stopped, 1u);

        Pass(fixture.card, 0);
        ExpectSilence(stopped, L / 2, L / 2);
        ExpectClientFrames(stopped, 0, L / 2, 0);
        EXPECT_EQ(stopped->RingPointer, stopped->RingAddress) << "keeps pace with the hardware";
        Pass(fixture.card, L / 2);
        ExpectSilence(stopped, 0, L);
        ExpectSilence(unprepared, 0, L);
        EXPECT_EQ(stopped->SampleCounter, ULONGLONG(L / 2));
        EXPECT_EQ(playing->SampleCounter, ULONGLONG(3 * L / 2));
        ExpectClientFrames(playing, L / 2, L, L / 2);
        for (Channel* channel : {playing, stopped, unprepared}) ChannelClose(channel);
    }
}

TEST(CardServiceWdmStreams, PassesOverChannelsItDoesNotServe) {
    test::Watchdog watchdog(kBound);
    struct Row {
        const char* label;
        std::function<void(CardObject*, Channel*)> make;
    };
    const Row rows[] = {
        {"owned by the ASIO layer", [](CardObject*, Channel* c) { c->AsioOwned = 1; }},
        {"not serviced", [](CardObject*, Channel* c) { c->Serviced = 0; }},
        {"group not active", [](CardObject* card, Channel*) { card->StereoGroup->Active = 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        Channel* output = fixture.Output(0);
        Channel* input = fixture.Input(0);
        ClientBuffer client;
        StartRunning(output, {output});
        ASSERT_EQ(Open(input, 2), 1);
        ChannelPrepare(input);
        ASSERT_EQ(ChannelStart(input), 0);
        for (Channel* channel : {output, input}) {
            client.AttachTo(channel);
            FillRing(channel, 0x7777);
            row.make(fixture.card, channel);
        }
        const std::vector<USHORT> before = client.samples;
        const LONG pending[2] = {output->Pending, input->Pending};

        Pass(fixture.card, 64);
        Pass(fixture.card, 128);
        for (Channel* channel : {output, input}) {
            for (ULONG i = 0; i < 2 * ChannelRingLength(channel); ++i)
                ASSERT_EQ(channel->RingAddress[i], 0x7777u) << "word " << i;
            EXPECT_EQ(channel->SampleCounter, 0u);
            EXPECT_EQ(channel->ClientCursor, channel->ClientBase);
        }
        EXPECT_EQ(output->Pending, pending[0]);
        EXPECT_EQ(input->Pending, pending[1]);
        EXPECT_EQ(client.samples, before);
        fixture.card->StereoGroup->Active = 1;
        for (Channel* channel : {output, input}) {
            channel->AsioOwned = 0;
            ChannelClose(channel);
        }
    }
}

// A client buffer that holds no whole frame (a cyclic buffer of 0 bytes)
// leaves nothing to move: the transfer returns at once, at DISPATCH_LEVEL
// under the card lock, instead of copying runs of 0 frames for ever.
TEST(WdmTransferFaults, AClientBufferWithoutAWholeFrameEndsTheTransferAtOnce) {
    test::OneCard card;
    ASSERT_TRUE(card.Ready());
    Channel* output = card.Output(0);
    ASSERT_EQ(Open(output, 2), 1);
    ClientBuffer client;
    const ULONG length = ChannelRingLength(output);
    for (ULONG size : {0u, 3u}) {
        SCOPED_TRACE(size);
        client.AttachTo(output);
        output->ClientSize = size;
        output->Pending = LONG(3 * length);
        CardLockAcquire(card.card);
        OutChannelTransfer(output);
        CardLockRelease(card.card);
        EXPECT_LE(output->Pending, LONG(length));
        EXPECT_EQ(output->ClientCursor, output->ClientBase);
    }
    output->ClientBase = output->ClientCursor = nullptr;
    output->ClientSize = 0;
    EXPECT_EQ(ChannelClose(output), 1);
}

}  // namespace
