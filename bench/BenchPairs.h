#pragma once
// Benchmarks that come with a baseline measured in the same run: each pair is named here, next
// to its benchmarks, and the program's main prints ours/baseline for each after the runs.
// Paired benchmarks repeat; the runs of all benchmarks are interleaved at random, so load from
// other processes falls on both sides of a pair alike.

#include <string>
#include <vector>

namespace orbilane::bench {

constexpr int kPairRepetitions = 7;

struct Pair {
    // Benchmark names with their arguments, as "BM_Name/arg".
    std::string ours;
    std::string baseline;
    std::string label;
};

inline std::vector<Pair>& pairs() {
    static std::vector<Pair> all;
    return all;
}

struct PairRegistration {
    PairRegistration(std::string ours, std::string baseline, std::string label) {
        pairs().push_back({std::move(ours), std::move(baseline), std::move(label)});
    }
};

}  // namespace orbilane::bench
