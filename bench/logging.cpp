// Cost of one info message on a named logger of the library, with all its sinks (log file,
// combined file, console, in-memory buffer, flush at info), next to a bare spdlog logger with
// the same kinds of sinks (spdlog's ring buffer standing in for ours) in the same run, and the two
// again in alternating batches.
#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"
#include "TimeRatios.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

void logLoop(benchmark::State& state, const Kelvara::LoggerPtr& logger)
{
    // The console sink still formats and writes; only the terminal is spared.
    GenericUtilities::ConsoleSilencer::Push();
    int i = 0;
    for (auto _ : state)
        logger->info("benchmark message {}", ++i);
    GenericUtilities::ConsoleSilencer::Pop();
}

void BM_NamedLogger(benchmark::State& state)
{
    logLoop(state, Kelvara::createGetLogger("BenchNamed"));
}

const Kelvara::LoggerPtr& bareLogger()
{
    static const Kelvara::LoggerPtr bare = [] {
        auto runtime = Kelvara::ControlSingleton::GetInstance();
        const auto file = std::filesystem::path(Kelvara::logLocation(0)) / "bench_bare.log";
        std::vector<Kelvara::SinkPtr> sinks{
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), 1048576, 10, true),
            runtime->combinedSink,
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic),
            std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(Kelvara::ControlSingleton::maxLogMessages),
        };
        auto logger = std::make_shared<spdlog::logger>("BenchBare", sinks.begin(), sinks.end());
        logger->set_pattern("[QV_API][THREAD: %t] %+", spdlog::pattern_time_type::local);
        logger->flush_on(spdlog::level::info);
        return logger;
    }();
    return bare;
}

void BM_BareSpdlogLogger(benchmark::State& state) { logLoop(state, bareLogger()); }

// On a machine busy with other work the two benchmarks above meet different loads. Here both
// loggers log in alternating batches, the order swapped each round; the median of the rounds'
// ratios is what a load that drifts disturbs least.
double interleavedRatio(int rounds, int batch)
{
    using Clock = std::chrono::steady_clock;
    const Kelvara::LoggerPtr named = Kelvara::createGetLogger("BenchNamed");
    auto timeBatch = [&](const Kelvara::LoggerPtr& logger) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i)
            logger->info("benchmark message {}", i);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    GenericUtilities::ConsoleSilencer::Push();
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double namedTime = 0, bareTime = 0;
        if (round % 2 == 0) {
            namedTime = timeBatch(named);
            bareTime = timeBatch(bareLogger());
        } else {
            bareTime = timeBatch(bareLogger());
            namedTime = timeBatch(named);
        }
        ratios.push_back(namedTime / bareTime);
    }
    GenericUtilities::ConsoleSilencer::Pop();
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

BENCHMARK(BM_NamedLogger);
BENCHMARK(BM_BareSpdlogLogger);

} // namespace

int main(int argc, char** argv)
{
    qvbench::TimeRatios runs(argc, argv);
    if (const double ratio = runs.ratio("BM_NamedLogger", "BM_BareSpdlogLogger"); ratio > 0)
        std::printf("named logger / bare spdlog logger: %.3f (target <= 1.05)\n", ratio);
    std::printf("named logger / bare spdlog logger, interleaved batches (median of 41): %.3f (target <= 1.05)\n",
                interleavedRatio(41, 2000));
    return 0;
}
