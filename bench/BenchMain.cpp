// The benchmarks' main: runs every benchmark with the runs of all of them interleaved at random
// (unless told otherwise), then prints each registered pair's ratio ours/baseline of CPU time per
// iteration, as the median of the repetitions paired by number, with their range.

#include "BenchPairs.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using orbilane::bench::pairs;

// Shows the aggregates as usual and remembers every repetition's time.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& run : runs) {
            if (run.error_occurred) {
                shown.push_back(run);
                continue;
            }
            const std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            if (run.run_type == Run::RT_Iteration) {
                auto& times = repetitions[name];
                if (times.size() <= static_cast<std::size_t>(run.repetition_index)) {
                    times.resize(static_cast<std::size_t>(run.repetition_index) + 1, 0);
                }
                times[static_cast<std::size_t>(run.repetition_index)] = run.GetAdjustedCPUTime();
                if (run.repetitions <= 1) shown.push_back(run);
            } else if (run.aggregate_name != "stddev" && run.aggregate_name != "cv") {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, std::vector<double>> repetitions;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printPairs(const std::map<std::string, std::vector<double>>& times) {
    std::printf("\nOurs against the baseline in the same run: CPU time per iteration, ours/baseline\n");
    std::printf("(median of the repetitions paired by number, range in brackets; above 1 is slower):\n");
    for (const auto& pair : pairs()) {
        const auto ours = times.find(pair.ours);
        const auto base = times.find(pair.baseline);
        if (ours == times.end() || base == times.end()) continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(ours->second.size(), base->second.size()); ++i) {
            if (base->second[i] > 0 && ours->second[i] > 0) ratios.push_back(ours->second[i] / base->second[i]);
        }
        if (ratios.empty()) continue;
        std::printf("  %-66s %.3f (%.3f–%.3f)\n", pair.label.c_str(), median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Random interleaving unless the caller chose; a caller's flag comes later and wins.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printPairs(reporter.repetitions);
    return 0;
}
