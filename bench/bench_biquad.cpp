// Biquad design (one filter's coefficients after a gain, Q, frequency or
// sample-rate change) against two physical limits measured in the same run:
// one std::tan call, which every design needs, and a memcpy of the 40 bytes
// of coefficients. The counters ratio_to_tan and ratio_to_memcpy are the
// design's time over each limit's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "iir_biquad.h"

namespace {

// Frequencies a sweep of the frequency control passes through; cycling
// through them keeps the compiler from folding the design.
constexpr std::array<uint32_t, 8> kFrequencies = {40, 125, 300, 1000, 2500, 8000, 12000, 14000};
constexpr uint32_t kRate = 48000;
constexpr int kRounds = 5;
constexpr int kCalls = 200000;

template <typename Call>
double BestNs(Call call) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) call(i);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / kCalls);
    }
    return best;
}

double TanNs() {
    static const double ns = BestNs([](int i) {
        double x = std::numbers::pi * double(kFrequencies[size_t(i) % kFrequencies.size()]) / double(kRate);
        benchmark::DoNotOptimize(x);
        double k = std::tan(x);
        benchmark::DoNotOptimize(k);
    });
    return ns;
}

double MemcpyNs() {
    static const double ns = [] {
        double from[5] = {1, 2, 3, 4, 5}, to[5];
        return BestNs([&](int) {
            benchmark::DoNotOptimize(from);
            std::memcpy(to, from, sizeof to);
            benchmark::DoNotOptimize(to);
            benchmark::ClobberMemory();
        });
    }();
    return ns;
}

void DesignBiquad(benchmark::State& state, int32_t type, float gain, float q) {
    const double tan_ns = TanNs();
    const double memcpy_ns = MemcpyNs();
    iir_biquad biquad(type, gain, q, kFrequencies[0], kRate);
    size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        biquad.frequency = kFrequencies[next];
        next = (next + 1) % kFrequencies.size();
        benchmark::DoNotOptimize(biquad);
        benchmark::DoNotOptimize(design_biquad(biquad));
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    const double design_ns = took.count() / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["tan_ns"] = tan_ns;
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["ratio_to_tan"] = design_ns / tan_ns;
    state.counters["ratio_to_memcpy"] = design_ns / memcpy_ns;
}

}  // namespace

BENCHMARK_CAPTURE(DesignBiquad, LowShelfBoost, biquad_low_shelf, 6.0f, 0.7f);
BENCHMARK_CAPTURE(DesignBiquad, LowShelfCut, biquad_low_shelf, -6.0f, 0.7f);
BENCHMARK_CAPTURE(DesignBiquad, HighShelfBoost, biquad_high_shelf, 6.0f, 0.7f);
BENCHMARK_CAPTURE(DesignBiquad, HighShelfCut, biquad_high_shelf, -6.0f, 0.7f);
BENCHMARK_CAPTURE(DesignBiquad, PeakBoost, biquad_peak, 6.0f, 1.2f);
BENCHMARK_CAPTURE(DesignBiquad, PeakCut, biquad_peak, -6.0f, 1.2f);
