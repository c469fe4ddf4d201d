// One interrupt-to-DPC pass of cards with channel pairs open, prepared,
// running and attached to WDM client buffers (32-bit stereo samples, the
// converter of the card's layout), against the physical limit: a memcpy of
// the same bytes between the same rings and client buffers (each open pair's
// half ring, both sides, in its direction), timed in alternating rounds with
// the pass.
//
// Two steps are measured:
//  - BM_InterruptToDpc: the model completes one half (RunUntilInterrupts(1)),
//    the stand-in runs CardIsr and CardDpc; the step ends when
//    CardIrq::DpcPasses moved. The whole path, but most of it is the card
//    model (128 frames of 256 DMA channels moved) and the stand-in's thread
//    hand-offs; reported against the interleaved memcpy, not held to a goal.
//  - BM_CardDpc: CardDpc alone, called on this thread at DISPATCH_LEVEL with
//    one switch in CardIrq::PendingSwitches, as CardIsr leaves it, on 1, 8,
//    32 or 64 pairs per direction of 1, 2 or 8 cards: the driver's own cost
//    (position snapshot, ASIO notification, the WDM transfer with its sample
//    converters), held against the interleaved memcpy. The goal holds for
//    all 64 + 64 pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "card_model_fixture.h"
#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "control/dpc.h"
#include "control/interrupts.h"
#include "control/registry.h"
#include "goals.h"
#include "physical_limits.h"
#include "shared/card_init_code.h"

namespace {

constexpr ULONG kMaxPairs = 64;
constexpr ULONG kBlocks = 16;  // the default DmaNumBlocks
constexpr ULONG kHalfFrames = kBlocks / 2 * DmaSamplesPerBlock;
constexpr ULONG kBytesPerSample = 4;
constexpr double kGoal = 1.5;  // pass time over memcpy time, 64 + 64 pairs

// Cards on the model with their interrupts connected and the first `pairs`
// pairs of each direction open, prepared, started and attached to a client
// buffer of one ring's frames (the transport runs).
class RunningCards {
public:
    const char* Start(ULONG cards, ULONG pairs) {
        sim::RegReset();
        pairs_ = pairs;
        for (ULONG n = 0; n < cards; ++n) {
            cards_.push_back(std::make_unique<test::ModelCard>(ground_, n));
            if (const char* failure = StartCard(*cards_.back())) return failure;
        }
        return nullptr;
    }

    ~RunningCards() {
        for (auto& card : cards_) {
            if (!card->card()) continue;
            for (Channel* channel : Channels(*card)) ChannelClose(channel);
            card->DisconnectInterrupt();
        }
        sim::FlushDpcs();
    }

    // One pass of every card's deferred procedure, as CardIsr leaves it.
    void Pass() {
        for (auto& card : cards_) {
            InterlockedExchange(&card->card()->Irq.PendingSwitches, 1);
            KIRQL previous;
            KeRaiseIrql(DISPATCH_LEVEL, &previous);
            CardDpc(&card->instance.CardDpc, &card->pdo, nullptr, &card->instance);
            KeLowerIrql(previous);
        }
    }

    // The bytes a pass moves, copied by memcpy between the same rings and
    // client buffers: half a ring of each side of every open pair, in its
    // direction (`half` 0 or 1, the client half alongside the ring's).
    void Memcpy(ULONG half) {
        const size_t side_bytes = size_t(kHalfFrames) * sizeof(ULONG);
        for (auto& card : cards_)
            for (Channel* channel : Channels(*card)) {
                const ULONG length = ChannelRingLength(channel);
                PULONG left = channel->RingAddress + half * kHalfFrames;
                PULONG right = left + length;
                PUCHAR client = channel->ClientBase + half * 2 * side_bytes;
                if (channel->Direction == DirectionOutput) {
                    std::memcpy(left, client, side_bytes);
                    std::memcpy(right, client + side_bytes, side_bytes);
                } else {
                    std::memcpy(client, left, side_bytes);
                    std::memcpy(client + side_bytes, right, side_bytes);
                }
                benchmark::DoNotOptimize(left);
            }
        benchmark::ClobberMemory();
    }

    // True when a pass moved every open pair's client cursor by half a
    // ring's frames: the converters ran on every pair.
    bool EveryPairCopies() {
        std::vector<std::pair<Channel*, PUCHAR>> before;
        for (auto& card : cards_)
            for (Channel* channel : Channels(*card)) before.emplace_back(channel, channel->ClientCursor);
        Pass();
        const size_t half_bytes = size_t(kHalfFrames) * 2 * kBytesPerSample;
        for (const auto& [channel, cursor] : before) {
            const size_t from = size_t(cursor - channel->ClientBase);
            const size_t to = size_t(channel->ClientCursor - channel->ClientBase);
            if (to != (from + half_bytes) % channel->ClientSize) return false;
        }
        return true;
    }

    LONG Passes() const {
        LONG passes = 0;
        for (const auto& card : cards_) passes += card->card()->Irq.DpcPasses;
        return passes;
    }
    size_t BytesPerPass() const { return cards_.size() * size_t(pairs_) * 2 * 2 * kHalfFrames * sizeof(ULONG); }
    test::ModelCard& First() { return *cards_.front(); }

private:
    const char* StartCard(test::ModelCard& card) {
        if (card.Build() != 1) return "Build failed";
        CardObject* object = card.card();
        if (::StartCard(object) != ic_Ok) return "StartCard failed";
        object->Started = 1;  // device start marks the card after StartCard
        if (card.ConnectInterrupt() != STATUS_SUCCESS) return "ConnectInterrupt failed";
        if (object->Dma.BlockCount != kBlocks) return "not 16 blocks";

        const ChannelOpenRequest request{FormatTagPcm, 2, 44100, kBytesPerSample, 2 * kBytesPerSample, 0};
        for (Channel* channel : Channels(card)) {
            ULONG rate = request.Rate;
            if (ChannelOpen(channel, &request, &rate) != 1) return "ChannelOpen failed";
            ChannelPrepare(channel);
            auto& buffer = clients_.emplace_back(2 * size_t(ChannelRingLength(channel)) * kBytesPerSample, 0x5A);
            channel->ClientBase = buffer.data();
            channel->ClientSize = ULONG(buffer.size());
            channel->ClientCursor = channel->ClientBase;
        }
        if (Channels(card).size() != 2 * size_t(pairs_)) return "not enough pairs";
        for (Channel* channel : Channels(card))
            if (ChannelStart(channel) < 0) return "ChannelStart failed";
        if (object->Transport->State != TransportRunning) return "transport not running";
        return sim::WaitInterruptIdle(card.Vector()) ? nullptr : "start marker not served";
    }

    // The open pairs of the card: outputs, then inputs.
    std::vector<Channel*> Channels(test::ModelCard& card) const {
        std::vector<Channel*> channels;
        StreamGroup* group = card.card() ? card.card()->StereoGroup : nullptr;
        if (!group) return channels;
        for (ULONG direction : {DirectionOutput, DirectionInput})
            for (ULONG k = 0; k < pairs_ && k < group->PairCount[direction]; ++k)
                if (Channel* channel = group->Pairs[direction][k]) channels.push_back(channel);
        return channels;
    }

    test::DriverGround ground_;
    std::vector<std::unique_ptr<test::ModelCard>> cards_;
    std::vector<std::vector<UCHAR>> clients_;
    ULONG pairs_ = 0;
};

void BM_InterruptToDpc(benchmark::State& state) {
    RunningCards rig;
    if (const char* failure = rig.Start(1, kMaxPairs)) return state.SkipWithError(failure);
    sim::hw::CardModel& model = rig.First().model;
    CardIrq& irq = rig.First().card()->Irq;
    bench::Alternation timing;
    ULONG half = 0;
    for (auto _ : state) {
        const LONG passes = irq.DpcPasses + 1;
        const double before = timing.figure_ns;
        bool served = true;
        timing.Round(
            [&] {
                if (model.RunUntilInterrupts(1) != 1) {
                    served = false;
                    return;
                }
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (irq.DpcPasses < passes && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
                served = irq.DpcPasses >= passes;
            },
            [&] {
                rig.Memcpy(half);
                half ^= 1;
            });
        if (!served) return state.SkipWithError("no half completed or the DPC did not run");
        state.SetIterationTime((timing.figure_ns - before) * 1e-9);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["memcpy_ns"] = timing.baseline_ns / double(state.iterations());
    state.counters["ratio_to_memcpy"] = timing.TimeRatio();
}
// Wall time of the step alone: the pass runs on the stand-in's threads.
BENCHMARK(BM_InterruptToDpc)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Arguments: pairs per direction, cards.
void BM_CardDpc(benchmark::State& state) {
    const ULONG pairs = ULONG(state.range(0));
    const ULONG cards = ULONG(state.range(1));
    RunningCards rig;
    if (const char* failure = rig.Start(cards, pairs)) return state.SkipWithError(failure);
    // The inputs' first pass copies less (they read behind the hardware).
    rig.Pass();
    if (!rig.EveryPairCopies()) return state.SkipWithError("a pass did not copy half a ring on every pair");
    // Passes per timed round: some microseconds of copies, above the clock's grain.
    const ULONG passes_per_round = std::max<ULONG>(1, kMaxPairs / (pairs * cards));
    const LONG passes = rig.Passes();
    bench::Alternation timing;
    ULONG half = 0;
    for (auto _ : state) {
        const double before = timing.figure_ns;
        timing.Round(
            [&] {
                for (ULONG i = 0; i < passes_per_round; ++i) rig.Pass();
            },
            [&] {
                for (ULONG i = 0; i < passes_per_round; ++i, half ^= 1) rig.Memcpy(half);
            });
        state.SetIterationTime((timing.figure_ns - before) * 1e-9);
    }
    const double rounds = double(state.iterations()) * passes_per_round;
    if (rig.Passes() - passes != LONG(rounds) * LONG(cards)) return state.SkipWithError("a pass was not served");
    state.SetBytesProcessed(int64_t(rounds * double(rig.BytesPerPass())));
    state.counters["pass_ns"] = timing.figure_ns / rounds;
    state.counters["memcpy_ns"] = timing.baseline_ns / rounds;
    if (pairs == kMaxPairs)
        bench::GoalAtMost(state, "ratio_to_memcpy", timing.TimeRatio(), kGoal);
    else
        state.counters["ratio_to_memcpy"] = timing.TimeRatio();
}
BENCHMARK(BM_CardDpc)
    ->ArgNames({"pairs", "cards"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({64, 1})
    ->Args({64, 2})
    ->Args({64, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
