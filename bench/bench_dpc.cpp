// One interrupt-to-DPC pass of a card with every channel pair open, prepared
// and running, against the physical limit: a memcpy of the half-ring bytes
// the pass serves (64 pairs x 2 directions x 2 channels x half a ring).
//
// Two steps are measured on the same kind of card:
//  - BM_InterruptToDpc: the model completes one half (RunUntilInterrupts(1)),
//    the stand-in's interrupt thread runs CardIsr, its DPC thread runs
//    CardDpc; the step ends when CardIrq::DpcPasses moved. The whole path,
//    but most of it is the card model (128 frames of 256 DMA channels moved
//    and copied) and the stand-in's two thread hand-offs.
//  - BM_CardDpc: CardDpc alone, called on this thread at DISPATCH_LEVEL with
//    one switch in CardIrq::PendingSwitches, as CardIsr leaves it. This is
//    the driver's own cost, the number to hold against the memcpy. (While
//    the ASIO notification and the WDM stream service are seams, a pass only
//    takes the position snapshot under the card lock and moves no bytes.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "card_model_fixture.h"
#include "channel/channel.h"
#include "control/dpc.h"
#include "control/interrupts.h"
#include "control/registry.h"
#include "physical_limits.h"
#include "shared/card_init_code.h"

namespace {

constexpr ULONG kPairs = 64;
constexpr ULONG kBlocks = 16;  // the default DmaNumBlocks
constexpr size_t kHalfRingBytes = size_t(kPairs) * 2 * 2 * (kBlocks / 2) * DmaSamplesPerBlock * sizeof(ULONG);

// The memcpy of one half-ring's bytes, in ns, the best of a few rounds
// (measured once, before the first card benchmark).
double MemcpyNsPerHalf() {
    static const double ns = bench::MemcpyNs(kHalfRingBytes, 200);
    return ns;
}

// A started card on the model with its interrupt connected and all 128
// pairs open, prepared and started (the transport runs).
struct RunningCard {
    test::DriverGround ground;
    std::unique_ptr<test::ModelCard> card;

    const char* Start() {
        sim::RegReset();
        card = std::make_unique<test::ModelCard>(ground, 0);
        if (card->Build() != 1) return "Build failed";
        CardObject* object = card->card();
        if (StartCard(object) != ic_Ok) return "StartCard failed";
        object->Started = 1;  // device start marks the card after StartCard
        if (card->ConnectInterrupt() != STATUS_SUCCESS) return "ConnectInterrupt failed";
        if (object->Dma.BlockCount != kBlocks) return "not 16 blocks";

        const ChannelOpenRequest request{FormatTagPcm, 2, 44100, 4, 8, 0};  // 24-bit in 32
        for (ULONG direction : {DirectionInput, DirectionOutput})
            for (ULONG k = 0; k < kPairs; ++k) {
                Channel* channel = Pair(direction, k);
                ULONG rate = request.Rate;
                if (!channel || ChannelOpen(channel, &request, &rate) != 1) return "ChannelOpen failed";
                ChannelPrepare(channel);
            }
        for (ULONG direction : {DirectionInput, DirectionOutput})
            for (ULONG k = 0; k < kPairs; ++k)
                if (ChannelStart(Pair(direction, k)) < 0) return "ChannelStart failed";
        if (object->Transport->State != TransportRunning) return "transport not running";
        return sim::WaitInterruptIdle(card->Vector()) ? nullptr : "start marker not served";
    }

    ~RunningCard() {
        if (!card || !card->card()) return;
        for (ULONG direction : {DirectionInput, DirectionOutput})
            for (ULONG k = 0; k < kPairs; ++k)
                if (Channel* channel = Pair(direction, k)) ChannelClose(channel);
        card->DisconnectInterrupt();
        sim::FlushDpcs();
    }

    Channel* Pair(ULONG direction, ULONG k) const {
        StreamGroup* group = card->card()->StereoGroup;
        return group && k < group->PairCount[direction] ? group->Pairs[direction][k] : nullptr;
    }
};

// The loop's wall time per pass over the memcpy's, with items (passes) and
// bytes (the half-ring each pass serves).
class PassReport {
public:
    explicit PassReport(benchmark::State& state) : state_(state) {}
    ~PassReport() {
        if (state_.error_occurred() || state_.iterations() == 0) return;
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start_;
        state_.SetItemsProcessed(int64_t(state_.iterations()));
        state_.SetBytesProcessed(int64_t(state_.iterations()) * int64_t(kHalfRingBytes));
        state_.counters["memcpy_ns"] = MemcpyNsPerHalf();
        state_.counters["ratio_to_memcpy"] = took.count() / double(state_.iterations()) / MemcpyNsPerHalf();
    }
    PassReport(const PassReport&) = delete;
    PassReport& operator=(const PassReport&) = delete;

private:
    benchmark::State& state_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void BM_InterruptToDpc(benchmark::State& state) {
    MemcpyNsPerHalf();
    RunningCard rig;
    if (const char* failure = rig.Start()) return state.SkipWithError(failure);
    sim::hw::CardModel& model = rig.card->model;
    CardIrq& irq = rig.card->card()->Irq;
    PassReport report(state);
    for (auto _ : state) {
        const LONG passes = irq.DpcPasses + 1;
        if (model.RunUntilInterrupts(1) != 1) return state.SkipWithError("no half completed");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (irq.DpcPasses < passes) {
            if (std::chrono::steady_clock::now() > limit) return state.SkipWithError("the DPC did not run");
            std::this_thread::yield();
        }
    }
}
// Real time: the pass runs on the stand-in's interrupt and DPC threads.
BENCHMARK(BM_InterruptToDpc)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CardDpc(benchmark::State& state) {
    MemcpyNsPerHalf();
    RunningCard rig;
    if (const char* failure = rig.Start()) return state.SkipWithError(failure);
    test::ModelCard& card = *rig.card;
    CardIrq& irq = card.card()->Irq;
    const LONG passes = irq.DpcPasses;
    PassReport report(state);
    for (auto _ : state) {
        InterlockedExchange(&irq.PendingSwitches, 1);
        KIRQL previous;
        KeRaiseIrql(DISPATCH_LEVEL, &previous);
        CardDpc(&card.instance.CardDpc, &card.pdo, nullptr, &card.instance);
        KeLowerIrql(previous);
    }
    if (irq.DpcPasses - passes != LONG(state.iterations())) state.SkipWithError("a pass was not served");
}
BENCHMARK(BM_CardDpc)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
