// The 16 sample converters over half a ring of a stereo pair (the copy a
// WDM channel makes per deferred-procedure pass), at 128 and 1024 frames,
// against the physical limit: a memcpy of the same ring words between the
// same ring and client buffer, in the converter's direction, timed in
// alternating rounds with the converter. The figure throughput_to_memcpy is
// the converter's throughput over the memcpy's (ring bytes per ns). The
// converters take the code path the driver picks at its entry for this
// processor (the label names it), and run as the deferred pass runs them:
// in a conversion batch, which on the AVX2 path saves the AVX state at its
// first conversion and restores it at its end. A pass saves once for every
// pair it serves; here a batch spans kPassPairs calls, a pass over the 64
// pairs of one direction (a pass over both directions' 128 shares it
// further). xstate_save_ns is what one save and restore cost in this run,
// timed in the same loop: a pass that serves one pair pays all of it on
// its one call. sse2_copy_to_memcpy is the ceiling of SSE code:
// the same copy by 16-byte registers, timed in the same loop, over the
// memcpy's throughput.
//
// Both buffers lie in one block at fixed page offsets: the ring at a page
// start, the client buffer half a page past one. Where the heap puts them,
// the client buffer began 16 bytes past a 4 KB multiple after the ring, and
// a copy whose destination runs a few bytes ahead of its source modulo 4 KB
// makes every load wait on a store to the same page offset (4K aliasing):
// memcpy moves 4 KB with rep movsb, which took 40x longer so, and a vector
// loop about 2x. Half a page apart, neither direction's memcpy nor its
// converter meets it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "channel/channel_ring.h"
#include "channel/sample_convert.h"
#include "channel/stream.h"
#include "goals.h"
#include "physical_limits.h"

namespace {

constexpr double kGoal = 0.7;
// Converter calls per timed round: a few microseconds each, well above the clock's grain.
constexpr size_t kRoundFrames = 16384;
constexpr size_t kPage = 4096;
// Converter calls that share one save of the AVX state: a pass over the
// pairs of one direction.
constexpr size_t kPassPairs = 64;

// `words` ring words at a page start, then `client_bytes` client bytes
// half a page past a page start.
struct Buffers {
    Buffers(size_t words, size_t client_bytes) {
        const size_t ring_bytes = (words * sizeof(ULONG) + kPage - 1) / kPage * kPage;
        block.resize(kPage + ring_bytes + kPage / 2 + client_bytes);
        UCHAR* start = block.data() + (kPage - reinterpret_cast<uintptr_t>(block.data()) % kPage) % kPage;
        ring = reinterpret_cast<ULONG*>(start);
        client = start + ring_bytes + kPage / 2;
        for (size_t i = 0; i < words; ++i) ring[i] = 0x12345678;
        std::memset(client, 0x5A, client_bytes);
    }
    std::vector<UCHAR> block;
    ULONG* ring;
    UCHAR* client;
};

const char* PathName(ULONG path) {
    switch (path) {
    case ConvertPathPlain: return "plain";
    case ConvertPathSse2: return "SSE2";
    case ConvertPathSsse3: return "SSSE3";
    case ConvertPathAvx2: return "AVX2";
    default: return "?";
    }
}

void ConvertHalfRing(benchmark::State& state, ChannelConverter converter, ULONG direction, ULONG layout, ULONG bytes) {
    const ULONG frames = ULONG(state.range(0));
    const ULONG length = 2 * frames;  // the pass copies half a ring
    CardObject card{};
    card.Dma.BlockCount = length / DmaSamplesPerBlock;
    // Room for the memcpy of the ring words; the converter uses bytes per sample of each.
    Buffers buffers(2 * size_t(length), size_t(frames) * 2 * sizeof(ULONG));
    ULONG* const ring = buffers.ring;
    UCHAR* const client = buffers.client;
    ConvertChoosePath();
    state.SetLabel(PathName(ConvertPathInUse()));
    StreamGroup group{};
    group.Format.SampleLayout = layout;
    Channel channel{};
    channel.Card = &card;
    channel.Group = &group;
    channel.Direction = direction;
    channel.FormatChannels = 2;
    channel.RingAddress = ring;
    const ChannelOpenRequest request{FormatTagPcm, 2, 48000, bytes, 2 * bytes, 0};
    if (!ChannelSelectConverter(&channel, &request) || channel.Converter != converter) {
        state.SkipWithError("the converter is not the one attach picks");
        return;
    }
    const size_t side_bytes = size_t(frames) * sizeof(ULONG);
    // Whole passes per round.
    const size_t calls = (kRoundFrames / frames + kPassPairs - 1) / kPassPairs * kPassPairs;
    const bool output = direction == DirectionOutput;

    bench::Alternation timing;
    double sse2_copy_ns = 0;
    double save_ns = 0;
    ULONG offset = 0;
    for (auto _ : state) {
        const double before = timing.figure_ns;
        timing.Round(
            [&] {
                ULONG at = offset;
                ConvertBatch batch{};
                for (size_t i = 0; i < calls; ++i, at ^= frames) {
                    channel.RingPointer = ring + at;
                    channel.Pending = LONG(frames);
                    PUCHAR cursor = client;
                    ConvertInBatch(&batch, &channel, &cursor, frames);
                    if ((i + 1) % kPassPairs == 0) ConvertBatchEnd(&batch);
                    benchmark::DoNotOptimize(cursor);
                    benchmark::ClobberMemory();
                }
            },
            [&] {
                ULONG at = offset;
                for (size_t i = 0; i < calls; ++i, at ^= frames) {
                    ULONG* left = ring + at;
                    ULONG* right = left + length;
                    if (output) {
                        std::memcpy(left, client, side_bytes);
                        std::memcpy(right, client + side_bytes, side_bytes);
                    } else {
                        std::memcpy(client, left, side_bytes);
                        std::memcpy(client + side_bytes, right, side_bytes);
                    }
                    benchmark::DoNotOptimize(left);
                    benchmark::ClobberMemory();
                }
            });
        state.SetIterationTime((timing.figure_ns - before) * 1e-9);
        save_ns += bench::TimedNs([&] {
            for (size_t i = 0; i < calls / kPassPairs; ++i) {
                XSTATE_SAVE save;
                if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save)))
                    KeRestoreExtendedProcessorState(&save);
            }
        });
#if defined(__SSE2__)
        sse2_copy_ns += bench::TimedNs([&] {
            ULONG at = offset;
            for (size_t i = 0; i < calls; ++i, at ^= frames) {
                ULONG* left = ring + at;
                ULONG* right = left + length;
                if (output) {
                    bench::Sse2Copy(left, client, side_bytes);
                    bench::Sse2Copy(right, client + side_bytes, side_bytes);
                } else {
                    bench::Sse2Copy(client, left, side_bytes);
                    bench::Sse2Copy(client + side_bytes, right, side_bytes);
                }
                benchmark::DoNotOptimize(left);
                benchmark::ClobberMemory();
            }
        });
#endif
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls * 2 * side_bytes));
    const double runs = double(state.iterations()) * double(calls);
    state.counters["converter_ns"] = timing.figure_ns / runs;
    state.counters["memcpy_ns"] = timing.baseline_ns / runs;
    state.counters["xstate_save_ns"] = save_ns / (double(state.iterations()) * double(calls / kPassPairs));
    state.counters["sse2_copy_to_memcpy"] = sse2_copy_ns > 0 ? timing.baseline_ns / sse2_copy_ns : 0;
    bench::GoalAtLeast(state, "throughput_to_memcpy", timing.ThroughputRatio(), kGoal);
}

void Frames(benchmark::internal::Benchmark* b) { b->Arg(128)->Arg(1024)->UseManualTime(); }

}  // namespace

#define CONVERTER(name, direction, layout, bytes) \
    BENCHMARK_CAPTURE(ConvertHalfRing, name, Conv##name, direction, layout, bytes)->Apply(Frames)

CONVERTER(Out8To24, DirectionOutput, 0, 1);
CONVERTER(Out8To32, DirectionOutput, 1, 1);
CONVERTER(Out16To24, DirectionOutput, 0, 2);
CONVERTER(Out16To32, DirectionOutput, 1, 2);
CONVERTER(Out24To24, DirectionOutput, 0, 3);
CONVERTER(Out24To32, DirectionOutput, 1, 3);
CONVERTER(Out32To24, DirectionOutput, 0, 4);
CONVERTER(Out32To32, DirectionOutput, 1, 4);
CONVERTER(In24To8, DirectionInput, 0, 1);
CONVERTER(In32To8, DirectionInput, 1, 1);
CONVERTER(In24To16, DirectionInput, 0, 2);
CONVERTER(In32To16, DirectionInput, 1, 2);
CONVERTER(In24To24, DirectionInput, 0, 3);
CONVERTER(In32To24, DirectionInput, 1, 3);
CONVERTER(In24To32, DirectionInput, 0, 4);
CONVERTER(In32To32, DirectionInput, 1, 4);
