#pragma once
// A benchmark's figure held against its goal. The figure is a counter (a
// ratio to the physical limit measured in the same run); the goal rides
// along as a second counter, named after the figure, that the benchmarks'
// main reads when the run is reported: it prints every figure against its
// goal after the table, and fails the program when a benchmark failed to
// run (a goal missed is printed, not failed: it holds on a quiet machine).
#include <benchmark/benchmark.h>

#include <string>

namespace bench {

inline constexpr const char* kAtMostSuffix = " goal<=";
inline constexpr const char* kAtLeastSuffix = " goal>=";

// Sets the counter `figure` to `value` with its goal: value <= bound.
inline void GoalAtMost(benchmark::State& state, const std::string& figure, double value, double bound) {
    state.counters[figure] = value;
    state.counters[figure + kAtMostSuffix] = bound;
}

// Sets the counter `figure` to `value` with its goal: value >= bound.
inline void GoalAtLeast(benchmark::State& state, const std::string& figure, double value, double bound) {
    state.counters[figure] = value;
    state.counters[figure + kAtLeastSuffix] = bound;
}

}  // namespace bench
