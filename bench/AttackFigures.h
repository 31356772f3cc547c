#pragma once
// The figures of the attack benchmarks: the spread of a run's times and the process's peak
// resident memory.

#include <sys/resource.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace orbilane::bench {

struct Spread {
    double mean = 0, min = 0, max = 0;
};

inline Spread spreadOf(const std::vector<double>& values) {
    if (values.empty()) return {};
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    return {sum / static_cast<double>(values.size()), *min, *max};
}

inline double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace orbilane::bench
