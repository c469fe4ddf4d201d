#pragma once
// The physical limits the benchmarks hold their hot paths against, measured
// in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bench {

// The time `work` takes, in ns.
template <class Work>
double TimedNs(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// A figure and the baseline it is divided by, timed in alternating rounds
// in the same loop, so that both see the same machine and the same caches.
struct Alternation {
    double figure_ns = 0;
    double baseline_ns = 0;

    template <class Figure, class Baseline>
    void Round(Figure&& figure, Baseline&& baseline) {
        figure_ns += TimedNs(figure);
        baseline_ns += TimedNs(baseline);
    }
    // Figure time over baseline time (at most 1 is as fast as the baseline).
    double TimeRatio() const { return baseline_ns > 0 ? figure_ns / baseline_ns : 0; }
    // Figure throughput over baseline throughput for the same bytes.
    double ThroughputRatio() const { return figure_ns > 0 ? baseline_ns / figure_ns : 0; }
};

#if defined(__SSE2__)
// The fastest copy 16-byte registers make: four unaligned 16-byte loads and
// stores per step (`bytes` a multiple of 64). The ceiling of code held to
// SSE, as x64 kernel code that does not save the extended state is; a
// memcpy may use 32-byte registers.
inline void Sse2Copy(void* to, const void* from, size_t bytes) {
    auto* d = static_cast<__m128i*>(to);
    const auto* s = static_cast<const __m128i*>(from);
    for (size_t i = 0; i < bytes / 16; i += 4) {
        const __m128i a = _mm_loadu_si128(s + i), b = _mm_loadu_si128(s + i + 1);
        const __m128i c = _mm_loadu_si128(s + i + 2), e = _mm_loadu_si128(s + i + 3);
        _mm_storeu_si128(d + i, a);
        _mm_storeu_si128(d + i + 1, b);
        _mm_storeu_si128(d + i + 2, c);
        _mm_storeu_si128(d + i + 3, e);
    }
}
#endif

}  // namespace bench
