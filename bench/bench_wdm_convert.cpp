// One sample-converter pass over half a ring of a stereo pair (the copy a
// WDM channel makes per deferred-procedure pass) against the physical limit:
// a memcpy of the same ring bytes, measured in the same run. The counter
// ratio_to_memcpy is the converter's time over the memcpy's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "channel/channel_ring.h"
#include "channel/sample_convert.h"
#include "channel/stream.h"
#include "physical_limits.h"

namespace {

constexpr ULONG kBlocks = 16;  // the default DmaNumBlocks
constexpr ULONG kRing = kBlocks * DmaSamplesPerBlock;
constexpr ULONG kFrames = kRing / 2;
constexpr size_t kRingBytes = size_t(kFrames) * 2 * sizeof(ULONG);  // both sides of half a ring

double MemcpyNs() {
    static const double ns = bench::MemcpyNs(kRingBytes, 20000);
    return ns;
}

void ConvertHalfRing(benchmark::State& state, ChannelConverter converter, ULONG bytes) {
    CardObject card{};
    card.Dma.BlockCount = kBlocks;
    std::vector<ULONG> ring(2 * kRing, 0x12345678);
    std::vector<UCHAR> client(size_t(kFrames) * 2 * bytes, 0x5A);
    Channel channel{};
    channel.Card = &card;
    channel.FormatChannels = 2;
    channel.BytesPerSample = bytes;
    channel.RingAddress = ring.data();
    const double memcpy_ns = MemcpyNs();
    ULONG offset = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        channel.RingPointer = ring.data() + offset;
        PUCHAR cursor = client.data();
        converter(&channel, &cursor, kFrames);
        offset ^= kFrames;
        benchmark::DoNotOptimize(ring.data());
        benchmark::DoNotOptimize(client.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRingBytes));
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["ratio_to_memcpy"] = took.count() / double(state.iterations()) / memcpy_ns;
}

}  // namespace

BENCHMARK_CAPTURE(ConvertHalfRing, Out8To32, ConvOut8To32, 1);
BENCHMARK_CAPTURE(ConvertHalfRing, Out16To32, ConvOut16To32, 2);
BENCHMARK_CAPTURE(ConvertHalfRing, Out24To32, ConvOut24To32, 3);
BENCHMARK_CAPTURE(ConvertHalfRing, Out32To32, ConvOut32To32, 4);
BENCHMARK_CAPTURE(ConvertHalfRing, In32To16, ConvIn32To16, 2);
BENCHMARK_CAPTURE(ConvertHalfRing, In32To24, ConvIn32To24, 3);
BENCHMARK_CAPTURE(ConvertHalfRing, Out16To24, ConvOut16To24, 2);
