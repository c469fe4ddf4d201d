// The 16 sample converters over half a ring of a stereo pair (the copy a
// WDM channel makes per deferred-procedure pass), at 128 and 1024 frames,
// against the physical limit: a memcpy of the same ring words between the
// same ring and client buffer, in the converter's direction, timed in
// alternating rounds with the converter. The figure throughput_to_memcpy is
// the converter's throughput over the memcpy's (ring bytes per ns). The
// converters take the code path the driver picks at its entry for this
// processor (the label names it). sse2_copy_to_memcpy is the ceiling of SSE
// code: the same copy by 16-byte registers, timed in the same loop, over
// the memcpy's throughput.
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
    default: return "?";
    }
}

void ConvertHalfRing(benchmark::State& state, ChannelConverter converter, ULONG direction, ULONG bytes) {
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
    Channel channel{};
    channel.Card = &card;
    channel.Direction = direction;
    channel.FormatChannels = 2;
    channel.BytesPerSample = bytes;
    channel.RingAddress = ring;
    const size_t side_bytes = size_t(frames) * sizeof(ULONG);
    const size_t calls = kRoundFrames / frames;
    const bool output = direction == DirectionOutput;

    bench::Alternation timing;
    double sse2_copy_ns = 0;
    ULONG offset = 0;
    for (auto _ : state) {
        const double before = timing.figure_ns;
        timing.Round(
            [&] {
                ULONG at = offset;
                for (size_t i = 0; i < calls; ++i, at ^= frames) {
                    channel.RingPointer = ring + at;
                    channel.Pending = LONG(frames);
                    PUCHAR cursor = client;
                    converter(&channel, &cursor, frames);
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
    state.counters["sse2_copy_to_memcpy"] = sse2_copy_ns > 0 ? timing.baseline_ns / sse2_copy_ns : 0;
    bench::GoalAtLeast(state, "throughput_to_memcpy", timing.ThroughputRatio(), kGoal);
}

void Frames(benchmark::internal::Benchmark* b) { b->Arg(128)->Arg(1024)->UseManualTime(); }

}  // namespace

#define CONVERTER(name, direction, bytes) \
    BENCHMARK_CAPTURE(ConvertHalfRing, name, Conv##name, direction, bytes)->Apply(Frames)

CONVERTER(Out8To24, DirectionOutput, 1);
CONVERTER(Out8To32, DirectionOutput, 1);
CONVERTER(Out16To24, DirectionOutput, 2);
CONVERTER(Out16To32, DirectionOutput, 2);
CONVERTER(Out24To24, DirectionOutput, 3);
CONVERTER(Out24To32, DirectionOutput, 3);
CONVERTER(Out32To24, DirectionOutput, 4);
CONVERTER(Out32To32, DirectionOutput, 4);
CONVERTER(In24To8, DirectionInput, 1);
CONVERTER(In32To8, DirectionInput, 1);
CONVERTER(In24To16, DirectionInput, 2);
CONVERTER(In32To16, DirectionInput, 2);
CONVERTER(In24To24, DirectionInput, 3);
CONVERTER(In32To24, DirectionInput, 3);
CONVERTER(In24To32, DirectionInput, 4);
CONVERTER(In32To32, DirectionInput, 4);
