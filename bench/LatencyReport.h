// Percentiles of two latency samples measured side by side, reported as counters with their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qvbench {

inline double percentile_us(std::vector<double> samples_us, double fraction)
{
    if (samples_us.empty())
        return 0.0;
    std::sort(samples_us.begin(), samples_us.end());
    return samples_us[std::min(samples_us.size() - 1, size_t(fraction * double(samples_us.size())))];
}

// Counters "<name>_p50_us", "<name>_p99_us" for both samples and "<ratioName>_p50",
// "<ratioName>_p99" of the measured path over the baseline, also printed with the target ratio
// (none when targetRatio is 0).
inline void reportLatencyRatio(benchmark::State& state, const std::string& name, const std::vector<double>& measured_us,
                               const std::string& baselineName, const std::vector<double>& baseline_us,
                               double targetRatio, const std::string& ratioName = "ratio")
{
    const double m50 = percentile_us(measured_us, 0.5), m99 = percentile_us(measured_us, 0.99);
    const double b50 = percentile_us(baseline_us, 0.5), b99 = percentile_us(baseline_us, 0.99);
    state.counters[name + "_p50_us"] = m50;
    state.counters[name + "_p99_us"] = m99;
    state.counters[baselineName + "_p50_us"] = b50;
    state.counters[baselineName + "_p99_us"] = b99;
    state.counters[ratioName + "_p50"] = m50 / b50;
    state.counters[ratioName + "_p99"] = m99 / b99;
    std::printf("%s / %s: p50 %.2f (%.1f / %.2f us), p99 %.2f (%.1f / %.2f us)", name.c_str(), baselineName.c_str(),
                m50 / b50, m50, b50, m99 / b99, m99, b99);
    if (targetRatio > 0)
        std::printf(", target <= %.1f", targetRatio);
    std::printf("\n");
}

} // namespace qvbench
