// A benchmark program's own main: runs its benchmarks with their logs in a throw-away
// application-data folder and keeps each run's time, so the program can print ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qvbench {

class TimeRatios : public benchmark::ConsoleReporter {
public:
    // Runs the benchmarks; HOME points at a temporary folder until this object is gone.
    TimeRatios(int argc, char** argv)
    {
        char home[] = "/tmp/qv_bench_home_XXXXXX";
        if (::mkdtemp(home)) {
            home_ = home;
            ::setenv("HOME", home, 1);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks(this);
    }
    ~TimeRatios() override
    {
        benchmark::Shutdown();
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }

    // Real time per iteration of `measured` over that of `baseline` (0 when either did not run).
    double ratio(const std::string& measured, const std::string& baseline)
    {
        const double m = ns_[measured], b = ns_[baseline];
        return m > 0 && b > 0 ? m / b : 0.0;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::string home_;
    std::map<std::string, double> ns_;
};

} // namespace qvbench
