// The main of every benchmark program: the console table, then each figure
// against its goal (bench/goals.h). The exit status is 1 when a benchmark
// failed to run (an error or a skip with an error), so `make bench` fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "goals.h"

namespace {

struct GoalLine {
    std::string benchmark;
    std::string figure;
    double value;
    double bound;
    bool at_most;
};

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failures_.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            // With repetitions the median holds the goal (not each repetition,
            // nor the mean or the spread); a single run holds it itself.
            if (run.repetitions > 1 && (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")) continue;
            for (const auto& [name, counter] : run.counters) {
                for (const bool at_most : {true, false}) {
                    const std::string suffix = at_most ? bench::kAtMostSuffix : bench::kAtLeastSuffix;
                    if (!EndsWith(name, suffix)) continue;
                    const std::string figure = name.substr(0, name.size() - suffix.size());
                    const auto value = run.counters.find(figure);
                    if (value == run.counters.end()) continue;
                    goals_.push_back({run.benchmark_name(), figure, value->second.value, counter.value, at_most});
                }
            }
        }
    }

    // Prints the goals and the failures; true when every benchmark ran.
    bool Summarize() const {
        if (!goals_.empty()) std::printf("\nGoals (figure against its goal, measured in this run):\n");
        size_t missed = 0;
        for (const GoalLine& goal : goals_) {
            const bool holds = goal.at_most ? goal.value <= goal.bound : goal.value >= goal.bound;
            if (!holds) ++missed;
            std::printf("  %-8s %s: %s = %.3f, goal %s %.3f\n", holds ? "holds" : "MISSED", goal.benchmark.c_str(),
                        goal.figure.c_str(), goal.value, goal.at_most ? "<=" : ">=", goal.bound);
        }
        if (!goals_.empty()) std::printf("  %zu of %zu goals hold\n", goals_.size() - missed, goals_.size());
        for (const std::string& failure : failures_) std::printf("FAILED TO RUN %s\n", failure.c_str());
        std::fflush(stdout);
        return failures_.empty();
    }

private:
    std::vector<GoalLine> goals_;
    std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const bool ok = reporter.Summarize();
    return ok && ran > 0 ? 0 : 1;
}
