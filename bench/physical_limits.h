#pragma once
// The physical limits the benchmarks hold their hot paths against, measured
// in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bench {

// The time of one memcpy of `bytes`, in ns: the best of five rounds of
// `copies` copies each.
inline double MemcpyNs(size_t bytes, int copies) {
    std::vector<char> from(bytes, 1), to(bytes);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < copies; ++i) {
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / copies);
    }
    return best;
}

}  // namespace bench
